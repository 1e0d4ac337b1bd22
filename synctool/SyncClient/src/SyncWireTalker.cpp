/*
 * Puts an object interface over the C calls of a connection, in both directions. Outgoing requests
 * enter through StreamSyncWireTalker's methods, go to a WR or SD function with connection_, and
 * come back as true, or as false with an optional ZoError. Incoming events enter through a static
 * callback table, find the talker in the connection's context and end at its delegate. The
 * connection must therefore be made by initConnection before a request is sent, and a delegate
 * must be set before events are expected. The base class answers the same requests with a "not
 * implemented" error.
 */
#include "synctool/SyncWireTalker.hpp"

#include "synctool/SyncLog.hpp"

namespace synctool {

using namespace wendrel;
using zo::ZoStr;

// The domain marks errors made by talkers; the two keys name entries of the error's info
// dictionary. The method name is put in each time, the reason only when there is one.
const zo::ZoConstantString SyncWireTalkerErrorDomain{"SyncWireTalkerErrorDomain"};
const zo::ZoConstantString SyncWireTalkerErrorReason{"SyncWireTalkerErrorReason"};
const zo::ZoConstantString SyncWireTalkerErrorMethodName{"SyncWireTalkerErrorMethodName"};

ZO_DEFINE_CLASS(SyncWireTalker, zo::ZoObject)
ZO_DEFINE_CLASS(StreamSyncWireTalker, SyncWireTalker)

namespace {

// Builds the error that both classes hand out. A null reason leaves its key out of the dictionary,
// so a reader must be ready for it to be missing. The cast only drops const for setObject; the
// text is not changed here.
Ref<ZoError> talkerError(ZoInteger code, const ZoString* reason, const char* selector) {
    auto info = zo::ZoMutableDictionary::dictionary();
    if (reason) info->setObject(const_cast<ZoString*>(reason), SyncWireTalkerErrorReason);
    info->setObject(ZoStr(selector), SyncWireTalkerErrorMethodName);
    return ZoError::errorWithDomain(SyncWireTalkerErrorDomain, code, info);
}

const char* const kNotImplemented = "Method is not implemented on abstract SyncWireTalker base class";

}  // namespace

// The flag goes on unchanged to SDCreateConnection. The result is null when the connection can't
// be made, and the cause is then found only in the log.
Ref<StreamSyncWireTalker> SyncWireTalker::createStreamSyncWireTalker(int32_t flag) {
    return StreamSyncWireTalker::init(flag);
}

// The result is false in every case, so a failing method can set its error and return in one
// statement. A caller that passes null for error gets just the false, and no error object is
// built.
bool SyncWireTalker::_setError(Ref<ZoError>* error, ZoInteger code, const ZoString* reason, const char* selector) {
    if (error) *error = talkerError(code, reason, selector);
    return false;
}
// The code is 0 here, the same number that means success as a connection status, so callers must
// go by the false result and not by the error's code.
bool SyncWireTalker::notImplemented(Ref<ZoError>* error, const char* selector) {
    return _setError(error, 0, ZoStr(kNotImplemented), selector);
}
// The base class drops the delegate it is given and reports none, so deliver below throws away
// events for a talker that doesn't override this pair.
void SyncWireTalker::setDelegate(SyncWireTalkerDelegate*) {}
SyncWireTalkerDelegate* SyncWireTalker::delegate() const { return nullptr; }
// The selector texts here and in the stream talker are written by hand and end up in the error's
// info, so a renamed method needs its text changed in both classes.
bool SyncWireTalker::peerInfo(Ref<ZoDictionary>*, Ref<ZoError>* e) { return notImplemented(e, "peerInfo:error:"); }
bool SyncWireTalker::waitForConnectionFromDevice(const ZoDictionary*, Ref<ZoError>* e) {
    return notImplemented(e, "waitForConnectionFromDevice:error:");
}
bool SyncWireTalker::waitForMessage(Ref<ZoError>* e) { return notImplemented(e, "waitForMessage:"); }
bool SyncWireTalker::connectToDevice(const ZoDictionary*, Ref<ZoError>* e) {
    return notImplemented(e, "connectToDevice:error:");
}
bool SyncWireTalker::connectToDeviceServiceNameKorrinOptions(WRDeviceRef, const ZoString*, const ZoDictionary*,
                                                             Ref<ZoError>* e) {
    return notImplemented(e, "connectToDevice:serviceName:korrinOptions:error:");
}
bool SyncWireTalker::syncDataClass(const ZoString*, const ZoString*, const ZoString*, const ZoNumber*,
                                   const ZoDictionary*, Ref<ZoError>* e) {
    return notImplemented(e, "syncDataClass:lastDeviceAnchor:nextComputerAnchor:version:info:error:");
}
bool SyncWireTalker::clearAllRecordsForDataClass(const ZoString*, const ZoString*, Ref<ZoError>* e) {
    return notImplemented(e, "clearAllRecordsForDataClass:resetAnchor:error:");
}
bool SyncWireTalker::getChangesForDataClass(const ZoString*, Ref<ZoError>* e) {
    return notImplemented(e, "getChangesForDataClass:error:");
}
bool SyncWireTalker::getAllRecordsForDataClass(const ZoString*, Ref<ZoError>* e) {
    return notImplemented(e, "getAllRecordsForDataClass:error:");
}
bool SyncWireTalker::acknowledgeChangesForDataClass(const ZoString*, Ref<ZoError>* e) {
    return notImplemented(e, "acknowledgeChangesForDataClass:error:");
}
bool SyncWireTalker::processChanges(const ZoDictionary*, const ZoString*, bool, const ZoDictionary*, Ref<ZoError>* e) {
    return notImplemented(e, "processChanges:dataClass:moreComing:info:error:");
}
bool SyncWireTalker::finishSessionForDataClass(const ZoString*, Ref<ZoError>* e) {
    return notImplemented(e, "finishSessionForDataClass:error:");
}
bool SyncWireTalker::cancelSessionForDataClass(const ZoString*, const ZoString*, Ref<ZoError>* e) {
    return notImplemented(e, "cancelSessionForDataClass:reason:error:");
}
bool SyncWireTalker::disconnect(const ZoString*, Ref<ZoError>* e) { return notImplemented(e, "disconnect:error:"); }
bool SyncWireTalker::processMessage(const ZoDictionary*, Ref<ZoError>* e) {
    return notImplemented(e, "processMessage:error:");
}
bool SyncWireTalker::pingDevice(const ZoString*, Ref<ZoError>* e) { return notImplemented(e, "pingDevice:error:"); }
bool SyncWireTalker::killConnection(Ref<ZoError>* e) { return notImplemented(e, "killConnection:"); }

// ---- Stream talker ----

Ref<StreamSyncWireTalker> StreamSyncWireTalker::init(int32_t flag) {
    // When initConnection fails, the new talker is released on return. Its destructor then finds a
    // null connection_ and has nothing to delete.
    auto talker = zo::make<StreamSyncWireTalker>();
    return talker->initConnection(flag) ? talker : nullptr;
}

// Creates the connection with this talker as its context, which is how deliver later finds its way
// from an event to the talker.
bool StreamSyncWireTalker::initConnection(int32_t flag) {
    // A second call succeeds at once and ignores its flag. Without this check the first connection
    // would be overwritten and never deleted.
    if (connection_) return true;
    Ref<ZoString> reason;
    int32_t status = SDCreateConnection(flag, SyncWireTalkerCallbacks(), this, &connection_, &reason);
    if (status != 0) {
        SYNC_LOG(3, "Can't create SyncWendrelConnection for StreamSyncWireTalker. Error %d: %@", status, reason.get());
        // Back to null whatever the failed call left there, so that the destructor doesn't try to
        // delete it and a later initConnection can try again.
        connection_ = nullptr;
        return false;
    }
    return true;
}

// The talker owns its connection and deletes it here. There is no caller left to hand an error to,
// so a failed delete is only logged.
StreamSyncWireTalker::~StreamSyncWireTalker() {
    SYNC_LOG(6, "Dealloc called for SyncWireTalker");
    if (connection_) {
        Ref<ZoString> reason;
        int32_t status = SDDeleteConnection(connection_, &reason);
        if (status != 0) {
            SYNC_LOG(4, "Could not dealloc WendrelConnection for StreamSyncWireTalker. Error %d: %@", status,
                     reason.get());
        }
    }
}

bool StreamSyncWireTalker::_setError(Ref<ZoError>* error, ZoInteger code, const ZoString* reason,
                                     const char* selector) {
    if (error) *error = talkerError(code, reason, selector);
    return false;
}

// Turns the status of a C call into the methods' result. Zero gives true and leaves *error as it
// was, so an old error there is not cleared. Another status, say 7, gives false and an error with
// code 7 in the talker's domain. The reason is let go only after the error has been built from it.
bool StreamSyncWireTalker::answer(int32_t status, Ref<ZoString>& reason, Ref<ZoError>* error, const char* selector) {
    if (status == 0) return true;
    _setError(error, status, reason, selector);
    reason = nullptr;
    return false;
}

// Asks nothing of the connection. True comes with a null dictionary, so a caller has to test *info
// as well as the result; a null info pointer is the one failure.
bool StreamSyncWireTalker::peerInfo(Ref<ZoDictionary>* info, Ref<ZoError>* error) {
    if (!info) return _setError(error, 0, ZoStr("No info pointer passed into getPeerInfo"), "peerInfo:error:");
    *info = nullptr;
    return true;
}

// The whole body of a forwarding method. It relies on a parameter named error and on the call
// writing its text to &reason, which is declared first for that purpose. It ends in a return, so
// nothing may follow it. Commas inside the call are covered by the call's own parentheses, so it
// stays one macro argument.
#define TALK(selector, call)            \
    Ref<ZoString> reason;               \
    int32_t status = (call);            \
    return answer(status, reason, error, selector)

// As in the methods below, true means only that the call returned status 0. How the link fares is
// told by events of their own, such as incomingConnection or acceptFailed.
bool StreamSyncWireTalker::waitForConnectionFromDevice(const ZoDictionary* info, Ref<ZoError>* error) {
    TALK("waitForConnectionFromDevice:error:", WRWaitForConnection(connection_, info, &reason));
}
bool StreamSyncWireTalker::waitForMessage(Ref<ZoError>* error) {
    TALK("waitForMessage:", WRWaitForMessage(connection_, &reason));
}
bool StreamSyncWireTalker::connectToDevice(const ZoDictionary* info, Ref<ZoError>* error) {
    TALK("connectToDevice:error:", WRConnect(connection_, info, &reason));
}
bool StreamSyncWireTalker::connectToDeviceServiceNameKorrinOptions(WRDeviceRef device, const ZoString* service,
                                                                   const ZoDictionary* options, Ref<ZoError>* error) {
    TALK("connectToDevice:serviceName:korrinOptions:error:",
         WRConnectToServiceOnDeviceWithOptions(connection_, device, service, options, &reason));
}
bool StreamSyncWireTalker::syncDataClass(const ZoString* dataClass, const ZoString* lastDeviceAnchor,
                                         const ZoString* nextComputerAnchor, const ZoNumber* version,
                                         const ZoDictionary* info, Ref<ZoError>* error) {
    TALK("syncDataClass:lastDeviceAnchor:nextComputerAnchor:version:info:error:",
         SDSyncDataClassWithDevice(connection_, dataClass, lastDeviceAnchor, nextComputerAnchor, version, info,
                                   &reason));
}
bool StreamSyncWireTalker::clearAllRecordsForDataClass(const ZoString* dataClass, const ZoString* resetAnchor,
                                                       Ref<ZoError>* error) {
    TALK("clearAllRecordsForDataClass:resetAnchor:error:",
         SDClearAllRecordsOnDevice(connection_, dataClass, resetAnchor, &reason));
}
bool StreamSyncWireTalker::getChangesForDataClass(const ZoString* dataClass, Ref<ZoError>* error) {
    TALK("getChangesForDataClass:error:", SDGetChangesFromDevice(connection_, dataClass, &reason));
}
bool StreamSyncWireTalker::getAllRecordsForDataClass(const ZoString* dataClass, Ref<ZoError>* error) {
    TALK("getAllRecordsForDataClass:error:", SDGetAllRecordsFromDevice(connection_, dataClass, &reason));
}
bool StreamSyncWireTalker::acknowledgeChangesForDataClass(const ZoString* dataClass, Ref<ZoError>* error) {
    TALK("acknowledgeChangesForDataClass:error:", SDAcknowledgeChangesFromDevice(connection_, dataClass, &reason));
}
// The C call takes the data class before the changes, the other way round from this method. The
// flag is boxed as a boolean number, the same kind that the receiving processChanges below insists
// on.
bool StreamSyncWireTalker::processChanges(const ZoDictionary* changes, const ZoString* dataClass, bool moreComing,
                                          const ZoDictionary* info, Ref<ZoError>* error) {
    TALK("processChanges:dataClass:moreComing:info:error:",
         SDProcessChanges(connection_, dataClass, changes, moreComing ? ZoNumber::yes() : ZoNumber::no(), info,
                          &reason));
}
bool StreamSyncWireTalker::finishSessionForDataClass(const ZoString* dataClass, Ref<ZoError>* error) {
    TALK("finishSessionForDataClass:error:", SDFinishSessionOnDevice(connection_, dataClass, &reason));
}
// The parameter is called why because TALK declares a local named reason, and a parameter of that
// name would not compile. The same holds for disconnect.
bool StreamSyncWireTalker::cancelSessionForDataClass(const ZoString* dataClass, const ZoString* why,
                                                     Ref<ZoError>* error) {
    TALK("cancelSessionForDataClass:reason:error:", SDCancelSession(connection_, dataClass, why, &reason));
}
bool StreamSyncWireTalker::disconnect(const ZoString* why, Ref<ZoError>* error) {
    TALK("disconnect:error:", WRDisconnect(connection_, why, &reason));
}
bool StreamSyncWireTalker::processMessage(const ZoDictionary* message, Ref<ZoError>* error) {
    TALK("processMessage:error:", WRProcessMessage(connection_, message, &reason));
}
bool StreamSyncWireTalker::pingDevice(const ZoString* text, Ref<ZoError>* error) {
    TALK("pingDevice:error:", WRPing(connection_, text, &reason));
}
// Leaves connection_ set, as disconnect does, so the destructor still has a connection to delete.
bool StreamSyncWireTalker::killConnection(Ref<ZoError>* error) {
    TALK("killConnection:", WRKillConnection(connection_, &reason));
}

// ---- Event entry points ----

namespace {


// The talker stays alive across the delegate's call.
template <class F>
void deliver(WendrelConnectionRef connection, F&& f) {
    // The context is the talker given to SDCreateConnection. An event is dropped without a word
    // when there is no talker or no delegate. Otherwise f runs once, before deliver returns, which
    // is why the callbacks below can capture their arguments by reference.
    auto* talker = static_cast<SyncWireTalker*>(WRGetWendrelConnectionContext(connection));
    if (!talker) return;
    // A delegate may let go of the last other reference while it handles an event, for example on
    // a disconnect. With this one held, the destructor can't run until f has returned.
    Ref<SyncWireTalker> hold(talker);
    if (auto* d = talker->delegate()) f(d);
}

void incomingConnection(WendrelConnectionRef c) { deliver(c, [](auto* d) { d->incomingConnectionFromDevice(); }); }
void connected(WendrelConnectionRef c) { deliver(c, [](auto* d) { d->connectedToDevice(); }); }
void connectionFailed(WendrelConnectionRef c, ZoString* r) { deliver(c, [&](auto* d) { d->failedToConnectToDevice(r); }); }
void acceptFailed(WendrelConnectionRef c, ZoString* r) { deliver(c, [&](auto* d) { d->failedToAcceptFromDevice(r); }); }
void disconnected(WendrelConnectionRef c, ZoString* r) { deliver(c, [&](auto* d) { d->deviceDisconnected(r); }); }
void lost(WendrelConnectionRef c) { deliver(c, [](auto* d) { d->lostConnectionToDevice(); }); }
void message(WendrelConnectionRef c, ZoDictionary* m) { deliver(c, [&](auto* d) { d->processMessage(m); }); }
void ping(WendrelConnectionRef c, ZoString* r) { deliver(c, [&](auto* d) { d->pingFromDevice(r); }); }
void ready(WendrelConnectionRef c) { deliver(c, [](auto* d) { d->deviceReady(); }); }
// Only a true boolean counts as more to come. Null, false and a plain number such as an integer 1
// all give false. The delegate gets the changes before the data class name, the reverse of the
// order in which they arrive here.
void processChanges(WendrelConnectionRef c, ZoString* n, ZoDictionary* ch, ZoNumber* more, ZoDictionary* info) {
    bool moreComing = more && more->isBoolean() && more->boolValue();
    deliver(c, [&](auto* d) { d->processChangesFromDevice(ch, n, moreComing, info); });
}
void cancelSession(WendrelConnectionRef c, ZoString* n, ZoString* r) {
    deliver(c, [&](auto* d) { d->deviceCancelledSessionForDataClass(n, r); });
}
void syncDataClass(WendrelConnectionRef c, ZoString* n, ZoString* lc, ZoString* nd, ZoString* t, ZoNumber* v,
                   ZoDictionary* i) {
    deliver(c, [&](auto* d) { d->deviceWillSyncDataClass(n, lc, nd, t, v, i); });
}
void refuse(WendrelConnectionRef c, ZoString* n, ZoString* r) {
    deliver(c, [&](auto* d) { d->deviceRefusedToSyncDataClass(n, r); });
}
void willClear(WendrelConnectionRef c, ZoString* n) {
    deliver(c, [&](auto* d) { d->deviceWillClearAllRecordsForDataClass(n); });
}
void readyToReceive(WendrelConnectionRef c, ZoString* n) {
    deliver(c, [&](auto* d) { d->deviceReadyToReceiveChanges(n); });
}
// The name and the dictionary change places on the way to the delegate, as in processChanges.
void remap(WendrelConnectionRef c, ZoString* n, ZoDictionary* m) {
    deliver(c, [&](auto* d) { d->remapRecordIdentifiers(m, n); });
}
void finished(WendrelConnectionRef c, ZoString* n) {
    deliver(c, [&](auto* d) { d->deviceFinishedSessionForDataClass(n); });
}
void malformed(WendrelConnectionRef c, ZoString* m, ZoString* n, ZoString* p) {
    deliver(c, [&](auto* d) { d->deviceSentMalformedMessage(m, n, p); });
}

// Filled by position, so the order must match the struct's fields. Many entries share a signature,
// such as connected, lost and ready, or cancelSession and refuse, and the compiler won't notice if
// two of them are swapped. The three null entries are events that get no handler here.
const SyncWendrelCallbacks gTable = {
    {incomingConnection, connected, connectionFailed, acceptFailed, disconnected, lost, message, ping, nullptr,
     nullptr, nullptr, ready},
    processChanges,
    cancelSession,
    syncDataClass,
    refuse,
    willClear,
    readyToReceive,
    remap,
    finished,
    malformed,
};

}  // namespace

// The table is static and constant, so one pointer serves all connections and stays valid as long
// as they do.
const SyncWendrelCallbacks* SyncWireTalkerCallbacks() { return &gTable; }

}  // namespace synctool
