// The data-class manager's own steps: creation, the road of one sync, the
// device's changes into the session, the session's changes to the store,
// and the device's answers.

#include "engine/DataClassManager.hpp"

#include <map>
#include <mutex>
#include <string>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "engine/QLOSyncChangeEnumerator.hpp"
#include "engine/QLOSyncDataClassStore.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/QLOSyncNegociator.hpp"
#include "engine/SyncConduitManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoKeyValue.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using shaping::GenericDataClass;

namespace engine {

// Takes one data class through a sync. It builds the transformer, settles with the negotiator
// whether the data class is reset, slow-synced or synced normally, applies the device's records to
// the session and sends the session's changes to the device's store. Three collections hold the
// state: _tempStorage keeps each object sent until the device accepts it, _sentMasterRecordIds
// stops the pull from sending a master twice, and _invalidatedIDs names records still to be
// re-sent. willStartSync loads what endOfSync stored the time before, so the two belong around the
// other steps.
ZO_DEFINE_CLASS(DataClassManager, ZoObject)

namespace {
// The lock and the map are made at their first use, so a class that registers during static
// initialization finds them ready, whatever the order of the source files.
std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, DataClassManagerMaker, std::less<>>& registry() {
    static std::map<std::string, DataClassManagerMaker, std::less<>> makers;
    return makers;
}

const ZoConstantString kDBVersionKey("QLOSyncDBVersion");

bool inArray(const ZoArray* list, const ZoObject* o) { return list && list->indexOfObject(o) != ZoNotFound; }
}  // namespace

void DataClassManager::registerManagerClass(std::string_view className, DataClassManagerMaker maker) {
    std::lock_guard<std::mutex> hold(registryLock());
    // Registering a name again replaces its earlier maker.
    registry()[std::string(className)] = maker;
}

// Null stands for a null name as well as for one that was not registered.
DataClassManagerMaker DataClassManager::managerMakerForClassName(const ZoString* className) {
    if (!className) return nullptr;
    std::lock_guard<std::mutex> hold(registryLock());
    auto it = registry().find(className->utf8());
    return it == registry().end() ? nullptr : it->second;
}

DataClassManager::~DataClassManager() = default;

// Runs on each creation, but the key table is shared by the whole class and is filled only once,
// even when managers are created on several threads.
void DataClassManager::registerKeys() {
    static std::once_flag once;
    std::call_once(once, [] {
        ZoKeyTable<DataClassManager>(DataClassManager::staticClass())
            .field("needsDeleteAddOnModify", &DataClassManager::_needsDeleteAddOnModify);
    });
}

// Raises with the name of the object's real class, which tells which subclass lacks the method.
// Callers such as masterEntities rely on it not returning and so have no return statement.
void DataClassManager::notImplemented(const char* selector) const {
    ZoException::raise(ZoStr("NotImplementedInSubClass"),
                       "The method %s of class %s, a subClass of %s, is not implemented and it should be.", selector,
                       className().c_str(), "DataClassManager");
}

// ---- Creation ----

void DataClassManager::_initWithProperty(ZoDictionary* properties, const ZoString* deviceDataClass,
                                         SyncConduitManager* conduitManager) {
    // Has to come before the properties are applied, since that is what makes
    // needsDeleteAddOnModify a known key.
    registerKeys();
    _tempStorage = ZoMutableDictionary::dictionary();
    // A copy, so the manager's name cannot change along with the caller's string.
    _deviceDataBase = deviceDataClass ? static_ref_cast<ZoString>(deviceDataClass->copy()) : nullptr;
    _manager = conduitManager;
    if (properties && properties->count() != 0)
        setValuesForKeysWithDictionary(properties);
    else
        QLO_LOG("no properties for the data class %@", deviceDataClass);
    _sentMasterRecordIds = ZoMutableSet::set();
    ZoClass* helperClass = recordTransformerClassFromDataClassProperties(properties);
    // The class is checked before an instance is made. A null or unrelated class leaves no helper,
    // and the creation ends in the exception below.
    Ref<ZoObject> made = helperClass && helperClass->isSubclassOfClass(shaping::QLOSyncDataClassHelper::staticClass())
                             ? helperClass->createInstance()
                             : nullptr;
    auto* helper = cast<shaping::QLOSyncDataClassHelper>(made.get());
    if (!helper)
        ZoException::raise(ZoInvalidArgumentException, "fix metaclasses, a dataclass manager must have an helper class");
    _transformer = helper;
    _transformer->initWithProperties(properties);
    _transformer->setDataClassManager(this);
}

ZoClass* DataClassManager::recordTransformerClassFromDataClassProperties(ZoDictionary*) {
    notImplemented("recordTransformerClassFromDataClassProperties:");
}

void DataClassManager::setDeviceManager(QLOSyncDeviceManager* deviceManager) {
    // Setting the same device manager again stops here, so it is not told of this manager twice.
    if (deviceManager == _deviceManager.get()) return;
    _deviceManager = deviceManager;
    if (deviceManager) deviceManager->setDataClassManager(this, _deviceDataBase);
}

// Once the transformer exists, it receives the keys the manager does not know. Before that they
// can be dropped, because initWithProperties hands it the same dictionary.
void DataClassManager::setValueForUndefinedKey(ZoObject* value, const ZoString* key) {
    if (_transformer) {
        _transformer->setValueForKey(value, key);
        return;
    }
    QLO_LOG("the key %@ of the data class %@ waits for its transformer: ignored here", key, _deviceDataBase.get());
}

// ---- Accessors ----

HarloSession* DataClassManager::syncSession() const { return _manager ? _manager->currentSession() : nullptr; }

// The transformer's entities that the sync client supports as well, in the transformer's order: A,
// B and C against a client with C and A give A and C. Without a client the list is empty but not
// null, so callers can walk it untested.
Ref<ZoArray> DataClassManager::entities() const {
    QLO_ASSERT_MSG(_transformer, "condition \"%s\" failed", "_transformer");
    Ref<ZoArray> possible = _transformer ? _transformer->allPossibleEntities() : nullptr;
    QLO_ASSERT_MSG(possible && possible->count() != 0, "the transformer of %@ has no entity", _deviceDataBase.get());
    auto* client = _manager ? _manager->syncClient() : nullptr;
    Ref<ZoArray> supported = client ? client->supportedEntityNames() : nullptr;
    auto out = ZoMutableArray::array();
    if (possible)
        for (const auto& e : *possible)
            if (inArray(supported, e.get())) out->addObject(e.get());
    QLO_ASSERT_MSG(out->count() != 0, "the client supports no entity of %@", _deviceDataBase.get());
    return out;
}

// Has to come from a subclass, since prepareAssemblers and the pull both start from this list. The
// same holds for backRelations.
Ref<ZoArray> DataClassManager::masterEntities() const { notImplemented("masterEntities"); }
Ref<ZoArray> DataClassManager::backRelations() const { notImplemented("backRelations"); }

// What entities holds beyond the masters: A, B and C with A as master give B and C.
Ref<ZoArray> DataClassManager::subEntities() const {
    auto all = entities();
    auto masters = masterEntities();
    auto out = ZoMutableArray::array();
    for (const auto& e : *all)
        if (!inArray(masters, e.get())) out->addObject(e.get());
    return out;
}

Ref<ZoString> DataClassManager::standardDataClassName() const {
    QLO_FATAL("method not implemented");
    return nullptr;
}

Ref<ZoString> DataClassManager::localizedDataClassName() const {
    QLO_FATAL("method not implemented");
    return nullptr;
}

// ---- The road ----

void DataClassManager::willStartSync() {
    QLO_ASSERT_MSG(_manager && _manager->currentSession(), "condition \"%s\" failed", "[self syncSession]");
    auto* version = cast<ZoNumber>(_deviceManager ? _deviceManager->propertyForKey(kDBVersionKey, _deviceDataBase).get()
                                                  : nullptr);
    // endOfSync writes 2. An absent version reads as 0 and passes, as on a first sync, while 1 or
    // 3 raises.
    const ZoInteger v = version ? version->integerValue() : 0;
    if (v > 0 && v != 2)
        ZoException::raise(ZoInvalidArgumentException,
                           "invalid version number, you should remove your phone from Harlo and add it again");
    // Loads the identifiers left to re-send, which the pull and endOfChangesFromEngine work on
    // later.
    postInitWithDictionary(nullptr);
    _manager->syncClient()->setObject(nullptr, _key());
    // Assemblers are woken only if prepareAssemblers has already run, as nothing here makes them.
    if (_assemblers)
        for (const auto& entry : _assemblers->entries())
            if (auto* a = cast<shaping::GenericAssembler>(entry.value.get())) a->awakeFromSynchronization();
}

void DataClassManager::preNegociateSynchronizationModeWithNegociator(QLOSyncNegociator* negociator, bool forceReset,
                                                                     bool forceSlow) {
    // Only announces the mode to the device manager, while
    // negociateSynchronizationModeWithNegociator carries it out. Reset goes before slow and slow
    // before normal, so with both force flags set only the reset is announced.
    QLO_ASSERT_MSG(_deviceManager, "condition \"%s\" failed", "_deviceManager");
    auto names = entities();
    bool reset = negociator->phoneShouldReplaceAllRecordsForEntities(names, _deviceDataBase);
    // The negotiator is told of a forced reset only when it did not ask for one itself.
    if (!reset && forceReset) {
        negociator->phoneDidResetEntities(names, _deviceDataBase);
        reset = true;
    }
    bool slow = false;
    // A reset makes the question of a slow sync pointless, so the negotiator is not asked.
    if (!reset) {
        slow = negociator->phoneShouldPushAllRecordsForEntities(names, _deviceDataBase);
        if (!slow && forceSlow) {
            negociator->phoneWantsToPushAllRecordsForEntities(names, _deviceDataBase);
            slow = true;
        }
    }
    if (reset)
        _deviceManager->deviceWillBeAskedToResetDataClass(_deviceDataBase);
    else if (slow)
        _deviceManager->deviceWillBeAskedToSlowSyncDataClass(_deviceDataBase);
    else
        _deviceManager->deviceWillBeAskedToSyncDataClass(_deviceDataBase);
}

bool DataClassManager::negociateSynchronizationModeWithNegociator(QLOSyncNegociator* negociator, bool forceReset,
                                                                  bool forceSlow, Ref<ZoError>* error) {
    QLO_ASSERT_MSG(_deviceManager, "condition \"%s\" failed", "_deviceManager");
    Ref<ZoError> local;
    // Lets the tests of *error below work for a caller that passes none.
    if (!error) error = &local;
    // Only the device's own reset can change this answer. Failures in settling the slow sync leave
    // it true, so the caller has to look at the error as well.
    bool answer = true;
    auto names = entities();
    bool reset = negociator->phoneShouldReplaceAllRecordsForEntities(names, _deviceDataBase);
    if (!reset && forceReset) {
        negociator->phoneDidResetEntities(names, _deviceDataBase);
        reset = true;
    }
    bool slow = false;
    if (reset) {
        answer = _deviceManager->resetDeviceForDeviceDataClass(_deviceDataBase, error);
        // Returns before this manager's own reset, so the store and the re-send list are left
        // alone when the device could not be reset.
        if (*error) return answer;
    } else if (_deviceManager->deviceHasBeenResetForDeviceDataClass(_deviceDataBase)) {
        // Here the device was reset on its own side, and the negotiator must learn of it before
        // the mode is settled.
        negociator->phoneDidResetEntities(names, _deviceDataBase);
        reset = true;
    }
    if (!reset) {
        bool asked = negociator->phoneShouldPushAllRecordsForEntities(names, _deviceDataBase);
        if (asked || forceSlow) {
            if (!asked) negociator->phoneWantsToPushAllRecordsForEntities(names, _deviceDataBase);
            // Its failure ends the negotiation: taken as all its records,
            // the device's partial answer would make the framework delete the rest.
            Ref<ZoError> forced;
            _deviceManager->forceDeviceToSlowSyncForDeviceDataClass(_deviceDataBase, &forced);
            if (forced) {
                *error = forced;
                return answer;
            }
            slow = true;
        } else {
            // Nobody asked for a slow sync, but the device may still choose one, and the
            // negotiator then has to expect its complete set of records.
            slow = _deviceManager->deviceWillSlowSyncForDeviceDataClass(_deviceDataBase, error);
            if (*error) return true;
            if (slow) negociator->phoneWantsToPushAllRecordsForEntities(names, _deviceDataBase);
        }
    }
    // A reset counts as a slow sync too. The order of the next two lines matters: the store's
    // client side is reset first, and only then is the store told to sync slowly.
    if (reset) slow = true;
    if (reset) this->reset();
    if (slow) setSlowSync();
    return answer;
}

void DataClassManager::processChangesFromDeviceWithError(Ref<ZoError>* error) {
    _deviceManager->getChangesForDeviceDataClass(_deviceDataBase, error);
}

void DataClassManager::setSnapShotForPullPhase(HarloRecordSnapshot* snapshot) {
    // Without assemblers there is nothing that needs the snapshot.
    if (!_assemblers) return;
    for (const auto& entry : _assemblers->entries())
        if (auto* a = cast<shaping::GenericAssembler>(entry.value.get())) a->setSnapShotForPullPhase(snapshot);
}

void DataClassManager::processChangesFromEngineWithError(Ref<ZoError>* error) {
    Ref<ZoError> local;
    if (!error) error = &local;
    // Kept apart from the caller's error because pullChangesForEntities asserts that it starts
    // with an empty one.
    Ref<ZoError> pulled;
    // Masters go first: their identifiers land in _sentMasterRecordIds, and the pull of the
    // sub-entities uses these to pass over sub-records whose master has gone out. If the masters
    // fail, the sub-entities are not pulled.
    pullChangesForEntities(masterEntities(), true, &pulled);
    if (!pulled) pullChangesForEntities(subEntities(), false, &pulled);
    if (pulled) {
        QLO_LOG("error while pulling the changes of %@: %@", _deviceDataBase.get(), pulled.get());
        *error = pulled;
    }
    // Reached after a failed pull as well, so records waiting to be re-sent still get their turn.
    endOfChangesFromEngine();
}

// Sends the changes of the given entities to the device. A changed master goes out itself. A
// modified sub-record makes its whole master go out as a modification, since the objects sent are
// built from masters.
void DataClassManager::pullChangesForEntities(const ZoArray* entityNames, bool areMasters, Ref<ZoError>* error) {
    QLO_ASSERT_MSG(error && !*error, "condition \"%s\" failed", "error && *error == nil");
    if (!entityNames || entityNames->count() == 0) return;
    Ref<QLOSyncChangeEnumerator> changes = _manager->qloChangeEnumeratorForEntitityNames(entityNames);
    auto all = entities();
    auto relations = areMasters ? nullptr : backRelations();
    while (Ref<HarloChange> change = changes->nextObject()) {
        ZoString* identifier = change->recordIdentifier();
        // This change is dealt with below, so endOfChangesFromEngine need not take up the same
        // identifier again.
        if (_invalidatedIDs && identifier) _invalidatedIDs->removeObject(identifier);
        const ZoInteger type = change->type();
        // A deleted master is deleted on the device. The deletion of a sub-record is only accepted
        // in the session, and no delete goes to the store.
        if (type == HarloChangeTypeDelete) {
            if (areMasters)
                engineDeleteForKey(identifier);
            else
                acceptDeletionInSpaceForKey(syncSession(), identifier);
            continue;
        }
        // Changes of other types are passed over.
        if (type != HarloChangeTypeAdd && type != HarloChangeTypeModify) continue;
        Ref<ZoDictionary> record = change->record();
        Ref<ZoString> key(identifier);
        HarloChange* original = change;
        if (!areMasters) {
            // With two modified sub-records of one master, the first sends the master and the
            // second stops here.
            if (_hasProcessedMasterRecordOfRecord(record)) continue;
            // An added sub-record does not cause its master to be sent: the change is skipped, and
            // only a modified one goes on to look for the master.
            if (type == HarloChangeTypeAdd) {
                changes->skipChange(change);
                continue;
            }
            Ref<ZoString> masterId;
            Ref<ZoDictionary> master = _followRelationToMasterEntity(record, &masterId);
            if (!master || !masterId) continue;
            // The master can belong to an entity that the client does not support or the
            // transformer does not list, and such a master is not sent.
            if (!inArray(all, master->objectForKey(HarloRecordEntityNameKey.get()))) {
                changes->skipChange(change);
                continue;
            }
            record = master;
            key = masterId;
            // The change describes the sub-record, not the master that now takes its place, so the
            // assembler must not receive it as the master's change.
            original = nullptr;
        }
        // The last guard against sending a master twice, which also covers several changes to the
        // same master.
        if (!key || _sentMasterRecordIds->containsObject(key)) continue;
        Ref<GenericDataClass> object = assembleRecord(record, key, true, original);
        if (!object) continue;
        // Marked only once the object is assembled, so a failed attempt does not keep a later
        // change from sending the same master.
        _sentMasterRecordIds->addObject(key);
        // Only a master's own addition is sent as an addition. A master reached through its
        // sub-record goes out as a modification.
        if (areMasters && type == HarloChangeTypeAdd)
            engineAddObject(object, key);
        else
            engineModifyObject(object, key);
    }
}

void DataClassManager::endOfSync() {
    // What is left here was sent without the device's acceptance. It is logged and not sent again
    // from here.
    if (_tempStorage && _tempStorage->count() != 0)
        QLO_LOG("%d objects of %@ were never acknowledged: %@", static_cast<int>(_tempStorage->count()),
                _deviceDataBase.get(), _tempStorage->allKeys().get());
    // The value willStartSync accepts. Changing it on one side only would make the next sync
    // raise.
    _deviceManager->setProperty(ZoNumber::numberWithInteger(2), kDBVersionKey, _deviceDataBase);
    // Saves the identifiers still unacknowledged, for postInitWithDictionary to load in the next
    // sync.
    archiveInDictionary(nullptr);
}

// Sends once more the records whose identifiers are still in _invalidatedIDs after the pull,
// taking their present state from the snapshot.
void DataClassManager::endOfChangesFromEngine() {
    if (!_invalidatedIDs || _invalidatedIDs->count() == 0) return;
    HarloRecordSnapshot* snapshot = _manager->recordSnapShot();
    if (!snapshot) return;
    auto records = snapshot->recordsWithIdentifiers(_invalidatedIDs->allObjects());
    for (const auto& entry : records->entries()) {
        auto* record = cast<ZoDictionary>(entry.value.get());
        auto* identifier = cast<ZoString>(entry.key.get());
        auto* entity = record ? cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get())) : nullptr;
        Ref<ZoArray> keys = entity ? _manager->allKeysForEntity(entity) : nullptr;
        if (!keys) {
            QLO_LOG("no phone keys for the entity %@ of %@: not re-sent", entity, identifier);
            continue;
        }
        auto sliced = ZoMutableDictionary::dictionaryWithDictionary(base::qlc_slice(record, keys));
        Ref<GenericDataClass> object = assembleRecord(sliced, identifier, true, nullptr);
        // The identifier stays in _invalidatedIDs until acceptChangeForIdentifier removes it, so a
        // record the device never confirms is still on the list archived at the end.
        if (object) engineModifyObject(object, identifier);
    }
}

