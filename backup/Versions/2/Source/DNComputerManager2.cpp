/*
 * Runs a backup session with a handset as a state machine over a device link: a request method
 * builds a message dictionary, sends it and blocks until the reply comes. Blocking means running
 * the current run loop, where the link's callbacks fire, change _state or record _error, and so
 * end the wait. The session must go from device ready through the Hello exchange to idle before a
 * request is sent, and its Response brings it back to idle. Waiter and callbacks share plain
 * members without a lock, so both belong on one thread.
 */
#include "DNComputerManager2.hpp"

#include <stdexcept>

#include "DNBackupChoice.hpp"
#include "DNError.hpp"
#include "DNLog.hpp"
#include "DNProcessLinkProgressDelegate.hpp"
#include "parvex/QVRProcessLink.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace dunmarch {

using namespace zo;
using namespace wendrel;

namespace {

constexpr double kSupportedVersion = 2.1;
constexpr double kDefaultInactivitySeconds = 600.0;
constexpr double kCloseSeconds = 10.0;

// The context is a void pointer, so it is first read back as the base class and only then cast
// down. A null context yields null, and the callbacks below then drop the event.
DNComputerManager2* managerOf(WendrelConnectionRef c) {
    auto* base = static_cast<DNComputerManager*>(WRGetWendrelConnectionContext(c));
    return static_cast<DNComputerManager2*>(base);
}

void connectionFailed(WendrelConnectionRef c, ZoString* reason) {
    if (auto* m = managerOf(c)) m->_connectionFailedCallback(reason);
}
void disconnected(WendrelConnectionRef c, ZoString* reason) {
    if (auto* m = managerOf(c)) m->_disconnectCallback(reason);
}
void connectionLost(WendrelConnectionRef c) {
    if (auto* m = managerOf(c)) m->_connectionLostCallback();
}
void processMessage(WendrelConnectionRef c, ZoDictionary* message) {
    if (auto* m = managerOf(c)) m->_processMessageCallback(message);
}
void progress(WendrelConnectionRef c, ZoNumber* percent) {
    if (auto* m = managerOf(c)) m->_progressCallback(percent);
}
void deviceReady(WendrelConnectionRef c) {
    if (auto* m = managerOf(c)) m->_deviceReadyCallback();
}

// The entries are matched by position, so their order must follow the struct's fields. The null
// entries are events this engine does not handle.
const WendrelConnectionCallbacks kCallbacks{
    nullptr,           // incoming connection
    nullptr,           // connected
    connectionFailed,  // connection failed
    nullptr,           // accept failed
    disconnected,      // disconnect
    connectionLost,    // connection lost
    processMessage,    // process message
    nullptr,           // ping
    nullptr,           // spare
    nullptr,           // file piece: the library keeps the files itself
    progress,          // progress
    deviceReady,       // device ready
};

template <class... A>
Ref<ZoError> error(ZoInteger code, const char* format, const A&... args) {
    return DNError::errorWithCode(code, ZoString::stringWithFormat(format, args...).get());
}

Ref<ZoMutableDictionary> message(const char* name) {
    auto m = ZoMutableDictionary::dictionary();
    m->setObject(ZoStr(name), "MessageName");
    return m;
}

// A key whose argument is absent is left out.
void put(ZoMutableDictionary* m, const char* key, const ZoObject* value) {
    if (value) m->setObject(const_cast<ZoObject*>(value), key);
}

// Booleans are numbers here too, so they are ruled out explicitly; otherwise an ErrorCode of true
// would be read as an integer.
bool isInteger(const ZoObject* o) {
    auto* n = cast<const ZoNumber>(o);
    return n && !n->isBoolean() && !n->isReal();
}

bool isNumber(const ZoObject* o) {
    auto* n = cast<const ZoNumber>(o);
    return n && !n->isBoolean();
}

}  // namespace

