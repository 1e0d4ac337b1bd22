/*
 * Converts between the engine's flat records, which refer to each other by identifier, and one
 * nested object per master record. On pull, a master record is copied and formatted, then its
 * relations are looked up in the snapshot and the accepted sub-records are added to the object. On
 * push, the device's nested dictionary is split into a map from identifier to record, with
 * sub-record identifiers made of the master's identifier and a suffix. Both directions rely on the
 * relation and formatter tables that initBase fills, so it has to succeed first. List positions
 * stored in the session as client info during a pull decide the order of identifiers in a later
 * push.
 */
#include "shaping/GenericAssembler.hpp"

#include <algorithm>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "engine/SyncConduitManager.hpp"
#include "engine/TQPhone.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using tressel::HarloRecordEntityNameKey;

namespace shaping {

ZO_DEFINE_CLASS(GenericAssembler, ZoObject)

namespace {

// Its value becomes part of a sub-record's suffix: read directly on push, and on pull only when
// the formatter supplies no type of its own.
const ZoConstantString kTypeKey("type");

ZoString* entityOf(const ZoDictionary* record) {
    return record ? cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get())) : nullptr;
}

Ref<ZoMutableDictionary> deepMutable(const ZoDictionary* record) {
    return cast<ZoMutableDictionary>(base::deepMutableCopy(record));
}

// Null stays null, which lets initBase tell a helper that gave nothing from one that gave a
// collection and put an empty one in its place.
template <class T>
Ref<T> copied(const ZoObject* o) {
    return o ? cast<T>(o->copy()) : nullptr;
}

}  // namespace

// ---- Set-up ----

Ref<GenericAssembler> GenericAssembler::initWithPhone(engine::TQPhone* phone, const ZoString* masterEntity,
                                                      GenericAssemblerDelegate* helper) {
    auto a = make<GenericAssembler>();
    if (!a->initBase(phone, masterEntity, helper)) return nullptr;
    return a;
}

// Returns false, and so makes initWithPhone return null, when an argument, the helper's relation
// keys or the phone's key list is missing. Missing sub-entity, back-relation or extra-key
// collections are no failure: they become empty ones, so later code can query them without null
// tests.
bool GenericAssembler::initBase(engine::TQPhone* phone, const ZoString* masterEntity, GenericAssemblerDelegate* helper) {
    QLO_ASSERT(phone && masterEntity && helper);
    if (!phone || !masterEntity || !helper) return false;
    _phone = phone;
    _manager = phone->manager();
    _masterEntity = copied<ZoString>(masterEntity);
    _helper = helper;

    auto relationKeys = helper->masterRelationKeysForMasterEntity(_masterEntity);
    QLO_ASSERT_MSG(relationKeys, "no relation keys for %@", _masterEntity.get());
    if (!relationKeys) return false;
    _relationKeysToSubEntities = copied<ZoDictionary>(helper->relationKeysToSubEntitiesForMasterEntity(_masterEntity).get());
    if (!_relationKeysToSubEntities) _relationKeysToSubEntities = ZoDictionary::dictionary();
    _entityToBackRelationShip = copied<ZoDictionary>(helper->entityToBackRelationShipForMasterEntity(_masterEntity).get());
    if (!_entityToBackRelationShip) _entityToBackRelationShip = ZoDictionary::dictionary();
    _extraKeys = copied<ZoSet>(helper->extraKeysForMasterEntity(_masterEntity).get());
    if (!_extraKeys) _extraKeys = ZoSet::set();

    auto phoneKeys = phone->allKeysForEntity(_masterEntity);
    QLO_ASSERT_MSG(phoneKeys, "no key list for %@", _masterEntity.get());
    if (!phoneKeys) return false;
    auto kept = ZoMutableArray::array();
    auto removed = ZoMutableArray::array();
    // Only relations that the phone also lists for the master entity survive. If the helper names
    // a, b and c and the phone knows a and c, the later loops over _masterRelationKeys see a and
    // c, in the helper's order.
    for (const auto& key : *relationKeys) {
        if (phoneKeys->containsObject(key.get())) kept->addObject(key);
        else removed->addObject(key);
    }
    if (removed->count() > 0) {
        QLO_LOG("removing %@", removed.get());
        QLO_LOG("we got %@", kept.get());
    }
    _masterRelationKeys = ZoArray::arrayWithArray(kept);

    auto entities = ZoMutableArray::array();
    // The list gets one entry per kept relation, in key order, with the master entity last. A
    // relation without a sub-entity is represented by the ZoNull placeholder.
    for (const auto& key : *_masterRelationKeys) {
        ZoObject* sub = _relationKeysToSubEntities->objectForKey(key.get());
        entities->addObject(sub ? sub : ZoNull::null());
    }
    entities->addObject(_masterEntity);
    // The dynamic_cast gives null when the helper is not also a ZoObject, so the phone may receive
    // no helper here.
    auto formatters = phone->entityFormattersForEntities(entities, dynamic_cast<ZoObject*>(helper));
    auto table = ZoMutableDictionary::dictionary();
    // Entries whose value is no EntityFormatter are left out, and a null answer leaves the table
    // empty. An entity without a formatter is therefore simply absent from the table.
    if (formatters)
        for (auto& entry : formatters->entries())
            if (cast<EntityFormatter>(entry.value.get())) table->setObject(entry.value, entry.key);
    _subEntityToFieldFormatter = table;
    _fieldFormatter = cast<EntityFormatter>(table->objectForKey(_masterEntity));
    if (!_fieldFormatter) QLO_LOG("no formatter for %@", _masterEntity.get());
    return true;
}

