/*
 * Syncs a device's data classes one after another, with a SyncWireTalker on the device side and a
 * Harlo session on the computer side. A run spins a run loop until _running is cleared, and events
 * move it on: deviceReady picks a data class and asks for a session, the granted session leads to
 * syncDataClass, and the device's answer is negotiated into one of four sync types. The next step
 * then finishes the open session and picks the next data class, or says goodbye. _dataClassIndex,
 * _dataClassHandler, _session and _syncSessionUUID describe the data class in hand and are shared
 * by these callbacks. The target and data class names are set before the loop starts, or are found
 * from the peer and its Harlo client at the first step.
 */
#include <mutex>

#include "CaughtException.hpp"
#include "synctool/DataClassFilter.hpp"
#include "synctool/SyncClient.hpp"
#include "synctool/SyncLog.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoThread.hpp"

namespace synctool {

using namespace tressel;
using zo::cast;
using zo::ZoException;
using zo::ZoMutableArray;
using zo::ZoMutableDictionary;
using zo::ZoRaised;
using zo::ZoStr;

// Rethrows the pointer to sort it by type, so that callers can log a name and a reason whatever
// was thrown. A ZoRaised gives back the exception object it carries; other exceptions are wrapped
// in a new one. The pointer must not be null, which rethrow_exception does not permit; the callers
// here pass current_exception() from inside a catch block.
Ref<ZoException> caught(std::exception_ptr raised) {
    try {
        std::rethrow_exception(raised);
    } catch (const ZoRaised& r) {
        return Ref<ZoException>(r.exception());
    } catch (const std::exception& e) {
        return ZoException::exceptionWithName(ZoStr("std::exception"), ZoStr(e.what()));
    } catch (...) {
        return ZoException::exceptionWithName(ZoStr("unknown"), ZoStr("unknown exception"));
    }
}

ZO_DEFINE_CLASS(SyncClient, zo::ZoObject)
ZO_DEFINE_CLASS(ConcreteSyncClient, SyncClient)

namespace {

// The selector given to beginSessionInBackgroundWithClient has to be the same text under which the
// method is added below, or the answer finds no method.
const char* const kBeginSelector = "_syncClient:canBeginSession:";
const char* const kPrepareSelector = "_changesArePreparedToBePulledForClient:session:";

// Adds the callback methods to the class, not to an instance, so once per process is enough.
// call_once also covers clients being created on several threads at the same time.
void registerFrameworkCallbacks() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto* cls = ConcreteSyncClient::staticClass();
        // The static cast holds because the method is added to ConcreteSyncClient's own class. The
        // session argument may be null, which means that none was granted.
        cls->addMethod(kBeginSelector, [](ZoObject* self, ZoObject* a, ZoObject* b) -> Ref<ZoObject> {
            static_cast<ConcreteSyncClient*>(self)->_syncClientCanBeginSession(cast<HarloClient>(a),
                                                                               cast<HarloSession>(b));
            return nullptr;
        });
        cls->addMethod(kPrepareSelector, [](ZoObject* self, ZoObject* a, ZoObject* b) -> Ref<ZoObject> {
            static_cast<ConcreteSyncClient*>(self)->_changesArePreparedToBePulledForClient(cast<HarloClient>(a),
                                                                                           cast<HarloSession>(b));
            return nullptr;
        });
    });
}

// The name is a bare pointer into the exception, so the caller must keep the caught object alive
// until the log call is over.
ZoString* exName(const ZoException* e) { return e ? e->name() : nullptr; }
Ref<ZoString> exReason(const ZoException* e) { return e ? e->reason() : nullptr; }

// Compares byte for byte, and null text equals nothing. The reason texts compared in this way must
// therefore stay exactly as the other side sends them.
bool textEquals(const ZoString* a, const char* b) { return a && a->utf8() == b; }

// Gives null for a missing client, a missing key or a value that is not a dictionary, so the
// caller has a single case to test.
Ref<ZoDictionary> clientDictionary(HarloClient* client, const ZoString* key) {
    if (!client) return nullptr;
    return cast<ZoDictionary>(client->objectForKey(key));
}

}  // namespace

// ---- Class operations ----

Ref<SyncClient> SyncClient::createSyncClientWithSyncWireTalker(SyncWireTalker* talker, const ZoArray* dataClassNames,
                                                               bool suppressNotifications, bool clearDataClasses) {
    // Comes before the client exists, so that the framework can find the callback methods from the
    // first session request on.
    registerFrameworkCallbacks();
    auto client = zo::make<ConcreteSyncClient>();
    client->initWithSyncWireTalker(talker, dataClassNames, suppressNotifications, clearDataClasses);
    return client;
}

// Puts the fixed prefix before the target: target "abc" gives "com.ostrel.Sorrindel.abc".
// Registration and look-up have to agree on this form.
Ref<ZoString> SyncClient::clientIdForTarget(const ZoString* target) {
    return ZoString::stringWithFormat("com.ostrel.Sorrindel.%@", target);
}

Ref<HarloClient> SyncClient::getSyncClient(const ZoString* target) {
    // Without this test an empty target would look up the bare prefix as if it were an identifier.
    if (!target || target->length() == 0) return nullptr;
    try {
        return HarloManager::sharedManager()->clientWithIdentifier(clientIdForTarget(target));
    } catch (...) {
        auto e = caught(std::current_exception());
        SYNC_LOG(3, "Exception %@ getting sync client: %@", exName(e), exReason(e).get());
    }
    return nullptr;
}

// Does nothing when the target has no client. The try block is there for unregisterClient, since
// getSyncClient handles its own exceptions.
void SyncClient::removeSyncClientForIdentifier(const ZoString* target) {
    try {
        auto client = getSyncClient(target);
        if (client) HarloManager::sharedManager()->unregisterClient(client);
    } catch (...) {
        auto e = caught(std::current_exception());
        SYNC_LOG(3, "Exception %@ removing sync client: %@", exName(e), exReason(e).get());
    }
}

