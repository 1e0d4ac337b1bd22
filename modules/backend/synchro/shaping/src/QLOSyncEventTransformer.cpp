/*
 * Turns event and task records into a form a given phone can hold, and turns the phone's records
 * back, steered by switches read from a phone description. The format methods shape one record at
 * a time by its entity, and a null result drops it. Mangling then adapts the whole object just
 * before it is pushed and leaves notes on it as properties, such as the zone, the exception dates
 * and the alarm reference. Unmangling reads those notes to undo the changes. In both directions
 * the recurrence is handled in two halves around the time zone step, because part of it needs the
 * dates before that conversion and part needs them after. initWithProperties has to run first, and
 * setDataClassManager gives access to the sync objects; without a manager the methods fall back to
 * the formatting object or to defaults.
 */
#include "shaping/QLOSyncEventTransformer.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "engine/DataClassManager.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "engine/SyncConduitManager.hpp"
#include "formats/VCalParser.hpp"
#include "engine/QLOSyncDataClassStore.hpp"
#include "shaping/FormattingMethods.hpp"
#include "shaping/HarloRecordSnapshot+QLOCalendar.hpp"
#include "shaping/ZoArray+QLOCalendar.hpp"
#include "shaping/QLOSyncCalendarList.hpp"
#include "shaping/QLOSyncFilters.hpp"
#include "shaping/ZoCalendarDate+QLOCalendar.hpp"
#include "shaping/ZoDictionary+QLOCalendar.hpp"
#include "shaping/ZoMutableDictionary+QLOCalendar.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoKeyValue.hpp"
#include "zo/ZoOperations.hpp"
#include "zo/ZoTimeZone.hpp"

using namespace zo;
using namespace tressel;