// Null means that no formatter is known for the entity. Both directions then take its sub-records
// over unformatted instead of rejecting them.
EntityFormatter* GenericAssembler::formatterForEntity(const ZoString* entityName) const {
    return entityName ? cast<EntityFormatter>(_subEntityToFieldFormatter->objectForKey(entityName)) : nullptr;
}

Ref<GenericDataClass> GenericAssembler::emptyObject() { return GenericDataClass::init(); }

tressel::HarloRecordSnapshot* GenericAssembler::recordSnapShot() const {
    return _manager ? _manager->recordSnapShot() : nullptr;
}

tressel::HarloSession* GenericAssembler::session() const {
    tressel::HarloSession* s = _manager ? _manager->currentSession() : nullptr;
    QLO_ASSERT_MSG(s, "no current session");
    return s;
}

// ---- Pull direction ----

Ref<GenericDataClass> GenericAssembler::buildObjectFromEngineEntities(const ZoDictionary* record,
                                                                      const ZoString* recordIdentifier,
                                                                      bool shouldRefuse, ZoObject*) {
    tressel::HarloSession* s = session();
    if (!record || !recordIdentifier) {
        QLO_LOG("nothing to assemble for %@", recordIdentifier);
        return nullptr;
    }
    ZoString* entity = entityOf(record);
    if (!entity || !entity->isEqualToString(_masterEntity)) {
        // Framework data of another entity: logged, nothing is built.
        QLO_LOG("record %@ of entity %@ is not a %@, not assembled", recordIdentifier, entity, _masterEntity.get());
        return nullptr;
    }

    // The formatter works on this copy, from which extra keys and empty strings are taken out
    // first. The incoming record is still needed afterwards, for the refusal below and as the
    // object's original record.
    auto copy = deepMutable(record);
    if (_extraKeys->count() > 0) copy->removeObjectsForKeys(_extraKeys->allObjects());
    for (auto& entry : copy->entries())
        if (auto* text = cast<ZoString>(entry.value.get()); text && text->length() == 0) copy->removeObjectForKey(entry.key);

    if (_fieldFormatter) {
        copy = _fieldFormatter->formatRecord(copy);
        if (!copy) {
            QLO_LOG("you cannot refuse the master record, use filtering instead");
            // The identifiers are read from the incoming record because copy is null by now.
            // Refusing them keeps the sub-records from being handled as if their master had been
            // accepted.
            for (const auto& key : *_masterRelationKeys)
                if (auto* ids = cast<ZoArray>(record->objectForKey(key.get())))
                    for (const auto& id : *ids)
                        if (auto* text = cast<ZoString>(id.get())) engine::refuseInSpaceForIdentifier(s, text);
            return nullptr;
        }
    }

    auto object = emptyObject();
    object->setDelegate(this);
    object->setOriginalRecord(record);
    object->setMasterIdentifier(recordIdentifier);
    auto attributes = ZoMutableDictionary::dictionaryWithDictionary(copy);
    // Relation keys hold identifiers at this point. They leave the main attributes because
    // _buildMultiValueFromRelation adds the relations separately, with the sub-records themselves.
    attributes->removeObjectsForKeys(_masterRelationKeys);
    object->setMainAttributes(attributes);
    for (const auto& key : *_masterRelationKeys)
        _buildMultiValueFromRelation(cast<ZoString>(key.get()), recordIdentifier, object, shouldRefuse);
    // Runs last, so the formatter sees the object with its attributes and all relations that were
    // built.
    if (_fieldFormatter) _fieldFormatter->formatAssembledRecord(object);
    QLO_LOG("building\n%@", object.get());
    return object;
}

