/*
 * Adds to a sync session the steps for negotiating, pushing, refusing and losing records, and for
 * renaming their identifiers, then builds tables of calendars and groups for a client. Identifier
 * changes all pass through one helper whose map runs from old identifier to new. Several
 * operations first move a record to a fresh identifier and then report the outcome under it, so
 * the rename has to reach the session before the report. The tables start from a snapshot of the
 * truth, add a name, an identifier and an enabled state to each record, and can be reduced to a
 * mapping to global identifiers.
 */
#include "engine/HarloSession+QLO.hpp"

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "base/ZoString_QLO.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace engine {

// This key and the next two are added to each row by _allGuysForEntity, on top of the record's own
// properties. QLOGlobalIdentifierKey is instead expected in the record itself.
constinit const ZoConstantString QLOSyncEnabledKey("QLOSyncEnabledKey");
constinit const ZoConstantString QLOSyncNameKey("QLOSyncNameKey");
constinit const ZoConstantString QLOSyncIdKey("QLOSyncIdKey");
constinit const ZoConstantString QLOGlobalIdentifierKey("com.ostrel.PhoneConduitExtension.uid");

namespace {

// Relationships the framework may fill with its default.
ZoArray* defaultedRelationships() {
    // Built on first use and leaked on purpose, so the pointer stays valid for the whole process.
    static ZoArray* const list =
        ZoArray::arrayWithObjects({HarloRelationship_Contacts_Contact_ParentGroups.get(),
                                   HarloRelationship_Calendars_Event_Calendar.get(),
                                   HarloRelationship_Calendars_Task_Calendar.get()})
            .leak();
    return list;
}

// Stops at the first name that fails, so the session is not asked about the remaining ones. An
// empty list gives true.
template <class F>
bool every(const ZoArray* names, F&& f) {
    QLO_ASSERT_MSG(names, "condition \"%s\" failed", "entityNames");
    if (names)
        for (const auto& n : *names)
            if (!f(cast<ZoString>(n.get()))) return false;
    return true;
}

// Stops at the first name that passes. An empty list gives false, the opposite of every().
template <class F>
bool any(const ZoArray* names, F&& f) {
    QLO_ASSERT_MSG(names, "condition \"%s\" failed", "entityNames");
    if (names)
        for (const auto& n : *names)
            if (f(cast<ZoString>(n.get()))) return true;
    return false;
}

void changeIdentifiers(HarloSession* session, const ZoDictionary* map) {
    QLO_LOG("clientChangedRecordIdentifiers: %@", map);
    session->clientChangedRecordIdentifiers(map);
}

}  // namespace

// The session must agree for each entity: with two names and one refusal the answer is false for
// the whole list.
bool shouldPushChangesForEntitiesWithNames(HarloSession* session, const ZoArray* entityNames) {
    return every(entityNames, [&](ZoString* e) { return session->shouldPushChangesForEntityName(e); });
}

bool shouldPullChangesForEntitiesWithNames(HarloSession* session, const ZoArray* entityNames) {
    return every(entityNames, [&](ZoString* e) { return session->shouldPullChangesForEntityName(e); });
}

// One entity that needs a full push commits the whole list: if the session asks it for the second
// of three names, all three are announced. False means that nothing was sent to the session.
bool negociatePushAllRecordsForEntities(HarloSession* session, const ZoArray* entityNames) {
    if (!any(entityNames, [&](ZoString* e) { return session->shouldPushAllRecordsForEntityName(e); })) return false;
    session->clientWantsToPushAllRecordsForEntityNames(entityNames);
    return true;
}

// Same rule as for pushing: a single entity that must be replaced resets the whole list. On true
// the session has already been told of the reset, so the caller must not continue as if the client
// still held its old records.
bool negociateReplaceAllRecordsOnClientForEntities(HarloSession* session, const ZoArray* entityNames) {
    if (!any(entityNames, [&](ZoString* e) { return session->shouldReplaceAllRecordsOnClientForEntityName(e); }))
        return false;
    session->clientDidResetEntityNames(entityNames);
    return true;
}

// Pushes each record under its key as identifier. An entry of the wrong type is logged and
// skipped, so one bad entry does not hold back the others.
void applyChangesFromDictionary(HarloSession* session, const ZoDictionary* records) {
    if (!records) {
        QLO_LOG("dico is nil!");
        return;
    }
    for (const auto& entry : records->entries()) {
        auto* record = cast<ZoDictionary>(entry.value.get());
        auto* identifier = cast<ZoString>(entry.key.get());
        if (!record || !identifier) {
            QLO_LOG("not a record: %@ for %@", entry.value.get(), entry.key.get());
            continue;
        }
        // Lists just those relationships that this record carries. An event with a calendar gives
        // a list of one, a record with none of the three gives an empty list.
        auto defaulted = ZoMutableArray::array();
        for (const auto& r : *defaultedRelationships())
            if (record->objectForKey(r.get())) defaulted->addObject(r.get());
        session->pushChangesFromRecordWithIdentifierWithDefaultedPropertyValues(record, identifier, defaulted);
    }
}