void DataClassManager::reset() {
    QLO_ASSERT_MSG(_manager, "condition \"%s\" failed", "_manager");
    if (auto* store = _deviceManager ? _deviceManager->storeForDeviceDataClass(_deviceDataBase) : nullptr)
        store->resetInClient(nullptr);
    // The list belongs to the state before the reset, so nothing from it is re-sent singly.
    _invalidatedIDs = nullptr;
}

// Keeps the mode in this manager and passes it on to the store, if there is one.
void DataClassManager::setSlowSync() {
    _slowSync = true;
    if (auto* store = _deviceManager ? _deviceManager->storeForDeviceDataClass(_deviceDataBase) : nullptr)
        store->forceSlowSync();
}

// ---- Device to engine ----

void DataClassManager::deviceAddObject(GenericDataClass* object) { addObjectToTressel(object); }
// A modification takes the same road as an addition: the whole object is split into records and
// applied to the session, with no comparison with the earlier state.
void DataClassManager::deviceModifyObject(GenericDataClass* object) { deviceAddObject(object); }
void DataClassManager::deviceDeleteForKey(const ZoString* identifier) {
    deleteObjectInTresselWithRecordIdentifier(identifier);
}
// A record missing from a slow sync is only logged. It is not deleted from the session.
void DataClassManager::deviceDeleteOnSlowSyncForKey(const ZoString* identifier) {
    QLO_LOG("%@ was not reported by the slow-syncing device", identifier);
}