// Fetches the identifiers of one relation from the snapshot, loads their records, lets the helper
// sort them and the formatter accept or reject each, and adds the accepted ones to the object. A
// relation without identifiers leaves the object untouched.
void GenericAssembler::_buildMultiValueFromRelation(const ZoString* relationKey, const ZoString* recordIdentifier,
                                                    GenericDataClass* object, bool shouldRefuse) {
    tressel::HarloRecordSnapshot* snapshot = recordSnapShot();
    QLO_ASSERT_MSG(snapshot, "no record snapshot during the pull");
    if (!snapshot) return;
    auto identifiers = snapshot->targetIdentifiersForRelationshipName(relationKey, recordIdentifier);
    QLO_LOG("snapshot targetIdentifiersForRelationshipName: %@\nwithSourceIdentifierinspecting: %@\ngives %@", relationKey,
            recordIdentifier, identifiers.get());
    if (!identifiers || identifiers->count() == 0) return;

    tressel::HarloSession* s = session();
    // Notes each identifier's position in the snapshot's list before anything is sorted or
    // rejected; buildRecordsFromObject reads it back to restore that order. For A, B, C the
    // positions are 0, 1, 2. If B is rejected later, A and C keep 0 and 2, and the gap does not
    // matter because only the order is compared.
    if (shouldRefuse)
        for (ZoUInteger i = 0; i < identifiers->count(); ++i)
            s->setClientInfo(ZoNumber::numberWithLongLong(static_cast<long long>(i)), cast<ZoString>(identifiers->objectAtIndex(i)));

    auto* subEntity = cast<ZoString>(_relationKeysToSubEntities->objectForKey(relationKey));
    QLO_ASSERT_MSG(subEntity, "no sub-entity for relation %@", relationKey);
    if (!subEntity) return;
    EntityFormatter* formatter = formatterForEntity(subEntity);

    auto records = engine::recordsWithIdentifiers(snapshot, identifiers, _phone->allKeysForEntity(subEntity));
    QLO_LOG("We got the bag\n%@", records.get());

    // Sorting and removing duplicates happen on a separate array, since the snapshot's own order
    // is needed again when the relation is set at the end.
    auto sorted = ZoMutableArray::arrayWithArray(identifiers);
    base::qlo_removeDuplicates(sorted);
    _helper->sortRelation(sorted, records, subEntity);

    // Shared by all sub-records of this relation and new for the next one, so the formatter can
    // take into account what it noted for earlier siblings.
    auto typesInRecord = ZoMutableDictionary::dictionary();
    auto suffixes = ZoMutableSet::set();
    auto accepted = ZoMutableSet::set();
    for (const auto& idObject : *sorted) {
        auto* identifier = cast<ZoString>(idObject.get());
        auto* found = identifier ? cast<ZoDictionary>(records->objectForKey(identifier)) : nullptr;
        if (!found) {
            QLO_LOG("bug in the engine, we get a record ID the truth knows nothing about, skipping it");
            return;
        }
        Ref<ZoMutableDictionary> subRecord = deepMutable(found);
        Ref<ZoObject> effectiveType;
        if (formatter) {
            // A maximum of zero or less means no limit. With a maximum of 2, the third candidate
            // finds two items already added and is rejected, so the helper's sort order decides
            // which ones get in. Candidates the formatter rejected do not count.
            std::int32_t max = formatter->maxRecord();
            if (max > 0 && object->numberOfItemForMultiKey(relationKey) >= static_cast<ZoUInteger>(max)) {
                QLO_LOG("already too many records");
                subRecord = nullptr;
            } else {
                subRecord = formatter->canAppendAndFormatSubRecord(subRecord, object, typesInRecord, &effectiveType);
            }
            if (!subRecord) QLO_LOG("This sub record has been rejected");
        }
        if (subRecord) {
            // A type set by the formatter wins. Otherwise the field is read from the formatted
            // sub-record, not from the one in the snapshot.
            if (!effectiveType) effectiveType = subRecord->objectForKey(kTypeKey.get());
            auto suffix = _suffixForSubEntities(subEntity, effectiveType, suffixes);
            accepted->addObject(identifier);
            QLO_LOG("hash %@", suffix.get());
            object->addValue(subRecord, relationKey, suffix, identifier);
        } else if (shouldRefuse) {
            // The refusal is only noted on the object here, whereas a refused master record has
            // its identifiers refused at once.
            object->addForLaterRefusal(identifier);
        }
    }

    // For an extra key the object gets the values but no identifier list.
    if (_extraKeys->containsObject(relationKey)) return;
    auto kept = ZoMutableArray::array();
    // Walks the snapshot's list rather than the sorted one, so the stored relation keeps the
    // engine's order with the rejected identifiers left out.
    for (const auto& id : *identifiers) {
        if (accepted->containsObject(id.get())) kept->addObject(id);
        else QLO_LOG("record %@ has been rejected", id.get());
    }
    if (kept->count() > 0) object->setRelation(kept, relationKey);
}

