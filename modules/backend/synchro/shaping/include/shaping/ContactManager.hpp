#pragma once
// The contacts data class's manager. Beside the base road it can sync
// groups as a second master entity: groups the phone pushes wait until all
// of its contacts are in the session, and groups the framework sends wait
// until the contacts were written to the phone, so their members go out as
// the phone's own contact indexes. It remembers across syncs which
// contacts the phone made, and publishes that list for the group filter.
//
// Host sync thread only; the published list is an unchangeable copy.

#include "engine/DataClassManager.hpp"
#include "shaping/EntityFormatter.hpp"
#include "shaping/GenericAssembler.hpp"

namespace shaping {

class ContactManager;

// Display name of a Contact or Group record; *type becomes "Contact" or
// "Group". None (logged) for a record of another entity.
zo::Ref<zo::ZoString> niceContactOrGroupNameWithType(const zo::ZoDictionary* record, zo::Ref<zo::ZoString>* type);
zo::Ref<zo::ZoString> niceContactOrGroupName(const zo::ZoDictionary* record);

// Builds and splits Group objects. It keeps the shape of an assembler so
// the manager holds it with the others, but does none of the generic work:
// a group has no sub-records, only members, which it turns into phone
// indexes on the way out and back into framework identifiers on the way in.
class QLOSyncContactGroupAssembler : public GenericAssembler {
    ZO_DECLARE_CLASS(QLOSyncContactGroupAssembler)
public:
    QLOSyncContactGroupAssembler() = default;
    static zo::Ref<QLOSyncContactGroupAssembler> initWithPhone(engine::TQPhone* phone);
    // Kept unretained; given at the start of each sync.
    void setContactManager(ContactManager* manager) { _contactManager = manager; }
    ContactManager* contactManager() const { return _contactManager; }

    zo::Ref<GenericDataClass> buildObjectFromEngineEntities(const zo::ZoDictionary* record,
                                                            const zo::ZoString* recordIdentifier, bool shouldRefuse,
                                                            zo::ZoObject* originalChange) override;
    zo::Ref<zo::ZoMutableDictionary> buildRecordsFromObject(GenericDataClass* object) override;
    // A group splits into its one record: that is its device shape already.
    zo::Ref<zo::ZoMutableDictionary> reassembledRecordWithRecords(const zo::ZoDictionary* records,
                                                                  const zo::ZoString* recordIdentifier,
                                                                  engine::TQPhone* phone) override;
    void awakeFromSynchronization() override;
    void setSnapShotForPullPhase(tressel::HarloRecordSnapshot* snapshot) override;
    EntityFormatter* groupFormatter() const { return _groupFormatter; }

private:
    ContactManager* _contactManager = nullptr;
    zo::Ref<EntityFormatter> _groupFormatter;
};

class ContactManager : public engine::DataClassManager {
    ZO_DECLARE_CLASS(ContactManager)
public:
    ContactManager() = default;
    // Registers the class under "ContactManager" for phone descriptions
    // (again is harmless).
    static void registerClass();
    // Raises ZoInvalidArgumentException when the description asks for
    // groups and the sync client has no Group records.
    static zo::Ref<ContactManager> initWithProperty(zo::ZoDictionary* properties, const zo::ZoString* deviceDataClass,
                                                    engine::SyncConduitManager* conduitManager) {
        return initWithPropertyOfClass<ContactManager>(properties, deviceDataClass, conduitManager);
    }
    // The same for a subclass.
    template <class M>
    static zo::Ref<M> initWithPropertyOfClass(zo::ZoDictionary* properties, const zo::ZoString* deviceDataClass,
                                              engine::SyncConduitManager* conduitManager) {
        registerKeys();
        auto m = engine::DataClassManager::initWithProperty<M>(properties, deviceDataClass, conduitManager);
        m->setUpMasterEntities(conduitManager);
        return m;
    }

    bool hasGroups() const { return _hasGroups; }
    zo::ZoSet* contactsFromPhone() const { return _contactsFromPhone; }
    zo::ZoDictionary* pendingGroups() const { return _pendingGroups; }

    zo::Ref<zo::ZoArray> masterEntities() const override;
    zo::Ref<zo::ZoArray> backRelations() const override;
    zo::Ref<zo::ZoString> standardDataClassName() const override;
    zo::Ref<zo::ZoString> localizedDataClassName() const override;

    void prepareAssemblers() override;
    zo::Ref<GenericAssembler> allocateAssemblerForEntityName(const zo::ZoString* entityName) override;
    void postInitWithDictionary(zo::ZoDictionary* unused) override;
    void archiveInDictionary(zo::ZoDictionary* unused) override;
    void reset() override;
    void willStartSync() override;
    void addObjectToTressel(GenericDataClass* object) override;
    void deleteObjectInTresselWithRecordIdentifier(const zo::ZoString* identifier) override;
    void phoneAcceptedDeletionForIdentifier(const zo::ZoString* identifier) override;
    void deviceAddObject(GenericDataClass* object) override;
    void endOfChangesFromDevice() override;
    void processChangesFromEngineWithError(zo::Ref<zo::ZoError>* error) override;
    bool isRecord(zo::ZoDictionary* record, zo::ZoDictionary* other) override;
    void acceptChangeForIdentifier(const zo::ZoString* identifier, const zo::ZoString* newIdentifier,
                                   GenericDataClass* object) override;
    // The phone identifier of a group member: the member's own identifier
    // when it is one, else the one the phone gave it earlier in this sync
    // (a change's relationships may still name the identifiers the client
    // had when the framework made the change). None when it has none.
    zo::Ref<zo::ZoString> phoneIdentifierOfMember(const zo::ZoString* identifier);
    zo::Ref<zo::ZoError> specializeErrorIfPossible(zo::ZoError* error) override;
    void reportRefusalOnRecord(zo::ZoDictionary* record, const zo::ZoString* identifier) override;

protected:
    zo::ZoClass* recordTransformerClassFromDataClassProperties(zo::ZoDictionary* properties) override;

protected:
    static void registerKeys();
    void setUpMasterEntities(engine::SyncConduitManager* conduitManager);

private:
    // The Group assembler, or a configuration error (raised).
    QLOSyncContactGroupAssembler* groupAssembler() const;

    bool _hasGroups = false;
    zo::Ref<zo::ZoArray> _masterEntities;
    zo::Ref<zo::ZoMutableDictionary> _pendingGroups;
    zo::Ref<zo::ZoMutableSet> _contactsFromPhone;
    zo::Ref<zo::ZoMutableDictionary> _renamedInThisSync;
};

}  // namespace shaping
