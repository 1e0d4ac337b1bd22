#pragma once
// The calendars data class's record transformer: what a phone model's
// calendar can hold (the capability keys of the data class's description)
// and how events and tasks are shaped for it: defaults, old yearly events
// moved into the window, all-day events made timed, whole minutes, task
// dates and status, the calendar's read-only state and the time zones the
// dates are written in; alarms dropped, moved to what the phone offers
// and set to its one form and kind. What mangling changed is kept in the
// device object's properties, and the way back undoes it: dates back in
// the event's own zone, task dates and status, disguised all-day events,
// the alarm's form and kind.
// Host sync thread only.

#include "shaping/GenericAssembler.hpp"
#include "shaping/QLOSyncDataClassHelper.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoNumber.hpp"

namespace shaping {

// The description turns both events and tasks off.
extern const char* const QLOCalendarsConfigurationError;  // "fix the configuation of calendars.  Either events or Todos must be enable"

// What the transformer asks of the calendar manager that owns it; an owner
// that does not answer it lets every alarm through.
class QLOSyncEventTransformerOwner {
public:
    virtual ~QLOSyncEventTransformerOwner() = default;
    // NO while alarms are not synced (the sync setting).
    virtual bool shouldSyncAlarm() const = 0;
};

class QLOSyncEventTransformer : public QLOSyncDataClassHelper, public GenericAssemblerDelegate {
    ZO_DECLARE_CLASS(QLOSyncEventTransformer)
public:
    QLOSyncEventTransformer() = default;
    // Raises ZoInvalidArgumentException with QLOCalendarsConfigurationError
    // when the description turns both events and tasks off.
    void initWithProperties(const zo::ZoDictionary* properties) override;
    void setDataClassManager(engine::DataClassManager* manager) override;
    // With dontSyncEventBeforeDate: the old-event filter for that client.
    zo::Ref<zo::ZoArray> extraFiltersForClientIdentifier(const zo::ZoString* clientIdentifier) override;

    // ---- Setters of keys that set other fields ----
    void setOnlyEvents(bool value);
    void setOnlyTasks(bool value);
    void setUntilDateIsDateOnlyForEvents(bool value) { _untilDateIsDateOnly = value; }
    void setTreatEventsTimeAs(zo::ZoString* value);
    void setHasTimeZone(bool value) { _supportsGMTDates = value; }
    void setDefaultUntilDateWhenMissing(zo::ZoString* text);
    void setDefaultDueDateWhenMissing(zo::ZoString* text);
    void setDontSyncEventBeforeDate(zo::ZoObject* value);
    void setDefaultPriority(zo::ZoNumber* value);
    void setMaxMinutesNbDeltaForAlarm(zo::ZoNumber* value);
    void setMotorolaLegacyCompatibility(bool value) { _motorolaLegacyCompatibility = value; }

    // ---- Questions ----
    bool hasAllDayEvents() const { return _hasAllDayEvents; }
    bool hasAllDayMultiDay() const { return _hasAllDayMultiDay; }
    bool supportsGMTDates() const { return _supportsGMTDates; }
    bool supportsTZForRecord(const zo::ZoDictionary* record) const;
    // The value of a capability by its key (for the tests and the log).
    zo::Ref<zo::ZoObject> capability(std::string_view key) const { return valueForKey(zo::ZoStr(key)); }

    // ---- Generic assembler tables ----
    zo::Ref<zo::ZoArray> masterRelationKeysForMasterEntity(const zo::ZoString* masterEntity) override;
    zo::Ref<zo::ZoDictionary> relationKeysToSubEntitiesForMasterEntity(const zo::ZoString* masterEntity) override;
    zo::Ref<zo::ZoDictionary> entityToBackRelationShipForMasterEntity(const zo::ZoString* masterEntity) override;
    zo::Ref<zo::ZoSet> extraKeysForMasterEntity(const zo::ZoString* masterEntity) override;
    void addCustomField(zo::ZoMutableDictionary*, const zo::ZoString*) override {}
    void sortRelation(zo::ZoMutableArray*, const zo::ZoDictionary*, const zo::ZoString*) override {}