// Builds a suffix that is unique within context and records it there. For sub-entity E and type
// home, three calls with the same context give ":E:home", ":E:home:1" and ":E:home:2". The result
// thus depends on the order of calls, and callers use a new context for each relation.
Ref<ZoString> GenericAssembler::_suffixForSubEntities(const ZoString* subEntity, const ZoObject* type,
                                                      ZoMutableSet* context) {
    auto first = ZoString::stringWithFormat(":%@:%@", subEntity, type);
    Ref<ZoString> suffix = first;
    for (int n = 1; context->containsObject(suffix); ++n) suffix = ZoString::stringWithFormat("%@:%d", first.get(), n);
    context->addObject(suffix);
    return suffix;
}

// The caller must keep index below the list's count. An element that is no dictionary gives null
// and leaves type as it was. The type comes from the device's element, before any formatter has
// changed the copy.
Ref<ZoMutableDictionary> GenericAssembler::subRecordForMultiValue(const ZoArray* values, ZoUInteger index,
                                                                  const ZoString*, Ref<ZoObject>* type) {
    auto* element = values ? cast<ZoDictionary>(values->objectAtIndex(index)) : nullptr;
    if (!element) return nullptr;
    auto copy = ZoMutableDictionary::dictionaryWithDictionary(element);
    if (type) *type = Ref<ZoObject>(element->objectForKey(kTypeKey.get()));
    return copy;
}

// ---- Push direction ----