namespace {
// Builds the dictionary and posts it. Missing values are replaced: the display name by "device",
// the identifier by the fallback and the data class name by an empty string, so receivers find all
// four keys. The fallback must not be null when there is no client; both callers see to that.
void post(HarloClient* client, const ZoString* fallbackIdentifier, const ZoString* dataClassName,
          const ZoString* name, const ZoString* object, ZoInteger code) {
    Ref<ZoString> display = client ? client->displayName() : nullptr;
    Ref<ZoString> identifier = client ? Ref<ZoString>(client->clientIdentifier()) : nullptr;
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(display ? display.get() : ZoStr("device").get(), SyncClientDisplayNameKey);
    info->setObject(identifier ? identifier.get() : const_cast<ZoString*>(fallbackIdentifier), SyncClientIdentifierKey);
    info->setObject(dataClassName ? const_cast<ZoString*>(dataClassName) : ZoString::empty(), SyncDataClassNameKey);
    info->setObject(ZoNumber::numberWithInteger(code), SyncErrorCodeKey);
    SYNC_LOG(5, "Posting notification %@ (%@), info dict: %@", name, object, info.get());
    zo::ZoDistributedNotificationCenter::defaultCenter()->postNotificationName(name, object, info, true);
}
}  // namespace

// Does not look at the quiet flag, being independent of any client object; a client that may be
// quiet has to test it before calling, as _reallySyncNextDataClassOrExit does.
void SyncClient::postNotificationForTargetId(const ZoString* target, const ZoString* dataClassName,
                                             const ZoString* notificationName, const ZoString* message,
                                             ZoInteger errorCode) {
    auto client = getSyncClient(target);
    Ref<ZoString> fallback = target ? clientIdForTarget(target) : ZoStr("unknown");
    post(client, fallback, dataClassName, notificationName, message, errorCode);
}

// ---- Set-up ----

ConcreteSyncClient::~ConcreteSyncClient() {
    // The observer block and the device listener both hold this object as a bare pointer. They are
    // removed here because a later notification or detach event would otherwise call into a
    // destroyed client.
    if (_observing) zo::ZoDistributedNotificationCenter::defaultCenter()->removeObserver(static_cast<const void*>(this));
    if (_deviceListener) wendrel::WRDeviceListenerDestroy(_deviceListener);
    // The talker may have been given another delegate in the meantime, and that one must be left
    // in place.
    if (_talker && _talker->delegate() == this) _talker->setDelegate(nullptr);
}

// Setting the talker's delegate is not part of this set-up; device events reach the client only
// after setDelegate has been called with it. The clear flag switches whole runs to clearing data
// classes instead of syncing them.
void ConcreteSyncClient::initWithSyncWireTalker(SyncWireTalker* talker, const ZoArray* dataClassNames,
                                                bool suppressNotifications, bool clearDataClasses) {
    _talker = talker;
    _quiet = suppressNotifications;
    _clear = clearDataClasses;
    setDataClassNames(dataClassNames);
    // Not retained by the centre: removed in the destructor.
    _observing = zo::ZoDistributedNotificationCenter::defaultCenter()->addObserver(
        static_cast<const void*>(this), [this](zo::ZoNotification* n) { handleSyncCancelNotification(n); },
        SyncCancelNotification, nullptr);
}

namespace {
// Puts contacts, calendars and bookmarks first, then the rest in the order given, and drops
// duplicates and items that are not strings. With names X, Bookmarks, Contacts, X the first loop
// adds Contacts and Bookmarks, the second adds X once, and the result is Contacts, Bookmarks, X.
// The names must not be null.
Ref<ZoArray> ordered(const ZoArray* names) {
    auto out = ZoMutableArray::array();
    auto add = [&](ZoObject* name) {
        if (cast<ZoString>(name) && !out->containsObject(name)) out->addObject(name);
    };
    for (const zo::ZoConstantString* first : {&HarloDataClass_Contacts, &HarloDataClass_Calendars, &HarloDataClass_Bookmarks}) {
        if (names->containsObject(first->get())) add(first->get());
    }
    for (auto& name : *names) add(name.get());
    return out;
}
}  // namespace

void ConcreteSyncClient::setDataClassNames(const ZoArray* names) {
    SYNC_LOG(5, "Asked to sync data classes %@\n", names);
    if (!names || names->count() == 0) {
        // A null list means "not chosen": _setupClientForTargetIdentifier then derives it from the
        // entities enabled for the client. An empty list is treated in the same way.
        _dataClassNames = nullptr;
        return;
    }
    _dataClassNames = ordered(names);
    SYNC_LOG(5, "Syncing ordered list of data classes %@", _dataClassNames.get());
}

void ConcreteSyncClient::setSupportedDataClassNamesForDevice(const ZoSet* names) {
    // Null means no restriction. With a set in place, data classes outside it are passed over
    // without a session or a message to the device.
    _supportedDataClassNamesForDevice = const_cast<ZoSet*>(names);
}

void ConcreteSyncClient::_setTarget(const ZoString* target) {
    // The pointer comparison also covers null against null; the second test spares a copy when the
    // text is unchanged.
    if (target == _targetIdentifier.get() || (target && _targetIdentifier && target->isEqual(_targetIdentifier))) return;
    _targetIdentifier = target ? cast<ZoString>(target->copy()) : nullptr;
}

// ---- Run ----

void ConcreteSyncClient::runSyncSessionWithTargetIdentifier(const ZoString* target, bool handleAppEvents,
                                                            const ZoString* displayName) {
    // Events handled inside the loop may release the last outside reference, and the members are
    // still used after the loop.
    Ref<ConcreteSyncClient> hold(this);
    // Starts the list over. Together with the cleared _client, this makes the first step look up
    // the client again, even when the same object is run a second time.
    _dataClassIndex = 0;
    _handleAppEvents = handleAppEvents;
    _client = nullptr;
    _displayName = displayName ? cast<ZoString>(displayName->copy()) : nullptr;
    _setTarget(target);
    _running = true;
    _failed = false;
    _cancelled = false;
    _dataClassCancelled = false;
    while (_running) {
        // The far date sets no time limit, and _running is tested only between passes. Whatever
        // ends the run must clear the flag from an event handled here, or the loop goes on
        // waiting.
        zo::ZoRunLoop::currentRunLoop()->runModeBeforeDate(zo::ZoDefaultRunLoopMode, zo::ZoDate::distantFuture());
    }
    SYNC_LOG(5, "Runloop exited");
    _handleAppEvents = false;
    _client = nullptr;
}

