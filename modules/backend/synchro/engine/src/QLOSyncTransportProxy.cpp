/*
 * Stands between the sync engine and a phone transport and adds to each forwarded step what the
 * transport need not know about: keep-alive handling, history logging, and a count of the calls
 * under way. Callbacks are accepted only while that count is above zero and a transport is set.
 * Records fetched from the phone are checked and passed on to the data class store. The keep-alive
 * runs while the engine is busy elsewhere, after opening and during the mingle phase, and is ended
 * before the phone is addressed again in most steps. invalidate() cuts the link to both transport
 * and manager and comes last.
 */
#include "engine/QLOSyncTransportProxy.hpp"

#include <cstdio>
#include <string>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoData_QLO.hpp"
#include "engine/QLOSyncDataClassStore.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "engine/SyncConduitManager.hpp"

using namespace zo;

namespace engine {

ZO_DEFINE_CLASS(QLOSyncTransportProxy, ZoObject)

// Counts a transport call as under way for its length, so that callbacks
// made within it (or while the sync thread waits in it) are taken.
class QLOSyncTransportProxy::Call {
public:
    // The lock covers only the counting, not the transport call itself. Held for the whole call,
    // it would block a callback made from within, since callbackGuard() takes the same mutex. A
    // count rather than a flag lets calls nest.
    explicit Call(QLOSyncTransportProxy* proxy) : proxy_(proxy) {
        std::lock_guard<std::mutex> hold(proxy_->_callLock);
        ++proxy_->_callsUnderWay;
    }
    ~Call() {
        std::lock_guard<std::mutex> hold(proxy_->_callLock);
        --proxy_->_callsUnderWay;
    }
    // A copy would lower the count a second time on destruction.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    // Not owned; the object is meant to live on the stack of a proxy method and so ends before the
    // proxy does.
    QLOSyncTransportProxy* proxy_;
};

Ref<QLOSyncTransportProxy> QLOSyncTransportProxy::initWithTransport(SyncTransport* transport,
                                                                    QLOSyncDeviceManager* manager) {
    auto proxy = make<QLOSyncTransportProxy>();
    proxy->_transport = transport;
    proxy->_manager = manager;
    return proxy;
}

void QLOSyncTransportProxy::invalidate() {
    // The host keeps its transport; a late callback must not reach a
    // device manager that is gone.
    if (_transport) _transport->setDelegate(nullptr);
    // The pointers are cleared under the lock, so this waits for a callback that still holds the
    // guard and cannot pull the manager away beneath it.
    std::lock_guard<std::mutex> hold(_callLock);
    _transport = nullptr;
    _manager = nullptr;
}

// The lock comes back held even when allowed is false. A callback keeps it for as long as it uses
// the proxy's state, and must not start another forwarded call meanwhile: Call locks the same
// mutex, which is not recursive.
std::unique_lock<std::mutex> QLOSyncTransportProxy::callbackGuard(bool* allowed) {
    std::unique_lock<std::mutex> hold(_callLock);
    *allowed = _callsUnderWay > 0 && _transport;
    return hold;
}

// Null when there is no manager or no conduit manager, which is why each use tests the result.
QLOSyncHistoryLogger* QLOSyncTransportProxy::privateLogger() const {
    auto* conduit = _manager ? _manager->conduitManager() : nullptr;
    return conduit ? conduit->historyLogger() : nullptr;
}

void QLOSyncTransportProxy::setDelegate(SyncTransportDelegate* delegate) {
    if (_transport) _transport->setDelegate(delegate);
}

SyncTransportDelegate* QLOSyncTransportProxy::delegate() const { return _transport ? _transport->delegate() : nullptr; }

// Does nothing when already running or when the transport does not offer it. The flag therefore
// records that a start was really made, and endTransportKeepAlive() can be called at every step
// without harm.
void QLOSyncTransportProxy::startTransportKeepAlive() {
    if (!_transport || _keepAliveEnabled || !_transport->answers(SyncTransportOptional::StartTransportKeepAlive))
        return;
    _transport->startTransportKeepAlive();
    _keepAliveEnabled = true;
}

void QLOSyncTransportProxy::endTransportKeepAlive() {
    if (!_transport || !_keepAliveEnabled || !_transport->answers(SyncTransportOptional::EndTransportKeepAlive))
        return;
    _transport->endTransportKeepAlive();
    _keepAliveEnabled = false;
}

void QLOSyncTransportProxy::openConnectionWithError(Ref<ZoError>* error) {
    if (auto* logger = privateLogger()) logger->openConnection();
    {
        // The inner block ends the count before the keep-alive is started.
        Call call(this);
        _transport->openConnectionWithError(error);
    }
    startTransportKeepAlive();
}

Ref<ZoArray> QLOSyncTransportProxy::deviceDataClassesToSyncWithError(Ref<ZoError>* error) {
    endTransportKeepAlive();
    Call call(this);
    auto list = _transport->deviceDataClassesToSyncWithError(error);
    // Taken as a value: the transport may keep its own list elsewhere.
    return list ? static_ref_cast<ZoArray>(list->copy()) : nullptr;
}

bool QLOSyncTransportProxy::deviceWillSlowSyncForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    endTransportKeepAlive();
    // Declared outside the block so that the answer can be logged after the call is no longer
    // counted.
    bool slow;
    {
        Call call(this);
        slow = _transport->deviceWillSlowSyncForDeviceDataClass(dc, error);
    }
    if (slow)
        if (auto* logger = privateLogger()) logger->deviceSlowSyncForDataClass(dc);
    return slow;
}

