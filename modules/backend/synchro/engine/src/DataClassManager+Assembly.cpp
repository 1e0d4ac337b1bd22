// The data-class manager's assemblers, truth look-ups, record comparison
// and archiving. Records reach here from the device and from the
// framework, so a record the manager cannot place (no entity name, an
// entity without assembler) is logged and left out, never a trap.

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "engine/DataClassManager.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "engine/QLOSyncDataClassStore.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "engine/SyncConduitManager.hpp"
#include "engine/TQPhone.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"

using namespace zo;
using shaping::GenericAssembler;
using shaping::GenericAssemblerDelegate;
using shaping::GenericDataClass;
using tressel::HarloRecordEntityNameKey;

namespace engine {

namespace {

// Places a record with an assembler by its entity name, turns it into a GenericDataClass object
// and splits such an object back into records. The truth look-ups take a record from the conduit
// manager's snapshot, cut it down to the keys the phone keeps and assemble it, which gives the
// form the device would hold. The comparison builds on that to decide whether a record from the
// device really differs. prepareAssemblers has to run before anything is assembled, because the
// look-ups read the table it fills. Archiving keeps just the data class name, and reading it back
// finds a running manager by that name.
const ZoConstantString kDeviceDataBaseKey("deviceDataBase");

// A missing record and a missing name both come back as null, so callers have a single test to
// make.
ZoString* entityOf(const ZoDictionary* record) {
    return record ? cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get())) : nullptr;
}

// The record reduced to the keys, its entity name kept.
Ref<ZoDictionary> sliced(const ZoDictionary* record, const ZoArray* keys) {
    auto out = ZoMutableDictionary::dictionaryWithDictionary(base::qlc_slice(record, keys));
    // The assembler is found by this name, so a slice whose keys do not list it would otherwise be
    // left out at assembly.
    if (ZoString* entity = entityOf(record)) out->setObject(entity, HarloRecordEntityNameKey.get());
    return out;
}

}  // namespace

// ---- Device objects and assemblers ----

Ref<GenericDataClass> DataClassManager::genericObjectWithDictionary(ZoDictionary* record, const ZoString* identifier,
                                                                    ZoDictionary* properties) {
    return GenericDataClass::initWithDictionary(record, identifier, properties);
}

// Makes one assembler for each master entity. Sub-entities get none, as their records are built
// and split through their master's assembler.
void DataClassManager::prepareAssemblers() {
    QLO_ASSERT_MSG(!_assemblers, "prepareAssemblers called twice");
    // A second call keeps the assemblers already in use instead of replacing them.
    if (_assemblers) return;
    auto assemblers = ZoMutableDictionary::dictionary();
    auto masters = masterEntities();
    if (masters)
        for (const auto& m : *masters) {
            auto* entity = cast<ZoString>(m.get());
            if (!entity) continue;
            QLO_ASSERT_MSG(!assemblers->objectForKey(entity), "the entity %@ has two assemblers", entity);
            // An entity whose assembler cannot be made gets no entry, and its records are later
            // logged and left out.
            if (auto assembler = allocateAssemblerForEntityName(entity)) assemblers->setObject(assembler, entity);
        }
    // Set even when there are no master entities: an empty table still counts as prepared, a null
    // one does not.
    _assemblers = assemblers;
}

// Needs both a phone, reached through the conduit manager, and a transformer that also implements
// GenericAssemblerDelegate. The dynamic_cast finds that second interface and gives null for a
// transformer without it.
Ref<GenericAssembler> DataClassManager::allocateAssemblerForEntityName(const ZoString* entityName) {
    TQPhone* phone = _manager ? _manager->phone() : nullptr;
    auto* helper = dynamic_cast<GenericAssemblerDelegate*>(_transformer.get());
    QLO_ASSERT_MSG(phone && helper, "no phone or no assembling transformer for %@", entityName);
    if (!phone || !helper) return nullptr;
    return GenericAssembler::initWithPhone(phone, entityName, helper);
}