double DNComputerManager2::inactivityLimit() {
    Ref<ZoObject> v = ZoPreferences::copyAppValue(ZoStr("InactivityLimit"), ZoStr("com.ostrel.Dunmarch"));
    // Only a positive number that is no boolean is accepted. A preference of 0, -5, true or a
    // string falls through to 600 seconds.
    if (auto* n = cast<ZoNumber>(v.get()); n && !n->isBoolean() && n->doubleValue() > 0) return n->doubleValue();
    return kDefaultInactivitySeconds;
}

// Only the close limit is scaled by DNTimeScale(); the inactivity limit is used as configured.
double DNComputerManager2::closeLimit() { return kCloseSeconds * DNTimeScale(); }

const WendrelConnectionCallbacks* DNComputerManager2::callbacks() const { return &kCallbacks; }

Ref<ZoString> DNComputerManager2::_stringWithState(std::int32_t state) {
    static const char* const names[] = {"waiting for device ready", "waiting for hello response", "idle",
                                        "waiting for response", "cancelling", "closing", "disconnected"};
    // The names follow the order of the State enum, so a new state needs its name here and a new
    // upper bound. Values outside 0 to 6, such as the -1 that means no wait, give null.
    if (state < 0 || state > 6) return nullptr;
    return ZoStr(names[state]);
}

// ---- waiting ----

Ref<ZoError> DNComputerManager2::_run() {
    // An error recorded outside a wait ends the next one at once.
    if (_error) {
        Ref<ZoError> e = _error;
        _error = nullptr;
        return e;
    }
    // Clears the flag a previous wait or an early _stop() left set; without this the loop below
    // would never be entered.
    stopped_ = false;
    ZoRunLoop* loop = ZoRunLoop::currentRunLoop();
    using Clock = std::chrono::steady_clock;
    // The limit depends on _waitingForState, so _waitForState must set it before calling here. A
    // wait for the disconnect gets the short close limit, all others the inactivity limit.
    const double limit = _waitingForState == kDisconnected ? closeLimit() : inactivityLimit();
    const bool closing = _waitingForState == kDisconnected;
    // Adds the link's own activity count to the callbacks, so traffic that raises no callback
    // still shows that the device is alive.
    auto activity = [this] { return callbacksSeen_ + (connection() ? WRConnectionActivityCount(connection()) : 0); };
    std::uint64_t seen = activity();
    Clock::time_point last = Clock::now();
    // Checks ten times per limit, held between 0.05 and 5 seconds: 600 gives 60 and is cut to 5,
    // 10 gives 1, and 0.2 gives 0.02 and is raised to 0.05. A timeout can therefore be noticed
    // about one tick late.
    const double tick = limit / 10 < 0.05 ? 0.05 : (limit / 10 > 5 ? 5 : limit / 10);
    // The closure refers to locals of this function, so the timer must not outlive the call; it is
    // invalidated before the return.
    Ref<ZoTimer> watch = ZoTimer::timerWithTimeInterval(tick, true, [&, this](ZoTimer*) {
        if (closing) {
            // While closing, activity does not push the deadline back: last keeps the time the
            // wait began, so the limit bounds the whole wait.
            if (std::chrono::duration<double>(Clock::now() - last).count() >= limit) {
                // The disconnect report never came: count the link as gone.
                DNLog(4, "No disconnect report within %g seconds", limit);
                // This is the awaited state, so setting it also stops the loop, and the close ends
                // without an error.
                _setState(kDisconnected);
            }
            return;
        }
        const std::uint64_t now = activity();
        if (now != seen) {
            // Any change in the sum restarts the silence clock, so a long backup may run far
            // beyond the limit as long as something keeps arriving.
            seen = now;
            last = Clock::now();
        } else if (std::chrono::duration<double>(Clock::now() - last).count() >= limit) {
            _stopWithError(error(DNErrorDisconnected, "No word from the device for %g seconds", limit));
        }
    });
    loop->addTimer(watch, ZoDefaultRunLoopMode);
    while (!stopped_) loop->runInMode(ZoDefaultRunLoopMode, 3600, false);
    watch->invalidate();
    // Takes the error out of the member, so that the next wait does not report it again.
    Ref<ZoError> e = _error;
    _error = nullptr;
    return e;
}