namespace shaping {

ZO_DEFINE_CLASS(QLOSyncEventTransformer, QLOSyncDataClassHelper)

const char* const QLOCalendarsConfigurationError = "fix the configuation of calendars.  Either events or Todos must be enable";

namespace {

// Names of the notes mangling leaves on the object. Unmangling reads sTimeZone for the event's own
// zone and EventTimeZoneWhenReadBack for the zone the phone's clock times were written in.
const ZoConstantString kTimeZoneProperty("sTimeZone");
const ZoConstantString kReadOnlyProperty("ReadOnly");
const ZoConstantString kHomeCalendarProperty("HomeCalendar");
const ZoConstantString kNoModifyProperty("NoModify");
const ZoConstantString kReadBackZoneProperty("EventTimeZoneWhenReadBack");

// Null and objects that are not strings compare as false, so an absent attribute can be passed
// straight in. The const_cast is there because cast takes a plain pointer; the object is only
// read.
bool is(const ZoObject* o, const ZoConstantString& name) {
    auto* s = cast<ZoString>(const_cast<ZoObject*>(o));
    return s && s->isEqualToString(name.get());
}
bool is(const ZoObject* o, std::string_view text) {
    auto* s = cast<ZoString>(const_cast<ZoObject*>(o));
    return s && s->isEqualToString(text);
}
// A null record gives null, and dateIn and flag inherit this. Callers rely on it when an alarm or
// a rule has no owner record.
ZoObject* get(const ZoDictionary* r, const ZoConstantString& key) { return r ? r->objectForKey(key.get()) : nullptr; }
ZoCalendarDate* dateIn(const ZoDictionary* r, const ZoConstantString& key) { return cast<ZoCalendarDate>(get(r, key)); }
bool flag(const ZoDictionary* r, const ZoConstantString& key) {
    auto* n = cast<ZoNumber>(get(r, key));
    return n && n->boolValue();
}

// Takes a date object or its text, because a description may hold either. A date comes back as the
// same object, not a copy; null, empty text and other types give null.
Ref<ZoCalendarDate> parsedDate(const ZoObject* value) {
    if (auto* date = cast<ZoCalendarDate>(const_cast<ZoObject*>(value))) return Ref<ZoCalendarDate>(date);
    auto* text = cast<ZoString>(const_cast<ZoObject*>(value));
    if (!text || text->length() == 0) return nullptr;
    return ZoCalendarDate::dateWithString(text);
}

// The keys a description may use to say which entities the phone syncs.
const char* const kEntityKeys[] = {"hasEvent", "hasTask", "onlyEvents", "onlyTasks"};

}  // namespace

void QLOSyncEventTransformer::registerKeys() {
    static std::once_flag once;
    std::call_once(once, [] {
        using T = QLOSyncEventTransformer;
        // Some keys have a setter and no field of the same name, because they translate into other
        // switches: onlyEvents writes _hasEvent and _hasTask, and treatEventsTimeAs writes
        // _supportsGMTDates. The strings are what descriptions are written with, so renaming one
        // makes existing descriptions lose that setting.
        ZoKeyTable<T>(T::staticClass())
            .field("hasEvent", &T::_hasEvent)
            .field("hasTask", &T::_hasTask)
            .field("supportsGMTDates", &T::_supportsGMTDates)
            .field("supportsTZ", &T::_supportsTZ)
            .field("supportsTZInRecurrentEvents", &T::_supportsTZInRecurrentEvents)
            .field("supportsTZInRegularEvents", &T::_supportsTZInRegularEvents)
            .field("supportsTZInTodo", &T::_supportsTZInTodo)
            .field("setDefaultClass", &T::_setDefaultClass)
            .field("setDefaultStatus", &T::_setDefaultStatus)
            .field("defaultPriority", &T::_defaultPriority)
            .setter("defaultPriority", &T::setDefaultPriority)
            .field("hasAllDayEvents", &T::_hasAllDayEvents)
            .field("hasAllDayFromMidnightTo235900", &T::_hasAllDayFromMidnightTo235900)
            .field("hasAllDayMultiDay", &T::_hasAllDayMultiDay)
            .field("needsEndDateAtMidnight00", &T::_needsEndDateAtMidnight00)
            .field("hasFakeAllDay", &T::_hasFakeAllDay)
            .field("allDayInLocalDateTime", &T::_allDayInLocalDateTime)
            .field("allDayAlarmAtMidnight", &T::_allDayAlarmAtMidnight)
            .field("allDayHaveNoLocation", &T::_allDayHaveNoLocation)
            .field("hasVCalRecurrence", &T::_hasVCalRecurrence)
            .field("hasSymbianRecurrence", &T::_hasSymbianRecurrence)
            .field("handleAllDayRecurrent", &T::_handleAllDayRecurrent)
            .field("handleMultiDayRecurrent", &T::_handleMultiDayRecurrent)
            .field("hasFullRecurrence", &T::_hasFullRecurrence)
            .field("needsToFormatCountToUntilDate", &T::_needsToFormatCountToUntilDate)
            .field("needsToFormatUntilDateToCount", &T::_needsToFormatUntilDateToCount)
            .field("hasDetachEvents", &T::_hasDetachEvents)
            .field("needsToFormatUntilDateToLastOccurrence", &T::_needsToFormatUntilDateToLastOccurrence)
            .field("untilDateValueWhenMissing", &T::_untilDateValueWhenMissing)
            .field("countValueWhenMissing", &T::_countValueWhenMissing)
            .field("hasOneAlarm", &T::_hasOneAlarm)
            .field("hasOneAlarmType", &T::_hasOneAlarmType)
            .field("alarmTypeIsDisplay", &T::_alarmTypeIsDisplay)
            .field("hasOnlyRelativeAlarm", &T::_hasOnlyRelativeAlarm)
            .field("hasOnlyAbsoluteAlarms", &T::_hasOnlyAbsoluteAlarms)
            .field("doNotSyncAlarmIfAfterStartDateTime", &T::_doNotSyncAlarmIfAfterStartDateTime)
            .field("doNotSyncAlarmIfSameDayAsADE", &T::_doNotSyncAlarmIfSameDayAsADE)
            .field("syncAlarmOnlyIfSameDayAsADEStartDate", &T::_syncAlarmOnlyIfSameDayAsADEStartDate)
            .field("doNotSyncAlarmIfSameDayAsDueDate", &T::_doNotSyncAlarmIfSameDayAsDueDate)
            .field("doNotSyncAlarmIfCompleted", &T::_doNotSyncAlarmIfCompleted)
            .field("doNotSyncAlarmForTask", &T::_doNotSyncAlarmForTask)
            .field("doNotSyncAlarmForADE", &T::_doNotSyncAlarmForADE)
            .field("setAllDayTimeWithAlarmTime", &T::_setAllDayTimeWithAlarmTime)
            .field("maxMinutesNbDeltaForAlarm", &T::_maxMinutesNbDeltaForAlarm)
            .setter("maxMinutesNbDeltaForAlarm", &T::setMaxMinutesNbDeltaForAlarm)
            .field("allowedAlarmRelativeValues", &T::_allowedAlarmRelativeValues)
            .field("tasksNeedsDate", &T::_tasksNeedsDate)
            .field("exDatesAreDateOnly", &T::_exDatesAreDateOnly)
            .field("untilDateIsDateOnly", &T::_untilDateIsDateOnly)
            .field("dueDateIsDateOnly", &T::_dueDateIsDateOnly)
            .field("completionDateIsDateOnly", &T::_completionDateIsDateOnly)
            .field("setDueDateToCompletionDateIfCompleted", &T::_setDueDateToCompletionDateIfCompleted)
            .field("statusDeducedFromCompletionDate", &T::_statusDeducedFromCompletionDate)
            .field("dueDateValueWhenMissing", &T::_dueDateValueWhenMissing)
            .field("dontSyncEventBeforeDate", &T::_dontSyncEventBeforeDate)
            .setter("dontSyncEventBeforeDate", &T::setDontSyncEventBeforeDate)
            .field("motorolaLegacyCompatibility", &T::_motorolaLegacyCompatibility)
            .setter("motorolaLegacyCompatibility", &T::setMotorolaLegacyCompatibility)
            .setter("onlyEvents", &T::setOnlyEvents)
            .setter("onlyTasks", &T::setOnlyTasks)
            .setter("untilDateIsDateOnlyForEvents", &T::setUntilDateIsDateOnlyForEvents)
            .setter("treatEventsTimeAs", &T::setTreatEventsTimeAs)
            .setter("hasTimeZone", &T::setHasTimeZone)
            .setter("defaultUntilDateWhenMissing", &T::setDefaultUntilDateWhenMissing)
            .setter("defaultDueDateWhenMissing", &T::setDefaultDueDateWhenMissing);
    });
}

// Sets the switches that are on unless a description says otherwise. Since _hasOneAlarmType is on
// and _alarmTypeIsDisplay is off, a phone without settings of its own gets its alarms under the
// audio relation.
void QLOSyncEventTransformer::applyDefaults() {
    _hasOneAlarm = _hasOneAlarmType = _hasAllDayEvents = _hasAllDayMultiDay = true;
    _exDatesAreDateOnly = _hasOnlyAbsoluteAlarms = _untilDateIsDateOnly = _dueDateIsDateOnly = true;
    _handleAllDayRecurrent = _handleMultiDayRecurrent = _needsToFormatUntilDateToLastOccurrence = true;
    _supportsTZInRecurrentEvents = _supportsTZInRegularEvents = _supportsTZInTodo = true;
    _alarmTypeIsDisplay = false;
}

// The base call has already applied the description once, and applyDefaults then overwrites part
// of it, hence the second pass. Each setter reachable by key therefore runs twice and has to give
// the same result both times.
void QLOSyncEventTransformer::initWithProperties(const ZoDictionary* properties) {
    registerKeys();
    QLOSyncDataClassHelper::initWithProperties(properties);
    applyDefaults();
    // Applied again so that the description wins over the defaults.
    if (properties && properties->count() != 0) {
        QLO_LOG("called setValues %@", properties);
        setValuesForKeysWithDictionary(properties);
    }
    // All-day events sent as midnight to 23:59:00 are still all-day events, so this switch implies
    // the general one, even if the description turned that off.
    if (_hasAllDayFromMidnightTo235900) _hasAllDayEvents = true;
    // With both flags off, an empty description ends with events and tasks both on, while one
    // holding hasEvent = 0 raises the exception. Naming any one of the four entity keys is enough
    // to count as a choice.
    if (!_hasTask && !_hasEvent) {
        // A description that names them and turns both off is a mistake;
        // one that says nothing means both.
        bool named = false;
        for (const char* key : kEntityKeys)
            if (properties && properties->objectForKey(ZoStr(key))) named = true;
        if (named) {
            QLO_LOG("%s", QLOCalendarsConfigurationError);
            ZoException::raise(ZoInvalidArgumentException, "%s", QLOCalendarsConfigurationError);
        }
        _hasTask = _hasEvent = true;
    }
    // Done last so that neither the defaults nor the description can leave a detailed zone switch
    // on when _supportsTZ is off.
    if (!_supportsTZ) _supportsTZInRecurrentEvents = _supportsTZInRegularEvents = _supportsTZInTodo = false;
}

// The manager is the way to the conduit, the phone, the parsers and the calendar list. Null is
// accepted: later methods test _calendarManager before they follow it.
void QLOSyncEventTransformer::setDataClassManager(engine::DataClassManager* manager) {
    QLOSyncDataClassHelper::setDataClassManager(manager);
    _calendarManager = manager;
    engine::SyncConduitManager* conduit = manager ? manager->syncManager() : nullptr;
    auto* transport = conduit ? dynamic_cast<ZoObject*>(conduit->syncTransport()) : nullptr;
    // Nothing registers that transport class: the check never matches here.
    ZoClass* motorola = ZoClass::classNamed("MotorolaATSyncTransport");
    if (motorola && transport && transport->isKindOfClass(motorola)) setMotorolaLegacyCompatibility(true);
}

// A false value does not mean "no events": it turns both kinds on. If a description gives
// onlyEvents and onlyTasks as true together, whichever is applied last wins.
void QLOSyncEventTransformer::setOnlyEvents(bool value) {
    _hasEvent = true;
    _hasTask = !value;
}

// False turns events on and leaves the task switch as it was, unlike setOnlyEvents, which writes
// both flags in either case.
void QLOSyncEventTransformer::setOnlyTasks(bool value) {
    _hasEvent = !value;
    if (value) _hasTask = true;
}

// An unknown word is logged and leaves _supportsGMTDates at its earlier value.
void QLOSyncEventTransformer::setTreatEventsTimeAs(ZoString* value) {
    if (is(value, "GMT")) _supportsGMTDates = true;
    else if (is(value, "LocalTime")) _supportsGMTDates = false;
    else QLO_LOG("bad settings for treatEventsTimeAs: %@", value);
}

// Null or empty text leaves the field null, which switches the matching fallback off in
// formatRecurrence or formatTaskRecord.
void QLOSyncEventTransformer::setDefaultUntilDateWhenMissing(ZoString* text) { _untilDateValueWhenMissing = parsedDate(text); }
void QLOSyncEventTransformer::setDefaultDueDateWhenMissing(ZoString* text) { _dueDateValueWhenMissing = parsedDate(text); }
void QLOSyncEventTransformer::setDontSyncEventBeforeDate(ZoObject* value) { _dontSyncEventBeforeDate = parsedDate(value); }

// The date filter needs both the cut-off date and a client identifier. If either is missing, the
// base class answers with an empty array and nothing is filtered here.
Ref<ZoArray> QLOSyncEventTransformer::extraFiltersForClientIdentifier(const ZoString* clientIdentifier) {
    if (!_dontSyncEventBeforeDate || !clientIdentifier) return QLOSyncDataClassHelper::extraFiltersForClientIdentifier(clientIdentifier);
    return ZoArray::arrayWithObject(QLOSynctFilterOldEvent::initWithDateClientId(_dontSyncEventBeforeDate, clientIdentifier));
}
// Null clears the default, and applyStatusDefaults then leaves priorities alone.
void QLOSyncEventTransformer::setDefaultPriority(ZoNumber* value) {
    _defaultPriority = value ? cast<ZoNumber>(value->copy()) : nullptr;
}
// Null and 0 both turn the distance check off, since formatDisplayAndAudioAlarm runs it just for a
// limit other than 0.
void QLOSyncEventTransformer::setMaxMinutesNbDeltaForAlarm(ZoNumber* value) {
    _maxMinutesNbDeltaForAlarm = value ? cast<ZoNumber>(value->copy()) : nullptr;
}

// All-day records answer no whatever the switches say. A task has to pass two tests: the recurrent
// or regular event switch that fits it, and _supportsTZInTodo. A single task therefore gets no
// zone when _supportsTZInRegularEvents is off, even with the task switch on.
bool QLOSyncEventTransformer::supportsTZForRecord(const ZoDictionary* record) const {
    if (!_supportsTZ) return false;
    if (isAllDayEvent(record)) return false;
    bool recurrent = isRecurrent(record);
    if (recurrent && !_supportsTZInRecurrentEvents) return false;
    if (!recurrent && !_supportsTZInRegularEvents) return false;
    if (is(get(record, HarloRecordEntityNameKey), HarloEntity_Calendars_Task) && !_supportsTZInTodo) return false;
    return true;
}

// ---- Assembler tables ----

namespace {
bool isEventEntity(const ZoString* entity) { return is(entity, HarloEntity_Calendars_Event); }
// The tables below take the task branch for whatever is not an event, so an entity that is neither
// would get task keys without this check.
void checkMaster(const ZoString* entity) {
    QLO_ASSERT_MSG(is(entity, HarloEntity_Calendars_Event) || is(entity, HarloEntity_Calendars_Task), "not a master entity: %@",
                   entity);
}
}  // namespace

Ref<ZoArray> QLOSyncEventTransformer::masterRelationKeysForMasterEntity(const ZoString* entity) {
    checkMaster(entity);
    auto a = ZoMutableArray::array();
    if (isEventEntity(entity)) {
        for (auto* k : {&HarloRelationship_Calendars_Event_Recurrences, &HarloRelationship_Calendars_Event_AudioAlarms,
                        &HarloRelationship_Calendars_Event_DisplayAlarms})
            a->addObject(k->get());
    } else {
        for (auto* k : {&HarloRelationship_Calendars_Task_Recurrences, &HarloRelationship_Calendars_Task_AudioAlarms,
                        &HarloRelationship_Calendars_Task_DisplayAlarms})
            a->addObject(k->get());
    }
    return a;
}

// Maps relation name to sub-entity name. The relation names differ between events and tasks while
// the sub-entities are shared, so just the keys depend on the master. The relations are those
// listed by masterRelationKeysForMasterEntity, and the two have to stay in step.
Ref<ZoDictionary> QLOSyncEventTransformer::relationKeysToSubEntitiesForMasterEntity(const ZoString* entity) {
    checkMaster(entity);
    auto d = ZoMutableDictionary::dictionary();
    bool event = isEventEntity(entity);
    d->setObject(HarloEntity_Calendars_Recurrence.get(),
                 (event ? HarloRelationship_Calendars_Event_Recurrences : HarloRelationship_Calendars_Task_Recurrences).get());
    d->setObject(HarloEntity_Calendars_AudioAlarm.get(),
                 (event ? HarloRelationship_Calendars_Event_AudioAlarms : HarloRelationship_Calendars_Task_AudioAlarms).get());
    d->setObject(HarloEntity_Calendars_DisplayAlarm.get(),
                 (event ? HarloRelationship_Calendars_Event_DisplayAlarms : HarloRelationship_Calendars_Task_DisplayAlarms).get());
    return d;
}

// Maps each sub-entity to the relation that leads back to its owner. Those relations belong to the
// sub-entity, so events and tasks get the same table.
Ref<ZoDictionary> QLOSyncEventTransformer::entityToBackRelationShipForMasterEntity(const ZoString* entity) {
    checkMaster(entity);
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(HarloRelationship_Calendars_Recurrence_Owner.get(), HarloEntity_Calendars_Recurrence.get());
    d->setObject(HarloRelationship_Calendars_AudioAlarm_Owner.get(), HarloEntity_Calendars_AudioAlarm.get());
    d->setObject(HarloRelationship_Calendars_DisplayAlarm_Owner.get(), HarloEntity_Calendars_DisplayAlarm.get());
    return d;
}

// The main event, the detached events and the original date describe an occurrence taken out of a
// series. They are listed for events, while a task gets just its start date and calendar.
Ref<ZoSet> QLOSyncEventTransformer::extraKeysForMasterEntity(const ZoString* entity) {
    checkMaster(entity);
    auto s = ZoMutableSet::set();
    if (isEventEntity(entity)) {
        for (auto* k : {&HarloRelationship_Calendars_Event_Calendar, &HarloRelationship_Calendars_Event_MainEvent,
                        &HarloRelationship_Calendars_Event_DetachedEvents, &HarloAttribute_Calendars_Event_OriginalDate})
            s->addObject(k->get());
    } else {
        for (auto* k : {&HarloAttribute_Calendars_Task_StartDate, &HarloRelationship_Calendars_Task_Calendar}) s->addObject(k->get());
    }
    return s;
}

// The sub-entities are listed whatever is switched on; events and tasks follow their flags.
// initWithProperties leaves at least one of those two flags set.
Ref<ZoArray> QLOSyncEventTransformer::allPossibleEntities() const {
    auto a = ZoMutableArray::array();
    for (auto* e : {&HarloEntity_Calendars_Recurrence, &HarloEntity_Calendars_AudioAlarm, &HarloEntity_Calendars_MailAlarm,
                    &HarloEntity_Calendars_DisplayAlarm, &HarloEntity_Calendars_Organizer, &HarloEntity_Calendars_Attendee})
        a->addObject(e->get());
    if (_hasEvent) a->addObject(HarloEntity_Calendars_Event.get());
    if (_hasTask) a->addObject(HarloEntity_Calendars_Task.get());
    return a;
}

// ---- Records for the phone ----

ZoTimeZone* QLOSyncEventTransformer::formattingZone() const {
    // The accessor that allows null is used because formatting can be asked for before a
    // formatting object is set. The default zone then stands in, as it does when that object has
    // no phone zone.
    FormattingMethods* methods = formattingMethodsIfAny();
    ZoTimeZone* zone = methods ? methods->phoneTimeZone() : nullptr;
    return zone ? zone : ZoTimeZone::defaultTimeZone().get();
}

// Looks a formatting operation up by name and runs it on one value. If the name is unknown and the
// assertion lets execution go on, the value comes back unchanged. Callers that ignore the result,
// such as formatTaskRecord, depend on the operation changing the record in place.
Ref<ZoObject> QLOSyncEventTransformer::runOperation(const char* name, ZoObject* value) {
    const ZoOperation* operation = ZoOperations::find(FormattingMethods::staticClass(), name);
    QLO_ASSERT_MSG(operation, "no formatting operation %s", name);
    if (!operation) return Ref<ZoObject>(value);
    // Stands in when no formatting object is set, so an operation still has an object to run on.
    // It is shared by all transformers, so operations must not keep state of one record in it.
    static const Ref<FormattingMethods> plain = make<FormattingMethods>();
    FormattingMethods* methods = formattingMethodsIfAny();
    return operation->body(methods ? methods : plain.get(), ZoArguments{ZoArgument::of(value)});
}

// Picks the method by entity, and other entities pass through untouched. The alarm and recurrence
// branches can return null, so callers have to check the result.
Ref<ZoMutableDictionary> QLOSyncEventTransformer::formatRecord(ZoMutableDictionary* record) {
    ZoObject* entity = get(record, HarloRecordEntityNameKey);
    if (is(entity, HarloEntity_Calendars_Event)) return formatEventRecord(record);
    if (is(entity, HarloEntity_Calendars_Task)) return formatTaskRecord(record);
    if (is(entity, HarloEntity_Calendars_DisplayAlarm) || is(entity, HarloEntity_Calendars_AudioAlarm))
        return formatDisplayAndAudioAlarm(record);
    if (is(entity, HarloEntity_Calendars_Recurrence)) return formatRecurrence(record);
    return Ref<ZoMutableDictionary>(record);
}

namespace {
// Fills gaps without replacing a real choice: the class just when missing, the status when missing
// or "none". A priority of 0 counts as unset for both kinds, but a missing one is filled for
// events alone. With a default of 5, a task with priority 0 gets 5 and a task with no priority
// stays without one.
void applyStatusDefaults(ZoMutableDictionary* r, bool setClass, bool setStatus, ZoNumber* priority, const ZoConstantString& classKey,
                         const ZoConstantString& statusKey, const ZoConstantString& priorityKey, bool priorityMayBeMissing) {
    if (setClass && !get(r, classKey)) r->setObject(ZoStr("public"), classKey.get());
    if (setStatus) {
        ZoObject* status = get(r, statusKey);
        if (!status || is(status, "none")) r->setObject(ZoStr("needsaction"), statusKey.get());
    }
    if (priority) {
        auto* current = cast<ZoNumber>(get(r, priorityKey));
        if ((current && current->integerValue() == 0) || (!current && priorityMayBeMissing)) r->setObject(priority, priorityKey.get());
    }
}
}  // namespace

// The order matters for the last two steps: the all-day step may turn the record into a timed one,
// and the timed step skips records still marked all-day. The yearly shift comes first, so the day
// arithmetic after it works on the moved dates.
Ref<ZoMutableDictionary> QLOSyncEventTransformer::formatEventRecord(ZoMutableDictionary* record) {
    applyStatusDefaults(record, _setDefaultClass, _setDefaultStatus, _defaultPriority, HarloAttribute_Calendars_Event_Classification,
                        HarloAttribute_Calendars_Event_Status, HarloAttribute_Calendars_Event_Priority, true);
    formatYearlyEvent(record);
    formatAllDayEventRecord(record);
    return formatTimedEventRecord(record);
}

// Moves a yearly event that began before the cut-off to its first occurrence on or after it. For a
// start on 10 February of year 1 and a cut-off of 1 March of year 9, adding 8 years gives 10
// February of year 9, still too early, so 9 years are added. A start on 10 May would stop at 8.
void QLOSyncEventTransformer::formatYearlyEvent(ZoMutableDictionary* record) {
    ZoCalendarDate* start = dateIn(record, HarloAttribute_Calendars_Event_StartDate);
    ZoCalendarDate* end = dateIn(record, HarloAttribute_Calendars_Event_EndDate);
    if (!start || !end) {
        QLO_LOG("event with no start date or end date:%@", record);
        return;
    }
    // Without a cut-off, or with a start at or after it, there is nothing to move.
    if (!_dontSyncEventBeforeDate || _dontSyncEventBeforeDate->compare(start) != ZoOrderedDescending) return;
    ZoInteger years = _dontSyncEventBeforeDate->yearOfCommonEra() - start->yearOfCommonEra();
    // Shown in different zones around New Year the difference can be -1.
    if (years < 0) years = 0;
    auto* rules = cast<ZoArray>(get(record, HarloRelationship_Calendars_Event_Recurrences));
    // With two or more rules the next occurrence cannot be found by adding years, so such an event
    // keeps its dates.
    if (!rules || rules->count() != 1) return;
    FormattingMethods* methods = formattingMethodsIfAny();
    Ref<ZoDictionary> rule = methods ? methods->mainRecordFromRelation(rules) : nullptr;
    // Adding whole years is right just for a plain yearly rule. The rule record has to be looked
    // up through the formatting object, so without one the event also stays as it is.
    if (!rule || !qlo_isSimpleYearlyEvent(rule)) return;
    auto newStart = start->dateByAddingYears(years, 0, 0, 0, 0, 0);
    auto newEnd = end->dateByAddingYears(years, 0, 0, 0, 0, 0);
    if (newStart->compare(_dontSyncEventBeforeDate) == ZoOrderedAscending) {
        // Counted again from the original start and end, not from the dates just computed, so that
        // an adjustment made in the first addition cannot carry over.
        newStart = start->dateByAddingYears(years + 1, 0, 0, 0, 0, 0);
        newEnd = end->dateByAddingYears(years + 1, 0, 0, 0, 0, 0);
    }
    record->setObject(newStart, HarloAttribute_Calendars_Event_StartDate.get());
    record->setObject(newEnd, HarloAttribute_Calendars_Event_EndDate.get());
}

// The location goes from each record that came in as all-day, including one the conversion has
// just made timed, because the test is made before the conversion.
Ref<ZoMutableDictionary> QLOSyncEventTransformer::formatAllDayEventRecord(ZoMutableDictionary* record) {
    if (!isAllDayEvent(record)) return Ref<ZoMutableDictionary>(record);
    privateConvertToTimedEvent(record);
    if (_allDayHaveNoLocation) record->removeObjectForKey(HarloAttribute_Calendars_Event_Location.get());
    return Ref<ZoMutableDictionary>(record);
}

// Rewrites an all-day event as a timed one when the phone cannot hold it, and returns true just
// when the record was changed. It works in the phone's zone, so the event covers whole days on the
// phone's own clock.
bool QLOSyncEventTransformer::privateConvertToTimedEvent(ZoMutableDictionary* record) {
    if ((_hasAllDayEvents && _hasAllDayMultiDay) || !isAllDayEvent(record)) return false;
    ZoCalendarDate* start = dateIn(record, HarloAttribute_Calendars_Event_StartDate);
    ZoCalendarDate* end = dateIn(record, HarloAttribute_Calendars_Event_EndDate);
    // 172800 seconds are two days. All-day events end on the day after their last one, so a
    // one-day event spans 86400 and stays all-day, while a two-day event reaches 172800 and is
    // converted. On a phone with no all-day events at all, the length does not matter.
    bool convert = !_hasAllDayEvents || (!_hasAllDayMultiDay && start && end && end->timeIntervalSinceDate(start) >= 172800);
    if (!convert) return false;
    ZoTimeZone* zone = formattingZone();
    record->setObject(ZoNumber::no(), HarloAttribute_Calendars_Event_AllDay.get());
    if (start) record->setObject(convertToMidnightInTimeZone(start, zone), HarloAttribute_Calendars_Event_StartDate.get());
    if (end) {
        // The stored end is the day after the last one, so the timed end goes back a day: an event
        // from 3 May to 5 May ends on 4 May at 23:59. Phones that want the end at midnight keep 5
        // May 00:00. For an end on the first of a month this passes day 0 and depends on
        // dateWithYear carrying it into the month before.
        Ref<ZoCalendarDate> newEnd =
            _needsEndDateAtMidnight00
                ? convertToMidnightInTimeZone(end, zone)
                : ZoCalendarDate::dateWithYear(end->yearOfCommonEra(), end->monthOfYear(), end->dayOfMonth() - 1, 23, 59, 0, zone);
        record->setObject(newEnd, HarloAttribute_Calendars_Event_EndDate.get());
    }
    // The occurrences now begin at midnight in the phone's zone, so the exception dates have to
    // move there too or they would no longer match one. Entries that are not calendar dates are
    // left out.
    if (auto* exDates = cast<ZoArray>(get(record, HarloAttribute_Calendars_Event_ExceptionDates))) {
        auto moved = ZoMutableArray::array();
        for (const auto& d : *exDates)
            if (auto* date = cast<ZoCalendarDate>(d.get())) moved->addObject(convertToMidnightInTimeZone(date, zone));
        record->setObject(moved, HarloAttribute_Calendars_Event_ExceptionDates.get());
    }
    return true;
}

// Cuts start and end down to the whole minute, so 09:30:45 becomes 09:30:00 in the same zone.
// Records still marked all-day are left alone.
Ref<ZoMutableDictionary> QLOSyncEventTransformer::formatTimedEventRecord(ZoMutableDictionary* record) {
    if (isAllDayEvent(record)) return Ref<ZoMutableDictionary>(record);
    for (auto* key : {&HarloAttribute_Calendars_Event_StartDate, &HarloAttribute_Calendars_Event_EndDate}) {
        ZoCalendarDate* date = dateIn(record, *key);
        if (!date || date->secondOfMinute() == 0) continue;
        record->setObject(ZoCalendarDate::dateWithYear(date->yearOfCommonEra(), date->monthOfYear(), date->dayOfMonth(), date->hourOfDay(),
                                                       date->minuteOfHour(), 0, date->timeZone()),
                          key->get());
    }
    return Ref<ZoMutableDictionary>(record);
}

// Shapes a task in place. Completion date and status come first, then the due date: a fallback if
// it is missing, then the named operations, then the final form the phone takes.
Ref<ZoMutableDictionary> QLOSyncEventTransformer::formatTaskRecord(ZoMutableDictionary* record) {
    applyStatusDefaults(record, _setDefaultClass, _setDefaultStatus, _defaultPriority, HarloAttribute_Calendars_Task_Classification,
                        HarloAttribute_Calendars_Task_Status, HarloAttribute_Calendars_Task_Priority, false);
    static const Ref<ZoTimeZone> gmt = ZoTimeZone::timeZoneForSecondsFromGMT(0);
    // Noon GMT is used for a day without a time because it still falls on the same day in zones
    // from 12 hours behind GMT to just under 12 hours ahead.
    ZoCalendarDate* completion = dateIn(record, HarloAttribute_Calendars_Task_CompletionDate);
    if (completion && _completionDateIsDateOnly)
        record->setObject(convertToMiddayInTimeZone(completion, gmt), HarloAttribute_Calendars_Task_CompletionDate.get());
    // Comes after the status default, and so replaces it: the presence of a completion date
    // decides.
    if (_statusDeducedFromCompletionDate) formatStatusFromCompletionDate(record);
    // The fallback is first marked as having a time. If the phone takes days only, the last step
    // below turns it into a day like any other due date.
    if (_dueDateValueWhenMissing && !get(record, HarloAttribute_Calendars_Task_DueDate)) {
        record->setObject(_dueDateValueWhenMissing, HarloAttribute_Calendars_Task_DueDate.get());
        record->setObject(ZoNumber::numberWithInt(0), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
    }
    // The results of both operations are ignored; they work on the record itself.
    if (!_dueDateIsDateOnly) runOperation("setTimedDueDate:", record);
    if (_setDueDateToCompletionDateIfCompleted) runOperation("setDueDateToCompletionDateIfCompleted:", record);
    // The due date as the phone holds it.
    ZoCalendarDate* due = dateIn(record, HarloAttribute_Calendars_Task_DueDate);
    // Looked up after the operations, since they may add or replace the due date. Without a due
    // date the day-only mark would describe nothing, so it is removed.
    if (!due) {
        record->removeObjectForKey(HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
        return Ref<ZoMutableDictionary>(record);
    }
    if (!get(record, HarloAttribute_Calendars_Task_DueDateIsDateOnly))
        record->setObject(ZoNumber::numberWithInt(0), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
    // A phone that takes days gets noon GMT and the mark 1. A phone that needs a time gets a
    // day-only due date as noon in its own zone, marked 0: 4 May without a time becomes 4 May
    // 12:00. A due date that already has a time goes to such a phone unchanged.
    if (_dueDateIsDateOnly) {
        record->setObject(convertToMiddayInTimeZone(due, gmt), HarloAttribute_Calendars_Task_DueDate.get());
        record->setObject(ZoNumber::numberWithInt(1), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
    } else if (flag(record, HarloAttribute_Calendars_Task_DueDateIsDateOnly)) {
        record->setObject(convertToMiddayInTimeZone(due, formattingZone()), HarloAttribute_Calendars_Task_DueDate.get());
        record->setObject(ZoNumber::numberWithInt(0), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
    }
    return Ref<ZoMutableDictionary>(record);
}

// Looks just at whether a completion date is there, not at its value, and overwrites whatever
// status stood before.
Ref<ZoMutableDictionary> QLOSyncEventTransformer::formatStatusFromCompletionDate(ZoMutableDictionary* record) {
    record->setObject(ZoStr(get(record, HarloAttribute_Calendars_Task_CompletionDate) ? "completed" : "needsaction"),
                      HarloAttribute_Calendars_Task_Status.get());
    return Ref<ZoMutableDictionary>(record);
}

// Last step before the push; it changes the object's own record. The notes it saves as properties
// are what unmangleRecordAfterReadingFromDevice needs later, so a change made here usually needs
// its counterpart there. A null object or one without a record is ignored.
void QLOSyncEventTransformer::mangleRecordBeforePushingToDevice(GenericDataClass* object) {
    ZoMutableDictionary* record = object ? object->mutableDictionary() : nullptr;
    if (!record) return;
    QLO_LOG("Mangling: %@", record);
    ZoObject* entity = get(record, HarloRecordEntityNameKey);
    bool event = is(entity, HarloEntity_Calendars_Event);
    QLO_ASSERT_MSG(event || is(entity, HarloEntity_Calendars_Task), "not an event or a task: %@", record);
    if (!event && !is(entity, HarloEntity_Calendars_Task)) return;
    ZoDictionary* source = object->originalRecord();
    engine::SyncConduitManager* conduit = _calendarManager ? _calendarManager->syncManager() : nullptr;

    // The event's own zone.
    Ref<ZoTimeZone> eventZone;
    // An all-day event takes the zone of its first alarm's trigger date when there is one. An
    // alarm that has just a duration carries no zone, and the start date decides instead.
    if (isAllDayEvent(record))
        if (auto alarm = getFirstAlarm(record))
            if (auto* trigger = dateIn(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerdate)) eventZone = trigger->timeZone();
    if (!eventZone) {
        // The start is read from the original record, because formatting may have rebuilt the
        // record's own start in the phone's zone. If no zone is found here, none is saved, and the
        // later steps treat the event as having no known zone.
        ZoObject* start = get(source, HarloAttribute_Calendars_Event_StartDate);
        if (!start) QLO_LOG("What, event or todo with no start date:\n%@", source);
        else if (auto* c = cast<ZoCalendarDate>(start)) eventZone = c->timeZone();
        else QLO_LOG("Startdate with no timezone: %@", start);
    }
    if (eventZone) object->setProperty(eventZone, kTimeZoneProperty.get());
    QLO_LOG("Event TimeZone = %@\nphone time zone = %@", eventZone.get(), conduit && conduit->phone() ? conduit->phone()->timeZone().get() : nullptr);

    // Its calendar.
    QLOSyncCalendarList* calendars = conduit ? conduit->calendarsList() : nullptr;
    // Filled by calendarForRecord together with the calendar it returns. Without a conduit or a
    // calendar list the object gets neither the read-only mark nor a home calendar.
    Ref<ZoString> calendarId;
    Ref<ZoDictionary> calendar = calendars ? calendars->calendarForRecord(object, &calendarId) : nullptr;
    if (calendar) {
        object->setBooleanProperty(isCalendarReadOnly(calendar), kReadOnlyProperty.get());
        object->setProperty(calendarId, kHomeCalendarProperty.get());
    } else {
        QLO_LOG("orphan event?");
    }

    // The all-day form.
    bool timedFromAllDay = false;
    if (event) {
        // The parser for the phone's data class knows whether all-day events can be written. An
        // object that is still all-day is marked NoModify when it cannot.
        formats::CommonParser* parser = conduit && conduit->deviceManager() && _calendarManager
                                            ? conduit->deviceManager()->parserForDataClass(_calendarManager->deviceDataClass())
                                            : nullptr;
        auto* external = dynamic_cast<formats::VCalParserExternal*>(parser);
        if (isAllDayEvent(record) && external) object->setBooleanProperty(!external->supportsADE(), kNoModifyProperty.get());
        else if (!isAllDayEvent(record) && isAllDayEvent(source)) {
            // The record is timed although its source was all-day, so privateConvertToTimedEvent
            // has been at work. The flag makes the detached dates below move to midnight, as the
            // exception dates already have.
            object->setBooleanProperty(true, kNoModifyProperty.get());
            timedFromAllDay = true;
        }
    }
    // Runs before the zone step, so that the reference date and the trigger computed from it both
    // rest on the start date as it was before conversion.
    _mangleAlarms(object);
    // The original date and the main event have meaning just for an occurrence detached from its
    // series, so a phone without such events gets neither.
    if (!_hasDetachEvents) {
        record->removeObjectForKey(HarloAttribute_Calendars_Event_OriginalDate.get());
        record->removeObjectForKey(HarloRelationship_Calendars_Event_MainEvent.get());
    }
    _mangleCompletionDate(object);
    // These three calls must stay in this order. The first needs the start and end of the rule
    // before their zone changes, and the last puts back day values that the conversion must not
    // shift.
    _mangleRecurrenceBeforeTimeZoneMangling(object, timedFromAllDay);
    _mangleTimeZone(object, eventZone);
    _mangleRecurrenceAfterTimeZoneMangling(object);
    QLO_LOG("Mangled: %@", record);
}

// The completion date is saved so that _unmangleTask can compare it with what the phone returns.
// When the phone derives the status from that date, the status is not sent, and _unmangleTask
// works it out again.
void QLOSyncEventTransformer::_mangleCompletionDate(GenericDataClass* object) {
    ZoMutableDictionary* record = object->mutableDictionary();
    if (ZoObject* completion = get(record, HarloAttribute_Calendars_Task_CompletionDate))
        object->setProperty(completion, HarloAttribute_Calendars_Task_CompletionDate.get());
    if (_statusDeducedFromCompletionDate) record->removeObjectForKey(HarloAttribute_Calendars_Task_Status.get());
}

// Chooses how the record's dates are converted for the phone. A floating event, whose zone is the
// local-zone class itself, is converted to the phone's zone and gets no read-back zone.
void QLOSyncEventTransformer::_mangleTimeZone(GenericDataClass* object, ZoTimeZone* eventTimeZone) {
    ZoMutableDictionary* record = object->mutableDictionary();
    ZoTimeZone* zone = formattingZone();
    if (eventTimeZone && eventTimeZone->isMemberOfClass(ZoLocalTimeZone::staticClass())) {
        QLO_LOG("This is a Floating event. TZ: <%@>", eventTimeZone);
        convertDatesInTimeZone(record, zone, nullptr, _completionDateIsDateOnly, _untilDateIsDateOnly, _exDatesAreDateOnly);
        return;
    }
    // A phone that takes both zones and GMT dates for this record needs no conversion.
    // _unmangleTimeZone tests the same two conditions, so the two have to change together.
    if (supportsTZForRecord(record) && _supportsGMTDates) return;
    static const Ref<ZoTimeZone> gmt = ZoTimeZone::timeZoneForSecondsFromGMT(0);
    convertDatesInTimeZone(record, _motorolaLegacyCompatibility ? gmt.get() : nullptr, zone, _completionDateIsDateOnly,
                           _untilDateIsDateOnly, _exDatesAreDateOnly);
    // Saved so that the values are read back in the zone used now, even if the phone's zone
    // changes in between.
    object->setProperty(zone, kReadBackZoneProperty.get());
}

// ---- Recurrence ----

namespace {
// UntilDateDateOnly carries the rule's last day past the zone step. The other two keep the
// detached dates and the event's own exception dates apart, which the merged list in the record no
// longer does.
const ZoConstantString kUntilDateOnlyProperty("UntilDateDateOnly");
const ZoConstantString kDetachDatesProperty("MangledDetachDates");
const ZoConstantString kExDatesProperty("MangledExDates");

ZoArray* rulesOf(const ZoDictionary* record) { return cast<ZoArray>(get(record, HarloRelationship_Calendars_Event_Recurrences)); }
Ref<ZoTimeZone> gmtZone() { return ZoTimeZone::timeZoneForSecondsFromGMT(0); }
}  // namespace

// With a conduit its snapshot is the answer, even a null one; the formatting object's snapshot is
// used just when there is no conduit.
HarloRecordSnapshot* QLOSyncEventTransformer::snapshot() const {
    engine::SyncConduitManager* conduit = _calendarManager ? _calendarManager->syncManager() : nullptr;
    if (conduit) return conduit->recordSnapShot();
    FormattingMethods* methods = formattingMethodsIfAny();
    return methods ? methods->snapShot() : nullptr;
}

// Answers for exactly one rule. No rule and several rules both give false, and the rule, the event
// and the original record are then judged by deviceHandleRule.
bool QLOSyncEventTransformer::deviceSupportRecurrentEvent(GenericDataClass* object) {
    ZoMutableDictionary* record = object ? object->mutableDictionary() : nullptr;
    ZoArray* rules = rulesOf(record);
    if (!rules || rules->count() == 0) {
        QLO_LOG("this event is not recurrent\n%@", record);
        return false;
    }
    if (rules->count() > 1) {
        QLO_LOG("whaow, two recurrence rules");
        return false;
    }
    bool answer = deviceHandleRule(cast<ZoDictionary>(rules->objectAtIndex(0)), record, object->masterIdentifier(), object->originalRecord());
    QLO_LOG("do we handle the rule: %d", answer ? 1 : 0);
    return answer;
}

// Says whether the phone can hold the rule itself; false means the series is expanded into single
// events. The checks run from general to specific: full support accepts everything, then all-day,
// multi-day and day-shift limits refuse, and at the end the phone's parser is asked.
bool QLOSyncEventTransformer::deviceHandleRule(ZoDictionary* rule, ZoDictionary* event, const ZoString* masterIdentifier,
                                               ZoDictionary* originalEvent) {
    if (_hasFullRecurrence) return true;
    if (isAllDayEvent(event) && !_handleAllDayRecurrent) {
        QLO_LOG("Exploding recurrence rule, because device doesn't support recurrent all-day events");
        return false;
    }
    if (isMultiDayEvent(event) && !_handleMultiDayRecurrent) {
        QLO_LOG("Exploding recurrence rule, because device doesn't support recurrent multi-day events");
        return false;
    }
    engine::SyncConduitManager* conduit = _calendarManager ? _calendarManager->syncManager() : nullptr;
    ZoCalendarDate* start = dateIn(event, HarloAttribute_Calendars_Event_StartDate);
    // Guards rules tied to a weekday. An event on Monday at 23:00 falls on Tuesday at 01:00 in a
    // zone two hours ahead, and a rule for Mondays would repeat on the wrong day there. The check
    // is left out when isInGaldera() is true or no next zone is set.
    if (!(conduit && conduit->isInGaldera()) && start && _nextTimeZone) {
        ZoTimeZone* own = start->timeZone();
        if (!own || !own->isEqual(_nextTimeZone)) {
            QLO_LOG("timezone mismatch on event");
            // Changed on a copy, so that the comparison does not alter the start date in the
            // record.
            auto shown = cast<ZoCalendarDate>(start->copy());
            shown->setTimeZone(_nextTimeZone);
            if (shown->dayOfWeek() != start->dayOfWeek()) {
                QLO_LOG("event crosses day boundary, exploding!!");
                return false;
            }
        }
        QLO_LOG("this one is safe");
    }
    // If both flags are set, the vCalendar branch answers. Both branches need a parser, and
    // without one the answer is no.
    if (_hasVCalRecurrence || _hasSymbianRecurrence) {
        engine::QLOSyncDeviceManager* devices = conduit ? conduit->deviceManager() : nullptr;
        const ZoString* dataClass = _calendarManager ? _calendarManager->deviceDataClass() : nullptr;
        formats::CommonParser* parser = devices && dataClass ? devices->parserForDataClass(dataClass) : nullptr;
        if (!parser) {
            // Refused at the sync's start; here the series is expanded.
            QLO_LOG("no parser to ask whether the phone holds the rule");
            return false;
        }
        if (_hasVCalRecurrence) {
            auto* external = dynamic_cast<formats::VCalParserExternal*>(parser);
            if (!external) return false;
            engine::QLOSyncDataClassStore* store = devices->storeForDeviceDataClass(dataClass);
            // The raw properties kept from the phone's own version of the event are given to the
            // parser along with the rule. A missing store, identifier or stored record just means
            // it is asked without them.
            Ref<ZoDictionary> stored = store && masterIdentifier ? store->getPrivateStorageDeviceRecordForKey(masterIdentifier) : nullptr;
            auto* extra = stored ? cast<ZoArray>(stored->objectForKey(ZoStr("RawProperties"))) : nullptr;
            return external->deviceHandleRule(rule, event, extra, originalEvent);
        }
        QLO_LOG("we are on symbian");
        // No parser of this system answers the three-argument question.
        if (!_symbianLogged) {
            QLO_LOG("the parser cannot tell whether the phone holds the rule: the series is expanded");
            _symbianLogged = true;
        }
        return false;
    }
    // A phone with none of the recurrence switches set gets no rule.
    return false;
}

// Fits a rule to the phone's kind of limit: normalised first, then given a fallback limit, then
// converted between count and end date. Null is returned when an operation gives no usable rule.
Ref<ZoMutableDictionary> QLOSyncEventTransformer::formatRecurrence(ZoMutableDictionary* rule) {
    FormattingMethods* methods = formattingMethodsIfAny();
    Ref<ZoDictionary> owner = methods ? methods->mainRecordFromRelation(get(rule, HarloRelationship_Calendars_Recurrence_Owner)) : nullptr;
    ZoCalendarDate* ownerStart = dateIn(owner, HarloAttribute_Calendars_Event_StartDate);
    normalizeRecurrenceWithStartDate(rule, ownerStart, nullptr, isAllDayEvent(owner), _untilDateIsDateOnly);
    auto hasLimit = [&] { return get(rule, HarloAttribute_Calendars_Recurrence_Count) || get(rule, HarloAttribute_Calendars_Recurrence_Until); };
    // Fallbacks apply just to a rule with neither count nor end date. The count is passed over
    // when it would be converted to a date anyway and a fallback date exists; that date is then
    // set below. The limit is checked afresh each time, so once a count is set the date is not
    // added.
    if (_countValueWhenMissing && !hasLimit() && !(_needsToFormatCountToUntilDate && _untilDateValueWhenMissing))
        rule->setObject(_countValueWhenMissing, HarloAttribute_Calendars_Recurrence_Count.get());
    if (_untilDateValueWhenMissing && !hasLimit() && !(_needsToFormatUntilDateToCount && _countValueWhenMissing))
        rule->setObject(_untilDateValueWhenMissing, HarloAttribute_Calendars_Recurrence_Until.get());
    Ref<ZoMutableDictionary> out(rule);
    // Each operation works on the result of the one before. A null result, or one that is not a
    // mutable dictionary, ends the chain, and the remaining calls do nothing.
    auto convert = [&](const char* operation) {
        if (!out) return;
        out = cast<ZoMutableDictionary>(runOperation(operation, out).get());
    };
    if (_needsToFormatUntilDateToCount) convert("convertRecurrenceLimitToCount:");
    if (_needsToFormatCountToUntilDate) convert("convertRecurrenceLimitToDate:");
    if (!out) return nullptr;
    ZoCalendarDate* until = dateIn(out, HarloAttribute_Calendars_Recurrence_Until);
    // Moves the end date to the last second of its day in the zone of the event's start, so the
    // occurrence of that day still counts. In a zone two hours ahead of GMT, an end of 10 May
    // 08:00 GMT becomes 10 May 23:59:59 there, stored as 21:59:59 GMT. All-day events are left
    // out.
    if (_untilDateIsDateOnly && owner && !isAllDayEvent(owner) && until && ownerStart) {
        auto shown = cast<ZoCalendarDate>(until->copy());
        shown->setTimeZone(ownerStart->timeZone());
        auto end = ZoCalendarDate::dateWithYear(shown->yearOfCommonEra(), shown->monthOfYear(), shown->dayOfMonth(), 23, 59, 59,
                                                ownerStart->timeZone());
        end->setTimeZone(gmtZone());
        out->setObject(end, HarloAttribute_Calendars_Recurrence_Until.get());
    }
    // Comes last because it starts from the final end date; a rule limited by a count has none and
    // skips it.
    if (_needsToFormatUntilDateToLastOccurrence && get(out, HarloAttribute_Calendars_Recurrence_Until))
        convert("convertRecurrenceLimitToLastOcurrenceDate:");
    return out;
}

// Gives an empty array for null and skips entries that are not calendar dates. Midnight in the
// phone's zone is the same moment privateConvertToTimedEvent gives exception dates.
Ref<ZoMutableArray> QLOSyncEventTransformer::privateConvertArrayToTimedCalendarDate(const ZoArray* dates) const {
    auto out = ZoMutableArray::array();
    if (!dates) return out;
    for (const auto& d : *dates)
        if (auto* date = cast<ZoCalendarDate>(d.get())) out->addObject(convertToMidnightInTimeZone(date, formattingZone()));
    return out;
}

// Works out what depends on the start date before its zone changes. The last day goes into a
// property and not into the record, where the zone step could shift it; the exception dates are
// merged in place.
void QLOSyncEventTransformer::_mangleRecurrenceBeforeTimeZoneMangling(GenericDataClass* object, bool convertAllDayToDateTime) {
    ZoMutableDictionary* record = object->mutableDictionary();
    ZoArray* rules = rulesOf(record);
    if (!rules || rules->count() == 0) return;
    ZoCalendarDate* start = dateIn(record, HarloAttribute_Calendars_Event_StartDate);
    ZoCalendarDate* until = dateIn(cast<ZoDictionary>(rules->objectAtIndex(0)), HarloAttribute_Calendars_Recurrence_Until);
    // Finds the day on which the phone will show the last occurrence. With a start at 23:00 GMT,
    // an end on 10 May and a phone two hours ahead, 10 May 23:00 GMT is 11 May 01:00 on the phone,
    // so 11 May is saved.
    if (_untilDateIsDateOnly && until && start) {
        auto shown = cast<ZoCalendarDate>(until->copy());
        shown->setTimeZone(start->timeZone());
        auto tmp = ZoCalendarDate::dateWithYear(shown->yearOfCommonEra(), shown->monthOfYear(), shown->dayOfMonth(), start->hourOfDay(),
                                                start->minuteOfHour(), start->secondOfMinute(), start->timeZone());
        tmp->setTimeZone(formattingZone());
        auto final = allDayDateWithYear(tmp->yearOfCommonEra(), tmp->monthOfYear(), tmp->dayOfMonth());
        QLO_LOG("Tritouilling untilDate: %@\ntmpUntilDate:%@\nfinal:%@", until, tmp.get(), final.get());
        object->setProperty(final, kUntilDateOnlyProperty.get());
    }
    // Detached events are sent as events of their own, so their dates become exceptions in the
    // series, or the phone would show those occurrences twice. The lookup needs the snapshot and
    // the master's identifier; without either nothing is added.
    HarloRecordSnapshot* truth = snapshot();
    Ref<ZoArray> detached = truth && object->masterIdentifier()
                                ? datesOfDetachedEventsForIdentifier(truth, object->masterIdentifier(), nullptr)
                                : nullptr;
    if (detached && convertAllDayToDateTime) detached = privateConvertArrayToTimedCalendarDate(detached);
    if (detached) QLO_LOG("mangle detach dates %@", detached.get());
    auto* exDates = cast<ZoArray>(get(record, HarloAttribute_Calendars_Event_ExceptionDates));
    // Both lists are saved before they are merged. On the way back this is what tells a detached
    // date from an exception the event already had. Empty lists are not saved.
    if (detached && detached->count() > 0) object->setProperty(detached, kDetachDatesProperty.get());
    if (exDates && exDates->count() > 0) object->setProperty(exDates, kExDatesProperty.get());
    if (detached && detached->count() > 0) {
        auto all = ZoMutableArray::array();
        if (exDates)
            for (const auto& d : *exDates) all->addObject(d.get());
        for (const auto& d : *detached) all->addObject(d.get());
        record->setObject(normalizedExDates(all), HarloAttribute_Calendars_Event_ExceptionDates.get());
    }
}

// Runs after the zone step and puts back values that are plain days for the phone. The end of the
// rule comes from the saved property, the exception days from the converted dates.
void QLOSyncEventTransformer::_mangleRecurrenceAfterTimeZoneMangling(GenericDataClass* object) {
    ZoMutableDictionary* record = object->mutableDictionary();
    ZoArray* rules = rulesOf(record);
    if (!rules || rules->count() == 0) return;
    if (auto* until = cast<ZoCalendarDate>(object->propertyForKey(kUntilDateOnlyProperty.get()))) {
        // The rule is changed on a copy, because other holders may share the dictionary. The new
        // array holds just this first rule.
        auto first = cast<ZoMutableDictionary>(cast<ZoDictionary>(rules->objectAtIndex(0))->mutableCopy());
        first->setObject(until, HarloAttribute_Calendars_Recurrence_Until.get());
        record->setObject(ZoArray::arrayWithObject(first), HarloRelationship_Calendars_Event_Recurrences.get());
    }
    auto* exDates = cast<ZoArray>(get(record, HarloAttribute_Calendars_Event_ExceptionDates));
    if (!exDates) return;
    QLO_LOG("record has some exdates");
    // For a timed event each exception is reduced to the day it falls on in the zone of the start
    // date: with a start two hours ahead of GMT, 10 May 22:30 GMT becomes 11 May. All-day events
    // hold days already.
    if (!_exDatesAreDateOnly || isAllDayEvent(record)) return;
    ZoCalendarDate* start = dateIn(record, HarloAttribute_Calendars_Event_StartDate);
    ZoTimeZone* zone = start && start->timeZone() ? start->timeZone().get() : formattingZone();
    auto days = ZoMutableArray::array();
    for (const auto& d : *exDates) {
        auto* date = cast<ZoCalendarDate>(d.get());
        if (!date) continue;
        auto shown = cast<ZoCalendarDate>(date->copy());
        shown->setTimeZone(zone);
        days->addObject(allDayDateWithYear(shown->yearOfCommonEra(), shown->monthOfYear(), shown->dayOfMonth()));
    }
    record->setObject(normalizedExDates(days), HarloAttribute_Calendars_Event_ExceptionDates.get());
}

// Gives each exception the time and zone of the start: with a start at 09:30, 10 May becomes 10
// May 09:30. This has to come before the zone step, so that exceptions and start are converted
// alike and still name the same occurrences.
void QLOSyncEventTransformer::_unmangleRecurrenceBeforeTimeZoneUnMangling(GenericDataClass* object) {
    ZoMutableDictionary* record = object->mutableDictionary();
    auto* exDates = cast<ZoArray>(get(record, HarloAttribute_Calendars_Event_ExceptionDates));
    if (!exDates) return;
    QLO_LOG("record has some exdates");
    ZoCalendarDate* start = dateIn(record, HarloAttribute_Calendars_Event_StartDate);
    if (!start) {
        QLO_LOG("exdate with not start date: %@", record);
        return;
    }
    auto timed = ZoMutableArray::array();
    for (const auto& d : *exDates)
        if (auto* date = cast<ZoCalendarDate>(d.get()))
            timed->addObject(ZoCalendarDate::dateWithYear(date->yearOfCommonEra(), date->monthOfYear(), date->dayOfMonth(), start->hourOfDay(),
                                                          start->minuteOfHour(), start->secondOfMinute(), start->timeZone()));
    record->setObject(normalizedExDates(timed), HarloAttribute_Calendars_Event_ExceptionDates.get());
}

// Second half of reading back: it restores the rule's end date and then takes out the exception
// dates that mangling added for detached events. It needs the dates in their final zone, as the
// exceptions are compared moment by moment.
void QLOSyncEventTransformer::_unmangleRecurrenceAfterTimeZoneUnMangling(GenericDataClass* object, ZoTimeZone* eventTimeZone) {
    ZoMutableDictionary* record = object->mutableDictionary();
    ZoArray* rules = rulesOf(record);
    if (!rules || rules->count() == 0) return;
    ZoCalendarDate* start = dateIn(record, HarloAttribute_Calendars_Event_StartDate);
    auto* first = cast<ZoDictionary>(rules->objectAtIndex(0));
    ZoCalendarDate* until = dateIn(first, HarloAttribute_Calendars_Recurrence_Until);
    // Reverses the day worked out for the phone. An end on 11 May with a start at 01:00 two hours
    // ahead of GMT is 10 May 23:00 for an event in GMT, so the rule ends on 10 May at 23:59:59.
    // That moment is stored in GMT, as formatRecurrence does.
    if (_untilDateIsDateOnly && !isAllDayEvent(record) && until && start) {
        // A record made on the phone has no saved zone: the phone's own.
        Ref<ZoTimeZone> zone(eventTimeZone);
        if (!zone) zone = phoneOwnTimeZone();
        auto tmp = ZoCalendarDate::dateWithYear(until->yearOfCommonEra(), until->monthOfYear(), until->dayOfMonth(), start->hourOfDay(),
                                                start->minuteOfHour(), start->secondOfMinute(), start->timeZone());
        tmp->setTimeZone(zone);
        auto final = ZoCalendarDate::dateWithYear(tmp->yearOfCommonEra(), tmp->monthOfYear(), tmp->dayOfMonth(), 23, 59, 59, zone);
        final->setTimeZone(gmtZone());
        QLO_LOG("Tritouilling untilDate: %@\ntmpUntilDate:%@\nfinal:%@", until, tmp.get(), final.get());
        auto rule = cast<ZoMutableDictionary>(first->mutableCopy());
        rule->setObject(final, HarloAttribute_Calendars_Recurrence_Until.get());
        record->setObject(ZoArray::arrayWithObject(rule), HarloRelationship_Calendars_Event_Recurrences.get());
    }
    QLO_LOG("there is a tracker, find the detached dates");
    // A note that was not saved gives an empty list, so an object that was never mangled keeps its
    // exception dates.
    auto asSet = [&](const ZoConstantString& key) {
        std::vector<Ref<ZoDate>> out;
        if (auto* list = cast<ZoArray>(object->propertyForKey(key.get())))
            for (const auto& d : *list)
                if (auto* date = cast<ZoDate>(d.get())) out.emplace_back(date);
        return out;
    };
    auto contains = [](const std::vector<Ref<ZoDate>>& dates, const ZoDate* date) {
        for (const auto& d : dates)
            if (d->isEqualToDate(date)) return true;
        return false;
    };
    std::vector<Ref<ZoDate>> detachedDates = asSet(kDetachDatesProperty), ownDates = asSet(kExDatesProperty);
    auto* exDates = cast<ZoArray>(get(record, HarloAttribute_Calendars_Event_ExceptionDates));
    if (!start) {
        QLO_LOG("exdate with not start date: %@", record);
        return;
    }
    if (!exDates) return;
    auto kept = ZoMutableArray::array();
    for (const auto& d : *exDates) {
        auto* date = cast<ZoDate>(d.get());
        // Drops a date just when it was added for a detached event and was not an exception
        // before. A date in both lists stays, and so does one in neither, which is an occurrence
        // removed on the phone.
        if (date && (!contains(detachedDates, date) || contains(ownDates, date))) kept->addObject(date);
    }
    record->setObject(normalizedExDates(kept), HarloAttribute_Calendars_Event_ExceptionDates.get());
}


// ---- Phone records back ----

Ref<ZoTimeZone> QLOSyncEventTransformer::phoneOwnTimeZone() const {
    // Prefers the zone the connected phone reports over the one used for formatting, which remains
    // as the fallback.
    engine::SyncConduitManager* conduit = _calendarManager ? _calendarManager->syncManager() : nullptr;
    if (conduit && conduit->phone())
        if (auto zone = conduit->phone()->timeZone()) return zone;
    return Ref<ZoTimeZone>(formattingZone());
}

// Undoes mangling in the matching order: the time part of exceptions, the zone, the rest of the
// recurrence, then task or all-day details. Alarms come last because their reference date is taken
// from the restored dates. Properties may be missing on a record made on the phone, so the steps
// have fallbacks for them.
void QLOSyncEventTransformer::unmangleRecordAfterReadingFromDevice(GenericDataClass* object) {
    ZoMutableDictionary* record = object ? object->mutableDictionary() : nullptr;
    if (!record) return;
    ZoObject* entity = get(record, HarloRecordEntityNameKey);
    bool task = is(entity, HarloEntity_Calendars_Task);
    if (!task && !is(entity, HarloEntity_Calendars_Event)) {
        // Nothing here was shaped by this transformer.
        QLO_LOG("not an event nor a task, left as it is: %@", record);
        return;
    }
    QLO_LOG("Unmangling: %@", record);
    Ref<ZoTimeZone> phoneZone = phoneOwnTimeZone();
    auto* savedZone = cast<ZoTimeZone>(object->propertyForKey(kTimeZoneProperty.get()));
    // All-day dates are days, so GMT stands in for the event's zone here. The saved zone is still
    // passed to the alarm step, as the trigger is a real moment.
    Ref<ZoTimeZone> eventZone = isAllDayEvent(record) ? ZoTimeZone::timeZoneWithName(std::string_view("GMT")) : Ref<ZoTimeZone>(savedZone);
    _unmangleRecurrenceBeforeTimeZoneUnMangling(object);
    _unmangleTimeZone(object, eventZone, phoneZone);
    _unmangleRecurrenceAfterTimeZoneUnMangling(object, eventZone);
    if (task) _unmangleTask(object);
    else _unmangleAllDay(object);
    _unmangleAlarms(object, savedZone, phoneZone);
    QLO_LOG("Unmangled: %@", record);
}

void QLOSyncEventTransformer::_unmangleTimeZone(GenericDataClass* object, ZoTimeZone* eventTimeZone, ZoTimeZone* phoneTimeZone) {
    ZoMutableDictionary* record = object->mutableDictionary();
    bool floating = eventTimeZone && eventTimeZone->isMemberOfClass(ZoLocalTimeZone::staticClass());
    if (floating) QLO_LOG("We know this is a Floating event. TZ: <%@>", eventTimeZone);
    Ref<ZoTimeZone> readBack(cast<ZoTimeZone>(object->propertyForKey(kReadBackZoneProperty.get())));
    // A record made on the phone, or one sent without conversion, has no saved read-back zone; its
    // times are then taken to be on the phone's clock.
    if (!readBack) readBack = phoneTimeZone;
    auto convert = [&](ZoTimeZone* target, ZoTimeZone* source) {
        convertDatesInTimeZone(record, target, source, _completionDateIsDateOnly, _untilDateIsDateOnly, _exDatesAreDateOnly);
    };
    // This is the case in which _mangleTimeZone converted the dates. A floating event goes back to
    // the local zone in one step. For others the phone's clock time is first tied to the read-back
    // zone; a record without a known event zone is left there.
    if (!supportsTZForRecord(record) || !_supportsGMTDates) {
        if (floating) {
            convert(ZoTimeZone::localTimeZone(), nullptr);
            return;
        }
        convert(readBack, nullptr);
        if (eventTimeZone) convert(nullptr, eventTimeZone);
        return;
    }
    if (floating) convert(eventTimeZone, readBack);
    else convert(nullptr, readBack);
}

namespace {
// Compares the printed day alone, so the caller first has to bring both dates into one zone.
bool sameDayNumbers(const ZoCalendarDate* a, const ZoCalendarDate* b) {
    return a->yearOfCommonEra() == b->yearOfCommonEra() && a->monthOfYear() == b->monthOfYear() && a->dayOfMonth() == b->dayOfMonth();
}
}  // namespace

// Fills in what the phone leaves out of a task: the day-only mark, the completion date, the status
// and, if need be, a due date. The completion date is settled before the status is derived from
// it.
void QLOSyncEventTransformer::_unmangleTask(GenericDataClass* object) {
    ZoMutableDictionary* record = object->mutableDictionary();
    if (get(record, HarloAttribute_Calendars_Task_DueDate))
        record->setObject(ZoNumber::numberWithBool(_dueDateIsDateOnly), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
    ZoObject* saved = object->propertyForKey(HarloAttribute_Calendars_Task_CompletionDate.get());
    if (ZoObject* status = get(record, HarloAttribute_Calendars_Task_Status)) {
        if (is(status, "completed") && !get(record, HarloAttribute_Calendars_Task_CompletionDate)) {
            // A completed task needs a date: the one saved at the push, else the due date. With
            // neither, the task keeps its status and the gap is just logged.
            ZoObject* completion = saved ? saved : get(record, HarloAttribute_Calendars_Task_DueDate);
            if (completion) record->setObject(completion, HarloAttribute_Calendars_Task_CompletionDate.get());
            else QLO_LOG("Received a completed task without completion date nor due date !");
        }
    } else {
        formatStatusFromCompletionDate(record);
    }
    // The phone's day-only value gets back the time sent, when it is still
    // that day: a task made open again, or completed another day, keeps
    // what the user did on the phone.
    auto* sent = cast<ZoCalendarDate>(saved);
    auto* phoneValue = dateIn(record, HarloAttribute_Calendars_Task_CompletionDate);
    if (sent && _completionDateIsDateOnly && phoneValue) {
        // The saved value is put into the noon GMT form that formatTaskRecord gives completion
        // dates, and this is also the form stored when the days agree.
        auto sentDay = convertToMiddayInTimeZone(sent, gmtZone());
        if (sameDayNumbers(phoneValue, sentDay))
            record->setObject(sentDay, HarloAttribute_Calendars_Task_CompletionDate.get());
        else
            QLO_LOG("completion date changed on the phone from %@ to %@: kept", sentDay.get(), phoneValue);
    }
    // Repeated at the end because the completion date may have been filled in above; status and
    // date then agree on a phone that sends just the date.
    if (_statusDeducedFromCompletionDate) formatStatusFromCompletionDate(record);
    // An alarm on a task needs a date to be measured from, so a task with an alarm and no due date
    // gets one before _unmangleAlarms runs.
    if (!get(record, HarloAttribute_Calendars_Task_DueDate))
        if (auto alarmDate = getFirstAlarmDate(record)) {
            // The alarm date is copied because _unmangleAlarms may change the zone of the trigger
            // in place, and the due date must not change with it.
            Ref<ZoObject> due = _dueDateValueWhenMissing ? Ref<ZoObject>(_dueDateValueWhenMissing) : alarmDate->copy();
            record->setObject(due, HarloAttribute_Calendars_Task_DueDate.get());
            record->setObject(ZoNumber::numberWithBool(_dueDateIsDateOnly), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
        }
}

// Recognises an event that was all-day before it was sent as a timed one. It runs just for phones
// with _hasFakeAllDay that lack all-day or multi-day all-day events.
void QLOSyncEventTransformer::_unmangleAllDay(GenericDataClass* object) {
    if ((_hasAllDayEvents && _hasAllDayMultiDay) || !_hasFakeAllDay) return;
    ZoMutableDictionary* record = object->mutableDictionary();
    ZoCalendarDate* startDate = dateIn(record, HarloAttribute_Calendars_Event_StartDate);
    ZoCalendarDate* endDate = dateIn(record, HarloAttribute_Calendars_Event_EndDate);
    if (!startDate || !endDate) return;
    // Read on the phone's clock: shown in the event's zone, an all-day
    // event the phone got as 00:00 to 23:59 would no longer match.
    Ref<ZoTimeZone> written(cast<ZoTimeZone>(object->propertyForKey(kReadBackZoneProperty.get())));
    if (!written) written = phoneOwnTimeZone();
    // Tested on copies, so a record that turns out not to match keeps its dates and zones.
    auto start = cast<ZoCalendarDate>(startDate->copy());
    auto end = cast<ZoCalendarDate>(endDate->copy());
    start->setTimeZone(written);
    end->setTimeZone(written);
    if (start->hourOfDay() != 0 || start->minuteOfHour() != 0 || start->secondOfMinute() != 0) return;
    if (end->hourOfDay() != 23 || end->minuteOfHour() != 59) return;
    QLO_LOG("It looks like we match an all day event...");
    // From 3 May 00:00 to 4 May 23:59 the result is an all-day event starting on 3 May and ending
    // on 5 May, the opposite of the step back in privateConvertToTimedEvent. The seconds of the
    // end are not looked at.
    auto firstDay = allDayDateWithYear(start->yearOfCommonEra(), start->monthOfYear(), start->dayOfMonth());
    // The framework's all-day events end on the day after their last one.
    auto dayAfter = allDayDateWithYear(end->yearOfCommonEra(), end->monthOfYear(), end->dayOfMonth())->dateByAddingYears(0, 0, 1, 0, 0, 0);
    record->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Event_AllDay.get());
    record->setObject(firstDay, HarloAttribute_Calendars_Event_StartDate.get());
    record->setObject(dayAfter, HarloAttribute_Calendars_Event_EndDate.get());
}

// ---- Alarms ----

namespace {
// Written by _mangleAlarms and read by _unmangleAlarms: the date alarms are measured from, whether
// the alarm was sent with a date of its own, and whether it was a display alarm.
const ZoConstantString kAlarmReferenceProperty("DateReferenceForAlarm");
const ZoConstantString kAlarmIsAbsoluteProperty("AlarmIsAbsolute");
const ZoConstantString kIsDisplayAlarmProperty("IsDisplayAlarm");

// A date that is already a calendar date comes back as the same object, so a caller that wants to
// change its zone must copy it first. Other dates are shown in GMT.
Ref<ZoCalendarDate> asCalendarDate(const ZoDate* date) {
    if (!date) return nullptr;
    if (auto* c = cast<ZoCalendarDate>(const_cast<ZoDate*>(date))) return Ref<ZoCalendarDate>(c);
    return ZoCalendarDate::dateWithDate(date, gmtZone());
}
// The result is not null: a date without a zone is read in GMT, and the static keeps that zone
// alive for the returned pointer.
ZoTimeZone* ownZone(const ZoCalendarDate* date) {
    static const Ref<ZoTimeZone> gmt = ZoTimeZone::timeZoneForSecondsFromGMT(0);
    ZoTimeZone* zone = date->timeZone();
    return zone ? zone : gmt.get();
}
// Its day at 12:00 in its own zone.
Ref<ZoDate> middayOf(const ZoDate* date) {
    auto c = asCalendarDate(date);
    return convertToMiddayInTimeZone(c, ownZone(c));
}
// Both days read in the reference's zone: middays each taken in its own
// zone never match when the zones differ.
bool sameDay(const ZoDate* date, const ZoDate* reference) {
    // Neither date may be null. An alarm at 23:30 GMT and a reference two hours ahead are compared
    // as 01:30 of the next day, the alarm's day on the reference's clock.
    auto ref = asCalendarDate(reference);
    auto shown = cast<ZoCalendarDate>(asCalendarDate(date)->copy());
    shown->setTimeZone(ownZone(ref));
    return sameDayNumbers(shown, ref);
}
bool isTaskRecord(const ZoDictionary* r) { return is(get(r, HarloRecordEntityNameKey), HarloEntity_Calendars_Task); }
// Drops the fraction toward zero, so 90.7 gives 90 and -90.7 gives -90; distances before and after
// the reference are cut alike.
ZoInteger wholeSeconds(double seconds) { return static_cast<ZoInteger>(std::trunc(seconds)); }
// The whole list of one relation goes under the other.
void moveAlarms(ZoMutableDictionary* record, const ZoConstantString& from, const ZoConstantString& to) {
    // Held by a reference of its own, so the list does not depend on the record while it moves
    // from one key to the other. Whatever the target relation held is replaced.
    Ref<ZoObject> alarms(get(record, from));
    if (!alarms) return;
    record->setObject(alarms, to.get());
    record->removeObjectForKey(from.get());
}
}  // namespace

// Finds the event or task an alarm belongs to. The lookup goes through the formatting object, so
// without one the owner is null and the checks that need a reference date treat it as missing.
Ref<ZoDictionary> QLOSyncEventTransformer::alarmOwner(const ZoDictionary* alarm) const {
    FormattingMethods* methods = formattingMethodsIfAny();
    return methods ? methods->mainRecordFromRelation(get(alarm, HarloRelationship_Calendars_AudioAlarm_Owner)) : nullptr;
}

// Gives the distance from alarm to reference in seconds, positive when the alarm comes first: for
// a start at 10:00 and an alarm at 09:45 it is 900, while the stored duration would be -900. False
// means the distance cannot be known. The pointer may be null if just that answer is wanted.
bool QLOSyncEventTransformer::privateGetFromAlarm(const ZoDictionary* alarm, ZoInteger* relativeValue) {
    auto owner = alarmOwner(alarm);
    Ref<ZoDate> reference = owner ? referenceDateForAlarmComputationInTimeZone(owner, formattingZone()) : nullptr;
    if (!reference) {
        QLO_LOG("No reference date found for this record");
        return false;
    }
    Ref<ZoDate> alarmDate = getAbsoluteAlarmForReferenceDate(alarm, reference);
    if (!alarmDate) {
        QLO_LOG("Bad alarm in : %@", alarm);
        return false;
    }
    // In these cases the time of day says nothing useful, so both dates move to noon and the
    // difference counts days. An alarm at 09:00 on the day before then gives 86400 when both dates
    // share a zone.
    if ((_setAllDayTimeWithAlarmTime && flag(owner, HarloAttribute_Calendars_Event_AllDay)) || (isTaskRecord(owner) && !_dueDateIsDateOnly)) {
        reference = middayOf(reference);
        alarmDate = middayOf(alarmDate);
    }
    if (relativeValue) *relativeValue = wholeSeconds(reference->timeIntervalSinceDate(alarmDate));
    return true;
}

// True means drop. An alarm whose owner, reference or own date cannot be found is dropped too,
// since it cannot be shown to come before the start. One at the very moment of the start is kept.
bool QLOSyncEventTransformer::privateDropAlarmIfAfterStartDate(const ZoDictionary* alarm) {
    auto owner = alarmOwner(alarm);
    Ref<ZoDate> reference = owner ? referenceDateForAlarmComputationInTimeZone(owner, formattingZone()) : nullptr;
    if (!reference) return true;
    Ref<ZoDate> alarmDate = getAbsoluteAlarmForReferenceDate(alarm, reference);
    if (!alarmDate) {
        QLO_LOG("Bad alarm in : %@", alarm);
        return true;
    }
    if (alarmDate->compare(reference) != ZoOrderedDescending) return false;
    // An all-day event begins at 00:00, so an alarm at 09:00 that day is technically late. It is
    // kept unless the description rules it out, and so is a task's alarm on its due day.
    if (sameDay(alarmDate, reference) && ((flag(owner, HarloAttribute_Calendars_Event_AllDay) && !_doNotSyncAlarmIfSameDayAsADE) ||
                                          (isTaskRecord(owner) && !_doNotSyncAlarmIfSameDayAsDueDate)))
        return false;
    QLO_LOG("Alarm that is in the futur : %@ > %@\nAlarm: %@\nMain Record: %@", alarmDate.get(), reference.get(), alarm, owner.get());
    return true;
}

bool QLOSyncEventTransformer::privateDropAlarmFromRecordIfItDoesNotRespectMaxMinutesNbDelta(const ZoDictionary* alarm, ZoNumber* minutes) {
    ZoInteger relative = 0;
    if (!privateGetFromAlarm(alarm, &relative)) return true;
    double limitMinutes = minutes ? minutes->doubleValue() : 0;
    double limit = limitMinutes * 60;
    // The sign of the limit says which side is bounded. A limit of 60 drops an alarm 7200 seconds
    // before the reference, as that exceeds 3600, and keeps one at 1800 or one after it. A limit
    // of -60 drops alarms more than an hour after. A limit of 0 keeps just an alarm at the
    // reference itself.
    bool drop = limitMinutes > 0 ? relative > limit : limitMinutes < 0 ? relative < limit : relative != 0;
    if (drop) QLO_LOG("Dropping Alarm %lld seconds before its reference date, beyond %@ minutes: %@", static_cast<long long>(relative), minutes, alarm);
    return drop;
}

// Replaces the alarm's distance by the nearest one the phone offers. True means the alarm can be
// sent, changed or not; false means no allowed value fits. Without a list of values each alarm
// passes.
bool QLOSyncEventTransformer::privateAdaptToAllowedAlarmRelativeValues(ZoMutableDictionary* alarm) {
    if (!_allowedAlarmRelativeValues || _allowedAlarmRelativeValues->count() == 0) return true;
    ZoInteger relative = 0;
    if (!privateGetFromAlarm(alarm, &relative)) return false;
    // An alarm 930 seconds ahead counts as 15 minutes, but because of the odd 30 seconds it is not
    // an exact match and is rewritten to a full value.
    ZoInteger minutes = relative / 60;  // toward zero
    bool wholeMinutes = relative % 60 == 0;
    std::vector<double> allowed;
    for (const auto& v : *_allowedAlarmRelativeValues)
        if (auto* n = cast<ZoNumber>(v.get())) allowed.push_back(n->doubleValue());
    // The search below stops as soon as the distance grows, which is right just for values in
    // rising order.
    std::sort(allowed.begin(), allowed.end());
    for (double v : allowed)
        if (v == static_cast<double>(minutes) && wholeMinutes) return true;
    bool found = false;
    double best = 0, bestDistance = 0;
    for (double v : allowed) {
        // An alarm before the reference must not be turned into one after it, or the reverse; 0 is
        // open to both. With 0, 5, 15 and 60 allowed, 20 minutes gives 15, and the loop ends at
        // 60. On a tie the smaller value stays: 10 between 5 and 15 gives 5.
        if ((minutes < 0 && v > 0) || (minutes > 0 && v < 0)) continue;
        double distance = std::fabs(static_cast<double>(minutes) - v);
        if (!found || distance < bestDistance) {
            found = true;
            best = v;
            bestDistance = distance;
        } else if (distance > bestDistance) {
            break;
        }
    }
    if (!found) {
        QLO_LOG("Can't map alarm value to a device allowed one");
        return false;
    }
    // The date goes because an alarm holding both would still ring at the old time. The sign turns
    // round here: 15 minutes before is stored as -900 seconds.
    alarm->removeObjectForKey(HarloAttribute_Calendars_AudioAlarm_Triggerdate.get());
    auto duration = ZoNumber::numberWithInteger(static_cast<ZoInteger>(std::llround(best * -60)));
    alarm->setObject(duration, HarloAttribute_Calendars_AudioAlarm_Triggerduration.get());
    QLO_LOG("New alarm duration: %@", duration.get());
    return true;
}

// Moves the alarm to the start of its own day and keeps its form: a date stays a date and a
// duration stays a duration. If there is nothing to measure from, the alarm is left unchanged.
void QLOSyncEventTransformer::privateSetAlarmToMidnight(ZoMutableDictionary* alarm) {
    if (auto* trigger = cast<ZoDate>(get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerdate))) {
        auto shown = asCalendarDate(trigger);
        alarm->setObject(convertToMidnightInTimeZone(shown, ownZone(shown)), HarloAttribute_Calendars_AudioAlarm_Triggerdate.get());
        return;
    }
    if (!get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerduration)) {
        QLO_LOG("That's a really strange alarm: %@", alarm);
        return;
    }
    auto owner = alarmOwner(alarm);
    Ref<ZoDate> reference = owner ? referenceDateForAlarmComputationInTimeZone(owner, formattingZone()) : nullptr;
    if (!reference) {
        QLO_LOG("Can't set alarm time. Owner have no reference date: %@", owner.get());
        return;
    }
    auto moment = asCalendarDate(getAbsoluteAlarmForReferenceDate(alarm, reference));
    if (!moment) return;
    auto midnight = convertToMidnightInTimeZone(moment, ownZone(moment));
    // For an all-day event at 00:00 and a duration of -54000, the alarm rings at 09:00 the day
    // before; midnight of that day makes it -86400.
    alarm->setObject(ZoNumber::numberWithInteger(wholeSeconds(midnight->timeIntervalSinceDate(reference))),
                     HarloAttribute_Calendars_AudioAlarm_Triggerduration.get());
}

// An alarm with a date of its own can be resolved without a reference, but there is then no day to
// compare it with, so the answer is no.
bool QLOSyncEventTransformer::privateAlarmIsSameDayAsADEStartDate(const ZoDictionary* alarm) {
    auto owner = alarmOwner(alarm);
    Ref<ZoDate> reference = owner ? referenceDateForAlarmComputationInTimeZone(owner, formattingZone()) : nullptr;
    Ref<ZoDate> alarmDate = getAbsoluteAlarmForReferenceDate(alarm, reference);
    if (!alarmDate) {
        QLO_LOG("Bad alarm in : %@", alarm);
        return false;
    }
    return reference && sameDay(alarmDate, reference);
}

// Decides whether an alarm reaches the phone and in what form; null drops it. The order counts:
// the allowed values may rewrite the duration, the move to midnight works on that result, and the
// same-day test sees the alarm where it finally stands.
Ref<ZoMutableDictionary> QLOSyncEventTransformer::formatDisplayAndAudioAlarm(ZoMutableDictionary* alarm) {
    if (!alarm) return nullptr;
    // The manager can switch alarms off for the whole sync, so this is asked before any look at
    // the owner.
    if (auto* owner = dynamic_cast<QLOSyncEventTransformerOwner*>(_calendarManager))
        if (!owner->shouldSyncAlarm()) return nullptr;
    auto owner = alarmOwner(alarm);
    bool task = isTaskRecord(owner);
    bool allDay = isAllDayEvent(owner);
    if (_doNotSyncAlarmForTask && task) {
        QLO_LOG("Dropping Task's Alarm");
        return nullptr;
    }
    if (_doNotSyncAlarmForADE && allDay) {
        QLO_LOG("Dropping all-day event's Alarm");
        return nullptr;
    }
    if (_doNotSyncAlarmIfAfterStartDateTime && privateDropAlarmIfAfterStartDate(alarm)) {
        QLO_LOG("Dropping Alarm that is after Start Date/Time: %@", alarm);
        return nullptr;
    }
    // A limit of 0 means no limit here, although the called method would read it as "at the
    // reference only".
    if (_maxMinutesNbDeltaForAlarm && _maxMinutesNbDeltaForAlarm->doubleValue() != 0 &&
        privateDropAlarmFromRecordIfItDoesNotRespectMaxMinutesNbDelta(alarm, _maxMinutesNbDeltaForAlarm))
        return nullptr;
    if (!privateAdaptToAllowedAlarmRelativeValues(alarm)) {
        QLO_LOG("Dropping Alarm");
        return nullptr;
    }
    if (_doNotSyncAlarmIfCompleted && task && is(get(owner, HarloAttribute_Calendars_Task_Status), "completed")) {
        QLO_LOG("Dropping Alarm because task is completed");
        return nullptr;
    }
    if (allDay && _allDayAlarmAtMidnight) {
        QLO_LOG("Setting all day event alarm at midnight: %@", alarm);
        privateSetAlarmToMidnight(alarm);
    }
    if (_syncAlarmOnlyIfSameDayAsADEStartDate && allDay && !privateAlarmIsSameDayAsADEStartDate(alarm)) {
        QLO_LOG("Dropping Alarm that is not the same day as the all-day event start date: %@", alarm);
        return nullptr;
    }
    // Meant for phones whose due dates have a time; the operation changes the alarm in place and
    // its result is not used.
    if (!_dueDateIsDateOnly) runOperation("fixAlarmTimeIfDateOnlyDueDate:", alarm);
    // A duration has meaning just against a date, so a relative alarm whose owner is missing or
    // has no date cannot be placed and is dropped.
    if (get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerduration) && !(owner && referenceDateForAlarmComputationInTimeZone(owner, nullptr))) {
        QLO_LOG("corrupted data set, event or task %@\nwith no start date for relative alarm:%@", owner.get(), alarm);
        return nullptr;
    }
    return Ref<ZoMutableDictionary>(alarm);
}

// Leaves one alarm on phones that hold one. Audio comes before display: with one audio and two
// display alarms, the audio alarm stays and both others go. With display alarms alone, the first
// stays.
void QLOSyncEventTransformer::formatAssembledRecord(GenericDataClass* object) {
    if (!_hasOneAlarm || !object) return;
    // An object under assembly shrinks through its relation views, which
    // set the framework records left out aside for refusal.
    auto listFor = [&](const ZoConstantString& key) -> Ref<ZoMutableArray> {
        // The view has to be shrunk itself, not a copy, or the removed alarms would not be noted.
        if (object->isEditable()) return Ref<ZoMutableArray>(cast<ZoMutableArray>(object->valueForKey(key.get()).get()));
        ZoMutableDictionary* record = object->mutableDictionary();
        auto* list = cast<ZoArray>(get(record, key));
        if (!list) return nullptr;
        // Outside assembly the list may be shared, so a copy is shortened and put into the record
        // in its place.
        auto copy = Ref<ZoMutableArray>(cast<ZoMutableArray>(list->mutableCopy().get()));
        record->setObject(copy, key.get());
        return copy;
    };
    // Removes from the end so that the first alarms stay in order. A null list, for a relation the
    // record does not have, is left alone.
    auto keepFirst = [](ZoMutableArray* list, ZoUInteger keep) {
        while (list && list->count() > keep) list->removeObjectAtIndex(list->count() - 1);
    };
    auto audio = listFor(HarloRelationship_Calendars_Event_AudioAlarms);
    if (audio && audio->count() >= 1) {
        keepFirst(audio, 1);
        keepFirst(listFor(HarloRelationship_Calendars_Event_DisplayAlarms), 0);
        return;
    }
    auto display = listFor(HarloRelationship_Calendars_Event_DisplayAlarms);
    if (display && display->count() >= 2) keepFirst(display, 1);
}

// Rewrites the first alarm for the phone and notes how it looked before: relative or absolute,
// audio or display. Without an alarm just the reference date is saved.
void QLOSyncEventTransformer::_mangleAlarms(GenericDataClass* object) {
    ZoMutableDictionary* record = object->mutableDictionary();
    Ref<ZoString> relation;
    auto alarm = getFirstAlarmWithRelation(record, &relation);
    Ref<ZoDate> reference = referenceDateForAlarmComputationInTimeZone(record, formattingZone());
    // Saved even without an alarm, because one added on the phone may have to be measured from it
    // when it is read back.
    if (reference) object->setProperty(reference, kAlarmReferenceProperty.get());
    else QLO_LOG("event or todo with no start date nor due date %@", object->originalRecord());
    if (!alarm) return;
    QLO_ASSERT_MSG(relation, "alarm without relation: %@", alarm.get());
    if (!relation) return;
    auto* duration = cast<ZoNumber>(get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerduration));
    if (_hasOnlyAbsoluteAlarms) {
        // An alarm that already has a date is sent as it is and just noted as absolute, so that
        // reading back does not turn it into a duration.
        if (get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerdate)) {
            object->setBooleanProperty(true, kAlarmIsAbsoluteProperty.get());
        } else if (reference && duration) {
            object->setBooleanProperty(false, kAlarmIsAbsoluteProperty.get());
            // With a start at 10:00 and a duration of -900, the phone gets 09:45. The new
            // dictionary holds the trigger date alone and becomes the one alarm under this
            // relation.
            auto absolute = ZoMutableDictionary::dictionary();
            absolute->setObject(getAbsoluteAlarmForReferenceDate(alarm, reference), HarloAttribute_Calendars_AudioAlarm_Triggerdate.get());
            record->setObject(ZoArray::arrayWithObject(absolute), relation);
        } else {
            QLO_LOG("Strange alarm: %@\nRecord: %@", alarm.get(), record);
        }
    }
    if (_hasOneAlarmType) {
        bool display = relation->isEqualToString(HarloRelationship_Calendars_Event_DisplayAlarms.get());
        // Noted before the alarms move, since afterwards the relation no longer tells which kind
        // the alarm was.
        object->setBooleanProperty(display, kIsDisplayAlarmProperty.get());
        if (!display && _alarmTypeIsDisplay) moveAlarms(record, HarloRelationship_Calendars_Event_AudioAlarms, HarloRelationship_Calendars_Event_DisplayAlarms);
        else if (display && !_alarmTypeIsDisplay)
            moveAlarms(record, HarloRelationship_Calendars_Event_DisplayAlarms, HarloRelationship_Calendars_Event_AudioAlarms);
    }
}

// Undoes _mangleAlarms for the first alarm: the trigger becomes a duration again where needed,
// then the alarms return to their earlier relation.
void QLOSyncEventTransformer::_unmangleAlarms(GenericDataClass* object, ZoTimeZone* eventTimeZone, ZoTimeZone* phoneTimeZone) {
    ZoMutableDictionary* record = object->mutableDictionary();
    Ref<ZoString> relation;
    auto alarm = getFirstAlarmWithRelation(record, &relation);
    if (!alarm || !relation) return;
    if (_hasOnlyAbsoluteAlarms) {
        if (auto* trigger = cast<ZoDate>(get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerdate))) {
            // Changes how the trigger is shown, not the moment it stands for, so the difference
            // taken below is unaffected.
            if (eventTimeZone)
                if (auto* shown = cast<ZoCalendarDate>(trigger)) shown->setTimeZone(eventTimeZone);
            auto* absolute = cast<ZoNumber>(object->propertyForKey(kAlarmIsAbsoluteProperty.get()));
            // An alarm without the note, such as one added on the phone, is handled like a
            // relative one. A trigger at 09:45 and a start at 10:00 give -900.
            if (!absolute || !absolute->boolValue()) {
                Ref<ZoDate> reference = referenceDateForAlarmComputationInTimeZone(record, phoneTimeZone);
                if (!reference) {
                    // The record's own date is preferred because the user may have moved the event
                    // on the phone. If the saved date is missing too, the alarm stays absolute.
                    reference = cast<ZoDate>(object->propertyForKey(kAlarmReferenceProperty.get()));
                    if (reference) QLO_LOG("cannot find a reference, using our saved properties");
                }
                if (reference) {
                    auto relative = ZoMutableDictionary::dictionary();
                    relative->setObject(ZoNumber::numberWithInteger(wholeSeconds(trigger->timeIntervalSinceDate(reference))),
                                        HarloAttribute_Calendars_AudioAlarm_Triggerduration.get());
                    record->setObject(ZoArray::arrayWithObject(relative), relation);
                }
            }
        } else {
            QLO_LOG("fix the parser, it should not generate relative alarm");
        }
    }
    if (!_hasOneAlarmType) return;
    // Without the note nobody knows an earlier kind, so the alarm stays where the phone's parser
    // put it.
    auto* display = cast<ZoNumber>(object->propertyForKey(kIsDisplayAlarmProperty.get()));
    if (!display) return;
    bool inDisplay = relation->isEqualToString(HarloRelationship_Calendars_Event_DisplayAlarms.get());
    if (display->boolValue() && !inDisplay) moveAlarms(record, HarloRelationship_Calendars_Event_AudioAlarms, HarloRelationship_Calendars_Event_DisplayAlarms);
    else if (!display->boolValue() && inDisplay)
        moveAlarms(record, HarloRelationship_Calendars_Event_DisplayAlarms, HarloRelationship_Calendars_Event_AudioAlarms);
}

}  // namespace shaping