void QLOSyncTransportProxy::forceDeviceToSlowSyncForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    endTransportKeepAlive();
    // Logged before the call because the decision was made on this side; a slow sync or reset
    // reported by the device is logged only after the device has answered.
    if (auto* logger = privateLogger()) logger->kelvSlowSyncForDataClass(dc);
    Call call(this);
    _transport->forceDeviceToSlowSyncForDeviceDataClass(dc, error);
}

bool QLOSyncTransportProxy::resetDeviceForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    endTransportKeepAlive();
    if (auto* logger = privateLogger()) logger->kelvResetSyncForDataClass(dc);
    Call call(this);
    return _transport->resetDeviceForDeviceDataClass(dc, error);
}

bool QLOSyncTransportProxy::deviceHasBeenResetForDeviceDataClass(const ZoString* dc) {
    endTransportKeepAlive();
    bool reset;
    {
        Call call(this);
        reset = _transport->deviceHasBeenResetForDeviceDataClass(dc);
    }
    if (reset)
        if (auto* logger = privateLogger()) logger->deviceResetSyncForDataClass(dc);
    return reset;
}

void QLOSyncTransportProxy::disableDeviceDataClass(const ZoString* dc) {
    endTransportKeepAlive();
    Call call(this);
    _transport->disableDeviceDataClass(dc);
}

// Fetches first and feeds the store afterwards, so the store's work does not count as a transport
// call. A store for the data class must exist. A slow sync brings the full set of records as
// additions, with no modifications or deletions.
void QLOSyncTransportProxy::getChangesForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    QLO_ASSERT_MSG(error, "condition \"%s\" failed", "error");
    Ref<ZoError> local;
    // Later steps read *error to decide whether to go on, so there must be a place for it even if
    // the caller gave none.
    if (!error) error = &local;
    QLOSyncDataClassStore* store = _manager->storeForDeviceDataClass(dc);
    Ref<ZoDictionary> additions, modifications;
    Ref<ZoArray> deletions;
    *error = nullptr;
    {
        Call call(this);
        if (store->isDeviceSlowSyncingDataClass()) {
            additions = _transport->allRecordsForDeviceDataClass(dc, error);
        } else {
            additions = _transport->addedForDeviceDataClass(dc, error);
            // Each query runs only if the earlier ones succeeded. After a failure here, deletions
            // stay null and the additions already fetched are still fed to the store, so the
            // caller has to look at error.
            if (!*error) modifications = _transport->modifiedForDeviceDataClass(dc, error);
            if (!*error) deletions = _transport->deletedForDeviceDataClass(dc, error);
        }
    }
    auto feed = [](ZoDictionary* batch, auto&& hand) {
        if (!batch) return;
        auto keys = batch->allKeys();
        for (const auto& key : *keys) {
            auto* identifier = cast<ZoString>(key.get());
            auto* bytes = cast<ZoData>(batch->objectForKey(key.get()));
            // A record with a wrong key or value type is logged and left out, and the rest of the
            // batch goes on.
            if (!identifier || !bytes) {
                QLO_LOG("the device gave a record that is no text key and bytes: %@", key.get());
                continue;
            }
            hand(bytes, identifier);
        }
    };
    feed(additions, [&](ZoData* b, ZoString* i) { store->deviceAddsRecord(b, i); });
    feed(modifications, [&](ZoData* b, ZoString* i) { store->deviceModifiesRecord(b, i); });
    if (deletions)
        for (const auto& key : *deletions) {
            if (auto* identifier = cast<ZoString>(key.get()))
                store->deviceDeletesRecordWithIdentifier(identifier);
            else
                QLO_LOG("the device gave a deletion that is no text key: %@", key.get());
        }
}

