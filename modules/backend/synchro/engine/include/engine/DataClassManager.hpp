#pragma once
// One device data class's manager: the bridge between the device's records
// of that class (through its store) and the framework entities it covers.
// The conduit manager drives it through one sync: negotiation, the
// device's changes into the session, the session's changes to the store,
// the device's answers, the end of the sync. Concrete managers give the
// transformer class, the master entities and the back relations.
//
// Everything runs on the host's sync thread; the class takes no lock.
//
// The record services (assemblers, truth look-ups, comparison,
// identifiers, per-record properties, archiving, error hooks) are declared
// here too; those without a body of their own raise
// "NotImplementedInSubClass" until a subclass gives one.

#include <string_view>

#include "engine/DataClassAcker.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "shaping/GenericAssembler.hpp"
#include "shaping/GenericDataClass.hpp"
#include "shaping/QLOSyncDataClassHelper.hpp"
#include "tressel/HarloRecordSnapshot.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoError.hpp"

namespace engine {

class QLOSyncChangeEnumerator;
class QLOSyncNegociator;
class SyncConduitManager;
class DataClassManager;

// Makes a manager of one registered class from its properties (none for a
// plain class name), the device data class and the conduit manager.
using DataClassManagerMaker = zo::Ref<DataClassManager> (*)(zo::ZoDictionary* properties,
                                                            const zo::ZoString* deviceDataClass,
                                                            SyncConduitManager* conduitManager);

class DataClassManager : public zo::ZoObject, public DataClassAcker, public zo::ZoCoding {
    ZO_DECLARE_CLASS(DataClassManager)
public:
    ~DataClassManager() override;

    // The manager classes a phone description may name: only these can be
    // made from it. A second registration of a name replaces the first.
    static void registerManagerClass(std::string_view className, DataClassManagerMaker maker);
    // None for a name that was not registered.
    static DataClassManagerMaker managerMakerForClassName(const zo::ZoString* className);

    // ---- Creation ----
    // A manager of class M over the data class's properties (applied by
    // key-value coding; keys it does not define go to its transformer).
    // Raises ZoInvalidArgumentException when M gives no transformer class.
    template <class M>
    static zo::Ref<M> initWithProperty(zo::ZoDictionary* properties, const zo::ZoString* deviceDataClass,
                                       SyncConduitManager* conduitManager) {
        auto m = zo::make<M>();
        m->_initWithProperty(properties, deviceDataClass, conduitManager);
        return m;
    }
    // Kept (once) and told about this manager.
    virtual void setDeviceManager(QLOSyncDeviceManager* deviceManager);
    void setValueForUndefinedKey(zo::ZoObject* value, const zo::ZoString* key) override;

    // ---- Accessors ----
    const zo::ZoString* deviceDataClass() const { return _deviceDataBase; }
    shaping::QLOSyncDataClassHelper* dataClassHelper() const { return _transformer; }
    SyncConduitManager* syncManager() const { return _manager; }
    tressel::HarloSession* syncSession() const;
    QLOSyncDeviceManager* deviceManager() const { return _deviceManager; }
    virtual bool isSlowSyncing() const { return _slowSync; }
    bool needsDeleteAddOnModify() const { return _needsDeleteAddOnModify; }
    void setNeedsDeleteAddOnModify(bool flag) { _needsDeleteAddOnModify = flag; }
    // The transformer's entities the sync client supports.
    virtual zo::Ref<zo::ZoArray> entities() const;
    virtual zo::Ref<zo::ZoArray> masterEntities() const;
    zo::Ref<zo::ZoArray> subEntities() const;
    virtual zo::Ref<zo::ZoArray> backRelations() const;
    virtual zo::Ref<zo::ZoString> standardDataClassName() const;
    virtual zo::Ref<zo::ZoString> localizedDataClassName() const;
    zo::ZoSet* invalidatedIDs() const { return _invalidatedIDs; }
    zo::ZoSet* sentMasterRecordIds() const { return _sentMasterRecordIds; }

    // ---- The road of one sync ----
    virtual void willStartSync();
    virtual void preNegociateSynchronizationModeWithNegociator(QLOSyncNegociator* negociator, bool forceReset,
                                                               bool forceSlow);
    virtual bool negociateSynchronizationModeWithNegociator(QLOSyncNegociator* negociator, bool forceReset,
                                                            bool forceSlow, zo::Ref<zo::ZoError>* error);
    virtual void processChangesFromDeviceWithError(zo::Ref<zo::ZoError>* error);
    virtual void endOfChangesFromDevice() {}
    virtual void setSnapShotForPullPhase(tressel::HarloRecordSnapshot* snapshot);
    virtual void processChangesFromEngineWithError(zo::Ref<zo::ZoError>* error);
    // The error out-parameter is required and must hold none.
    void pullChangesForEntities(const zo::ZoArray* entityNames, bool areMasters, zo::Ref<zo::ZoError>* error);
    virtual void endOfSync();
    virtual void endOfChangesFromEngine();
    virtual void reset();
    virtual void setSlowSync();