void DataClassManager::addObjectToTressel(GenericDataClass* object) {
    // An object without assembler gives an empty dictionary here, so there is then no record to
    // apply.
    Ref<ZoDictionary> records = buildRecordsFromObject(object);
    applyChangesFromDictionary(syncSession(), records);
}

void DataClassManager::deleteObjectInTresselWithRecordIdentifier(const ZoString* identifier) {
    syncSession()->deleteRecordWithIdentifier(identifier);
}

// Takes a raw record from the device to the session. The properties stored when the record was
// last pushed are put back into the object, and the transformer undoes its mangling before the
// object is split. This mirrors mangleAndStorePropertiesForRecord.
void DataClassManager::_deviceAddObject(ZoDictionary* record, const ZoString* identifier) {
    auto* properties = cast<ZoDictionary>(_deviceManager->propertyForKey(identifier, _deviceDataBase).get());
    Ref<GenericDataClass> object = genericObjectWithDictionary(record, identifier, properties);
    if (!object) return;
    _transformer->unmangleRecordAfterReadingFromDevice(object);
    deviceAddObject(object);
}

void DataClassManager::_deviceDeleteForKey(const ZoString* identifier) {
    // Read for the log alone. The deletion goes by the identifier.
    Ref<ZoObject> properties = _deviceManager->propertyForKey(identifier, _deviceDataBase);
    QLO_LOG("the device deletes %@ (properties %@)", identifier, properties.get());
    deviceDeleteForKey(identifier);
}