// Renames the record to a new unique identifier and returns it. Later calls about the record must
// use the returned identifier, since the session has been told that the old one is replaced.
Ref<ZoString> remapInSpace(HarloSession* session, const ZoString* identifier) {
    Ref<ZoString> fresh = base::uniqueId();
    changeIdentifiers(session, ZoDictionary::dictionaryWithObjectForKey(fresh, const_cast<ZoString*>(identifier)));
    return fresh;
}

// The refusal names the fresh identifier, so the old one is free of it.
void refuseInSpaceForIdentifier(HarloSession* session, const ZoString* identifier) {
    auto fresh = remapInSpace(session, identifier);
    session->clientRefusedChangesForRecordWithIdentifier(fresh);
}

// Chooses by prefix: with oldPrefix "old-", the identifier "old-12" is reported lost, remapped and
// not to be replaced on the next sync, while "new-3" is refused. Without a prefix the record is
// refused.
void refuseOrLostInSpaceForIdentifier(HarloSession* session, const ZoString* identifier, const ZoString* oldPrefix) {
    if (oldPrefix && identifier && identifier->hasPrefix(oldPrefix))
        clientLostRecordWithIdentifier(session, identifier, false, true);
    else
        refuseInSpaceForIdentifier(session, identifier);
}

// The deletion must follow the remapping, because it is the fresh identifier that gets deleted.
void remapInSpaceAndDeleteForKey(HarloSession* session, const ZoString* identifier) {
    auto fresh = remapInSpace(session, identifier);
    session->deleteRecordWithIdentifier(fresh);
}

// Accepts the change under the fresh identifier, with null for both further arguments, so no
// formatted record or new identifier goes along.
void acceptDeletionInSpaceForKey(HarloSession* session, const ZoString* identifier) {
    auto fresh = remapInSpace(session, identifier);
    session->clientAcceptedChangesForRecordWithIdentifier(fresh, nullptr, nullptr);
}

// With remap set, the loss is reported under a fresh identifier rather than the one passed in.
// Without it the given identifier is used unchanged.
void clientLostRecordWithIdentifier(HarloSession* session, const ZoString* identifier, bool shouldReplaceOnNextSync,
                                    bool remap) {
    Ref<ZoString> id(const_cast<ZoString*>(identifier));
    if (remap) id = remapInSpace(session, identifier);
    session->clientLostRecordWithIdentifier(id, shouldReplaceOnNextSync);
}

// Uses the client info stored with the record: when it is an array, its strings are taken as the
// identifiers to report. The given identifier is then not reported itself unless the array
// contains it, and an empty array reports nothing. Any other info, or none, falls back to the
// single record.
void clientLostRecordAndSubRecordsWithIdentifier(HarloSession* session, const ZoString* identifier,
                                                 bool shouldReplaceOnNextSync, bool remap) {
    Ref<ZoObject> info = session->clientInfoForRecordWithIdentifier(identifier);
    if (auto* ids = cast<ZoArray>(info.get())) {
        for (const auto& i : *ids)
            if (auto* sub = cast<ZoString>(i.get())) clientLostRecordWithIdentifier(session, sub, shouldReplaceOnNextSync, remap);
        return;
    }
    clientLostRecordWithIdentifier(session, identifier, shouldReplaceOnNextSync, remap);
}

// Renames in two passes so that old and new names may overlap. For the swap A to B and B to A, the
// first pass gives A to u1 and B to u2, the second u1 to B and u2 to A; a single pass would have
// both names in use while they change. It always detours, even where a direct rename would do.
void _safeClientRemapping(HarloSession* session, const ZoDictionary* identifierMap) {
    auto toFresh = ZoMutableDictionary::dictionary();
    auto fromFresh = ZoMutableDictionary::dictionary();
    for (const auto& entry : identifierMap->entries()) {
        Ref<ZoString> fresh = base::uniqueId();
        toFresh->setObject(fresh, entry.key);
        fromFresh->setObject(entry.value, fresh);
    }
    changeIdentifiers(session, toFresh);
    changeIdentifiers(session, fromFresh);
}