    // ---- Device to engine (the store calls these) ----
    virtual void deviceAddObject(shaping::GenericDataClass* object);
    virtual void deviceModifyObject(shaping::GenericDataClass* object);
    virtual void deviceDeleteForKey(const zo::ZoString* identifier);
    virtual void deviceDeleteOnSlowSyncForKey(const zo::ZoString* identifier);
    virtual void addObjectToTressel(shaping::GenericDataClass* object);
    virtual void deleteObjectInTresselWithRecordIdentifier(const zo::ZoString* identifier);
    void _deviceAddObject(zo::ZoDictionary* record, const zo::ZoString* identifier);
    void _deviceDeleteForKey(const zo::ZoString* identifier);

    // ---- Engine to device ----
    virtual void engineAddObject(shaping::GenericDataClass* object, const zo::ZoString* key);
    virtual void engineModifyObject(shaping::GenericDataClass* object, const zo::ZoString* key);
    virtual void engineDeleteForKey(const zo::ZoString* key);
    void addObjectOnPhone(shaping::GenericDataClass* object, const zo::ZoString* key);
    void modifyObjectOnPhone(shaping::GenericDataClass* object, const zo::ZoString* key);
    void deleteOnPhoneForKey(const zo::ZoString* key);
    // The delegate answers DataClassAcker; none deletes without an answer.
    virtual void addObjectOnPhoneForKeyDelegate(shaping::GenericDataClass* object, const zo::ZoString* key,
                                                zo::ZoObject* delegate);
    virtual void modifyObjectOnPhoneForKeyDelegate(shaping::GenericDataClass* object, const zo::ZoString* key,
                                                   zo::ZoObject* delegate);
    virtual void deleteOnPhoneForKeyDelegate(const zo::ZoString* key, zo::ZoObject* delegate);
    void deleteOnDeviceAndForgetForKey(const zo::ZoString* key);

    // ---- Acknowledgements (DataClassAcker) ----
    void phoneAcceptedAdditionForIdentifier(const zo::ZoString* identifier,
                                            const zo::ZoString* newIdentifier) override;
    void phoneAcceptedModificationForIdentifier(const zo::ZoString* identifier) override;
    void phoneAcceptedDeletionForIdentifier(const zo::ZoString* identifier) override;
    void phoneRefusedChangeForIdentifier(const zo::ZoString* identifier, zo::ZoError* reason) override;
    virtual void acceptChangeForIdentifier(const zo::ZoString* identifier, const zo::ZoString* newIdentifier,
                                           shaping::GenericDataClass* object);
    shaping::GenericDataClass* bagWithIdentifier(const zo::ZoString* identifier) const;

