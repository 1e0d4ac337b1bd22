#pragma once
// The device side's store of one device data class: what it keeps of the
// device's records, the changes the device made and those queued for it.
// The device manager and the transport proxy drive it; its file and the
// record shaping come with the stores themselves.

#include <cstdint>

#include "formats/CommonParser.hpp"
#include "tressel/HarloClient.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoError.hpp"

namespace engine {

class DataClassManager;
class QLOSyncTransportProxy;

class QLOSyncDataClassStore : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncDataClassStore)
public:
    const zo::ZoString* dataClassName() const { return _dataClassName; }
    void setDataClassName(const zo::ZoString* name);
    formats::CommonParser* parser() const { return _parser; }
    void setParser(formats::CommonParser* parser) { _parser = parser; }
    // Held until `invalidate`.
    DataClassManager* dataClassManager() const { return _dataClassManager; }
    void setDataClassManager(DataClassManager* manager);

    // The file, through the sync client.
    virtual void loadFromClient(tressel::HarloClient* client) = 0;
    virtual void saveInClient(tressel::HarloClient* client) = 0;
    virtual void resetInClient(tressel::HarloClient* client) = 0;
    // Whether no usable file was found this sync.
    virtual bool dataBaseCreated() const = 0;

    // Modes.
    virtual void forceSlowSync() = 0;
    virtual void simulateFastSyncWithSlowSyncingDevice() = 0;
    virtual bool isDeviceSlowSyncingDataClass() const = 0;

    // The device's changes.
    virtual void deviceAddsRecord(zo::ZoData* record, const zo::ZoString* identifier) = 0;
    virtual void deviceModifiesRecord(zo::ZoData* record, const zo::ZoString* identifier) = 0;
    virtual void deviceDeletesRecordWithIdentifier(const zo::ZoString* identifier) = 0;
    virtual void deviceEndsPushingPhase() = 0;

    // The commit and the device's answers.
    virtual std::int32_t _numberOfChangesToCommit() const = 0;
    virtual void commitOnPhoneForTransport(QLOSyncTransportProxy* transport, zo::Ref<zo::ZoError>* error) = 0;
    virtual void acceptAddition(const zo::ZoString* identifier, const zo::ZoString* newIdentifier) = 0;
    virtual void acceptModification(const zo::ZoString* identifier) = 0;
    virtual void acceptDeletion(const zo::ZoString* identifier) = 0;
    virtual void refuseChangeForIdentifier(const zo::ZoString* identifier, zo::ZoError* reason) = 0;
    virtual bool _recordExistWithIdentifier(const zo::ZoString* identifier) = 0;

    // Stored values and record keys.
    virtual void setProperty(zo::ZoObject* value, const zo::ZoString* key) = 0;
    virtual zo::ZoObject* propertyForKey(const zo::ZoString* key) = 0;
    virtual zo::Ref<zo::ZoArray> allRecordsKeysOfDevice() = 0;

    // Drops the manager and the parser.
    virtual void invalidate();

protected:
    QLOSyncDataClassStore() = default;

private:
    zo::Ref<zo::ZoString> _dataClassName;
    zo::Ref<formats::CommonParser> _parser;
    zo::Ref<DataClassManager> _dataClassManager;
};

}  // namespace engine
