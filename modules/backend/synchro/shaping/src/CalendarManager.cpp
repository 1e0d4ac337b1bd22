/*
 * Routes calendar records between the sync engine and one device: a recurring series goes through
 * a tracker of its own, other records go to the base data class manager. Two maps are shared by
 * the methods: one finds a tracker by record identifier and is stored between syncs, the other
 * finds it by phone identifier and is rebuilt from the first. Stored trackers are read back first;
 * then the device's changes are committed to them, the engine's changes are handed to them, and
 * what became dirty is pushed. The closing step prunes and re-indexes the trackers, and has to
 * precede archiving so that the zone just used is what gets stored.
 */
#include "shaping/CalendarManager.hpp"

#include <mutex>

#include "CALCore/CALDateKinds.hpp"
#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoError_QLO.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "engine/SyncConduitManager.hpp"
#include "engine/TQPhone.hpp"
#include "engine/ZoMutableDictionary+QLOSettings.hpp"
#include "shaping/QLOSyncCalendarList.hpp"
#include "shaping/ZoDictionary+QLOCalendar.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoBundle.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoKeyValue.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace shaping {

ZO_DEFINE_CLASS(CalendarManager, engine::DataClassManager)

const ZoConstantString QLOCalendarRecIdToTrackerKey("recIdToTracker");
// Read as a second choice, when the device properties hold nothing under recIdToTracker; archiving
// writes to the first key.
const ZoConstantString QLOCalendarTrackerDictKey("trackerDict");
const ZoConstantString QLOCalendarPreviousTimeZoneKey("previousTimeZone");
const ZoConstantString QLOCalendarPreviousRangeKey("previousRange");
const ZoConstantString QLOCalendarShouldSyncAlarmKey("shouldSyncAlarm");

namespace {

const ZoConstantString kHomeCalendarKey("HomeCalendar");
const ZoConstantString kSyncAlarmSetting("SyncAlarm");

// Logs before raising, so the reason is on record even where a caller catches the exception and
// drops it. Code after a call may rely on the configuration being usable, because control does not
// come back.
[[noreturn]] void configurationError(const ZoString* reason) {
    QLO_LOG("%@", reason);
    // The reason is passed as an argument and not as the format, so a percent sign in a data class
    // name is printed as it stands.
    ZoException::raise(ZoInvalidArgumentException, "%@", reason);
}

ZoString* textOf(ZoObject* value) { return cast<ZoString>(value); }

// A missing transformer, a missing capability and a value that is not a number all count as off.
bool capabilityOn(const QLOSyncEventTransformer* transformer, std::string_view key) {
    Ref<ZoObject> value = transformer ? transformer->capability(key) : nullptr;
    auto* number = cast<ZoNumber>(value.get());
    return number && number->boolValue();
}

// A stored tracker map: only texts to trackers count (stored data).
Ref<ZoMutableDictionary> trackerMapOf(ZoObject* stored) {
    auto* map = cast<ZoDictionary>(stored);
    if (!map) {
        if (stored) QLO_LOG("stored trackers unreadable, taken as absent: %@", stored);
        return nullptr;
    }
    // A new map is filled, so the stored one stays untouched and the result can be changed during
    // the sync. With three entries of which one holds something other than a tracker, the result
    // has two. An empty result differs from none: none tells postInitWithDictionary to make both
    // maps itself.
    auto out = ZoMutableDictionary::dictionary();
    Ref<ZoArray> keys = map->allKeys();
    for (const auto& key : *keys) {
        auto* identifier = cast<ZoString>(key.get());
        auto* tracker = identifier ? cast<TrackRecurrence>(map->objectForKey(identifier)) : nullptr;
        if (!tracker) {
            QLO_LOG("stored tracker of %@ unreadable, dropped", key.get());
            continue;
        }
        out->setObject(tracker, identifier);
    }
    return out;
}

// Each tracker of the map once (a re-keyed one sits under two keys until
// the end of the sync), held: the map may change while they run.
std::vector<Ref<TrackRecurrence>> trackersOf(const ZoDictionary* map) {
    std::vector<Ref<TrackRecurrence>> out;
    if (!map) return out;
    for (const auto& e : map->entries()) {
        auto* tracker = cast<TrackRecurrence>(e.value.get());
        if (!tracker) continue;
        bool seen = false;
        // Compared by address, so two distinct trackers with equal contents both stay. With keys A
        // and B on one tracker and C on another, the list has two elements. The search is linear,
        // so the cost grows with the square of the number of trackers.
        for (const auto& t : out) seen = seen || t.get() == tracker;
        if (!seen) out.emplace_back(tracker);
    }
    return out;
}

}  // namespace

// ---- Creation ----