void DNComputerManager2::_stop() {
    // The flag is what ends the loop in _run(); stopping the run loop only makes the current pass
    // return so that the flag is looked at. It acts on the calling thread's loop, which must be
    // the one that waits.
    stopped_ = true;
    ZoRunLoop::currentRunLoop()->stop();
}

void DNComputerManager2::_stopWithError(ZoError* e) {
    DNLog(3, "_stopWithError: %s", DNErrorText::loggableDescriptionForError(e)->UTF8String());
    // The first error wins, so a later consequence, such as a disconnect after a protocol error,
    // does not hide the cause.
    if (!_error) _error = e;
    _stop();
}

Ref<ZoError> DNComputerManager2::_waitForState(std::int32_t s) {
    // Waits cannot nest, because there is one _waitingForState and one _error. A callback that
    // runs during a wait must therefore not start another one.
    if (_waitingForState != -1)
        throw std::logic_error(ZoString::stringWithFormat("Already waiting for state change: %@", _stringWithState(s).get())
                                   ->utf8());
    // Being in the state already counts as success without running the loop. An error recorded
    // earlier stays in _error and ends the next wait that does run.
    if (_state == s) return nullptr;
    _waitingForState = s;
    Ref<ZoError> e = _run();
    _waitingForState = -1;
    // A wait that ended with neither its state nor an error is a protocol
    // failure, not a crash.
    if (!e && _state != s)
        e = error(DNErrorProtocol, "Transitioned to unexpected state: %@", _stringWithState(_state).get());
    return e;
}

void DNComputerManager2::_setState(std::int32_t s) {
    if (s == _state) return;
    _state = s;
    // Only reaching the awaited state wakes the waiter; passing through others does not. A wait
    // for idle begun before the device is ready thus lasts through the whole Hello exchange.
    if (s == _waitingForState) _stop();
}

// ---- messages ----

bool DNComputerManager2::_sendAsyncMessage(const ZoDictionary* m, Ref<ZoError>* e) {
    Ref<ZoString> reason;
    if (WRProcessMessage(connection(), m, &reason) == kWRSuccess) return true;
    if (e) *e = error(DNErrorProtocol, "Sending message failed: %@", reason ? reason.get() : ZoStr("").get());
    return false;
}

Ref<ZoDictionary> DNComputerManager2::_sendMessage(const ZoDictionary* m, Ref<ZoError>* out) {
    auto* name = cast<ZoString>(m->objectForKey("MessageName"));
    DNLog(6, "Sending %s message", name ? name->UTF8String() : "");
    // The first request completes the handshake here, since a new manager starts out waiting for
    // device ready.
    if (Ref<ZoError> e = _waitForState(kIdle)) {
        if (out) *out = e;
        return nullptr;
    }
    if (!_sendAsyncMessage(m, out)) return nullptr;
    // Entered only after the send succeeded, so a failed send leaves the session idle and able to
    // take another request.
    _setState(kWaitingForResponse);
    if (Ref<ZoError> e = _waitForState(kIdle)) {
        if (out) *out = e;
        return nullptr;
    }
    Ref<ZoDictionary> response = _response;
    // Emptied at once, so that an old reply cannot be taken for the answer to the next request.
    _response = nullptr;
    if (!response) {
        if (out) *out = error(DNErrorProtocol, "No response to message");
        return nullptr;
    }
    ZoObject* codeObject = response->objectForKey("ErrorCode");
    if (codeObject && !isInteger(codeObject)) {
        // A code that is no integer never counts as success.
        if (out) *out = error(DNErrorProtocol, "%@ message response has an ErrorCode that is no integer", name);
        return nullptr;
    }
    // A reply without an ErrorCode counts as success, code 0.
    const ZoInteger code = codeObject ? cast<ZoNumber>(codeObject)->integerValue() : 0;
    auto* description = cast<ZoString>(response->objectForKey("ErrorDescription"));
    if (DNError::isUnexpectedErrorCode(code))
        DNLog(3, "%s message response: %lld %s", name ? name->UTF8String() : "", static_cast<long long>(code),
              description ? description->UTF8String() : "(null)");
    else
        DNLog(6, "%s message response: %lld", name ? name->UTF8String() : "", static_cast<long long>(code));
    if (code != 0 && out) {
        *out = description ? error(code, "%@", description) : error(code, "Sending %@ message failed", name);
    }
    // The reply is returned even when its code is not 0, with the error set beside it, so callers
    // must check the error and not just for null.
    return response;
}