Ref<ZoMutableDictionary> GenericAssembler::buildRecordsFromObject(GenericDataClass* object) {
    // Maps identifiers to records: the master under its own identifier, each sub-record under that
    // identifier plus a suffix. When nothing can be built, the map is returned empty, not null.
    auto result = ZoMutableDictionary::dictionary();
    if (!object) return result;
    ZoMutableDictionary* device = object->mutableDictionary();
    const ZoString* masterIdentifier = object->masterIdentifier();
    tressel::HarloSession* s = session();
    if (device->count() == 0) {
        // Also what a device record that was no dictionary becomes.
        QLO_LOG("the device pushes an empty record for %@", masterIdentifier);
        return result;
    }

    auto master = ZoMutableDictionary::dictionary();
    master->setObject(_masterEntity, HarloRecordEntityNameKey.get());
    _helper->addCustomField(master, masterIdentifier);
    // The device's fields join the entity name and the helper's custom fields before formatting,
    // so the formatter judges the complete master record.
    master->addEntriesFromDictionary(device);
    Ref<ZoMutableDictionary> formatted = _fieldFormatter ? _fieldFormatter->standardFormatOnRecord(master) : nullptr;
    if (!formatted) {
        QLO_LOG("how is it possible that the phone pushes a degenerated record");
        return result;
    }
    master = formatted;

    for (const auto& keyObject : *_masterRelationKeys) {
        auto* key = cast<ZoString>(keyObject.get());
        ZoObject* value = device->objectForKey(key);
        QLO_LOG("relation %@ %p", key, static_cast<const void*>(value));
        // An absent relation differs from an empty list. Absent means that no sub-records are
        // built and the key is left as the formatter left it; an empty list goes on and stores an
        // empty identifier list, unless the key is an extra one.
        if (!value) continue;
        auto* list = cast<ZoArray>(value);
        bool extra = _extraKeys->containsObject(key);
        if (!list) {
            // Device data of the wrong shape: that relation is left out.
            QLO_LOG("relation %@ of %@ is no list: %@", key, masterIdentifier, value);
            master->removeObjectForKey(key);
            continue;
        }
        auto* subEntity = cast<ZoString>(_relationKeysToSubEntities->objectForKey(key));
        QLO_ASSERT_MSG(subEntity, "no sub-entity for relation %@", key);
        if (!subEntity) continue;
        auto* backKey = cast<ZoString>(_entityToBackRelationShip->objectForKey(subEntity));
        auto masterList = ZoArray::arrayWithObject(const_cast<ZoString*>(masterIdentifier));
        EntityFormatter* formatter = formatterForEntity(subEntity);
        auto suffixes = ZoMutableSet::set();
        // Null marks an extra relation. Its sub-records still go into the result and point back to
        // the master, but the master record loses the key instead of listing them.
        Ref<ZoMutableArray> identifiers = extra ? nullptr : ZoMutableArray::array();
        for (ZoUInteger i = 0; i < list->count(); ++i) {
            Ref<ZoObject> type;
            auto subRecord = subRecordForMultiValue(list, i, subEntity, &type);
            if (subRecord && formatter) subRecord = formatter->standardFormatOnRecord(subRecord);
            if (!subRecord) {
                QLO_LOG("the device pushes a degenerated record");
                continue;
            }
            // The entity name and the back relation are set after formatting, so the formatter can
            // neither see nor remove them. The back relation is a list holding just the master's
            // identifier.
            subRecord->setObject(subEntity, HarloRecordEntityNameKey.get());
            if (backKey) subRecord->setObject(masterList, backKey);
            // Numbering follows the device's order, and rejected elements use up no suffix. For
            // master M, two E elements of type home become "M:E:home" and "M:E:home:1".
            auto suffix = _suffixForSubEntities(subEntity, type, suffixes);
            auto identifier = ZoString::stringWithFormat("%@%@", masterIdentifier, suffix.get());
            result->setObject(subRecord, identifier);
            if (identifiers) identifiers->addObject(identifier);
        }
        if (!identifiers) {
            master->removeObjectForKey(key);
            continue;
        }
        QLO_LOG("relation is %@", identifiers.get());
        // Known sub-records in their stored positions, new ones after them
        // in the device's order.
        std::vector<std::pair<long long, Ref<ZoObject>>> keyed;
        // Positions stored during a pull start at 0, so -1 is free to mark an identifier for which
        // the session has no number.
        for (const auto& id : *identifiers) {
            auto info = cast<ZoNumber>(s->clientInfoForRecordWithIdentifier(cast<ZoString>(id.get())));
            keyed.emplace_back(info ? info->longLongValue() : -1, id);
        }
        // Two unknown identifiers compare as equal, so the sort has to be stable to keep them in
        // the device's order. With X and Y unknown, C at 2 and A at 0, the list X, C, Y, A becomes
        // A, C, X, Y.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            bool aKnown = a.first >= 0, bKnown = b.first >= 0;
            if (aKnown != bKnown) return aKnown;
            return aKnown && a.first < b.first;
        });
        auto sorted = ZoMutableArray::array();
        for (auto& k : keyed) sorted->addObject(k.second);
        QLO_LOG("sorted relation is %@", sorted.get());
        // Replaces the device's nested list with identifiers; the sub-records themselves are
        // already in the result.
        master->setObject(sorted, key);
    }
    result->setObject(master, const_cast<ZoString*>(masterIdentifier));
    return result;
}