void ConcreteSyncClient::_runSyncSession() {
    // Repeats a run with the stored settings for a device that has connected in listening mode.
    // The target may still be null, in which case the first step asks the talker for it.
    runSyncSessionWithTargetIdentifier(_targetIdentifier, _handleAppEvents, _displayName);
}

void ConcreteSyncClient::cancelSync() { cancelSyncWithErrorCode(kSyncCancelled); }

// Kills the connection, ends the loop and then posts the cancellation with this code. Because
// _running is already false, a disconnect event arriving afterwards is merely logged by
// deviceDisconnected and posts no second code.
void ConcreteSyncClient::cancelSyncWithErrorCode(ZoInteger code) {
    Ref<ZoError> error;
    if (_talker && !_talker->killConnection(&error)) SYNC_LOG(3, "Could not kill connection: %@", error.get());
    _running = false;
    _cancelSyncing(nullptr, code);
}

// The notification is broadcast, so clients of other devices see it too; the target decides whom
// it is for. A notification without a target, or a client that does not yet know its own, counts
// as no match.
void ConcreteSyncClient::handleSyncCancelNotification(zo::ZoNotification* notification) {
    auto* info = notification ? notification->userInfo() : nullptr;
    auto* target = info ? cast<ZoString>(info->objectForKey(SyncCancelTargetKey.get())) : nullptr;
    if (target && _targetIdentifier && target->isEqual(_targetIdentifier)) {
        SYNC_LOG(5, "Cancel Notification received for our client. Canceling.");
        cancelSync();
    } else {
        SYNC_LOG(5, "Cancel notification received for another client: \"%@\". Our client: \"%@\"", target,
                 _targetIdentifier.get());
    }
}

// ---- Listening mode ----

void ConcreteSyncClient::waitForConnectionsFromClientWithTargetIdentifier(const ZoString* target,
                                                                          const ZoDictionary* info) {
    // Sets up listening and returns without spinning a run loop. The run itself starts from
    // incomingConnectionFromDevice when a device connects.
    _info = const_cast<ZoDictionary*>(info);
    _client = nullptr;
    _setTarget(target);
    _waiting = true;
    _waitForConnection();
    _client = nullptr;
}

// Used for the first wait and again after a run or a disconnection. A failed request ends
// listening mode and is not tried again.
void ConcreteSyncClient::_waitForConnection() {
    _dataClassIndex = 0;
    Ref<ZoError> error;
    if (!_talker || !_talker->waitForConnectionFromDevice(_info, &error)) {
        SYNC_LOG(3, "waitForConnectionFromDevice failed: %@", error.get());
        stopWaitingForConnections();
    }
}

void ConcreteSyncClient::stopWaitingForConnections() {
    _waiting = false;
    _info = nullptr;
}

// ---- Connection events ----

namespace {
// The context is the client that was passed when the listener was created. The destructor destroys
// the listener, so the pointer does not outlive the client.
void detachedCallback(wendrel::WRDeviceListenerRef, wendrel::WRDeviceRef device, void* context) {
    static_cast<ConcreteSyncClient*>(context)->deviceDetached(wendrel::WRDeviceGetUDID(device));
}
}  // namespace

void ConcreteSyncClient::connectedToDevice() {
    // One listener serves the client's whole life; a second connection in listening mode finds it
    // already there. Only detaching is listened for, and the other callbacks stay null.
    if (!_deviceListener) {
        _deviceListener = wendrel::WRDeviceListenerCreateWithCallbacks(nullptr, detachedCallback, nullptr, this);
    }
}

// Takes the same step that ends a data class. At the start of a run no session is open and the
// index is 0, so the step goes on to the first name.
void ConcreteSyncClient::deviceReady() { _syncNextDataClassOrExit(); }

// The listener reports devices other than ours as well, hence the comparison. For our own device
// the event is treated as a disconnection, with its cancellation and error code.
void ConcreteSyncClient::deviceDetached(const ZoString* identifier) {
    if (identifier && _targetIdentifier && identifier->isEqual(_targetIdentifier)) {
        SYNC_LOG(5, "Device detached notification received for our device. Canceling.");
        deviceDisconnected(ZoStr("Device detached from computer"));
    } else {
        SYNC_LOG(5, "Device detached notification received for device %@", identifier);
    }
}

void ConcreteSyncClient::failedToConnectToDevice(ZoString* reason) {
    // The general code stands unless the reason is one of the two version texts, which tell the
    // user which side has the greater version.
    ZoInteger code = kSyncErrorNotConnected;
    if (textEquals(reason, "WRErrorAcceptingWendrelGreater")) code = kSyncErrorAcceptingGreater;
    else if (textEquals(reason, "WRErrorConnectingWendrelGreater")) code = kSyncErrorConnectingGreater;
    _postNotification(SyncProgressNotification, SyncProgressCancelled, code);
    _failed = true;
    _running = false;
}

void ConcreteSyncClient::failedToAcceptFromDevice(ZoString*) {
    _postNotification(SyncProgressNotification, SyncProgressCancelled, kSyncErrorAccept);
    _failed = true;
    _running = false;
}

void ConcreteSyncClient::deviceDisconnected(ZoString* reason) {
    if (!_running) {
        // The run already ended (our own goodbye coming back, or a late loss).
        SYNC_LOG(5, "Disconnected after the run ended: %@", reason);
        return;
    }
    // The "another instance" text takes precedence. Otherwise the index tells how far the run got:
    // at 0 no data class was picked, giving kSyncErrorNotConnected; at 2 the second was in hand,
    // giving kSyncErrorDisconnected.
    ZoInteger code = textEquals(reason, "Another instance of sync or backup/restore is currently running")
                         ? kSyncErrorAnotherInstance
                         : (_dataClassIndex != 0 ? kSyncErrorDisconnected : kSyncErrorNotConnected);
    // Must come before the index is reset by _waitForConnection, because the notification takes
    // the data class name from it.
    _cancelSyncing(reason, code);
    DataClassFilter::setDataClassHandler(nullptr);
    _dropAttempt();
    _running = false;
    // In listening mode a lost device ends the run but not the waiting, so the talker is asked for
    // the next connection.
    if (_waiting) _waitForConnection();
}