void CalendarManager::registerKeys() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The first two keys write their flags directly. The other two need setters, because each
        // of them can change both flags.
        ZoKeyTable<CalendarManager>(CalendarManager::staticClass())
            .field("hasEvent", &CalendarManager::_hasEvent)
            .field("hasTask", &CalendarManager::_hasTask)
            .setter("onlyEvents", &CalendarManager::setOnlyEvents)
            .setter("onlyTasks", &CalendarManager::setOnlyTasks);
    });
}

// The once flag lives inside the function, so it is ready even when the call comes from the static
// initializer below, and a further call does nothing.
void CalendarManager::registerClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        engine::DataClassManager::registerManagerClass(
            "CalendarManager", [](ZoDictionary* p, const ZoString* dc, engine::SyncConduitManager* m) {
                return Ref<engine::DataClassManager>(CalendarManager::initWithProperty(p, dc, m));
            });
    });
}

namespace {
// The comma expression registers the class while static objects are being initialized, so the
// manager can be made by name without an explicit call. Nothing reads the constant itself.
[[maybe_unused]] const bool kRegistered = (CalendarManager::registerClass(), true);
}

void CalendarManager::_initCalendarManager(ZoDictionary* properties, const ZoString* deviceDataClass,
                                           engine::SyncConduitManager* conduitManager) {
    auto* version = properties ? cast<ZoNumber>(properties->objectForKey(ZoStr("PListVersion"))) : nullptr;
    // A description without a numeric version, or with version 0 or 1, starts with events and
    // tasks both on; from version 2 both start off and have to be switched on. These defaults are
    // set before _initWithProperty, so that whatever is set during that call wins over them.
    bool older = !version || version->integerValue() < 2;
    _hasEvent = older;
    _hasTask = older;
    _initWithProperty(properties, deviceDataClass, conduitManager);
    // Can be tested only after _initWithProperty. A version 2 description that switches on neither
    // kind ends here, before any list of master entities is built.
    if (!_hasEvent && !_hasTask) configurationError(ZoStr(QLOCalendarsConfigurationError));
    _backRel = ZoArray::arrayWithObject(HarloRelationship_Calendars_Recurrence_Owner.get());
    auto masters = ZoMutableArray::array();
    if (_hasEvent) masters->addObject(HarloEntity_Calendars_Event.get());
    if (_hasTask) masters->addObject(HarloEntity_Calendars_Task.get());
    _masterEntities = masters;

    ZoMutableDictionary* settings = conduitManager ? conduitManager->syncSettings() : nullptr;
    Ref<ZoCalendarDate> left = settings ? engine::qlo_leftExpansionWindow(settings) : nullptr;
    Ref<ZoCalendarDate> right = settings ? engine::qlo_rightExpansionWindow(settings) : nullptr;
    // Both ends are needed for a window. With one missing, _range stays unset and
    // endOfChangesFromDevice skips its comparison with the previous window.
    if (left && right)
        _range = calcore::CALTimeRange::initWithStartDate(calcore::cal::CALDateTime(left.get()).get(),
                                                          calcore::cal::CALDateTime(right.get()).get());
    else
        QLO_LOG("no expansion window for %@", deviceDataClass);
    HarloClient* client = conduitManager ? conduitManager->syncClient() : nullptr;
    // The zone the phone is to use from the end of its own changes onwards. Until then
    // willStartSync keeps it in the zone of the last sync.
    _nextZone = client ? engine::currentTimeZone(client) : ZoTimeZone::systemTimeZone();
    if (QLOSyncEventTransformer* transformer = calendarHelper()) transformer->setNextTimeZone(_nextZone);
}

// YES leaves events alone on; NO switches both kinds on. When onlyEvents and onlyTasks are both
// set to YES, the setter that runs last decides.
void CalendarManager::setOnlyEvents(bool flag) {
    _hasEvent = true;
    _hasTask = !flag;
}

// YES leaves tasks alone on. NO switches events on but keeps the task flag as it was, unlike
// setOnlyEvents, whose NO also switches tasks on.
void CalendarManager::setOnlyTasks(bool flag) {
    _hasEvent = !flag;
    if (flag) _hasTask = true;
}

ZoClass* CalendarManager::recordTransformerClassFromDataClassProperties(ZoDictionary*) {
    return QLOSyncEventTransformer::staticClass();
}

void CalendarManager::setDeviceManager(engine::QLOSyncDeviceManager* deviceManager) {
    // A phone that leaves the rule question to its parser needs one: without
    // it the description is wrong, and the sync stops before it starts. Asked
    // before the two are linked, so a refused manager leaves nothing behind.
    QLOSyncEventTransformer* transformer = calendarHelper();
    bool asksParser = capabilityOn(transformer, "hasVCalRecurrence") || capabilityOn(transformer, "hasSymbianRecurrence");
    // One of the two capabilities is enough to require a parser. A null device manager has no
    // parser to ask for and is handed on to the base class unchecked.
    if (asksParser && deviceManager && !deviceManager->parserForDataClass(_deviceDataBase))
        configurationError(ZoString::stringWithFormat(
            "the phone description leaves recurrence rules to the parser, but %@ has no parser", _deviceDataBase.get()));
    DataClassManager::setDeviceManager(deviceManager);
}