    // ---- Records for the phone ----
    zo::Ref<zo::ZoArray> allPossibleEntities() const override;
    zo::Ref<zo::ZoMutableDictionary> formatRecord(zo::ZoMutableDictionary* record) override;
    zo::Ref<zo::ZoMutableDictionary> formatEventRecord(zo::ZoMutableDictionary* record);
    void formatYearlyEvent(zo::ZoMutableDictionary* record);
    zo::Ref<zo::ZoMutableDictionary> formatAllDayEventRecord(zo::ZoMutableDictionary* record);
    bool privateConvertToTimedEvent(zo::ZoMutableDictionary* record);
    zo::Ref<zo::ZoMutableDictionary> formatTimedEventRecord(zo::ZoMutableDictionary* record);
    zo::Ref<zo::ZoMutableDictionary> formatTaskRecord(zo::ZoMutableDictionary* record);
    // "completed" with a completion date, else "needsaction".
    zo::Ref<zo::ZoMutableDictionary> formatStatusFromCompletionDate(zo::ZoMutableDictionary* record);
    void mangleRecordBeforePushingToDevice(GenericDataClass* object) override;
    void _mangleCompletionDate(GenericDataClass* object);

    // ---- Phone records back ----
    // A record of another entity than event or task is left as it is.
    void unmangleRecordAfterReadingFromDevice(GenericDataClass* object) override;
    void _unmangleTimeZone(GenericDataClass* object, zo::ZoTimeZone* eventTimeZone, zo::ZoTimeZone* phoneTimeZone);
    void _unmangleTask(GenericDataClass* object);
    void _unmangleAllDay(GenericDataClass* object);
    // The phone description's zone (the formatting zone without a conduit).
    zo::Ref<zo::ZoTimeZone> phoneOwnTimeZone() const;

    // ---- Alarms ----
    // The alarm to send, or none (dropped).
    zo::Ref<zo::ZoMutableDictionary> formatDisplayAndAudioAlarm(zo::ZoMutableDictionary* alarm);
    // Trims the assembled object to one alarm when the phone holds one.
    void formatAssembledRecord(GenericDataClass* object) override;
    // Seconds from the alarm to its owner's reference date (positive
    // before it); NO when either date is missing.
    bool privateGetFromAlarm(const zo::ZoDictionary* alarm, zo::ZoInteger* relativeValue);
    bool privateDropAlarmIfAfterStartDate(const zo::ZoDictionary* alarm);
    bool privateDropAlarmFromRecordIfItDoesNotRespectMaxMinutesNbDelta(const zo::ZoDictionary* alarm, zo::ZoNumber* minutes);
    // NO drops the alarm; a kept one may get one of the allowed offsets.
    bool privateAdaptToAllowedAlarmRelativeValues(zo::ZoMutableDictionary* alarm);
    void privateSetAlarmToMidnight(zo::ZoMutableDictionary* alarm);
    bool privateAlarmIsSameDayAsADEStartDate(const zo::ZoDictionary* alarm);
    void _mangleAlarms(GenericDataClass* object);
    void _unmangleAlarms(GenericDataClass* object, zo::ZoTimeZone* eventTimeZone, zo::ZoTimeZone* phoneTimeZone);