// The strict look-up, for entities the caller knows to be prepared: a miss is asserted here, while
// assemblerForOutsideRecord only logs it.
GenericAssembler* DataClassManager::assemblerForEntityName(const ZoString* entityName) const {
    QLO_ASSERT_MSG(_assemblers, "prepareAssemblers was not called");
    auto* assembler = _assemblers && entityName ? cast<GenericAssembler>(_assemblers->objectForKey(entityName)) : nullptr;
    QLO_ASSERT_MSG(assembler, "no assembler for entity %@", entityName);
    return assembler;
}

GenericAssembler* DataClassManager::assemblerForRecord(const ZoDictionary* record) const {
    ZoString* entity = entityOf(record);
    QLO_ASSERT_MSG(entity, "record without entity name %@", record);
    return assemblerForEntityName(entity);
}

// The assembler of a record from outside, or none (logged).
GenericAssembler* DataClassManager::assemblerForOutsideRecord(const ZoDictionary* record) const {
    ZoString* entity = entityOf(record);
    // A null table is tolerated here, so a record that comes before prepareAssemblers is left out
    // like one of an unknown entity.
    auto* assembler = entity && _assemblers ? cast<GenericAssembler>(_assemblers->objectForKey(entity)) : nullptr;
    if (!assembler) QLO_LOG("no assembler for the record of entity %@ in %@: left out", entity, _deviceDataBase.get());
    return assembler;
}

// The record's entity name alone picks the assembler. Null means the record could not be placed,
// so callers have to test the result. The pull of changes passes true for shouldRefuse, while the
// truth look-up passes false and no change.
Ref<GenericDataClass> DataClassManager::assembleRecord(ZoDictionary* record, const ZoString* recordIdentifier,
                                                       bool shouldRefuse, tressel::HarloChange* originalChange) {
    GenericAssembler* assembler = assemblerForOutsideRecord(record);
    if (!assembler) return nullptr;
    return assembler->buildObjectFromEngineEntities(record, recordIdentifier, shouldRefuse, originalChange);
}

// The way back from assembleRecord. A null object or one without assembler gives an empty
// dictionary, not null, so addObjectToTressel has a dictionary to apply in either case.
Ref<ZoDictionary> DataClassManager::buildRecordsFromObject(GenericDataClass* object) {
    GenericAssembler* assembler = object ? assemblerForOutsideRecord(object->mutableDictionary()) : nullptr;
    if (!assembler) return ZoDictionary::dictionary();
    return assembler->buildRecordsFromObject(object);
}

// Splits the record into its engine records and assembles them again, so that the result has the
// shape the assembler itself produces. When the assembler, the phone or the identifier is missing,
// the caller gets the very dictionary it passed in, not a copy.
Ref<ZoDictionary> DataClassManager::normalizeAssembledRecord(ZoDictionary* record, const ZoString* recordIdentifier) {
    GenericAssembler* assembler = assemblerForOutsideRecord(record);
    TQPhone* phone = _manager ? _manager->phone() : nullptr;
    if (!assembler || !phone || !recordIdentifier) return Ref<ZoDictionary>(record);
    auto object = GenericDataClass::initWithDictionary(record, recordIdentifier, nullptr);
    auto records = assembler->buildRecordsFromObject(object);
    // The reassembly is asked for by this identifier, so the split must hold a record under it.
    if (!records->objectForKey(recordIdentifier)) {
        QLO_LOG("record %@ splits to nothing: kept as given", recordIdentifier);
        return Ref<ZoDictionary>(record);
    }
    return assembler->reassembledRecordWithRecords(records, recordIdentifier, phone);
}

// ---- Truth look-ups ----

Ref<ZoDictionary> DataClassManager::phoneRecordForIdentifier(const ZoString* identifier) {
    QLO_ASSERT_MSG(_manager, "no conduit manager");
    tressel::HarloRecordSnapshot* snapshot = _manager ? _manager->recordSnapShot() : nullptr;
    // A missing snapshot or identifier ends like an unknown record: it is logged and null is
    // returned.
    Ref<ZoDictionary> record = snapshot && identifier ? recordForIdentifier(snapshot, identifier) : nullptr;
    if (!record) {
        QLO_LOG("the truth has no record %@", identifier);
        return nullptr;
    }
    return phoneVersionOfEngineRecord(record, identifier);
}