void ConcreteSyncClient::lostConnectionToDevice() { deviceDisconnected(ZoStr("Lost connection to device")); }

void ConcreteSyncClient::processMessage(ZoDictionary* message) { SYNC_LOG(6, "Got message from device: %@", message); }

void ConcreteSyncClient::incomingConnectionFromDevice() {
    Ref<ConcreteSyncClient> self(this);
    // The run spins a run loop for as long as the sync lasts, so it is handed to the main thread
    // instead of being started inside this callback. The captured Ref keeps the client alive until
    // the block has run.
    zo::performBlockOnMainThread(
        [self]() -> Ref<ZoObject> {
            self->_runSyncSession();
            return nullptr;
        },
        false);
}

// ---- Stepping through the data classes ----

ZoString* ConcreteSyncClient::currentDataClassName() const {
    // The index is raised as soon as a name is picked, so the current name lies one place before
    // it: index 1 gives element 0. Index 0 means that nothing is picked yet and gives null.
    if (!_dataClassNames || _dataClassIndex < 1 || _dataClassIndex > _dataClassNames->count()) return nullptr;
    return cast<ZoString>(_dataClassNames->objectAtIndex(_dataClassIndex - 1));
}

bool ConcreteSyncClient::dataClassInProgress() const {
    // Clearing makes no handler, so there the attempt's identifier shows that a data class is in
    // hand.
    return _clear ? _syncSessionUUID != nullptr : _dataClassHandler != nullptr;
}

void ConcreteSyncClient::_dropAttempt() {
    if (_syncSessionUUID) {
        SYNC_LOG(5, "Finished sync session %@", _syncSessionUUID.get());
        _syncSessionUUID = nullptr;
    }
}

void ConcreteSyncClient::_releaseHandler() {
    if (_dataClassHandler) {
        // DataClassFilter keeps the handler as shared state outside this client. It is reset
        // first, so that it does not go on using a handler this client has let go.
        DataClassFilter::setDataClassHandler(nullptr);
        _dataClassHandler = nullptr;
    }
}

// The entry point for callbacks. An exception from the step is turned into a cancellation here, so
// that it does not pass out through the framework or the run loop that made the call.
void ConcreteSyncClient::_syncNextDataClassOrExit() {
    Ref<ConcreteSyncClient> hold(this);
    try {
        _reallySyncNextDataClassOrExit();
    } catch (...) {
        auto e = caught(std::current_exception());
        SYNC_LOG(3, "Exception %@ syncing the next data class: %@", exName(e), exReason(e).get());
        _cancelSyncing(ZoStr("Couldn't sync the next data class"), kSyncErrorNoSession);
    }
}

// Finds the client for the target and, if no names were chosen, fills in the list. _client stays
// null on failure, and the caller takes that as its sign to end the run.
void ConcreteSyncClient::_setupClientForTargetIdentifier(const ZoString* target) {
    _client = nullptr;
    auto client = getSyncClient(target);
    if (!client) {
        SYNC_LOG(3, "Can't get or create client for %@, Bailing...", target);
        _failed = true;
        return;
    }
    _setTarget(target);
    _client = client;
    if (!_dataClassNames) {
        auto names = ZoMutableArray::array();
        auto enabled = client->enabledEntityNames();
        if (enabled) {
            for (auto& entity : *enabled) {
                auto dc = HarloManager::sharedManager()->dataClassNameForEntityName(cast<ZoString>(entity.get()));
                // Several entities can belong to one data class, and each class is to be synced
                // once. If no entity maps to a class the list stays null, and the run ends without
                // syncing.
                if (dc && !names->containsObject(dc)) names->addObject(dc);
            }
        }
        _dataClassNames = names->count() ? ordered(names) : nullptr;
    }
}