    // ---- Record services ----
    // The device object of a record read from the device (no record under
    // assembly), with the properties stored for it.
    virtual zo::Ref<shaping::GenericDataClass> genericObjectWithDictionary(zo::ZoDictionary* record,
                                                                           const zo::ZoString* identifier,
                                                                           zo::ZoDictionary* properties);
    // Assemblers of the master entities.
    virtual void prepareAssemblers();
    virtual zo::Ref<shaping::GenericAssembler> allocateAssemblerForEntityName(const zo::ZoString* entityName);
    virtual shaping::GenericAssembler* assemblerForEntityName(const zo::ZoString* entityName) const;
    virtual shaping::GenericAssembler* assemblerForRecord(const zo::ZoDictionary* record) const;
    virtual zo::Ref<shaping::GenericDataClass> assembleRecord(zo::ZoDictionary* record,
                                                              const zo::ZoString* recordIdentifier,
                                                              bool shouldRefuse, tressel::HarloChange* originalChange);
    // Identifier -> sync record.
    virtual zo::Ref<zo::ZoDictionary> buildRecordsFromObject(shaping::GenericDataClass* object);
    virtual zo::Ref<zo::ZoDictionary> normalizeAssembledRecord(zo::ZoDictionary* record,
                                                               const zo::ZoString* recordIdentifier);
    // Truth look-ups.
    virtual zo::Ref<zo::ZoDictionary> phoneRecordForIdentifier(const zo::ZoString* identifier);
    // An engine record as it goes to the phone: the keys the phone keeps,
    // assembled with the assemblers' defaults.
    zo::Ref<zo::ZoDictionary> phoneVersionOfEngineRecord(zo::ZoDictionary* record, const zo::ZoString* identifier);
    virtual zo::Ref<zo::ZoDictionary> _extractParentRecordFrom(zo::ZoDictionary* record,
                                                               const zo::ZoString* backRelationShip,
                                                               zo::Ref<zo::ZoString>* identifier);
    virtual zo::Ref<zo::ZoDictionary> _followRelationToMasterEntity(zo::ZoDictionary* record,
                                                                    zo::Ref<zo::ZoString>* identifier);
    virtual bool _hasProcessedMasterRecordOfRecord(zo::ZoDictionary* record);
    // Comparison.
    virtual bool isRecord(zo::ZoDictionary* record, zo::ZoDictionary* other);
    virtual bool phoneRecordHasBeenModified(zo::ZoDictionary* record, const zo::ZoString* phoneIdentifier);
    // Identifiers.
    virtual bool _isIndexOnPhone(const zo::ZoString* identifier);
    virtual zo::Ref<zo::ZoString> _indexOnPhoneForIdentifier(const zo::ZoString* identifier);
    virtual zo::Ref<zo::ZoString> _recordIdentifierForIndexOnThePhone(const zo::ZoString* index);
    virtual void _remapIdentifier(const zo::ZoString* identifier, const zo::ZoString* newIdentifier);
    virtual zo::Ref<zo::ZoString> engineKeyForPhoneKey(const zo::ZoString* key);
    virtual zo::Ref<zo::ZoArray> allRecordsKeysOfDevice();
    virtual void refreshAllRecordsOnDevice();
    zo::Ref<zo::ZoString> _key() const;
    // Per-record properties and undoing a device change.
    virtual void mangleAndStorePropertiesForRecord(shaping::GenericDataClass* object);
    virtual void restoreRecordForPhoneIdentifier(const zo::ZoString* identifier);
    // The invalidated identifiers, kept in the store between syncs.
    virtual void archiveInDictionary(zo::ZoDictionary* unused);
    virtual void postInitWithDictionary(zo::ZoDictionary* unused);
    // Error hooks.
    virtual zo::Ref<zo::ZoError> specializeErrorIfPossible(zo::ZoError* error);
    virtual void reportNonFatalError(zo::ZoError* error);
    virtual zo::Ref<zo::ZoString> localizedReasonFromProperties(zo::ZoDictionary* properties);
    virtual void aclViolationOnRecord(zo::ZoDictionary* record, zo::ZoDictionary* properties);
    virtual void reportRefusalOnRecord(zo::ZoDictionary* record, const zo::ZoString* identifier);

    // ---- Archiving ----
    // Only the device data class ("deviceDataBase"). Read back, an archive
    // answers the running manager of that data class in the sync of the
    // reading thread; none (logged) outside a sync, for a data class that
    // sync lacks, or without a readable name.
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;

protected:
    DataClassManager() = default;
    void _initWithProperty(zo::ZoDictionary* properties, const zo::ZoString* deviceDataClass,
                           SyncConduitManager* conduitManager);
    // The transformer class: a registered subclass of QLOSyncDataClassHelper.
    virtual zo::ZoClass* recordTransformerClassFromDataClassProperties(zo::ZoDictionary* properties);
    // The assembler of a record from the device or the framework; none
    // (logged) without entity name or for an entity without assembler.
    shaping::GenericAssembler* assemblerForOutsideRecord(const zo::ZoDictionary* record) const;
    // Raises "NotImplementedInSubClass" for the operation.
    [[noreturn]] void notImplemented(const char* selector) const;

    SyncConduitManager* _manager = nullptr;
    zo::Ref<zo::ZoString> _deviceDataBase;
    zo::Ref<QLOSyncDeviceManager> _deviceManager;
    zo::Ref<zo::ZoMutableDictionary> _assemblers;
    zo::Ref<shaping::QLOSyncDataClassHelper> _transformer;
    zo::Ref<zo::ZoMutableDictionary> _tempStorage;
    zo::Ref<zo::ZoMutableSet> _invalidatedIDs;
    bool _slowSync = false;
    zo::Ref<zo::ZoMutableSet> _sentMasterRecordIds;
    bool _needsDeleteAddOnModify = false;

private:
    static void registerKeys();
};

}  // namespace engine