std::int32_t DNComputerManager2::send(const ZoDictionary* m, Ref<ZoDictionary>* response) {
    Ref<ZoError> e;
    Ref<ZoDictionary> r = _sendMessage(m, &e);
    if (response) *response = r;
    return sorrindelCodeForError(e.get());
}

void DNComputerManager2::useRootDirectory(const ZoDictionary* options) {
    auto* root = options ? cast<ZoString>(options->objectForKey("RootDirectory")) : nullptr;
    if (!root) return;
    // Has to happen before the request is sent, because the link stores the files below this root
    // as they arrive. Without a RootDirectory string the root stays as it was.
    setRootDirectory(root);
    WREnsureDirectoryExists(root);
}

std::int32_t DNComputerManager2::writeContent(const ZoDictionary* m, std::FILE* output) {
    Ref<ZoDictionary> response;
    std::int32_t code = send(m, &response);
    if (!response) return code;
    ZoObject* content = response->objectForKey("Content");
    // Content of the wrong type must not pass as success: a code of 0 becomes -1, while a real
    // error code is kept.
    if (content && !cast<ZoString>(content)) return code ? code : -1;
    // Text is written even if the reply carried an error code. Missing Content or a null output
    // writes nothing and still returns the code.
    if (auto* text = cast<ZoString>(content); text && output) {
        const std::string bytes = text->utf8();
        std::fwrite(bytes.data(), 1, bytes.size(), output);
        std::fflush(output);
    }
    return code;
}

// ---- operations ----

std::int32_t DNComputerManager2::backupWithTargetIdentifier(const ZoString* target, const ZoDictionary* options) {
    // Marks the backup as running for as long as send() blocks; a cancel arriving through the run
    // loop compares its target with this. A null target leaves the mark unset, so such a backup
    // cannot be cancelled.
    _backupTargetIdentifier = target ? ZoString::stringWithString(target) : nullptr;
    auto m = message("Backup");
    put(m, "TargetIdentifier", target);
    put(m, "Options", options);
    useRootDirectory(options);
    const std::int32_t code = send(m);
    // Clearing the mark makes a late cancel a harmless no-op that returns 0.
    _backupTargetIdentifier = nullptr;
    return code;
}

std::int32_t DNComputerManager2::restoreWithSourceIdentifier(const ZoString* source, const ZoString* target,
                                                             const ZoArray* applicationIDs, const ZoDictionary* options) {
    // A cancel for this target stops a restore as it stops a backup.
    _backupTargetIdentifier = target ? ZoString::stringWithString(target) : nullptr;
    auto m = message("Restore");
    put(m, "SourceIdentifier", source);
    put(m, "TargetIdentifier", target);
    put(m, "Options", options);
    put(m, "ApplicationIDs", applicationIDs);
    useRootDirectory(options);
    const std::int32_t code = send(m);
    _backupTargetIdentifier = nullptr;
    return code;
}