// Closes the data class before and starts the next. It returns as soon as a session has been
// requested; the answer to the request continues the work. Reaching the end of the loop means that
// no names are left or the run was stopped, and leads to the goodbye.
void ConcreteSyncClient::_reallySyncNextDataClassOrExit() {
    if (_clear) {
        _clearNextDataClassOrExit();
        return;
    }
    // A session still open here belongs to a data class that was not cancelled, since cancelling
    // drops it. Finishing comes before the loop raises the index, so that "Finished" is posted
    // under the right name.
    if (_session) _finishSyncing();
    _releaseHandler();
    _dropAttempt();
    DataClassFilter::setDataClassHandler(nullptr);

    // Done once per run. A target given by the caller takes precedence; the peer's own identifier
    // is used when there is none.
    if (!_client) {
        Ref<ZoString> target = _targetIdentifier;
        bool failedNow = false;
        if (!target) {
            Ref<ZoDictionary> peer;
            Ref<ZoError> error;
            if (!_talker || !_talker->peerInfo(&peer, &error)) {
                SYNC_LOG(3, "Failed to get peer identifier from connection. Error: %@", error.get());
                failedNow = true;
            } else {
                target = peer ? cast<ZoString>(peer->objectForKey(SDDeviceInfoPeerIdentifier.get())) : nullptr;
                if (!target) {
                    SYNC_LOG(3,
                             "No peer identifier available from connection, and target identifier not previously "
                             "set. Connection peer info: %@",
                             peer.get());
                    failedNow = true;
                }
            }
        }
        if (!failedNow) {
            _setupClientForTargetIdentifier(target);
            failedNow = !_client;
        }
        if (failedNow) {
            _failed = true;
            // With a known target the notification can carry an identifier built from it although
            // no client was found; without one it goes out as "unknown". A quiet client takes the
            // second branch, where _postNotification returns at once.
            if (_targetIdentifier && !_quiet) {
                postNotificationForTargetId(_targetIdentifier, ZoString::empty(), SyncProgressNotification,
                                            SyncProgressCancelled, kSyncErrorNoSession);
            } else {
                _postNotification(SyncProgressNotification, SyncProgressCancelled, kSyncErrorNoSession);
            }
            // Without a list the loop below is skipped, and the run goes straight to the goodbye.
            _dataClassNames = nullptr;
        }
    }

    while (_dataClassNames && _dataClassIndex < _dataClassNames->count()) {
        _pulling = false;
        _syncClientStateWaitingForSession = false;
        _entityNameArrayOfEntityNamesToPull = nullptr;
        if (!_running) {
            SYNC_LOG(5, "No longer running, exiting");
            break;
        }
        Ref<ZoString> name(cast<ZoString>(_dataClassNames->objectAtIndex(_dataClassIndex)));
        // Raised before the work starts, so that currentDataClassName gives this name and a
        // skipped class is not met again. With three classes and the second unsupported, the first
        // step stops at index 1, the next passes 2 and stops at 3, and the one after finds 3 < 3
        // false and says goodbye.
        ++_dataClassIndex;
        _dataClassCancelled = false;
        _syncType = 0;
        if (_supportedDataClassNamesForDevice && !_supportedDataClassNamesForDevice->containsObject(name)) {
            SYNC_LOG(4, "Device %@ doesn't support data class %@, skipping", _targetIdentifier.get(), name.get());
            continue;
        }
        _dataClassHandler = DataClassHandler::createHandlerForDataClassName(name, _client);
        if (!_dataClassHandler) {
            SYNC_LOG(3, "No data class handler for data class %@, skipping", name.get());
            continue;
        }
        _syncSessionUUID = zo::ZoUUID::UUID()->UUIDString();
        _postNotification(SyncProgressNotification, SyncProgressPendingSync);
        SYNC_LOG(5, "Attempting to start sync session %@ for data class %@", _syncSessionUUID.get(), name.get());
        auto entityNames = _dataClassHandler->entityNamesToSync();

        // The anchor is the present time as text. It is compared for equality in a later sync, not
        // read as a date.
        _nextComputerAnchor = zo::ZoCalendarDate::calendarDate()->description();
        SYNC_LOG(6, "Created new computer anchor to save after sync: %@", _nextComputerAnchor.get());
        auto deviceAnchors = clientDictionary(_client, PellinSyncClientDeviceAnchorKey);
        auto computerAnchors = clientDictionary(_client, PellinSyncClientComputerAnchorKey);
        auto* lastDevice = deviceAnchors ? cast<ZoString>(deviceAnchors->objectForKey(name)) : nullptr;
        // The two anchors treat a missing value differently: the device is sent SDNoDeviceAnchor
        // in place of its own, while a missing computer anchor stays null and later forces a
        // reset.
        _lastDeviceAnchor = lastDevice ? Ref<ZoString>(lastDevice) : Ref<ZoString>(SDNoDeviceAnchor.get());
        _lastComputerAnchor = computerAnchors ? cast<ZoString>(computerAnchors->objectForKey(name)) : nullptr;
        _nextDeviceAnchor = nullptr;

        if (entityNames && entityNames->count() > 0) {
            try {
                HarloSession::beginSessionInBackgroundWithClient(_client, entityNames, this, kBeginSelector);
                // Set after the call has returned, so a request that throws is not counted as
                // outstanding when the catch block cancels. The answer comes to
                // _syncClientCanBeginSession.
                _syncClientStateWaitingForSession = true;
                return;
            } catch (...) {
                auto e = caught(std::current_exception());
                SYNC_LOG(3, "Exception %@ calling beginSessionWithClient: %@", exName(e), exReason(e).get());
                // The run is still going, so after this cancellation the loop moves on to the next
                // data class.
                _cancelSyncing(ZoStr("Couldn't create sync session"), kSyncErrorNoSession);
            }
        } else {
            SYNC_LOG(4, "No entity names to sync for data class %@, skipping creation of sync session", name.get());
        }
    }
    _releaseHandler();
    // Clears _running as well, which ends the run loop and makes the disconnect event that follows
    // count as our own goodbye.
    _disconnect(ZoStr("All done, thanks for the memories"));
    if (_waiting) {
        _waitForConnection();
    } else {
        // Blocks this thread for one second times the scale, so a scale of 2 gives two seconds.
        // Listening mode goes back to waiting without the pause.
        zo::ZoThread::sleepForTimeInterval(1.0 * wendrel::WRTimeScale());
    }
}

// The step for clearing. It uses no Harlo client, session or handler, so the data class names must
// have been given beforehand; they are not derived here. It returns after a successful request,
// and the device's announcement is answered with the order to clear.
void ConcreteSyncClient::_clearNextDataClassOrExit() {
    _dropAttempt();
    while (_dataClassNames && _dataClassIndex < _dataClassNames->count()) {
        _pulling = false;
        _syncClientStateWaitingForSession = false;
        _entityNameArrayOfEntityNamesToPull = nullptr;
        if (!_running) {
            SYNC_LOG(5, "No longer running, exiting");
            break;
        }
        Ref<ZoString> name(cast<ZoString>(_dataClassNames->objectAtIndex(_dataClassIndex)));
        ++_dataClassIndex;
        _dataClassCancelled = false;
        if (_supportedDataClassNamesForDevice && !_supportedDataClassNamesForDevice->containsObject(name)) {
            SYNC_LOG(4, "Device %@ doesn't support data class %@, skipping", _targetIdentifier.get(), name.get());
            continue;
        }
        _syncSessionUUID = zo::ZoUUID::UUID()->UUIDString();
        Ref<ZoError> error;
        // The cleared marker in place of a computer anchor and version -1 tell the device that
        // this is no ordinary sync.
        if (_talker && _talker->syncDataClass(name, nullptr, SDDataClassCleared, ZoNumber::numberWithInt(-1), nullptr,
                                              &error)) {
            return;
        }
        SYNC_LOG(3, "syncDataClass failed: %@", error.get());
        // The loop's own test of _running stops it on the next pass, so the goodbye is still sent
        // after a failed request.
        _running = false;
    }
    _disconnect(ZoStr("All done, thanks for the memories"));
    zo::ZoThread::sleepForTimeInterval(1.0 * wendrel::WRTimeScale());
}