// ---- Comparison ----

Ref<ZoMutableDictionary> GenericAssembler::reassembledRecordWithRecords(const ZoDictionary* records,
                                                                        const ZoString* recordIdentifier,
                                                                        engine::TQPhone* phone) {
    // Reverses the split made on push: the master's identifier lists are replaced by copies of the
    // records they name, in the same order. A relation [a, b] becomes a list of two dictionaries.
    // The input records stay unchanged, and a missing master gives an empty dictionary.
    auto* master = records && recordIdentifier ? cast<ZoDictionary>(records->objectForKey(recordIdentifier)) : nullptr;
    QLO_ASSERT_MSG(master, "no master record %@", recordIdentifier);
    if (!master) return ZoMutableDictionary::dictionary();
    ZoString* entity = entityOf(master);
    QLO_ASSERT_MSG(entity, "master record %@ without entity name", recordIdentifier);
    auto result = ZoMutableDictionary::dictionaryWithDictionary(master);
    base::qlo_keepKeysFromCollection(result, phone->allKeysForEntity(entity));
    for (const auto& keyObject : *_masterRelationKeys) {
        auto* key = cast<ZoString>(keyObject.get());
        auto* identifiers = cast<ZoArray>(master->objectForKey(key));
        // A missing relation and an empty one both end up without the key, so the two cases give
        // the same result.
        if (!identifiers || identifiers->count() == 0) {
            result->removeObjectForKey(key);
            continue;
        }
        auto* subEntity = cast<ZoString>(_relationKeysToSubEntities->objectForKey(key));
        auto* backKey = subEntity ? cast<ZoString>(_entityToBackRelationShip->objectForKey(subEntity)) : nullptr;
        auto subKeys = subEntity ? phone->allKeysForEntity(subEntity) : nullptr;
        auto list = ZoMutableArray::array();
        for (const auto& id : *identifiers) {
            auto* sub = cast<ZoDictionary>(records->objectForKey(id.get()));
            QLO_ASSERT_MSG(sub, "no record %@ of relation %@", id.get(), key);
            if (!sub) continue;
            auto copy = ZoMutableDictionary::dictionaryWithDictionary(sub);
            if (subKeys) base::qlo_keepKeysFromCollection(copy, subKeys);
            // The back relation and the entity name only link flat records. They go even if the
            // phone lists them among the sub-entity's keys, as nesting already expresses the link.
            if (backKey) copy->removeObjectForKey(backKey);
            copy->removeObjectForKey(HarloRecordEntityNameKey.get());
            list->addObject(copy);
        }
        result->setObject(list, key);
    }
    return result;
}

// ---- Notices and clean-up ----

void GenericAssembler::setSnapShotForPullPhase(tressel::HarloRecordSnapshot* snapshot) {
    // The table holds the master's formatter too, so this loop reaches it along with those of the
    // sub-entities.
    for (auto& entry : _subEntityToFieldFormatter->entries())
        if (auto* f = cast<EntityFormatter>(entry.value.get())) f->_setSnapShot(snapshot);
}

void GenericAssembler::awakeFromSynchronization() {
    for (auto& entry : _subEntityToFieldFormatter->entries())
        if (auto* f = cast<EntityFormatter>(entry.value.get())) f->awakeFromSynchronization();
}

// Does nothing, so a master record keeps its entity name; only sub-records have linking fields to
// strip.
void GenericAssembler::cleanUpMasterMutableRecord(ZoMutableDictionary*) {}

// Takes off the two fields that buildRecordsFromObject puts on a sub-record. The entity name is
// needed to find the back relation's key, so it is read first and removed last. A null record or
// one without an entity name is logged and left alone.
void GenericAssembler::cleanUpSubMutableRecord(ZoMutableDictionary* record) {
    ZoString* entity = entityOf(record);
    if (!entity) {
        QLO_LOG("sub-record without entity name: %@", record);
        return;
    }
    if (auto* backKey = cast<ZoString>(_entityToBackRelationShip->objectForKey(entity))) record->removeObjectForKey(backKey);
    record->removeObjectForKey(HarloRecordEntityNameKey.get());
}

}  // namespace shaping