// ---- What trackers ask ----

QLOSyncEventTransformer* CalendarManager::calendarHelper() const {
    // Callers in this class still test the result for null, so they can carry on without a
    // transformer where the assertion does not stop the run.
    auto* helper = cast<QLOSyncEventTransformer>(dataClassHelper());
    QLO_ASSERT_MSG(helper, "condition \"%s\" failed", "[helper conformsToProtocol:@protocol(QLOSyncEventTransformer)]");
    return helper;
}

// Without a transformer the answer is NO, which makes the tracker expand the series into single
// occurrences.
bool CalendarManager::deviceSupportRecurrentEvent(GenericDataClass* object) {
    QLOSyncEventTransformer* transformer = calendarHelper();
    return transformer && transformer->deviceSupportRecurrentEvent(object);
}

// ---- Trackers ----

Ref<TrackRecurrence> CalendarManager::newTrackerWithIdentifier(const ZoString* identifier) {
    // The tracker keeps this manager unretained while the manager's map owns the tracker, so the
    // two form no cycle. A tracker held elsewhere must not be used once the manager is gone.
    return TrackRecurrence::initWithIdentifier(identifier, this);
}

// Makes and stores a tracker when there is none, so it must not be used to ask whether a record is
// already tracked; engineModifyObject and engineDeleteForKey read the map directly for that. The
// returned pointer is not retained for the caller: hold it in a Ref when the map entry may go away
// during its use.
TrackRecurrence* CalendarManager::trackerForIdentifier(const ZoString* identifier) {
    if (!identifier) return nullptr;
    if (!_recIdToTracker) _recIdToTracker = ZoMutableDictionary::dictionary();
    if (auto* tracker = cast<TrackRecurrence>(_recIdToTracker->objectForKey(identifier))) return tracker;
    Ref<TrackRecurrence> tracker = newTrackerWithIdentifier(identifier);
    _recIdToTracker->setObject(tracker, const_cast<ZoString*>(identifier));
    return tracker.get();
}

// Replaces what is under this identifier but leaves the tracker's other keys alone. A re-keyed
// tracker is therefore found under both identifiers until endOfSync drops the old one.
void CalendarManager::_setTracker(TrackRecurrence* tracker, const ZoString* identifier) {
    if (!tracker || !identifier) return;
    if (!_recIdToTracker) _recIdToTracker = ZoMutableDictionary::dictionary();
    _recIdToTracker->setObject(tracker, const_cast<ZoString*>(identifier));
}

// The identifier has to be known; a caller that is not sure looks first, as
// phoneAcceptedDeletionForIdentifier does. The phone identifier map is not touched and still leads
// to the tracker until it is next cleared.
void CalendarManager::_removeTrackerWithIdentifier(const ZoString* identifier) {
    bool known = identifier && _recIdToTracker && _recIdToTracker->objectForKey(identifier);
    QLO_ASSERT_MSG(known, "no tracker under %@", identifier);
    if (known) _recIdToTracker->removeObjectForKey(identifier);
}

// Rebuilds the phone index from scratch. A series held as a rule without detached events gives one
// entry, while an expanded one with phone identifiers p1, p2 and p3 gives three entries for the
// same tracker. If two trackers name the same phone identifier, the later one in the walk takes
// it.
void CalendarManager::_restorePhoneIDToTracker() {
    if (!_recIdToTracker) return;
    if (_phonesIdToTracker)
        _phonesIdToTracker->removeAllObjects();
    else
        _phonesIdToTracker = ZoMutableDictionary::dictionary();
    for (const auto& tracker : trackersOf(_recIdToTracker)) {
        Ref<ZoArray> ids = tracker->allPhonesId();
        if (!ids) continue;
        for (const auto& id : *ids)
            if (auto* phoneId = cast<ZoString>(id.get())) _phonesIdToTracker->setObject(tracker, phoneId);
    }
}

// Answers from the last rebuild of the index, so a phone identifier that a tracker learns in the
// middle of a sync is not found here until endOfSync has rebuilt it. None means that the record
// takes the ordinary base class road.
TrackRecurrence* CalendarManager::trackerOfPhoneIdentifier(const ZoString* identifier) const {
    return identifier && _phonesIdToTracker ? cast<TrackRecurrence>(_phonesIdToTracker->objectForKey(identifier)) : nullptr;
}

// ---- Accessors ----

Ref<ZoArray> CalendarManager::masterEntities() const { return _masterEntities; }
Ref<ZoArray> CalendarManager::backRelations() const { return _backRel; }
Ref<ZoString> CalendarManager::standardDataClassName() const { return HarloDataClass_Calendars.get(); }