// Ends the run whether or not the goodbye could be sent.
void ConcreteSyncClient::_disconnect(const ZoString* reason) {
    Ref<ZoError> error;
    if (_talker && !_talker->disconnect(reason, &error)) SYNC_LOG(3, "disconnect failed: %@", error.get());
    _running = false;
}

// Receives the answer to a session request. It may come long after the state has changed, so
// abandoned requests, a refusal and a run that has ended are sorted out before the session is
// used.
void ConcreteSyncClient::_syncClientCanBeginSession(HarloClient*, HarloSession* session) {
    Ref<ConcreteSyncClient> hold(this);
    Ref<HarloSession> granted(session);
    // Counts answers still owed to cancelled requests and relies on them coming in the order of
    // the requests. After one cancel the count is 1: the next answer is dropped and lowers it to
    // 0, and the one after that belongs to the current request.
    if (_abandonedSessionRequests > 0) {
        // Answer to a request given up by a cancel.
        --_abandonedSessionRequests;
        if (granted) {
            try {
                granted->cancelSyncing();
            } catch (...) {
            }
        }
        return;
    }
    _syncClientStateWaitingForSession = false;
    // No session was granted, so this data class is left and the next one is tried.
    if (!granted) {
        _syncNextDataClassOrExit();
        return;
    }
    // The run ended or the handler went while the request was under way. The session is cancelled
    // so that the framework is not left holding it open.
    if (!_dataClassHandler || !_running) {
        try {
            granted->cancelSyncing();
        } catch (...) {
        }
        return;
    }
    _postNotification(SyncProgressNotification, SyncProgressBeginSync);
    auto current = _client ? _client->displayName() : nullptr;
    SYNC_LOG(5, "Sync Session has begun. Current display name for %@ is %@.", _targetIdentifier.get(), current.get());
    // The name is written only when it differs; a client without a name counts as different.
    if (_displayName && _client && !(current && current->isEqual(_displayName))) {
        SYNC_LOG(5, "Setting Display Name for %@ to %@.", _targetIdentifier.get(), _displayName.get());
        _client->setDisplayName(_displayName);
    }
    // Stored before the filter set-up, which passes _session on to the handler.
    _session = granted;
    _setupFiltersAndSessionForDataClassHandler();

    auto os = zo::ZoProcessInfo::processInfo()->operatingSystemVersion();
    // Four numbers joined by dots: version 10.0 with service pack 0.0 gives "windows.10.0.0.0".
    auto info = ZoDictionary::dictionaryWithPairs(
        {{HostVersion.get(), ZoString::stringWithFormat("windows.%d.%d.%d.%d", os.majorVersion, os.minorVersion,
                                                        os.servicePackMajor, os.servicePackMinor)}});
    Ref<ZoError> error;
    if (_talker && _talker->syncDataClass(_dataClassHandler->dataClassName(), _lastDeviceAnchor, _nextComputerAnchor,
                                          _dataClassHandler->getVersion(), info, &error)) {
        // The type was set to 0 when the data class was picked and is 3 or 4 here only if the
        // device's answer was handled during the call. Those types take no changes from the
        // device, so "Pushing" would be the wrong word.
        if (_syncType != 3 && _syncType != 4) _postNotification(SyncProgressNotification, SyncProgressPushing);
        return;
    }
    SYNC_LOG(3, "syncDataClass failed: %@", error.get());
    // The held session is not left open, and the observers learn why the run ends.
    _cancelSyncing(error ? cast<ZoString>(error->userInfo() ? error->userInfo()->objectForKey(SyncWireTalkerErrorReason.get())
                                                            : nullptr)
                         : nullptr,
                   kSyncErrorDisconnected);
    _running = false;
}

// Needs both the handler and the session in place. Without a filter for the data class the handler
// gets its session and nothing more, and the shared filter handler stays unset.
void ConcreteSyncClient::_setupFiltersAndSessionForDataClassHandler() {
    _dataClassHandler->setSession(_session);
    auto filters = _client ? _client->filters() : nullptr;
    auto filter = DataClassFilter::filterForDataClassName(_dataClassHandler->dataClassName(), filters);
    if (filter) {
        DataClassFilter::setDataClassHandler(_dataClassHandler);
        _dataClassHandler->setFilteringCriteria(filter->criteria());
    }
}

// ---- Negotiation ----

