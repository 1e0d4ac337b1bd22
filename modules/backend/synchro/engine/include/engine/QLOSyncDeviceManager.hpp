#pragma once
// The device side of one sync: it wraps the host's transport in the
// transport proxy, owns one store per device data class and takes the
// host's callbacks. Error out-parameters carry the outcome: a step failed
// when it filled one.
//
// Runs on the host's sync thread and takes no lock of its own; the host's
// callbacks are taken only while a transport call is under way (the proxy
// tells), so a late or stray one is logged and dropped.

#include <cstdint>
#include <mutex>

#include "engine/QLOSyncDataClassStore.hpp"
#include "engine/QLOSyncTransportProxy.hpp"
#include "engine/SyncTransport.hpp"
#include "tressel/HarloClient.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoError.hpp"

namespace engine {

class DataClassManager;
class SyncConduitManager;

enum : zo::ZoInteger { QLOSyncDMNone = 0, QLOSyncDMResetting = 1, QLOSyncDMGetting = 2 };

class QLOSyncDeviceManager : public zo::ZoObject, public SyncTransportDelegate {
    ZO_DECLARE_CLASS(QLOSyncDeviceManager)
public:
    QLOSyncDeviceManager() = default;
    ~QLOSyncDeviceManager() override;

    // A device manager of class D (this class or a subclass that makes
    // stores) over the transport, with one store per parser; none when the
    // conduit manager has no sync client.
    template <class D = QLOSyncDeviceManager>
    static zo::Ref<D> initWithTransport(SyncTransport* transport, zo::ZoDictionary* parsers,
                                        SyncConduitManager* conduitManager) {
        auto m = zo::make<D>();
        if (!m->setUp(transport, parsers, conduitManager)) return nullptr;
        return m;
    }

    // ---- Stores and properties ----
    void setDataClassManager(DataClassManager* manager, const zo::ZoString* deviceDataClass);
    // None (logged) for a data class without a store.
    QLOSyncDataClassStore* storeForDeviceDataClass(const zo::ZoString* deviceDataClass) const;
    formats::CommonParser* parserForDataClass(const zo::ZoString* deviceDataClass) const;
    DataClassManager* dataClassManagerForDataClass(const zo::ZoString* deviceDataClass) const;
    void setProperty(zo::ZoObject* value, const zo::ZoString* identifier, const zo::ZoString* deviceDataClass);
    zo::Ref<zo::ZoObject> propertyForKey(const zo::ZoString* key, const zo::ZoString* deviceDataClass) const;
    zo::Ref<zo::ZoArray> allRecordsKeysOfDataclass(const zo::ZoString* deviceDataClass) const;
    zo::Ref<zo::ZoArray> deviceDataClassesWithStores() const;
    SyncConduitManager* conduitManager() const { return _conduitManager; }
    QLOSyncTransportProxy* transportProxy() const { return _transport; }
    const zo::ZoString* currentStandardDataclass() const { return _currentStandardDataclass; }
    void setCurrentStandardDataclass(const zo::ZoString* name);
    zo::ZoInteger phase() const { return _phase; }
    QLOSyncHistoryLogger* privateLogger() const;
    virtual void invalidate();
    virtual void endOfSync() {}

