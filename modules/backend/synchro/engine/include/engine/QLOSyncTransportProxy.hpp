#pragma once
// The one way to the device: every device step of a sync passes here. The
// proxy forwards the step to the host's transport, switches the
// transport's keep-alive off before a step and on where the conduit works
// without the device, writes the connection and slow-sync entries into the
// host's history log, and feeds the device's changes to the data class's
// store. Runs on the sync thread.
//
// It also tells whether a transport call is under way: the host may only
// call back while one is (from within it, or from another thread while the
// sync thread waits in it).

#include <cstdint>
#include <mutex>

#include "engine/SyncTransport.hpp"

namespace engine {

class QLOSyncDeviceManager;

class QLOSyncTransportProxy : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncTransportProxy)
public:
    QLOSyncTransportProxy() = default;
    // Neither is owned.
    static zo::Ref<QLOSyncTransportProxy> initWithTransport(SyncTransport* transport,
                                                            QLOSyncDeviceManager* manager);
    SyncTransport* transport() const { return _transport; }
    bool keepAliveEnabled() const { return _keepAliveEnabled; }

    void setDelegate(SyncTransportDelegate* delegate);
    SyncTransportDelegate* delegate() const;

    void openConnectionWithError(zo::Ref<zo::ZoError>* error);
    zo::Ref<zo::ZoArray> deviceDataClassesToSyncWithError(zo::Ref<zo::ZoError>* error);
    bool deviceWillSlowSyncForDeviceDataClass(const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error);
    void forceDeviceToSlowSyncForDeviceDataClass(const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error);
    bool resetDeviceForDeviceDataClass(const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error);
    bool deviceHasBeenResetForDeviceDataClass(const zo::ZoString* deviceDataClass);
    void disableDeviceDataClass(const zo::ZoString* deviceDataClass);
    // Fetches the records (slow-syncing store) or the changes and hands them
    // to the store; batches fetched before an error are handed over too.
    // The error out-parameter is required.
    void getChangesForDeviceDataClass(const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error);
    // The batches go to the transport as copies.
    void sendAdditions(zo::ZoDictionary* additions, zo::ZoDictionary* modifications, zo::ZoArray* deletions,
                       const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error);
    void endOfUpdateWithError(zo::Ref<zo::ZoError>* error);
    void closeConnectionWithError(zo::Ref<zo::ZoError>* error);
    // The transport's answer, none when it has not the operation.
    zo::Ref<zo::ZoError> willEnterMinglePhase();
    void willStartCommit();
    void deviceWillBeAskedToResetDataClass(const zo::ZoString* deviceDataClass);
    void deviceWillBeAskedToSlowSyncDataClass(const zo::ZoString* deviceDataClass);
    void deviceWillBeAskedToSyncDataClass(const zo::ZoString* deviceDataClass);
    void startTransportKeepAlive();
    void endTransportKeepAlive();

    QLOSyncHistoryLogger* privateLogger() const;

    // Held while a callback is handled: true in *allowed when a transport
    // call is under way.
    std::unique_lock<std::mutex> callbackGuard(bool* allowed);
    // The device manager is going: no callback is taken any more.
    void invalidate();

private:
    class Call;
    SyncTransport* _transport = nullptr;
    QLOSyncDeviceManager* _manager = nullptr;
    bool _keepAliveEnabled = false;
    std::mutex _callLock;
    int _callsUnderWay = 0;
};

// Diagnostic texts of the transport layer.
// A four-character code, most significant byte first.
zo::Ref<zo::ZoString> qlo_fourCharCodeString(std::uint32_t code);
// Each byte as "0x%02x ".
zo::Ref<zo::ZoString> qlo_bytesString(const zo::ZoData* data);
zo::Ref<zo::ZoString> qlo_hexDumpString(const zo::ZoData* data);
zo::Ref<zo::ZoString> qlo_boolString(bool value);

}  // namespace engine