void ConcreteSyncClient::deviceWillSyncDataClass(ZoString* dataClass, ZoString* lastComputerAnchor,
                                                 ZoString* nextDeviceAnchor, ZoString* syncType, ZoNumber* version,
                                                 ZoDictionary* info) {
    SYNC_LOG(5,
             "Device will sync data class %@, last computer anchor %@, next device anchor %@, sync type %@, version "
             "%@, info %@",
             dataClass, lastComputerAnchor, nextDeviceAnchor, syncType, version, info);
    // In clearing mode the announcement is just the sign that the device is listening; anchors,
    // type and version play no part.
    if (_clear) {
        Ref<ZoError> error;
        if (!_talker->clearAllRecordsForDataClass(dataClass, nullptr, &error))
            SYNC_LOG(3, "clearAllRecordsForDataClass failed: %@", error.get());
        return;
    }
    // An announcement can arrive after its data class was cancelled. Without a handler and session
    // there is nothing to negotiate.
    if (!_dataClassHandler || !_session) {
        SYNC_LOG(4, "Announcement for %@ without a data class in progress, ignored", dataClass);
        return;
    }
    // Cancelling moves on to the next data class and releases the member, so the handler and its
    // name are held here until the method returns.
    Ref<DataClassHandler> handler = _dataClassHandler;
    Ref<ZoString> name(handler->dataClassName());
    if (!handler->canSyncWithVersion(version)) {
        SYNC_LOG(3, "Versions do not match. Our version: %@, device version: %@", handler->getVersion().get(), version);
        // Observers get two notifications: this one with the data class name as its object, then
        // the general "Cancelled" with its code.
        _postNotification(SyncVersionMismatchComputerGreaterNotification, name);
        _cancelAndContinueToNextDataClassWithReason(
            ZoStr("Your device's software is out of date. Please update and try again"), kSyncErrorComputerNewer);
        return;
    }
    SYNC_LOG(6, "Comparing client info last computer anchor %@ to last computer anchor from device %@",
             _lastComputerAnchor.get(), lastComputerAnchor);
    Ref<ZoString> type(syncType);
    // A fast sync needs both sides to remember the same last sync. If either has no anchor, or the
    // device says its data was cleared, there is nothing to compare and the type becomes reset.
    if (!lastComputerAnchor || !_lastComputerAnchor || lastComputerAnchor->isEqual(SDDataClassCleared.get())) {
        SYNC_LOG(4,
                 "Forcing refresh sync since device returned nil for last computer anchor or saved last computer "
                 "anchor is nil");
        type = SDSyncTypeReset.get();
    } else if (type && type->isEqual(SDSyncTypeFast.get()) && !lastComputerAnchor->isEqual(_lastComputerAnchor)) {
        SYNC_LOG(5, "Computer sync anchor mismatch when device indicated fast sync, setting to slow");
        type = SDSyncTypeSlow.get();
    }
    auto previous = _clientInfoVersionForDataClass(name);
    // The handler may change the type after the anchors have been judged, using the version
    // recorded for this data class. Harlo's own wishes are added after that.
    type = handler->syncType(type, previous);
    _nextDeviceAnchor = nextDeviceAnchor;
    _syncType = _determineSyncTypeForEntityNames(handler->entityNamesToSync(), type,
                                                 handler->entityNamesToIgnorePullTruth());
    Ref<ZoError> error;
    // Type 1 asks for changes and type 2 for all records, and in both the handler is told first,
    // so that it is prepared when records arrive. Type 3 has nothing to ask for and sends the
    // computer's changes at once. Type 4 has the device clear its records first. Type 0 means that
    // negotiation failed.
    switch (_syncType) {
        case 1:
            SYNC_LOG(5, "Fasten your seatbelts for a fast sync");
            handler->clientWillStartPushingRecords(1);
            if (!_talker->getChangesForDataClass(name, &error)) SYNC_LOG(3, "getChangesForDataClass failed: %@", error.get());
            break;
        case 2:
            SYNC_LOG(5, "Enjoy the scenery as we slow sync");
            handler->clientWillStartPushingRecords(2);
            if (!_talker->getAllRecordsForDataClass(name, &error))
                SYNC_LOG(3, "getAllRecordsForDataClass failed: %@", error.get());
            break;
        case 3:
            SYNC_LOG(5, "Sit back and relax as we pull only");
            _sendChangesToDevice(name);
            break;
        case 4:
            SYNC_LOG(5, "During this sync we will pull the whole truth and nothing but the truth");
            if (!_talker->clearAllRecordsForDataClass(name, nullptr, &error))
                SYNC_LOG(3, "clearAllRecordsForDataClass failed: %@", error.get());
            break;
        default:
            _cancelAndContinueToNextDataClassWithReason(ZoStr("Error negotiating sync session"), kSyncErrorNegotiation);
            break;
    }
}

// Combines the device's wish with what the session asks for each entity and gives one type for the
// whole data class: 1 fast, 2 slow, 3 pull only, 4 replace the device's records, 0 for failure. It
// also tells the session which kind was settled on, so it should run once per negotiation.
int ConcreteSyncClient::_determineSyncTypeForEntityNames(const ZoArray* entityNames, const ZoString* deviceType,
                                                         const ZoSet* ignore) {
    if (!_session || !entityNames || entityNames->count() == 0) return 0;
    int type = 1;
    bool resetRequested = false;
    zo::ZoUInteger notPushing = 0;
    try {
        // Anything other than fast, a null type included, starts as slow.
        if (!(deviceType && deviceType->isEqual(SDSyncTypeFast.get()))) {
            type = 2;
            if (deviceType && deviceType->isEqual(SDSyncTypeReset.get())) {
                resetRequested = true;
                SYNC_LOG(5, "Sync: The refresh maker");
                _session->clientDidResetEntityNames(entityNames);
            }
        }
        for (auto& item : *entityNames) {
            auto* entity = cast<ZoString>(item.get());
            if (!entity) continue;
            // One entity that must be replaced decides for the whole data class, so the loop stops
            // and all its entities are reset. The ignore set exempts an entity from this test but
            // not from the push tests below.
            if (!(ignore && ignore->containsObject(entity)) && _session->shouldReplaceAllRecordsOnClientForEntityName(entity)) {
                _session->clientDidResetEntityNames(entityNames);
                type = 4;
                break;
            }
            if (!_session->shouldPushChangesForEntityName(entity)) {
                ++notPushing;
            } else if (type != 2 && _session->shouldPushAllRecordsForEntityName(entity)) {
                // A single entity that must push all its records makes the data class slow.
                type = 2;
            }
        }
        // Pull only applies when no entity pushes, and then replaces slow as well as fast. With
        // two entities, a count of 2 gives type 3, while a count of 1 leaves the type as it was.
        if (type != 4 && notPushing == entityNames->count()) type = 3;
        if (type == 2) {
            // A slow sync is either turned into a refresh, if the handler wants that, or announced
            // as pushing all records. After a reset asked for by the device the entities are
            // already reset, so the second way is taken.
            if (!resetRequested && _dataClassHandler->refreshIfSlowSync()) {
                SYNC_LOG(4, "Need to refresh when slow sync requested for dataclass %@", _dataClassHandler->dataClassName());
                SYNC_LOG(5, "Sync: The refresh maker");
                _session->clientDidResetEntityNames(entityNames);
            } else {
                _session->clientWantsToPushAllRecordsForEntityNames(entityNames);
            }
        }
    } catch (...) {
        auto e = caught(std::current_exception());
        SYNC_LOG(3, "Exception %@ negotiating sync type with Tressel: %@", exName(e), exReason(e).get());
        // Zero sends the caller into its default case, which cancels this data class and goes on.
        return 0;
    }
    return type;
}