Ref<ZoString> CalendarManager::localizedDataClassName() const {
    // A manager for both kinds is named after calendars; the task name is used only when events
    // are off. Without a bundle the English key itself is returned.
    Ref<ZoString> key = ZoStr(_hasEvent ? "Calendars" : "Tasks");
    ZoBundle* bundle = base::canonicalBundle();
    return bundle ? bundle->localizedStringForKey(key, ZoStr(""), nullptr) : key;
}

// ---- Kept between syncs ----

void CalendarManager::postInitWithDictionary(ZoDictionary* unused) {
    DataClassManager::postInitWithDictionary(unused);
    // The phone index must not exist yet, as it is made below. The device manager has to be set
    // beforehand: without it every property reads as absent and the trackers start empty.
    QLO_ASSERT_MSG(!_phonesIdToTracker, "condition \"%s\" failed", "_phonesIdToTracker == nil");
    auto property = [&](const ZoConstantString& key) -> Ref<ZoObject> {
        return _deviceManager ? _deviceManager->propertyForKey(key.get(), _deviceDataBase) : nullptr;
    };
    Ref<ZoObject> stored = property(QLOCalendarRecIdToTrackerKey);
    if (!stored) stored = property(QLOCalendarTrackerDictKey);
    _trackerMapUnreadable = false;
    // Trackers may be stored as an archive or directly as a dictionary. Only an archive that fails
    // to decode sets the flag that forces a reset.
    if (cast<ZoData>(stored.get())) {
        // Stored trackers are read with only the classes a map may hold.
        Ref<ZoError> error;
        _recIdToTracker = TrackRecurrence::trackerMapWithArchive(stored, &error);
        if (!_recIdToTracker) {
            // Occurrences the phone holds can no longer be followed: the
            // data class starts again from a reset, on this sync.
            QLO_LOG("the trackers stored for %@ cannot be read (%@): the data class is reset", _deviceDataBase.get(),
                    error ? error->localizedDescription().get() : nullptr);
            _trackerMapUnreadable = true;
        }
    } else {
        _recIdToTracker = trackerMapOf(stored);
    }
    if (_recIdToTracker) {
        // Decoded trackers come without a manager, so they are linked before they are asked for
        // their phone identifiers.
        for (const auto& tracker : trackersOf(_recIdToTracker))
            tracker->setCalendarManager(this);
        _restorePhoneIDToTracker();
    }
    Ref<ZoObject> zone = property(QLOCalendarPreviousTimeZoneKey);
    _previousTimeZone = cast<ZoTimeZone>(zone.get());
    Ref<ZoObject> range = property(QLOCalendarPreviousRangeKey);
    _previousRange = cast<calcore::CALTimeRange>(range.get());
    Ref<ZoObject> alarm = property(QLOCalendarShouldSyncAlarmKey);
    auto* flag = cast<ZoNumber>(alarm.get());
    // An absent flag counts as alarms having been synced. A first sync with alarms on then sees no
    // change, while one with alarms off pushes everything once.
    _previousShouldSyncAlarm = flag ? flag->boolValue() : true;
    // Both maps are made here, because endOfChangesFromDevice asserts that they exist even when no
    // series is tracked.
    if (!_recIdToTracker) {
        _recIdToTracker = ZoMutableDictionary::dictionary();
        _phonesIdToTracker = ZoMutableDictionary::dictionary();
    }
}

void CalendarManager::preNegociateSynchronizationModeWithNegociator(engine::QLOSyncNegociator* negociator, bool forceReset,
                                                                    bool forceSlow) {
    // The unreadable archive is added to the forced reset here and again in the negotiation
    // itself, so both steps work from the same decision.
    DataClassManager::preNegociateSynchronizationModeWithNegociator(negociator, forceReset || _trackerMapUnreadable, forceSlow);
}

bool CalendarManager::negociateSynchronizationModeWithNegociator(engine::QLOSyncNegociator* negociator, bool forceReset,
                                                                 bool forceSlow, Ref<ZoError>* error) {
    return DataClassManager::negociateSynchronizationModeWithNegociator(negociator, forceReset || _trackerMapUnreadable,
                                                                       forceSlow, error);
}

void CalendarManager::archiveInDictionary(ZoDictionary* unused) {
    DataClassManager::archiveInDictionary(unused);
    if (!_deviceManager) return;
    if (_recIdToTracker) {
        // When archiving fails, nothing is written under the key, and what was stored there
        // earlier is left in place.
        Ref<ZoError> error;
        Ref<ZoData> archive = TrackRecurrence::archivedTrackerMap(_recIdToTracker, &error);
        if (archive)
            _deviceManager->setProperty(archive, QLOCalendarRecIdToTrackerKey.get(), _deviceDataBase);
        else
            QLO_LOG("the trackers of %@ cannot be archived: %@", _deviceDataBase.get(), error.get());
    }
    // The zone and the window are written only when known, so an unset one does not overwrite the
    // stored value. _previousTimeZone holds this sync's zone only once endOfSync has run.
    if (_previousTimeZone) _deviceManager->setProperty(_previousTimeZone, QLOCalendarPreviousTimeZoneKey.get(), _deviceDataBase);
    if (_previousRange) _deviceManager->setProperty(_previousRange, QLOCalendarPreviousRangeKey.get(), _deviceDataBase);
    _deviceManager->setProperty(ZoNumber::numberWithBool(_previousShouldSyncAlarm), QLOCalendarShouldSyncAlarmKey.get(),
                                _deviceDataBase);
}