void QLOSyncTransportProxy::sendAdditions(ZoDictionary* additions, ZoDictionary* modifications, ZoArray* deletions,
                                          const ZoString* dc, Ref<ZoError>* error) {
    // The transport gets copies, and empty collections in place of null ones, so it always has
    // three objects to work with.
    auto a = additions ? static_ref_cast<ZoDictionary>(additions->copy()) : ZoDictionary::dictionary();
    auto m = modifications ? static_ref_cast<ZoDictionary>(modifications->copy()) : ZoDictionary::dictionary();
    auto d = deletions ? static_ref_cast<ZoArray>(deletions->copy()) : ZoArray::array();
    Call call(this);
    _transport->sendAdditions(a, m, d, dc, error);
}

void QLOSyncTransportProxy::endOfUpdateWithError(Ref<ZoError>* error) {
    endTransportKeepAlive();
    Call call(this);
    _transport->endOfUpdateWithError(error);
}

void QLOSyncTransportProxy::closeConnectionWithError(Ref<ZoError>* error) {
    endTransportKeepAlive();
    {
        Call call(this);
        _transport->closeConnectionWithError(error);
    }
    // Logged once the transport call has returned, whatever it put into error.
    if (auto* logger = privateLogger()) logger->closeConnection();
}

// Keeps the connection alive while the engine merges; willStartCommit() ends that. Null means no
// objection and is also the answer when the transport lacks this optional step.
Ref<ZoError> QLOSyncTransportProxy::willEnterMinglePhase() {
    startTransportKeepAlive();
    if (!_transport->answers(SyncTransportOptional::WillEnterMinglePhase)) return nullptr;
    Call call(this);
    return _transport->willEnterMinglePhase();
}

void QLOSyncTransportProxy::willStartCommit() { endTransportKeepAlive(); }

void QLOSyncTransportProxy::deviceWillBeAskedToResetDataClass(const ZoString* dc) {
    // This and the two notices below are optional for a transport; one that does not answer them
    // is passed over silently.
    if (!_transport->answers(SyncTransportOptional::DeviceWillBeAskedToResetDataClass)) return;
    Call call(this);
    _transport->deviceWillBeAskedToResetDataClass(dc);
}

void QLOSyncTransportProxy::deviceWillBeAskedToSlowSyncDataClass(const ZoString* dc) {
    if (!_transport->answers(SyncTransportOptional::DeviceWillBeAskedToSlowSyncDataClass)) return;
    Call call(this);
    _transport->deviceWillBeAskedToSlowSyncDataClass(dc);
}

void QLOSyncTransportProxy::deviceWillBeAskedToSyncDataClass(const ZoString* dc) {
    if (!_transport->answers(SyncTransportOptional::DeviceWillBeAskedToSyncDataClass)) return;
    Call call(this);
    _transport->deviceWillBeAskedToSyncDataClass(dc);
}

// Takes the highest byte first, so 0x41424344 gives "ABCD". The length is passed explicitly and
// Latin-1 has a character for each byte value, so zero bytes and bytes above 0x7f are kept.
Ref<ZoString> qlo_fourCharCodeString(std::uint32_t code) {
    char text[5] = {static_cast<char>((code >> 24) & 0xff), static_cast<char>((code >> 16) & 0xff),
                    static_cast<char>((code >> 8) & 0xff), static_cast<char>(code & 0xff), 0};
    return ZoString::stringWithBytes(text, 4, ZoISOLatin1StringEncoding);
}

// Writes five characters per byte, so the bytes 0a and ff become "0x0a 0xff " with a trailing
// space. Null data gives an empty string.
Ref<ZoString> qlo_bytesString(const ZoData* data) {
    std::string text;
    if (data) {
        text.reserve(data->length() * 10);
        char one[16];
        for (ZoUInteger i = 0; i < data->length(); ++i) {
            std::snprintf(one, sizeof one, "0x%02x ", data->bytes()[i]);
            text += one;
        }
    }
    return ZoString::stringWithUTF8String(text);
}

Ref<ZoString> qlo_hexDumpString(const ZoData* data) {
    return data ? base::prettyPrintDescription(data) : ZoString::stringWithUTF8String("");
}

Ref<ZoString> qlo_boolString(bool value) { return ZoString::stringWithUTF8String(value ? "YES" : "NO"); }

}  // namespace engine
