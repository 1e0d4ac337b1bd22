#pragma once
// Contacts with phone numbers and e-mail addresses, shaped by the record
// shaping over the real vCard 2.1 parser: a data-class manager of the
// Contact master entity over the generic assemblers, a transformer
// (a record transformer that answers the assembler's questions), the phone's
// key lists and a version-2 phone description with both formatting
// sections. The phone's "com.ostrel.synchro" service answers the "$" names
// of the description.
//
// The manager class registers as "SimShapedContactManager";
// `registerSimShapedContacts` does it (again is harmless).

#include "engine/DataClassManager.hpp"
#include "shaping/GenericAssembler.hpp"
#include "shaping/QLOSyncDataClassHelper.hpp"
#include "simphone/SimPhone.hpp"

namespace simphone {

void registerSimShapedContacts();

// Contact, Phone Number and Email Address.
zo::Ref<zo::ZoArray> simShapedEntityNames();
// Entity -> the phone's key list (entity name key first).
zo::Ref<zo::ZoDictionary> simShapedContactsEntities();
// A phone-conduit description (version 2) of the data class "Contacts".
zo::Ref<zo::ZoDictionary> simShapedContactsDescription();
// What the phone's sync service answers ("maxMails" 2, "maxNotes" 12).
zo::Ref<zo::ZoDictionary> simShapedSynchroValues();
// Registers the "com.ostrel.synchro" service with those values.
void registerSynchroService(SimDeviceObject* device, zo::ZoDictionary* values);

class SimShapedContactHelper : public shaping::QLOSyncDataClassHelper, public shaping::GenericAssemblerDelegate {
    ZO_DECLARE_CLASS(SimShapedContactHelper)
public:
    SimShapedContactHelper() = default;
    zo::Ref<zo::ZoArray> allPossibleEntities() const override;
    zo::Ref<zo::ZoArray> masterRelationKeysForMasterEntity(const zo::ZoString* masterEntity) override;
    zo::Ref<zo::ZoDictionary> relationKeysToSubEntitiesForMasterEntity(const zo::ZoString* masterEntity) override;
    zo::Ref<zo::ZoDictionary> entityToBackRelationShipForMasterEntity(const zo::ZoString* masterEntity) override;
    zo::Ref<zo::ZoSet> extraKeysForMasterEntity(const zo::ZoString* masterEntity) override;
    void addCustomField(zo::ZoMutableDictionary*, const zo::ZoString*) override {}
    void sortRelation(zo::ZoMutableArray*, const zo::ZoDictionary*, const zo::ZoString*) override {}
};

class SimShapedContactManager : public engine::DataClassManager {
    ZO_DECLARE_CLASS(SimShapedContactManager)
public:
    SimShapedContactManager() = default;
    static zo::Ref<engine::DataClassManager> makeManager(zo::ZoDictionary* properties, const zo::ZoString* dc,
                                                         engine::SyncConduitManager* conduitManager);
    zo::Ref<zo::ZoArray> masterEntities() const override;
    zo::Ref<zo::ZoArray> backRelations() const override;
    zo::Ref<zo::ZoString> standardDataClassName() const override;
    zo::Ref<zo::ZoString> localizedDataClassName() const override;

protected:
    zo::ZoClass* recordTransformerClassFromDataClassProperties(zo::ZoDictionary* properties) override;
};

}  // namespace simphone
