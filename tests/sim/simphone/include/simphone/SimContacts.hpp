#pragma once
// A flat contacts data class for the engine's tests: it stands where the
// record shaping will stand (device objects, the contact manager and its
// transformer). A device record is the Contact entity's attributes the
// phone names (its first, middle and last name, title, suffix, nickname,
// company, department, job title and notes); what else the device holds
// (numbers, addresses...) stays in the store's "device" part.
//
// The manager class registers as "SimContactManager", its transformer as
// "SimContactHelper"; `registerSimContacts` does both (again is harmless).

#include "engine/DataClassManager.hpp"

namespace simphone {

void registerSimContacts();

// The phone's keys of a flat contact (the entity name key first).
zo::Ref<zo::ZoArray> simContactKeys();
// The entities description of a phone with flat contacts.
zo::Ref<zo::ZoDictionary> simContactsEntities();
// A phone-conduit description (version 2) of one data class "Contacts" of
// flat contacts with the vCard 2.1 parser.
zo::Ref<zo::ZoDictionary> simContactsDescription(zo::ZoDictionary* extraProperties = nullptr);

// One flat contact. Made from a framework record it can be accepted under
// the device's identifier or refused; made from a device record, or
// copied, it cannot.
class SimContact : public shaping::GenericDataClass {
    ZO_DECLARE_CLASS(SimContact)
public:
    SimContact() = default;
    static zo::Ref<SimContact> initWithDictionary(const zo::ZoDictionary* record, const zo::ZoString* identifier,
                                                  const zo::ZoDictionary* properties);
    // From a framework record: its flat part, remembering the record.
    static zo::Ref<SimContact> fromFrameworkRecord(const zo::ZoDictionary* record, const zo::ZoString* identifier);

    zo::ZoMutableDictionary* mutableDictionary() override { return _record; }
    const zo::ZoString* masterIdentifier() const override { return _masterId; }
    void setMasterIdentifier(const zo::ZoString* identifier) override;
    zo::ZoDictionary* originalRecord() const override { return _original; }
    zo::ZoDictionary* allProperties() const override { return _properties; }
    void setAllProperties(const zo::ZoDictionary* properties) override;
    zo::ZoObject* propertyForKey(const zo::ZoString* key) const override;
    void setProperty(zo::ZoObject* value, const zo::ZoString* key) override;
    void acceptWithPrefix(const zo::ZoString* newPrefix, tressel::HarloSession* session,
                          const zo::ZoString* oldPrefix) override;
    void refuseAllChangeForSession(tressel::HarloSession* session, const zo::ZoString* oldPrefix) override;
    zo::Ref<zo::ZoObject> copy() const override;
    zo::Ref<zo::ZoString> description() const override;
    bool acceptable() const { return _acceptable; }

private:
    zo::Ref<zo::ZoMutableDictionary> _record;
    zo::Ref<zo::ZoString> _masterId;
    zo::Ref<zo::ZoDictionary> _original;
    zo::Ref<zo::ZoMutableDictionary> _properties;
    bool _acceptable = false;
};

class SimContactHelper : public shaping::QLOSyncDataClassHelper {
    ZO_DECLARE_CLASS(SimContactHelper)
public:
    SimContactHelper() = default;
    void initWithProperties(const zo::ZoDictionary* properties) override;
    zo::Ref<zo::ZoArray> allPossibleEntities() const override;
    // Object properties a test asks for: "ReadOnly" set on every record sent.
    void mangleRecordBeforePushingToDevice(shaping::GenericDataClass* record) override;
    void unmangleRecordAfterReadingFromDevice(shaping::GenericDataClass*) override {}
    bool markReadOnly = false;
    int unknownKeys = 0;
    void setValueForUndefinedKey(zo::ZoObject* value, const zo::ZoString* key) override;
};

class SimContactManager : public engine::DataClassManager {
    ZO_DECLARE_CLASS(SimContactManager)
public:
    SimContactManager() = default;
    static zo::Ref<engine::DataClassManager> makeManager(zo::ZoDictionary* properties, const zo::ZoString* deviceDataClass,
                                                  engine::SyncConduitManager* conduitManager);

    zo::Ref<zo::ZoArray> masterEntities() const override;
    zo::Ref<zo::ZoArray> backRelations() const override;
    zo::Ref<zo::ZoString> standardDataClassName() const override;
    zo::Ref<zo::ZoString> localizedDataClassName() const override;
    void prepareAssemblers() override {}
    zo::Ref<shaping::GenericDataClass> genericObjectWithDictionary(zo::ZoDictionary* record,
                                                                   const zo::ZoString* identifier,
                                                                   zo::ZoDictionary* properties) override;
    zo::Ref<shaping::GenericDataClass> assembleRecord(zo::ZoDictionary* record, const zo::ZoString* recordIdentifier,
                                                      bool shouldRefuse, tressel::HarloChange* originalChange) override;
    zo::Ref<zo::ZoDictionary> buildRecordsFromObject(shaping::GenericDataClass* object) override;
    zo::Ref<zo::ZoDictionary> normalizeAssembledRecord(zo::ZoDictionary* record,
                                                       const zo::ZoString* recordIdentifier) override;
    bool isRecord(zo::ZoDictionary* record, zo::ZoDictionary* other) override;
    zo::Ref<zo::ZoString> localizedReasonFromProperties(zo::ZoDictionary* properties) override;

protected:
    zo::ZoClass* recordTransformerClassFromDataClassProperties(zo::ZoDictionary* properties) override;
};

}  // namespace simphone