// ---- The road of one sync ----

void CalendarManager::willStartSync() {
    DataClassManager::willStartSync();
    _calendarList = _manager ? _manager->calendarsList() : nullptr;
    // The phone's changes are read in the zone its records were last written in. If the last sync
    // was in Paris and this one is in New York, the phone stays on Paris time until
    // endOfChangesFromDevice switches it. A first sync, or one after a reset, has no previous zone
    // and uses the new one at once.
    ZoTimeZone* zone = _previousTimeZone ? _previousTimeZone.get() : _nextZone.get();
    if (engine::TQPhone* phone = _manager ? _manager->phone() : nullptr) {
        if (zone) phone->setTimeZone(zone);
    }
    if (QLOSyncEventTransformer* transformer = calendarHelper()) transformer->setNextTimeZone(_nextZone);
}

void CalendarManager::reset() {
    // The maps are emptied and not dropped, since later steps of the same sync assert that they
    // exist.
    if (_phonesIdToTracker) _phonesIdToTracker->removeAllObjects();
    if (_recIdToTracker) _recIdToTracker->removeAllObjects();
    // With no previous zone, the comparison in endOfChangesFromDevice is skipped, so a reset does
    // not lead to a further push of all records for a zone change.
    _previousTimeZone = nullptr;
    if (_calendarList) _calendarList->refresh();
    DataClassManager::reset();
}

void CalendarManager::setSlowSync() {
    if (_recIdToTracker)
        for (const auto& tracker : trackersOf(_recIdToTracker))
            tracker->setSlowSync();
    DataClassManager::setSlowSync();
}

void CalendarManager::endOfChangesFromDevice() {
    DataClassManager::endOfChangesFromDevice();
    QLO_ASSERT_MSG(_recIdToTracker, "_recIdToTracker not initialized");
    QLO_ASSERT_MSG(_phonesIdToTracker, "_phonesIdToTracker not initialized");
    // Trackers commit the phone's deletions and changes before the phone is switched to the new
    // zone below, so the dates involved are still handled in the old one.
    if (_recIdToTracker)
        for (const auto& tracker : trackersOf(_recIdToTracker))
            tracker->commit();
    if (engine::TQPhone* phone = _manager ? _manager->phone() : nullptr)
        if (_nextZone) phone->setTimeZone(_nextZone);
    // Wall-clock times written in the old zone would be off in the new one, so all records are
    // sent again. Without a previous zone there is nothing to compare.
    if (_previousTimeZone && _nextZone && !_previousTimeZone->isEqualToTimeZone(_nextZone)) {
        QLO_LOG("time zone mismatch, we push all");
        refreshAllRecordsOnDevice();
    }
    ZoMutableDictionary* settings = _manager ? _manager->syncSettings() : nullptr;
    ZoObject* setting = settings ? settings->objectForKey(kSyncAlarmSetting.get()) : nullptr;
    // Stays YES when the setting is missing or is neither a number nor a text. If the last sync
    // had alarms off and the setting is now missing, this counts as a change and everything is
    // pushed.
    bool alarm = true;
    // A host may keep the setting as a number or as a text ("NO").
    if (auto* number = cast<ZoNumber>(setting))
        alarm = number->boolValue();
    else if (auto* text = cast<ZoString>(setting))
        alarm = text->boolValue();
    else
        QLO_LOG("no setting for the key %@.  assuming we sync alarms", kSyncAlarmSetting.get());
    if (alarm != _previousShouldSyncAlarm) {
        QLO_LOG("now we %s sync alarm, we push all", alarm ? "should" : "should not");
        refreshAllRecordsOnDevice();
        _previousShouldSyncAlarm = alarm;
    }
    QLO_LOG("_previousRange = %@\n_range = %@", _previousRange.get(), _range.get());
    // A series the phone holds as a rule does not depend on the window, so only expanded ones are
    // marked. Marking sends nothing: endOfChangesFromEngine does the pushing, after the engine's
    // own changes to the same series have arrived.
    if (_previousRange && _range && !_previousRange->isEqualTo(_range)) {
        QLO_LOG("expansion window changes since the last time");
        if (_recIdToTracker)
            for (const auto& tracker : trackersOf(_recIdToTracker))
                tracker->markAsDirtyIfExpanded();
    }
    _previousRange = _range;
}