// Cuts the engine's record to the phone's keys and assembles it, without a change and without
// refusal, since nothing is being sent. Null means the phone has no keys for the entity or no
// assembler took the record.
Ref<ZoDictionary> DataClassManager::phoneVersionOfEngineRecord(ZoDictionary* record, const ZoString* identifier) {
    TQPhone* phone = _manager ? _manager->phone() : nullptr;
    Ref<ZoArray> keys = phone ? phone->allKeysForEntity(entityOf(record)) : nullptr;
    if (!keys) {
        QLO_LOG("the phone keeps no keys of the entity %@ of %@", entityOf(record), identifier);
        return nullptr;
    }
    Ref<GenericDataClass> object = assembleRecord(static_ref_cast<ZoDictionary>(sliced(record, keys)).get(), identifier,
                                                  false, nullptr);
    // The reference is taken while the object still lives, so the dictionary outlasts it.
    return object ? Ref<ZoDictionary>(object->mutableDictionary()) : nullptr;
}

// Looks up the master named by one back relation. The identifier is written only when a master is
// found, so on null the caller's variable is unchanged.
Ref<ZoDictionary> DataClassManager::_extractParentRecordFrom(ZoDictionary* record, const ZoString* backRelationShip,
                                                             Ref<ZoString>* identifier) {
    auto* ids = record && backRelationShip ? cast<ZoArray>(record->objectForKey(backRelationShip)) : nullptr;
    if (!ids || ids->count() == 0) return nullptr;
    if (ids->count() > 1) QLO_LOG("the record names %d masters under %@, the first is taken", (int)ids->count(), backRelationShip);
    // Only the first identifier is tried: with A and B listed and A absent from the snapshot, the
    // result is null and B is not looked up.
    auto* parentId = cast<ZoString>(ids->objectAtIndex(0));
    tressel::HarloRecordSnapshot* snapshot = _manager ? _manager->recordSnapShot() : nullptr;
    Ref<ZoDictionary> parent = parentId && snapshot ? recordForIdentifier(snapshot, parentId) : nullptr;
    if (!parent) return nullptr;
    // A parent found here implies a conduit manager, since the snapshot came from it. A parent
    // without entity name, or whose entity has no keys on the phone, is returned whole.
    if (ZoString* entity = entityOf(parent))
        if (Ref<ZoArray> keys = _manager->phone()->allKeysForEntity(entity)) parent = sliced(parent, keys);
    if (identifier) *identifier = Ref<ZoString>(parentId);
    return parent;
}

// The first relation that leads to a record wins, so the order of backRelations decides when a
// record has masters under several.
Ref<ZoDictionary> DataClassManager::_followRelationToMasterEntity(ZoDictionary* record, Ref<ZoString>* identifier) {
    auto relations = backRelations();
    if (!relations) return nullptr;
    for (const auto& r : *relations)
        if (auto parent = _extractParentRecordFrom(record, cast<ZoString>(r.get()), identifier)) return parent;
    return nullptr;
}

// ---- Comparison ----