// ---- Engine to device ----

void DataClassManager::engineAddObject(GenericDataClass* object, const ZoString* key) { addObjectOnPhone(object, key); }
void DataClassManager::engineModifyObject(GenericDataClass* object, const ZoString* key) {
    modifyObjectOnPhone(object, key);
}
void DataClassManager::engineDeleteForKey(const ZoString* key) { deleteOnPhoneForKey(key); }

// Names this manager as the delegate handed to the store. The ForKeyDelegate form lets a caller
// name another.
void DataClassManager::addObjectOnPhone(GenericDataClass* object, const ZoString* key) {
    addObjectOnPhoneForKeyDelegate(object, key, this);
}
void DataClassManager::modifyObjectOnPhone(GenericDataClass* object, const ZoString* key) {
    modifyObjectOnPhoneForKeyDelegate(object, key, this);
}
void DataClassManager::deleteOnPhoneForKey(const ZoString* key) { deleteOnPhoneForKeyDelegate(key, this); }

namespace {
// The copy the transformer prepares for the device.
Ref<GenericDataClass> preparedCopy(DataClassManager* manager, GenericDataClass* object, const ZoString* key,
                                   ZoMutableDictionary* tempStorage) {
    // The device's answers are looked up by key, and phoneAcceptedModificationForIdentifier
    // expects the object found there to carry the same identifier.
    QLO_ASSERT_MSG(object && object->masterIdentifier() && object->masterIdentifier()->isEqual(key),
                   "condition \"%s\" failed", "[[object masterIdentifier] isEqualToString:key]");
    // Mangling changes only the copy meant for the device. The object itself stays as assembled
    // and is the one the acceptance or refusal works on.
    Ref<GenericDataClass> copy = cast<GenericDataClass>(object->copy().get());
    QLO_ASSERT_MSG(copy, "condition \"%s\" failed", "copy");
    manager->mangleAndStorePropertiesForRecord(copy);
    // Stored before the caller reaches the device's store, so an answer that comes during that
    // call already finds the object. Sending the same key again replaces the one waiting.
    tempStorage->setObject(object, const_cast<ZoString*>(key));
    return copy;
}
}  // namespace