void CalendarManager::endOfChangesFromEngine() {
    DataClassManager::endOfChangesFromEngine();
    if (!_recIdToTracker) return;
    for (const auto& tracker : trackersOf(_recIdToTracker))
        tracker->pushOnPhoneIfDirty();
}

void CalendarManager::endOfSync() {
    if (_phonesIdToTracker) _phonesIdToTracker->removeAllObjects();
    if (_recIdToTracker) {
        // Walks a separate list of keys, because entries are removed from the map inside the loop.
        Ref<ZoArray> keys = _recIdToTracker->allKeys();
        for (const auto& key : *keys) {
            auto* identifier = cast<ZoString>(key.get());
            auto* tracker = cast<TrackRecurrence>(_recIdToTracker->objectForKey(identifier));
            // Keeps a tracker only under its own current identifier, and only while it has its
            // main event and is not deleted. A tracker re-keyed from A to B sits under both; its
            // identifier is B, so the entry under A goes and the one under B stays. This also
            // drops trackers made for a detached event whose series never came.
            if (!tracker || !tracker->hasMainEvent() || !tracker->identifier() ||
                !tracker->identifier()->isEqual(identifier) || tracker->isDeleted())
                _recIdToTracker->removeObjectForKey(identifier);
        }
        for (const auto& tracker : trackersOf(_recIdToTracker))
            tracker->endOfSync();
        // Comes after the pruning and after the trackers' own closing step, so that the index
        // holds only the remaining trackers with their final phone identifiers.
        _restorePhoneIDToTracker();
    }
    // Recorded this late so that a sync broken off earlier keeps the old zone and the difference
    // is noticed again.
    _previousTimeZone = _nextZone;
    if (_invalidatedIDs && _invalidatedIDs->count() != 0) QLO_LOG("some event were not updated: %@", _invalidatedIDs.get());
    DataClassManager::endOfSync();
}

// ---- The phone's changes ----

void CalendarManager::deviceAddObject(GenericDataClass* object) {
    const ZoString* identifier = object ? object->masterIdentifier() : nullptr;
    if (TrackRecurrence* tracker = trackerOfPhoneIdentifier(identifier)) {
        // A tracker may turn down an identifier it knows, for instance when the phone user has
        // made one occurrence recurring. The object then goes on as an ordinary record.
        if (tracker->handlePhoneRecordWithIdentifier(identifier)) {
            tracker->deviceAddObject(object);
            return;
        }
        QLO_LOG("obj is a expanded made recurrent");
    }
    DataClassManager::deviceAddObject(object);
}

void CalendarManager::deviceDeleteForKey(const ZoString* identifier) {
    QLO_LOG("device wants to delete %@", identifier);
    // The phone may be deleting a single occurrence, which must not delete the whole series. The
    // tracker turns it into an exception date, whereas the base class would treat the identifier
    // as that of a whole record.
    if (TrackRecurrence* tracker = trackerOfPhoneIdentifier(identifier)) {
        tracker->deviceDeleteForKey(identifier);
        return;
    }
    DataClassManager::deviceDeleteForKey(identifier);
}

void CalendarManager::deviceDeleteOnSlowSyncForKey(const ZoString* identifier) {
    if (TrackRecurrence* tracker = trackerOfPhoneIdentifier(identifier)) {
        tracker->deviceDeleteOnSlowSyncForKey(identifier);
        return;
    }
    DataClassManager::deviceDeleteOnSlowSyncForKey(identifier);
}

void CalendarManager::addObjectToTressel(GenericDataClass* object) {
    const ZoString* identifier = object ? object->masterIdentifier() : nullptr;
    ZoMutableDictionary* record = object ? object->mutableDictionary() : nullptr;
    HarloSession* session = syncSession();
    if (identifier && record) {
        // The links to the series are taken out of a record the session already knows, and left in
        // a new one: a newly detached occurrence needs them to name its series and date. A known
        // record is not given a calendar here, even if it has none. Without a session the record
        // counts as new.
        if (session && session->clientInfoForRecordWithIdentifier(identifier)) {
            record->removeObjectForKey(HarloRelationship_Calendars_Event_MainEvent.get());
            record->removeObjectForKey(HarloAttribute_Calendars_Event_OriginalDate.get());
        } else if (!record->objectForKey(HarloRelationship_Calendars_Event_Calendar.get())) {
            // Made on the phone: the calendar it was last sent in, when the
            // list still holds it, else the one for new events.
            ZoString* home = textOf(object->propertyForKey(kHomeCalendarKey.get()));
            Ref<ZoArray> relation;
            if (home && _calendarList && _calendarList->calendarRecordForIdentifier(home))
                relation = ZoArray::arrayWithObject(home);
            else if (_calendarList)
                relation = _calendarList->calendarRelationForNewEvents();
            if (relation) record->setObject(relation, HarloRelationship_Calendars_Event_Calendar.get());
        }
    }
    DataClassManager::addObjectToTressel(object);
}

// ---- The framework's changes ----