bool DataClassManager::isRecord(ZoDictionary* record, ZoDictionary* other) {
    // The entity comes from the second record alone, and it chooses which attributes and relations
    // are compared.
    ZoString* entity = entityOf(other);
    TQPhone* phone = _manager ? _manager->phone() : nullptr;
    if (!entity || !phone) {
        QLO_LOG("record without entity name, taken as different: %@", other);
        return false;
    }
    Ref<ZoArray> attributes, relations;
    try {
        // The phone may raise for an entity, and the catch turns that into "different", so that a
        // record which cannot be judged is not mistaken for an unchanged one.
        attributes = phone->allAttributesForEntity(entity);
        relations = phone->allRelationsForEntity(entity);
    } catch (const ZoRaised& raised) {
        QLO_LOG("records of %@ cannot be compared (%@): taken as different", entity, raised.exception()->reason());
        return false;
    }
    if (!base::isEqualToDictionaryForKeys(record, other, attributes)) return false;
    if (!relations) return true;
    for (const auto& r : *relations) {
        auto* key = cast<ZoString>(r.get());
        auto* a = cast<ZoArray>(record ? record->objectForKey(key) : nullptr);
        auto* b = cast<ZoArray>(other->objectForKey(key));
        // An absent relation and an empty one both count 0 and so are equal, while 2 elements
        // against 3 differ without a look at the elements.
        ZoUInteger na = a ? a->count() : 0, nb = b ? b->count() : 0;
        if (na != nb) return false;
        if (na == 0) continue;
        Ref<ZoString> target = phone->targetEntityForRelationKey(key, entity);
        Ref<ZoMutableArray> names;
        if (target) {
            try {
                // Copied because the entity name is taken out below, which must not alter the
                // phone's own array.
                names = ZoMutableArray::arrayWithArray(phone->allAttributesForEntity(target));
            } catch (const ZoRaised&) {
                names = nullptr;
            }
            // A sub-record may carry its entity name on one side only, and that alone should not
            // make the two differ.
            if (names) names->removeObject(HarloRecordEntityNameKey.get());
        }
        // Elements are compared by position, so the same two elements in the opposite order count
        // as a difference.
        for (ZoUInteger i = 0; i < na; ++i) {
            ZoObject* x = a->objectAtIndex(i);
            ZoObject* y = b->objectAtIndex(i);
            auto* dx = cast<ZoDictionary>(x);
            auto* dy = cast<ZoDictionary>(y);
            // Without a target the phone knows, the elements compare whole.
            bool same = names && dx && dy ? base::isEqualToDictionaryForKeys(dx, dy, names) : x->isEqual(y);
            if (!same) return false;
        }
    }
    return true;
}

// Compares the device's record with up to three forms of the engine's: the phone version, that
// version assembled once more, and the latter as the store says the device gives it back. One
// match is enough for "not modified", and whatever cannot be decided counts as modified.
bool DataClassManager::phoneRecordHasBeenModified(ZoDictionary* record, const ZoString* phoneIdentifier) {
    if (!assemblerForOutsideRecord(record)) return true;
    Ref<ZoDictionary> engineVersion = phoneRecordForIdentifier(phoneIdentifier);
    if (!engineVersion) {
        QLO_LOG("no engine version of %@: taken as modified", phoneIdentifier);
        return true;
    }
    if (isRecord(engineVersion, record)) return false;
    // The phone gives back what it was sent: the record with the
    // assemblers' defaults, through the parser's mappings.
    Ref<ZoDictionary> sent = phoneVersionOfEngineRecord(engineVersion, phoneIdentifier);
    // Falls back on the first form, and the pointer test on the next line then saves repeating a
    // comparison that has already failed.
    if (!sent) sent = engineVersion;
    if (sent.get() != engineVersion.get() && isRecord(sent, record)) return false;
    QLOSyncDataClassStore* store = _deviceManager ? _deviceManager->storeForDeviceDataClass(_deviceDataBase) : nullptr;
    Ref<ZoDictionary> givenBack = store ? store->engineRecordAsDeviceGivesBack(sent) : nullptr;
    return !givenBack || !isRecord(givenBack, record);
}

// ---- Archiving ----

void DataClassManager::encodeWithCoder(ZoCoder* coder) const { coder->encodeObject(_deviceDataBase, kDeviceDataBaseKey); }

// Builds no new manager: the answer is the running sync's own manager for the archived name, or
// null, and the object this is called on is not returned.
Ref<ZoObject> DataClassManager::initWithCoder(ZoCoder* coder) {
    auto* name = cast<ZoString>(coder->decodeObjectForKey(kDeviceDataBaseKey).get());
    if (!name) {
        QLO_LOG("archived data-class manager without its data class name");
        return nullptr;
    }
    // The framework reads archives on threads of its own: only a sync
    // running on this thread can answer.
    SyncConduitManager* conduit = SyncConduitManager::managerForCurrentThread();
    if (!conduit) {
        QLO_LOG("archived data-class manager of %@ read where no sync runs", name);
        return nullptr;
    }
    DataClassManager* running = conduit->managerForDeviceDataClass(name);
    if (!running) QLO_LOG("the running sync has no manager of %@", name);
    return Ref<ZoObject>(running);
}

}  // namespace engine