// Sorts the refusal by its text, cancels this data class and goes on with the next. Cancelling
// drops the session, so the next step does not finish it as if it had succeeded. In clearing mode
// there is no session to cancel.
void ConcreteSyncClient::deviceRefusedToSyncDataClass(ZoString* dataClass, ZoString* reason) {
    ZoInteger code = kSyncErrorDeviceRefused;
    if (textEquals(reason, "Your computer's software is out of date. Please update and try again")) {
        _postNotification(SyncVersionMismatchDeviceGreaterNotification, dataClass);
    } else if (textEquals(reason, "This data class is disabled for tethered syncing on the device.")) {
        code = kSyncErrorDataClassDisabled;
    }
    if (!_clear) _cancelSyncing(ZoStr("Device refused to sync dataclass"), code);
    _syncNextDataClassOrExit();
}

// ---- Cancellation ----

void ConcreteSyncClient::_cancelSyncing(const ZoString* reason, ZoInteger code) {
    // Posts the cancellation, gives back the session or the request for one, and resets the
    // session state. It neither stops the run nor starts the next data class; that is left to the
    // caller.
    SYNC_LOG(5, "Canceling sync: %@", reason);
    _postNotification(SyncProgressNotification, SyncProgressCancelled, code);
    if (_client) {
        // Waiting for a session and holding one exclude each other, because the answer clears the
        // flag before the session is stored. The flag has to be read before _cleanupSession resets
        // it.
        if (_syncClientStateWaitingForSession) {
            // The framework answers it with none; a session it had already
            // taken is cancelled when the answer comes.
            ++_abandonedSessionRequests;
            try {
                HarloSession::cancelPreviousBeginSessionWithClient(_client);
            } catch (...) {
                auto e = caught(std::current_exception());
                SYNC_LOG(3, "Exception %@ calling cancelPreviousBeginSessionWithClient: %@", exName(e),
                         exReason(e).get());
            }
        } else if (_session) {
            try {
                _session->cancelSyncing();
            } catch (...) {
                // A failure to cancel is logged and no more, so that the state below is reset in
                // either case.
                auto e = caught(std::current_exception());
                SYNC_LOG(3, "Exception %@ calling cancelSyncing: %@", exName(e), exReason(e).get());
            }
        }
    }
    _cancelled = true;
    _dataClassCancelled = true;
    _cleanupSession();
}

void ConcreteSyncClient::_cancelAndContinueToNextDataClassWithReason(const ZoString* reason, ZoInteger code) {
    Ref<ConcreteSyncClient> hold(this);
    // An earlier failure may already have cancelled this data class; the test keeps observers from
    // getting a second "Cancelled". The device is told below in both cases.
    if (!_dataClassCancelled) _cancelSyncing(reason, code);
    Ref<ZoError> error;
    // Read before the next step, which releases the handler and moves the index on.
    ZoString* name = _dataClassHandler ? _dataClassHandler->dataClassName() : currentDataClassName();
    if (_talker && !_talker->cancelSessionForDataClass(name, reason, &error))
        SYNC_LOG(3, "cancelSessionForDataClass failed: %@", error.get());
    _syncNextDataClassOrExit();
}

// Closes a data class that went well: it posts "Finished" and finishes the session. The state is
// reset even after an exception, so that the next step does not meet the old session again.
void ConcreteSyncClient::_finishSyncing() {
    _postNotification(SyncProgressNotification, SyncProgressFinished);
    try {
        if (_session) _session->finishSyncing();
    } catch (...) {
        auto e = caught(std::current_exception());
        SYNC_LOG(3, "Exception %@ calling finishSyncing: %@", exName(e), exReason(e).get());
    }
    _cleanupSession();
}

// Resets what belongs to the session. The handler and the attempt's identifier stay, because the
// cancelling code still needs the data class name afterwards; the next step releases them.
void ConcreteSyncClient::_cleanupSession() {
    _syncClientStateWaitingForSession = false;
    _session = nullptr;
    _pullEnumerator = nullptr;
    _pullingEntityNames = nullptr;
    _pendingChanges = false;
}

// A device message of the wrong shape ends its data class like a failure
// of the step it belongs to.
void ConcreteSyncClient::deviceSentMalformedMessage(ZoString* messageName, ZoString* dataClass, ZoString* problem) {
    SYNC_LOG(3, "Malformed %@ for data class %@: %@", messageName, dataClass, problem);
    // Malformed messages matter only while a data class is in hand; after its end there is nothing
    // left to cancel.
    if (!dataClassInProgress()) return;
    ZoString* current = _dataClassHandler ? _dataClassHandler->dataClassName() : currentDataClassName();
    // A message naming another data class must not end the current one. If the message names none,
    // it is taken to concern the current one.
    if (dataClass && current && !dataClass->isEqual(current)) return;
    // The message name shows which step failed and so selects the error code. Names not listed
    // here are reported as a cancellation by the device, with the problem in the text.
    if (textEquals(messageName, "SDMessageSyncDataClassWithComputer")) {
        _cancelAndContinueToNextDataClassWithReason(ZoStr("Error negotiating sync session"), kSyncErrorNegotiation);
    } else if (textEquals(messageName, "SDMessageProcessChanges")) {
        _cancelAndContinueToNextDataClassWithReason(ZoStr("Error pushing changes"), kSyncErrorPush);
    } else if (textEquals(messageName, "SDMessageRemapRecordIdentifiers")) {
        _cancelAndContinueToNextDataClassWithReason(ZoStr("Failed to remap identifiers"), kSyncErrorRemap);
    } else {
        _cancelAndContinueToNextDataClassWithReason(ZoString::stringWithFormat("Device cancelled sync: %@", problem),
                                                    kSyncErrorDeviceCancelled);
    }
}

// ---- Notifications ----

void ConcreteSyncClient::_postNotification(const ZoString* name, const ZoString* object, ZoInteger code) {
    if (_quiet) return;
    // Before the first step has found the client it is looked up by target. If that fails too, the
    // notification goes out with "device" and "unknown", and before the first pick with an empty
    // data class name.
    Ref<HarloClient> client = _client ? _client : getSyncClient(_targetIdentifier);
    post(client, ZoStr("unknown"), currentDataClassName(), name, object, code);
}

}  // namespace synctool