void DataClassManager::addObjectOnPhoneForKeyDelegate(GenericDataClass* object, const ZoString* key,
                                                      ZoObject* delegate) {
    Ref<GenericDataClass> copy = preparedCopy(this, object, key, _tempStorage);
    if (!copy) return;
    if (auto* store = _deviceManager->storeForDeviceDataClass(_deviceDataBase))
        store->addRecordOnDevice(copy->mutableDictionary(), key, delegate);
}

void DataClassManager::modifyObjectOnPhoneForKeyDelegate(GenericDataClass* object, const ZoString* key,
                                                         ZoObject* delegate) {
    Ref<GenericDataClass> copy = preparedCopy(this, object, key, _tempStorage);
    if (!copy) return;
    if (auto* store = _deviceManager->storeForDeviceDataClass(_deviceDataBase))
        store->modifyRecordOnDevice(copy->mutableDictionary(), key, delegate);
}

// With a delegate the store receives it along with the deletion. Without one the deletion is only
// scheduled, and no delegate is passed on.
void DataClassManager::deleteOnPhoneForKeyDelegate(const ZoString* key, ZoObject* delegate) {
    if (!delegate) {
        deleteOnDeviceAndForgetForKey(key);
        return;
    }
    if (auto* store = _deviceManager->storeForDeviceDataClass(_deviceDataBase))
        store->deleteRecordOnDeviceWithRecordIdentifier(key, delegate);
}