// Splits a rename map into up to three steps, to be applied as first, second, direct. For A to B
// and B to C, B is also a target, so first gets B to u1 and second u1 to C, while A goes to B
// directly. C is a target that is not itself renamed, so first also moves it to u2. The generator
// is passed in, so the caller decides what fresh identifiers look like; they must be unique and
// not occur in the map.
QLOSafeRemapping safeClientRemappingMaps(const ZoDictionary* map, const std::function<Ref<ZoString>()>& fresh) {
    auto targets = ZoSet::setWithArray(map->allValues());
    auto sources = ZoSet::setWithArray(map->allKeys());
    auto direct = ZoMutableDictionary::dictionary();
    auto first = ZoMutableDictionary::dictionary();
    auto second = ZoMutableDictionary::dictionary();
    for (const auto& entry : map->entries()) {
        // An identifier that keeps its name needs no step.
        if (entry.key->isEqual(entry.value)) continue;
        // The key is also somebody's new name, so it must be vacated before that rename runs.
        if (targets->containsObject(entry.key)) {
            Ref<ZoString> u = fresh();
            first->setObject(u, entry.key);
            second->setObject(entry.value, u);
        } else {
            // Nothing is renamed to this key, so no temporary name is needed. Its target has been
            // vacated by the first step when this one runs.
            direct->setObject(entry.value, entry.key);
        }
    }
    ZoUInteger leftAlone = 0;
    auto allTargets = targets->allObjects();
    for (const auto& target : *allTargets) {
        // A target that is also a source was dealt with in the loop above. The rest may be held by
        // a record outside the map, which is moved aside to a fresh identifier and stays there.
        if (sources->containsObject(target.get())) continue;
        first->setObject(fresh(), target.get());
        ++leftAlone;
    }
    // Each detour adds one entry to both maps and each target moved aside adds one to first alone.
    // In the example above that is 2 == 1 + 1.
    QLO_ASSERT(first->count() == second->count() + leftAlone);
    return {first, second, direct};
}

void safeClientRemapping(HarloSession* session, const ZoDictionary* identifierMap) {
    if (!identifierMap) return;
    auto maps = safeClientRemappingMaps(identifierMap, [] { return base::uniqueId(); });
    // The order matters: first vacates the names that second and direct then assign. Empty maps
    // are not sent, so a map of unchanged names causes no call at all.
    for (ZoDictionary* m : {maps.first.get(), maps.second.get(), maps.direct.get()})
        if (m->count() != 0) changeIdentifiers(session, m);
}

// The empty map renames nothing; the call is made for its effect on the session alone.
void forcePushingPhase(HarloSession* session) { changeIdentifiers(session, ZoDictionary::dictionary()); }

// Cancels when there is no entity list or when a full push was just negotiated, and finishes the
// session otherwise. The negotiation runs inside the try block too, so an exception from any of
// these calls is logged and does not reach the caller.
void cancelSyncIfNeededForEntities(HarloSession* session, const ZoArray* entityNames) {
    try {
        if (!entityNames || negociatePushAllRecordsForEntities(session, entityNames))
            session->cancelSyncing();
        else
            session->finishSyncing();
    } catch (const ZoRaised& raised) {
        QLO_LOG("exception when ending the session: %@: %@", raised.exception()->name(), raised.exception()->reason().get());
    } catch (...) {
        QLO_LOG("exception when ending the session: %@", ZoException::fromCurrent(std::current_exception()).get());
    }
}

// Null means that the snapshot has no such record. One identifier was asked for, so more than one
// result breaks an assumption and is treated as fatal.
Ref<ZoDictionary> recordForIdentifier(const HarloRecordSnapshot* snapshot, const ZoString* identifier) {
    auto records = snapshot->recordsWithIdentifiers(ZoArray::arrayWithObject(const_cast<ZoString*>(identifier)));
    if (!records || records->count() == 0) return nullptr;
    if (records->count() > 1) {
        QLO_FATAL("more than one record for %@", identifier);
        return nullptr;
    }
    auto* record = cast<ZoDictionary>(records->objectForKey(identifier));
    QLO_ASSERT_MSG(record, "condition \"%s\" failed", "record");
    return record;
}

// Returns the records cut down to the given keys, under their identifiers. Identifiers that the
// snapshot does not return are simply absent, so the result may be smaller than the request, but
// it is never null.
Ref<ZoDictionary> recordsWithIdentifiers(const HarloRecordSnapshot* snapshot, const ZoArray* identifiers,
                                         const ZoArray* keys) {
    auto records = snapshot->recordsWithIdentifiers(identifiers);
    auto out = ZoMutableDictionary::dictionary();
    if (records)
        for (const auto& entry : records->entries())
            if (auto* r = cast<ZoDictionary>(entry.value.get())) out->setObject(base::qlc_slice(r, keys), entry.key);
    return out;
}

// Gives "enabledrecords." followed by the entity name, so calendars and groups keep separate
// states in the same client.
Ref<ZoString> _statusKeyForEntity(HarloClient*, const ZoString* entityName) {
    return ZoString::stringWithFormat("%@.%@", ZoStr("enabledrecords").get(), entityName);
}