    // ---- Connection and sync steps ----
    virtual void openConnectionWithError(zo::Ref<zo::ZoError>* error);
    virtual zo::Ref<zo::ZoArray> deviceDataClassesToSyncWithError(zo::Ref<zo::ZoError>* error);
    virtual void disableDeviceDataClass(const zo::ZoString* deviceDataClass);
    void deviceWillBeAskedToResetDataClass(const zo::ZoString* deviceDataClass);
    void deviceWillBeAskedToSlowSyncDataClass(const zo::ZoString* deviceDataClass);
    void deviceWillBeAskedToSyncDataClass(const zo::ZoString* deviceDataClass);
    bool deviceWillSlowSyncForDeviceDataClass(const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error);
    void forceDeviceToSlowSyncForDeviceDataClass(const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error);
    bool resetDeviceForDeviceDataClass(const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error);
    bool deviceHasBeenResetForDeviceDataClass(const zo::ZoString* deviceDataClass);
    void getChangesForDeviceDataClass(const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error);
    virtual void endOfPushPhase();
    // An error or none.
    virtual zo::Ref<zo::ZoError> willEnterMinglePhase();
    void commitOnPhoneForDeviceDataClass(const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error);
    // Stops after the first data class whose commit fails.
    virtual void commitOnPhoneWithError(zo::Ref<zo::ZoError>* error);
    virtual void endOfUpdateWithError(zo::Ref<zo::ZoError>* error);
    // Saves the stores first; the error is the transport's. A store that
    // could not be committed is told by storeError.
    virtual void closeConnectionWithError(zo::Ref<zo::ZoError>* error);
    void saveInternalState();
    // The first store failure of the last open or close, or none.
    zo::ZoError* storeError() const { return _storeError; }

    // ---- SyncTransportDelegate ----
    void currentProgress(std::uint32_t current, std::uint32_t total, zo::ZoInteger unit) override;
    void currentProgressForDeviceDataClass(std::uint32_t current, std::uint32_t total, zo::ZoInteger unit,
                                           const zo::ZoString* deviceDataClass) override;
    void setHarloStatus(const zo::ZoString* status) override;
    void acceptAddition(const zo::ZoString* identifier, const zo::ZoString* newIdentifier,
                        const zo::ZoString* deviceDataClass) override;
    void acceptModification(const zo::ZoString* identifier, const zo::ZoString* deviceDataClass) override;
    void acceptDeletion(const zo::ZoString* identifier, const zo::ZoString* deviceDataClass) override;
    void errorOnRecord(zo::ZoError* error, const zo::ZoString* identifier,
                       const zo::ZoString* deviceDataClass) override;
    bool recordExistWithIdentifier(const zo::ZoString* identifier, const zo::ZoString* deviceDataClass) override;
    zo::Ref<zo::ZoArray> extraPropertiesCapabilitiesForDeviceDataClass(const zo::ZoString* deviceDataClass) override;
    zo::Ref<zo::ZoDictionary> capabilitiesForDeviceDataClass(const zo::ZoString* deviceDataClass) override;

    void currentProgressForStandardDataClass(std::uint32_t current, std::uint32_t total, zo::ZoInteger unit,
                                             const zo::ZoString* standardDataClass);

protected:
    bool setUp(SyncTransport* transport, zo::ZoDictionary* parsers, SyncConduitManager* conduitManager);
    // A new, empty store for the data class.
    virtual zo::Ref<QLOSyncDataClassStore> newStoreForDeviceDataClass(const zo::ZoString* deviceDataClass);

private:
    QLOSyncDataClassStore* makeStore(const zo::ZoString* deviceDataClass);
    // Whether a host callback may be taken now (a transport call is under
    // way); the guard is then held for the callback's length.
    bool takeCallback(const char* what, std::unique_lock<std::mutex>* hold) const;
    // The store a host callback names; none (logged) without one.
    QLOSyncDataClassStore* callbackStore(const char* what, const zo::ZoString* deviceDataClass) const;
    zo::Ref<zo::ZoString> standardNameOfStore(QLOSyncDataClassStore* store) const;

    zo::Ref<QLOSyncTransportProxy> _transport;
    SyncConduitManager* _conduitManager = nullptr;
    zo::Ref<zo::ZoMutableDictionary> _dataClassStores = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableArray> _storeOrder = zo::ZoMutableArray::array();
    zo::Ref<tressel::HarloClient> _syncClient;
    zo::Ref<zo::ZoString> _currentStandardDataclass;
    zo::ZoInteger _phase = QLOSyncDMNone;
    zo::Ref<zo::ZoError> _storeError;
};

}  // namespace engine
