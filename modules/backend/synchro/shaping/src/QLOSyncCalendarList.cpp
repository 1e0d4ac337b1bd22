/*
 * Keeps a local property list of the host's calendars, keyed by record identifier, and chooses the
 * calendar that new events are put in. In a sync, prepareToPushCalendar comes first: it loads the
 * list and asks the session for the two flags that steer pushCalendarsIfNeeded and pullCalendars.
 * Pulled changes are applied in memory and reach the disk through commitChanges.
 * calendarRelationForNewEvents and calendarForRecord then work on that same list, while refresh
 * empties it and deletes its file so that the next run starts afresh.
 */
#include "shaping/QLOSyncCalendarList.hpp"

#include <filesystem>
#include <system_error>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoString_QLO.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "engine/SyncConduitManager.hpp"
#include "shaping/GenericDataClass.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoBundle.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;

namespace shaping {

ZO_DEFINE_CLASS(QLOSyncCalendarList, ZoObject)

const ZoConstantString QLODummyCalendarIdentifier("ID for dummy calendar");

namespace {

// Names the sync setting that holds the global identifier of the calendar selected for new events.
const ZoConstantString kFatherCalendarKey("fatherCalendarKey");
const ZoConstantString kFatherIdPrefix("fatherCalID:");

// The session calls take a list of entity names, so the single name is wrapped here.
Ref<ZoArray> calendarEntity() { return ZoArray::arrayWithObject(HarloEntity_Calendars_Calendar.get()); }

// Releases the store's lock on every way out.
class StoreLock {
public:
    // A null store is allowed: the guard then neither locks nor unlocks.
    explicit StoreLock(QLOSyncLocalCopyStore* store) : _store(store) {
        if (_store) _store->lock();
    }
    ~StoreLock() {
        if (_store) _store->unlock();
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    QLOSyncLocalCopyStore* _store;
};

// The first calendar (in key order) whose value under the key equals the
// wanted one.
ZoString* findCalendar(ZoDictionary* calendars, const ZoString* key, const ZoObject* wanted, bool logMissing) {
    // Calendars without a value under the key are skipped and cannot match. The caller asks for a
    // log line only when the key is expected on every calendar, as with the global identifier but
    // not with the title.
    for (auto& e : calendars->entries()) {
        auto* record = cast<ZoDictionary>(e.value.get());
        ZoObject* value = record ? record->objectForKey(key) : nullptr;
        if (!value) {
            if (logMissing) QLO_LOG("strange, we did not bounce already for %@", e.value);
            continue;
        }
        if (value->isEqual(wanted)) return cast<ZoString>(e.key.get());
    }
    return nullptr;
}

}  // namespace

Ref<QLOSyncCalendarList> QLOSyncCalendarList::initWithPath(const ZoString* path, engine::SyncConduitManager* manager) {
    auto list = make<QLOSyncCalendarList>();
    list->_pathToStorage = path ? Ref<ZoString>(ZoString::stringWithString(path)) : nullptr;
    list->_manager = manager;
    return list;
}

HarloSession* QLOSyncCalendarList::syncSession() const { return _manager ? _manager->currentSession() : nullptr; }

void QLOSyncCalendarList::prepareToPushCalendar() {
    HarloSession* session = syncSession();
    Ref<ZoObject> stored = _pathToStorage ? ZoPropertyListSerialization::propertyListWithContentsOfFile(
                                                _pathToStorage, ZoPropertyListMutableContainers)
                                          : nullptr;
    // A missing path, an unreadable file and a file whose root is not a dictionary all give null
    // here, and all are handled as a first sync.
    auto* dictionary = cast<ZoDictionary>(stored.get());
    if (dictionary) {
        _calendars = ZoMutableDictionary::dictionaryWithDictionary(dictionary);
    } else {
        QLO_LOG("first time, clientDidResetEntityNames: Calendars");
        // With no local list to compare against, the session is told that this client has lost its
        // calendars. This comes before the two questions below, so their answers can take the
        // reset into account.
        session->clientDidResetEntityNames(calendarEntity());
        _calendars = ZoMutableDictionary::dictionary();
    }
    _slowSync = session->shouldPushAllRecordsForEntityName(HarloEntity_Calendars_Calendar.get());
    _reset = session->shouldReplaceAllRecordsOnClientForEntityName(HarloEntity_Calendars_Calendar.get());
}

void QLOSyncCalendarList::pushCalendarsIfNeeded() {
    // Sends the whole list only when the session asked for all records. In other syncs this step
    // does nothing.
    if (!_slowSync) return;
    QLO_LOG("have to push all calendars");
    engine::applyChangesFromDictionary(syncSession(), _calendars);
}

void QLOSyncCalendarList::pullCalendars() {
    QLO_ASSERT_MSG(_calendars, "condition \"%s\" failed", "_calendars");
    if (!_calendars) return;
    // When the session replaces all records on the client, the old entries must go before the
    // changes are applied. Otherwise calendars that no longer exist on the host would survive.
    if (_reset) {
        QLO_LOG("should reset cals");
        _calendars->removeAllObjects();
    }
    HarloSession* session = syncSession();
    QLO_LOG("enumerator for %@", HarloEntity_Calendars_Calendar.get());
    Ref<HarloChangeEnumerator> changes = session->changeEnumeratorForEntityNames(calendarEntity());
    for (Ref<HarloChange> change = changes ? changes->nextObject() : nullptr; change; change = changes->nextObject()) {
        ZoString* identifier = change->recordIdentifier();
        QLO_LOG("got calendar and accept\n:%@", change.get());
        switch (change->type()) {
            case HarloChangeTypeAdd:
            case HarloChangeTypeModify:
                // Add and modify are handled alike: the change's record replaces whatever is
                // stored under the identifier, with no merging of fields. A change lacking its
                // record leaves the list alone.
                if (identifier && change->record()) _calendars->setObject(change->record(), identifier);
                break;
            case HarloChangeTypeDelete:
                if (identifier && _calendars->objectForKey(identifier)) _calendars->removeObjectForKey(identifier);
                else QLO_LOG("%@ parameter invalid", ZoStr("we don't know this id"));
                break;
            default:
                QLO_LOG("This case is not possible");
                break;
        }
        // Accepts each change that has an identifier, including one that altered nothing, such as
        // the delete of an unknown calendar.
        if (identifier) session->clientAcceptedChangesForRecordWithIdentifier(identifier, nullptr, nullptr);
    }
}

bool QLOSyncCalendarList::commitChanges() {
    // Without a loaded list or a path there is nothing to write, and the caller gets false without
    // a warning.
    if (!_calendars || !_pathToStorage) return false;
    QLO_LOG("writing calendars to %@\n%@", _pathToStorage.get(), _calendars.get());
    Ref<ZoError> error;
    // Written aside and moved over the old file, which stays whole on failure.
    if (ZoPropertyListSerialization::writePropertyListToFile(_calendars, _pathToStorage, ZoPropertyListXMLFormat_v1_0, true, &error))
        return true;
    QLO_LOG("cannot write the calendar list at %@: %@", _pathToStorage.get(), error.get());
    // The writer may fail without giving an error, so one is built here and the warning below has
    // a text to show.
    if (!error)
        error = ZoError::errorWithDescription(ZoStr("ZoCocoaErrorDomain"), 512,
                                              ZoString::stringWithFormat("cannot write the calendar list at %@", _pathToStorage.get()));
    if (_manager) _manager->reportWarning(error);
    return false;
}

void QLOSyncCalendarList::refresh() {
    // The flag lets the reset run once. A second call returns before it touches the list, the file
    // or the session.
    if (_refresh) {
        QLO_LOG("already set to refresh");
        return;
    }
    QLO_LOG("setting the refresh");
    _refresh = true;
    // The list is emptied but not dropped, because pullCalendars returns early when there is none.
    if (_calendars) _calendars->removeAllObjects();
    // Once the file is gone, the next prepareToPushCalendar finds no dictionary and takes its
    // first-sync path. A file that is already missing is no error, and the error_code overloads
    // report failures without throwing.
    if (_pathToStorage) {
        std::error_code ec;
        auto path = std::filesystem::u8path(_pathToStorage->utf8());
        if (std::filesystem::exists(path, ec) && !std::filesystem::remove(path, ec))
            QLO_LOG("error while removing calendar list at %@\n%@", _pathToStorage.get(), ZoStr(ec.message()));
    }
    syncSession()->clientDidResetEntityNames(calendarEntity());
}

// Returns a one-element relation with the identifier of the calendar for new events. The selected
// calendar is looked for by global identifier, then by the title of the host's copy. Failing both,
// a new identifier is made, or the dummy calendar is used when nothing is selected or the host's
// calendar cannot be read. The result is kept in _fatherId, so later calls return it without
// pushing again.
Ref<ZoArray> QLOSyncCalendarList::calendarRelationForNewEvents() {
    if (_fatherId) return _fatherId;
    QLO_ASSERT_MSG(_calendars, "condition \"%s\" failed", "_calendars");
    if (!_calendars) _calendars = ZoMutableDictionary::dictionary();
    ZoMutableDictionary* settings = _manager ? _manager->syncSettings() : nullptr;
    QLO_ASSERT_MSG(settings, "condition \"%s\" failed", "settings");
    ZoObject* key = settings ? settings->objectForKey(kFatherCalendarKey.get()) : nullptr;

    Ref<ZoString> identifier;
    Ref<ZoString> title;
    bool isNew = true;
    auto dummy = [&] {
        // The dummy has a fixed identifier, so repeated use writes to the same entry instead of
        // adding calendars.
        identifier = QLODummyCalendarIdentifier.get();
        title = engine::SyncConduitManager::bundle()->localizedStringForKey(ZoStr("Phone Calendar"), ZoString::empty(), nullptr);
    };
    if (!key) {
        QLO_LOG("strange, no calendar selected...");
        dummy();
    } else if (ZoString* found = findCalendar(_calendars, engine::QLOGlobalIdentifierKey.get(), key, true)) {
        identifier = found;
        title = cast<ZoString>(cast<ZoDictionary>(_calendars->objectForKey(found))->objectForKey(HarloAttribute_Calendars_Calendar_Title.get()));
        isNew = false;
    } else {
        QLO_LOG("we haven't received our default calendar yet");
        auto* store = _manager ? dynamic_cast<QLOSyncLocalCopyStore*>(_manager->localCopyStoreIfAny()) : nullptr;
        // Without a store the host's calendar is unknown here.
        StoreLock lock(store);
        // Read under the lock, which is held to the end of this branch and so covers the title
        // search too.
        Ref<ZoDictionary> hostCalendar = store && cast<ZoString>(key) ? store->objectForKey(cast<ZoString>(key)) : nullptr;
        if (!hostCalendar) {
            QLO_LOG("we have to generate a dummy calendar\n%@", key);
            dummy();
        } else {
            title = cast<ZoString>(hostCalendar->objectForKey(HarloAttribute_Calendars_Calendar_Title.get()));
            if (!title) {
                QLO_LOG("no name in calendar\n%@", hostCalendar.get());
                title = ZoString::empty();
            }
            if (ZoString* sameTitle = findCalendar(_calendars, HarloAttribute_Calendars_Calendar_Title.get(), title, false)) {
                // isNew stays true here on purpose of the store below: the entry found by title is
                // replaced by a record that carries the selected global identifier, so the next
                // search by identifier finds it.
                identifier = sameTitle;
            } else {
                QLO_LOG("well it looks we don't know the calendar at all.  Let's trust the mingler.");
                // The prefix is followed by a unique id, which keeps the new identifier apart from
                // those already in the list.
                auto fresh = ZoMutableString::stringWithString(kFatherIdPrefix.get());
                fresh->appendString(base::uniqueId());
                identifier = fresh;
            }
        }
    }

    // The keys in order, up to the first missing value.
    auto record = ZoMutableDictionary::dictionary();
    record->setObject(HarloEntity_Calendars_Calendar.get(), HarloRecordEntityNameKey.get());
    record->setObject(ZoNumber::no(), HarloAttribute_Calendars_Calendar_ReadOnly.get());
    // The global identifier is added only together with a title. A found calendar that has no
    // title is therefore pushed with neither.
    if (title) {
        record->setObject(title, HarloAttribute_Calendars_Calendar_Title.get());
        if (key) record->setObject(key, engine::QLOGlobalIdentifierKey.get());
    }
    if (isNew) {
        // Saved at once, so that a later run meets the same identifier again and makes no second
        // calendar. A failed write does not stop the push.
        _calendars->setObject(record, identifier);
        commitChanges();
    }
    syncSession()->pushChangesFromRecord(record, identifier);
    _fatherId = ZoArray::arrayWithObject(identifier);
    QLO_LOG("ok we build %@", _fatherId.get());
    return _fatherId;
}

// Finds the calendar of an event from its original record, trying the local list, then the cache,
// then the session's snapshot. Null means that the event has no calendar relation or that none of
// the three knows the identifier.
Ref<ZoDictionary> QLOSyncCalendarList::calendarForRecord(const GenericDataClass* object, Ref<ZoString>* identifierOut) {
    ZoDictionary* original = object ? object->originalRecord() : nullptr;
    auto* relation = original ? cast<ZoArray>(original->objectForKey(HarloRelationship_Calendars_Event_Calendar.get())) : nullptr;
    if (!relation || relation->count() == 0) {
        QLO_LOG("cannot find calendar for %@", original);
        return nullptr;
    }
    auto* identifier = cast<ZoString>(relation->objectAtIndex(0));
    if (!identifier) {
        QLO_LOG("cannot find calendar for %@", original);
        return nullptr;
    }
    // Handed out before the lookup, so the caller learns the identifier even when the result is
    // null.
    if (identifierOut) *identifierOut = identifier;
    if (auto* known = _calendars ? cast<ZoDictionary>(_calendars->objectForKey(identifier)) : nullptr) return Ref<ZoDictionary>(known);
    if (!_calendarsCache) _calendarsCache = ZoMutableDictionary::dictionary();
    if (auto* cached = cast<ZoDictionary>(_calendarsCache->objectForKey(identifier))) return Ref<ZoDictionary>(cached);
    HarloRecordSnapshot* snapshot = _manager ? _manager->recordSnapShot() : nullptr;
    Ref<ZoDictionary> found = snapshot ? engine::recordForIdentifier(snapshot, identifier) : nullptr;
    if (!found) {
        QLO_LOG("cannot find calendar in snapshot for id %@", identifier);
        return nullptr;
    }
    QLO_LOG("find %@ for id %@", found.get(), identifier);
    // Snapshot finds go into a cache of their own, because whatever is in _calendars is written to
    // disk by commitChanges.
    _calendarsCache->setObject(found, identifier);
    return found;
}

// Looks in the local list only, unlike calendarForRecord, which also tries the cache and the
// snapshot.
ZoDictionary* QLOSyncCalendarList::calendarRecordForIdentifier(const ZoString* identifier) const {
    return _calendars && identifier ? cast<ZoDictionary>(_calendars->objectForKey(identifier)) : nullptr;
}

}  // namespace shaping