// Builds one row per named record of the entity, keyed by record identifier. The snapshot uses
// this client's identifiers, which is what lets the stored enabled states be matched to the
// records by key.
Ref<ZoDictionary> _allGuysForEntity(HarloClient* client, const ZoString* entityName, const ZoString* nameKey) {
    auto* manager = HarloManager::sharedManager();
    auto snapshot = manager->snapshotOfRecordsInTruthWithEntityNamesUsingIdentifiersForClient(
        ZoArray::arrayWithObject(const_cast<ZoString*>(entityName)), client);
    auto records = snapshot ? snapshot->recordsWithMatchingAttributes(ZoDictionary::dictionaryWithObjectForKey(
                                  const_cast<ZoString*>(entityName), HarloRecordEntityNameKey.get()))
                            : ZoDictionary::dictionary();
    auto statusKey = _statusKeyForEntity(client, entityName);
    Ref<ZoObject> stored = client->objectForKey(statusKey);
    Ref<ZoMutableDictionary> status;
    if (auto* d = cast<ZoDictionary>(stored.get())) {
        // Works on a mutable copy, since missing states are filled in below.
        status = ZoMutableDictionary::dictionaryWithDictionary(d);
    } else {
        QLO_LOG("no status for %@", statusKey.get());
        status = ZoMutableDictionary::dictionary();
    }
    auto rows = ZoMutableDictionary::dictionary();
    for (const auto& entry : records->entries()) {
        auto* record = cast<ZoDictionary>(entry.value.get());
        ZoObject* name = record ? record->objectForKey(nameKey) : nullptr;
        // A row needs a name to be shown under QLOSyncNameKey, so a record without one is left out
        // of the result.
        if (!name) {
            QLO_LOG("record %@ has no %@, skipped", entry.key.get(), nameKey);
            continue;
        }
        ZoObject* enabled = status->objectForKey(entry.key);
        // A record without a stored state counts as not enabled, so a new calendar or group starts
        // switched off.
        if (!enabled) {
            status->setObject(ZoNumber::no(), entry.key);
            enabled = ZoNumber::no();
        }
        // The row is a copy of the whole record with three keys added, so the snapshot's record
        // stays unchanged and its other properties, such as the global identifier, remain readable
        // from the row.
        auto row = ZoMutableDictionary::dictionaryWithDictionary(record);
        row->setObject(enabled, QLOSyncEnabledKey.get());
        row->setObject(name, QLOSyncNameKey.get());
        row->setObject(entry.key, QLOSyncIdKey.get());
        rows->setObject(row, entry.key);
    }
    auto statusIds = status->allKeys();
    for (const auto& id : *statusIds) {
        if (rows->objectForKey(id.get())) continue;
        QLO_LOG("%@ was possibly removed", id.get());
        status->removeObjectForKey(id.get());
    }
    return rows;
}

// Drops the keys, but each row still carries its identifier under QLOSyncIdKey. Null rows give an
// empty array.
Ref<ZoArray> _convertToArray(HarloClient*, const ZoDictionary* rows) { return rows ? rows->allValues() : ZoArray::array(); }

// The title serves as the row's name, so calendars without a title do not appear.
Ref<ZoDictionary> getCalendarsRecords(HarloClient* client) {
    return _allGuysForEntity(client, HarloEntity_Calendars_Calendar, HarloAttribute_Calendars_Calendar_Title);
}

Ref<ZoDictionary> getGroupsRecords(HarloClient* client) {
    return _allGuysForEntity(client, HarloEntity_Contacts_Group, HarloAttribute_Contacts_Group_Name);
}

namespace {
// No local copy store is part of this system: the global identifier of
// each row is its own value.
Ref<ZoDictionary> mappingOfRows(const ZoDictionary* rows) {
    // Maps each row's identifier to its global identifier. Rows without one are logged and left
    // out, so the mapping can have fewer entries than the rows.
    auto out = ZoMutableDictionary::dictionary();
    for (const auto& entry : rows->entries()) {
        auto* row = cast<ZoDictionary>(entry.value.get());
        if (ZoObject* global = row ? row->objectForKey(QLOGlobalIdentifierKey.get()) : nullptr)
            out->setObject(global, entry.key);
        else
            QLO_LOG("no global identifier for %@", entry.key.get());
    }
    return out;
}
}  // namespace

// Takes a new snapshot on each call through getCalendarsRecords, so a mapping may differ from rows
// fetched earlier.
Ref<ZoDictionary> getCalendarsMapping(HarloClient* client) { return mappingOfRows(getCalendarsRecords(client)); }

Ref<ZoDictionary> getGroupsMapping(HarloClient* client) { return mappingOfRows(getGroupsRecords(client)); }

}  // namespace engine