// A null password leaves its key out of the message, which the receiver can tell apart from an
// empty string.
std::int32_t DNComputerManager2::changePasswordWithTargetIdentifier(const ZoString* target, const ZoString* oldPassword,
                                                                    const ZoString* newPassword) {
    auto m = message("ChangePassword");
    put(m, "TargetIdentifier", target);
    put(m, "OldPassword", oldPassword);
    put(m, "NewPassword", newPassword);
    return send(m);
}

std::int32_t DNComputerManager2::infoWithSourceIdentifier(const ZoString* source, const ZoString* target,
                                                          std::FILE* output) {
    auto m = message("Info");
    put(m, "SourceIdentifier", source);
    put(m, "TargetIdentifier", target);
    return writeContent(m, output);
}

std::int32_t DNComputerManager2::listWithSourceIdentifier(const ZoString* source, const ZoString* target,
                                                          std::FILE* output) {
    auto m = message("List");
    put(m, "SourceIdentifier", source);
    put(m, "TargetIdentifier", target);
    return writeContent(m, output);
}

// Does not set a root directory, unlike backup and restore, so the connection keeps the one it
// has.
std::int32_t DNComputerManager2::extractWithSourceIdentifier(const ZoString* source, const ZoString* target,
                                                             const ZoString* domainName, const ZoString* relativePath,
                                                             const ZoString* password) {
    auto m = message("Extract");
    put(m, "SourceIdentifier", source);
    put(m, "TargetIdentifier", target);
    put(m, "DomainName", domainName);
    put(m, "RelativePath", relativePath);
    put(m, "Password", password);
    return send(m);
}

std::int32_t DNComputerManager2::removeWithSourceIdentifier(const ZoString* source, const ZoString* target,
                                                            const ZoString* domainName, const ZoString* relativePath) {
    auto m = message("Remove");
    put(m, "SourceIdentifier", source);
    put(m, "TargetIdentifier", target);
    put(m, "DomainName", domainName);
    put(m, "RelativePath", relativePath);
    return send(m);
}

std::int32_t DNComputerManager2::setCloudBackupEnabled(bool enabled) {
    auto m = message("EnableCloudBackup");
    m->setObject(ZoNumber::numberWithBool(enabled), "CloudBackupState");
    return send(m);
}

std::int32_t DNComputerManager2::eraseDevice(const ZoObject*) { return send(message("EraseDevice")); }

std::int32_t DNComputerManager2::cancelBackupWithTargetIdentifier(const ZoString* target) {
    if (!_backupTargetIdentifier) {
        DNLog(4, "Ignoring backup cancel request since no backup is in progress");
        return 0;
    }
    if (!target || !target->isEqualToString(_backupTargetIdentifier.get())) {
        DNLog(4, "Ignoring backup cancel request since target identifier doesn't match");
        return 0;
    }
    DNLog(4, "Cancelling backup");
    // Calls the base method on purpose: the override would wait for the disconnect, and the
    // backup's own wait is still running, so _waitForState would throw.
    const std::int32_t r = DNComputerManager::closeConnection();
    // The disconnect callback reads this state and ends the backup's wait with DNErrorCancelled,
    // so the cancellation is reported by the backup call, not by this one.
    if (r == 0) _setState(kCancelling);
    return r;
}

std::int32_t DNComputerManager2::closeConnection() {
    const std::int32_t r = DNComputerManager::closeConnection();
    if (r != 0) {
        DNLog(3, "Error closing connection: %d", r);
        return r;
    }
    // Set before waiting, so that the disconnect report counts as the expected end. If the base
    // close failed, the state is left alone.
    _setState(kClosing);
    Ref<ZoError> e = _waitForState(kDisconnected);
    return sorrindelCodeForError(e.get());
}

// ---- callbacks ----