void CalendarManager::engineAddObject(GenericDataClass* object, const ZoString* key) {
    ZoMutableDictionary* record = object ? object->mutableDictionary() : nullptr;
    QLO_ASSERT_MSG(record, "condition \"%s\" failed", "[obj mutableDictionary]");
    // A recurring record is left to its tracker, which sends it as a rule or as occurrences.
    // Calling the base class as well would also send the series as a plain record.
    if (record && isRecurrent(record)) {
        if (TrackRecurrence* tracker = trackerForIdentifier(key)) tracker->addOriginalObject(object);
        return;
    }
    DataClassManager::engineAddObject(object, key);
}

void CalendarManager::engineModifyObject(GenericDataClass* object, const ZoString* key) {
    ZoMutableDictionary* record = object ? object->mutableDictionary() : nullptr;
    // Looked up without creating, because the presence of a tracker is what tells that the record
    // was recurring before. Together with the new state this gives four cases: recurring now, with
    // or without a tracker, and plain now, with or without one.
    auto* tracker = key && _recIdToTracker ? cast<TrackRecurrence>(_recIdToTracker->objectForKey(key)) : nullptr;
    bool recurring = record && isRecurrent(record);
    if (recurring) {
        if (!tracker) {
            QLO_LOG("a non recurrent turns recurrent");
            tracker = trackerForIdentifier(key);
            // The phone already holds the plain event under this key. Naming it as the rule's
            // phone identifier makes the new tracker start as not expanded, so it knows that
            // record as its own.
            if (tracker) tracker->setPhoneIdentifierForRecurrent(key);
        }
        if (tracker) tracker->modifyOriginalObject(object);
        return;
    }
    if (!tracker) {
        DataClassManager::engineModifyObject(object, key);
        return;
    }
    // The phone holds one record for the rule, so it can simply be modified into a plain event.
    // The tracker goes last, since the removal expects it to be still in the map.
    if (!tracker->isExpanded()) {
        Ref<TrackRecurrence> kept(tracker);
        DataClassManager::engineModifyObject(object, key);
        _removeTrackerWithIdentifier(key);
        return;
    }
    // An expanded series has no single phone record to modify. Its occurrences are cleared first
    // and the event is then added as a new record: a series K on the phone as p1, p2 and p3 ends
    // as one plain event for K.
    tracker->makeNonRecurrent();
    DataClassManager::engineAddObject(object, key);
}

void CalendarManager::engineDeleteForKey(const ZoString* key) {
    auto* tracker = key && _recIdToTracker ? cast<TrackRecurrence>(_recIdToTracker->objectForKey(key)) : nullptr;
    if (tracker) {
        QLO_LOG("The whole recurring event\n%@\n is about to be deleted!", tracker);
        // An expanded series is several phone records, so the tracker deletes them and accepts the
        // deletion itself. A series held as a rule takes the base class road below, and its
        // tracker is removed once the phone confirms.
        if (tracker->isExpanded()) {
            tracker->deleteAndAccept();
            return;
        }
    }
    DataClassManager::engineDeleteForKey(key);
}

// ---- The phone's answers ----

namespace {
// Whether the engine record is a detached event (one naming its main
// event); then its series' tracker and the date it stands in for.
bool detachedEventOf(CalendarManager& manager, ZoDictionary* engine, TrackRecurrence** tracker, ZoCalendarDate** date) {
    auto* main = engine ? cast<ZoArray>(engine->objectForKey(HarloRelationship_Calendars_Event_MainEvent.get())) : nullptr;
    // The two results are written only past this point. Even with YES either can be null, when the
    // main event's name is not a text or the original date is missing, so callers test both. The
    // tracker is made on demand if the series has none.
    if (!main || main->count() == 0) return false;
    if (main->count() > 1) QLO_LOG("more than one main event: %@", main);
    *date = cast<ZoCalendarDate>(engine->objectForKey(HarloAttribute_Calendars_Event_OriginalDate.get()));
    *tracker = manager.trackerForIdentifier(cast<ZoString>(main->objectAtIndex(0)));
    if (!*date) QLO_LOG("a detached event without original date: %@", engine);
    return true;
}
}  // namespace