void DataClassManager::deleteOnDeviceAndForgetForKey(const ZoString* key) {
    if (auto* store = _deviceManager->storeForDeviceDataClass(_deviceDataBase)) store->scheduleDelete(key);
}

// ---- Acknowledgements ----

void DataClassManager::acceptChangeForIdentifier(const ZoString* identifier, const ZoString* newIdentifier,
                                                 GenericDataClass* object) {
    // The device now has the record's present state, or has deleted it, so it need not be re-sent.
    if (_invalidatedIDs && identifier) _invalidatedIDs->removeObject(identifier);
    // A null object stands for a deletion, as phoneAcceptedDeletionForIdentifier passes it. In the
    // other case the object itself accepts in the session, with the old and the new identifier.
    if (object)
        object->acceptWithPrefix(newIdentifier, syncSession(), identifier);
    else
        acceptDeletionInSpaceForKey(syncSession(), identifier);
}

// The device may have given the record another identifier, so both are passed on. The object was
// stored under the old one.
void DataClassManager::phoneAcceptedAdditionForIdentifier(const ZoString* identifier, const ZoString* newIdentifier) {
    QLO_ASSERT_MSG(identifier, "condition \"%s\" failed", "identifier");
    if (!identifier) return;
    // Held by reference so that it outlives the removal of its entry. An identifier with nothing
    // waiting is ignored, and so is a second answer for the same addition.
    Ref<GenericDataClass> waiting = bagWithIdentifier(identifier);
    if (!waiting) return;
    acceptChangeForIdentifier(identifier, newIdentifier, waiting);
    _tempStorage->removeObjectForKey(identifier);
}