    // ---- Recurrence ----
    // YES when the phone can hold the event's one rule; NO expands it.
    bool deviceSupportRecurrentEvent(GenericDataClass* object);
    bool deviceHandleRule(zo::ZoDictionary* rule, zo::ZoDictionary* event, const zo::ZoString* masterIdentifier,
                          zo::ZoDictionary* originalEvent);
    // The phone's zone for the next sync, which the weekday check reads an
    // event's start in (none skips the check).
    void setNextTimeZone(zo::ZoTimeZone* zone) { _nextTimeZone = zone; }
    zo::Ref<zo::ZoMutableDictionary> formatRecurrence(zo::ZoMutableDictionary* rule);
    void _mangleRecurrenceBeforeTimeZoneMangling(GenericDataClass* object, bool convertAllDayToDateTime);
    void _mangleRecurrenceAfterTimeZoneMangling(GenericDataClass* object);
    // The way back: exception dates at the start's time, the rule's end at
    // the end of its day in the event's zone, the detached dates taken out
    // again unless they were exception dates of their own.
    void _unmangleRecurrenceBeforeTimeZoneUnMangling(GenericDataClass* object);
    void _unmangleRecurrenceAfterTimeZoneUnMangling(GenericDataClass* object, zo::ZoTimeZone* eventTimeZone);
    zo::Ref<zo::ZoMutableArray> privateConvertArrayToTimedCalendarDate(const zo::ZoArray* dates) const;
    void _mangleTimeZone(GenericDataClass* object, zo::ZoTimeZone* eventTimeZone);

private:
    static void registerKeys();
    void applyDefaults();
    zo::ZoTimeZone* formattingZone() const;
    zo::Ref<zo::ZoObject> runOperation(const char* name, zo::ZoObject* value);
    tressel::HarloRecordSnapshot* snapshot() const;
    zo::Ref<zo::ZoDictionary> alarmOwner(const zo::ZoDictionary* alarm) const;

    engine::DataClassManager* _calendarManager = nullptr;
    zo::Ref<zo::ZoTimeZone> _nextTimeZone;
    bool _symbianLogged = false;

    bool _hasEvent = false, _hasTask = false;
    bool _supportsGMTDates = false, _supportsTZ = false;
    bool _supportsTZInRecurrentEvents = false, _supportsTZInRegularEvents = false, _supportsTZInTodo = false;
    bool _setDefaultClass = false, _setDefaultStatus = false;
    zo::Ref<zo::ZoNumber> _defaultPriority;
    bool _hasAllDayEvents = false, _hasAllDayFromMidnightTo235900 = false, _hasAllDayMultiDay = false;
    bool _needsEndDateAtMidnight00 = false, _hasFakeAllDay = false, _allDayInLocalDateTime = false;
    bool _allDayAlarmAtMidnight = false, _allDayHaveNoLocation = false;
    bool _hasVCalRecurrence = false, _hasSymbianRecurrence = false;
    bool _handleAllDayRecurrent = false, _handleMultiDayRecurrent = false, _hasFullRecurrence = false;
    bool _needsToFormatCountToUntilDate = false, _needsToFormatUntilDateToCount = false;
    bool _hasDetachEvents = false, _needsToFormatUntilDateToLastOccurrence = false;
    zo::Ref<zo::ZoCalendarDate> _untilDateValueWhenMissing;
    zo::Ref<zo::ZoNumber> _countValueWhenMissing;
    bool _hasOneAlarm = false, _hasOneAlarmType = false, _alarmTypeIsDisplay = false;
    bool _hasOnlyRelativeAlarm = false, _hasOnlyAbsoluteAlarms = false;
    bool _doNotSyncAlarmIfAfterStartDateTime = false, _doNotSyncAlarmIfSameDayAsADE = false;
    bool _syncAlarmOnlyIfSameDayAsADEStartDate = false, _doNotSyncAlarmIfSameDayAsDueDate = false;
    bool _doNotSyncAlarmIfCompleted = false, _doNotSyncAlarmForTask = false, _doNotSyncAlarmForADE = false;
    bool _setAllDayTimeWithAlarmTime = false;
    zo::Ref<zo::ZoNumber> _maxMinutesNbDeltaForAlarm;
    zo::Ref<zo::ZoArray> _allowedAlarmRelativeValues;
    bool _tasksNeedsDate = false;
    bool _exDatesAreDateOnly = false, _untilDateIsDateOnly = false, _dueDateIsDateOnly = false;
    bool _completionDateIsDateOnly = false, _setDueDateToCompletionDateIfCompleted = false;
    bool _statusDeducedFromCompletionDate = false;
    zo::Ref<zo::ZoCalendarDate> _dueDateValueWhenMissing;
    zo::Ref<zo::ZoCalendarDate> _dontSyncEventBeforeDate;
    bool _motorolaLegacyCompatibility = false;
};

}  // namespace shaping