void CalendarManager::phoneAcceptedAdditionForIdentifier(const ZoString* identifier, const ZoString* newIdentifier) {
    Ref<TrackRecurrence> rekeyed;
    // Fetched and held before the base class handles the answer, as the record is needed to tell a
    // detached event or a rule from a plain event.
    Ref<GenericDataClass> object(bagWithIdentifier(identifier));
    if (!object) {
        QLO_LOG("we should not be in this situation");
    } else {
        ZoDictionary* engine = object->originalRecord();
        auto* recurrences = engine ? cast<ZoArray>(engine->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get())) : nullptr;
        TrackRecurrence* tracker = nullptr;
        ZoCalendarDate* date = nullptr;
        if (detachedEventOf(*this, engine, &tracker, &date)) {
            if (tracker && date) tracker->addDetachedEvent(object->mutableDictionary(), date, identifier, newIdentifier);
        } else if (recurrences && recurrences->count() != 0) {
            // Read directly from the map, so that an answer for an untracked rule does not create
            // an empty tracker.
            auto* tracker = identifier && _recIdToTracker ? cast<TrackRecurrence>(_recIdToTracker->objectForKey(identifier)) : nullptr;
            QLO_ASSERT_MSG(tracker, "no tracker for the rule %@", identifier);
            if (tracker && newIdentifier && !newIdentifier->isEqual(identifier)) rekeyed = tracker;
        }
    }
    DataClassManager::phoneAcceptedAdditionForIdentifier(identifier, newIdentifier);
    // Done after the base class has dealt with the answer under the old identifier. If the rule
    // was sent as A and the phone calls it B, the tracker is now under both keys and names itself
    // B; endOfSync then removes A.
    if (rekeyed) {
        _setTracker(rekeyed, newIdentifier);
        rekeyed->setIdentifier(newIdentifier);
        rekeyed->setPhoneIdentifierForRecurrent(newIdentifier);
    }
}

void CalendarManager::phoneAcceptedModificationForIdentifier(const ZoString* identifier) {
    Ref<GenericDataClass> object(bagWithIdentifier(identifier));
    if (!object) {
        QLO_LOG("we should not be in this situation");
    } else {
        TrackRecurrence* tracker = nullptr;
        ZoCalendarDate* date = nullptr;
        if (detachedEventOf(*this, object->originalRecord(), &tracker, &date) && tracker && date)
            tracker->modifyDetachedEvent(object->mutableDictionary(), date, identifier);
    }
    DataClassManager::phoneAcceptedModificationForIdentifier(identifier);
}

void CalendarManager::phoneAcceptedDeletionForIdentifier(const ZoString* identifier) {
    // Held for the whole method, because removing the map entry below may drop the manager's own
    // reference.
    if (Ref<TrackRecurrence> tracker = trackerOfPhoneIdentifier(identifier)) {
        QLO_LOG("accept deletion of tracked %@\n%@", identifier, tracker.get());
        if (tracker->isPhoneIDDetached(identifier)) {
            QLO_LOG("phone acks the deletion of a detach event");
            tracker->engineDeletesDetachedEventForPhoneKey(identifier);
        } else {
            // The rule is the only identifier expected here besides detached events: answers about
            // single occurrences go to the tracker that sent them.
            const ZoString* rule = tracker->phoneIdentifierForRecurrent();
            QLO_ASSERT_MSG(rule && rule->isEqual(identifier), "condition \"%s\" failed",
                           "[identifier isEqual: [tracker phoneIdentifierForRecurrent]]");
            if (_recIdToTracker && _recIdToTracker->objectForKey(identifier)) _removeTrackerWithIdentifier(identifier);
        }
    }
    DataClassManager::phoneAcceptedDeletionForIdentifier(identifier);
}

// ---- Identifiers of occurrences ----

void CalendarManager::restoreRecordForPhoneIdentifier(const ZoString* identifier) {
    Ref<TrackRecurrence> tracker(trackerOfPhoneIdentifier(identifier));
    if (!tracker) {
        DataClassManager::restoreRecordForPhoneIdentifier(identifier);
        return;
    }
    QLO_LOG("telling the tracker to restore this %@", identifier);
    // Asked before the tracker restores, since restoring may change what it knows about the
    // identifier.
    bool detached = tracker->isPhoneIDDetached(identifier);
    tracker->restoreRecordForPhoneIdentifier(identifier);
    // A detached event is also a record in its own right, so the base class restores it too. A
    // plain occurrence exists only through its series and stops at the tracker.
    if (detached) DataClassManager::restoreRecordForPhoneIdentifier(identifier);
}

Ref<ZoString> CalendarManager::engineKeyForPhoneKey(const ZoString* key) {
    TrackRecurrence* tracker = trackerOfPhoneIdentifier(key);
    // A plain occurrence has no engine record of its own, so its phone key leads to the series: p2
    // of series K answers K. Detached events and untracked records keep their own mapping.
    if (!tracker || tracker->isPhoneIDDetached(key)) return DataClassManager::engineKeyForPhoneKey(key);
    return tracker->identifier() ? static_ref_cast<ZoString>(tracker->identifier()->copy()) : nullptr;
}

Ref<ZoDictionary> CalendarManager::phoneRecordForIdentifier(const ZoString* identifier) {
    TrackRecurrence* tracker = trackerOfPhoneIdentifier(identifier);
    // The same split as for the keys: the tracker answers for the rule and for plain occurrences,
    // the base class for the rest.
    if (!tracker || tracker->isPhoneIDDetached(identifier)) return DataClassManager::phoneRecordForIdentifier(identifier);
    return tracker->phoneRecordForIdentifier(identifier);
}

}  // namespace shaping