void DNComputerManager2::_deviceReadyCallback() {
    // Each callback counts itself first, which is how _run() learns that the link is alive.
    ++callbacksSeen_;
    DNLog(6, "Device is ready");
    if (_state != kWaitingForDeviceReady) {
        _stopWithError(error(DNErrorProtocol, "Unexpected device ready callback"));
        return;
    }
    auto hello = message("Hello");
    auto versions = ZoMutableArray::array();
    versions->addObject(ZoNumber::numberWithDouble(kSupportedVersion));
    hello->setObject(versions, "SupportedProtocolVersions");
    Ref<ZoError> e;
    // The state changes only once Hello is sent; it tells _processMessageCallback to read the next
    // Response as the version choice and not as a reply to a request.
    if (_sendAsyncMessage(hello, &e)) _setState(kWaitingForHelloResponse);
    else _stopWithError(e.get());
}

void DNComputerManager2::_processMessageCallback(ZoDictionary* m) {
    ++callbacksSeen_;
    auto* name = m ? cast<ZoString>(m->objectForKey("MessageName")) : nullptr;
    if (!name || !name->isEqualToString("Response")) {
        _stopWithError(error(DNErrorProtocol, "Unknown message received: \"%@\"", name ? name : ZoStr("(null)").get()));
        return;
    }
    switch (_state) {
    case kWaitingForHelloResponse: {
        ZoObject* v = m->objectForKey("ProtocolVersion");
        if (!isNumber(v)) {
            _stopWithError(error(DNErrorProtocol, "Device sent no protocol version that is a number"));
            return;
        }
        _protocolVersion = cast<const ZoNumber>(v)->doubleValue();
        // The comparison is exact, so the device must return the same double that was offered. An
        // integer 2 passes the number check but fails here, as would 2.1 held in single precision,
        // which widens to about 2.0999999.
        if (_protocolVersion == kSupportedVersion) _setState(kIdle);
        else
            _stopWithError(DNError::errorWithCode(
                DNErrorProtocol, ZoString::stringWithFormatC("Device selected an unsupported protocol version: %0.1f",
                                                             _protocolVersion)
                                     .get()));
        return;
    }
    case kWaitingForResponse:
        // Stored before the state changes, so the reply is in place when _sendMessage resumes.
        _response = m;
        _setState(kIdle);
        return;
    default:
        // Outside the two waiting states no reply is due. The error recorded here ends the current
        // wait, or the next one if none is running.
        _stopWithError(error(DNErrorProtocol, "Unexpected \"Response\" message"));
        return;
    }
}

void DNComputerManager2::_progressCallback(ZoNumber* percent) {
    ++callbacksSeen_;
    // Progress goes straight to the delegate and leaves the state alone; even without a delegate
    // it has already counted as activity.
    if (progressDelegate() && percent) progressDelegate()->progressUpdatedWithPercentage(percent->doubleValue(), 0);
}

void DNComputerManager2::_connectionFailedCallback(ZoString* reason) {
    ++callbacksSeen_;
    if (reason && reason->isEqualToString(kWRErrorConnectingLocked))
        _stopWithError(error(DNErrorDeviceLocked, "Could not connect to device because it's locked"));
    else
        _stopWithError(error(DNErrorConnectFailed, "Connecting to device failed: %@", reason ? reason : ZoStr("").get()));
}

void DNComputerManager2::_disconnectCallback(ZoString* reason) {
    ++callbacksSeen_;
    // The same event has three meanings: the end of a cancel, the awaited end of a close, or an
    // unexpected loss. Only the close moves the state to disconnected.
    if (_state == kCancelling) _stopWithError(error(DNErrorCancelled, "Backup cancelled"));
    else if (_state == kClosing) _setState(kDisconnected);
    else _stopWithError(error(DNErrorDisconnected, "Device disconnected: %@", reason ? reason : ZoStr("").get()));
}

void DNComputerManager2::_connectionLostCallback() {
    ++callbacksSeen_;
    // Does not look at the state, so a connection lost during a close also ends that wait with an
    // error.
    _stopWithError(error(DNErrorDisconnected, "Connection to device lost"));
}

}  // namespace dunmarch