void DataClassManager::phoneAcceptedModificationForIdentifier(const ZoString* identifier) {
    QLO_ASSERT_MSG(identifier, "condition \"%s\" failed", "identifier");
    if (!identifier) return;
    Ref<GenericDataClass> waiting = bagWithIdentifier(identifier);
    if (!waiting) return;
    QLO_ASSERT_MSG(waiting->masterIdentifier() && waiting->masterIdentifier()->isEqual(identifier),
                   "condition \"%s\" failed", "[[object masterIdentifier] isEqualToString:identifier]");
    // A modification keeps its identifier, so it is given as both the old and the new one.
    acceptChangeForIdentifier(identifier, identifier, waiting);
    _tempStorage->removeObjectForKey(identifier);
}

// Deletions leave nothing in _tempStorage, so unlike the other two answers this one does not look
// there first.
void DataClassManager::phoneAcceptedDeletionForIdentifier(const ZoString* identifier) {
    acceptChangeForIdentifier(identifier, nullptr, nullptr);
}

void DataClassManager::phoneRefusedChangeForIdentifier(const ZoString* identifier, ZoError* reason) {
    // Only this code counts as a refusal of the record. Other errors become warnings, and the
    // object goes on waiting in _tempStorage.
    if (!isSyncErrorMatchingCode(reason, 5000)) {
        reportNonFatalError(reason);
        return;
    }
    GenericDataClass* waiting = bagWithIdentifier(identifier);
    if (!waiting) return;
    // The refusal covers the object's changes as a whole, since the device was sent a single
    // assembled record and not its parts.
    waiting->refuseAllChangeForSession(syncSession(), identifier);
    ZoDictionary* original = waiting->originalRecord();
    QLO_ASSERT_MSG(original, "condition \"%s\" failed", "[object originalRecord]");
    reportRefusalOnRecord(original, identifier);
}

// The pointer is borrowed from _tempStorage, so a caller that removes the entry has to hold its
// own reference first. Null means that nothing waits under the identifier.
GenericDataClass* DataClassManager::bagWithIdentifier(const ZoString* identifier) const {
    return _tempStorage && identifier ? cast<GenericDataClass>(_tempStorage->objectForKey(identifier)) : nullptr;
}

}  // namespace engine
