#pragma once
// What record shaping reads of calendar records (dictionaries keyed by the
// schema's names): entity tests, alarms, all-day and multi-day tests, the
// alarm reference date. Missing keys answer NO or none.

#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoDictionary.hpp"

namespace shaping {

// The record must be a calendar (a broken invariant otherwise).
bool isCalendarReadOnly(const zo::ZoDictionary* record);
// The record must carry an entity name (a broken invariant otherwise).
bool _isEvent(const zo::ZoDictionary* record);
bool isRecurrent(const zo::ZoDictionary* record);
bool isDetached(const zo::ZoDictionary* record);
// The first display alarm, else the first audio alarm, else none; the
// relation's name goes to *relation when one is found and a place is given.
zo::Ref<zo::ZoDictionary> getFirstAlarmWithRelation(const zo::ZoDictionary* record, zo::Ref<zo::ZoString>* relation);
zo::Ref<zo::ZoDictionary> getFirstAlarm(const zo::ZoDictionary* record);
zo::Ref<zo::ZoDate> getFirstAlarmDate(const zo::ZoDictionary* record);
bool isAllDayEvent(const zo::ZoDictionary* record);
bool isAllDayTask(const zo::ZoDictionary* record);
bool isAllDayEventOrTask(const zo::ZoDictionary* record);
// End minus start more than a day (exactly one day is not).
bool isMultiDayEvent(const zo::ZoDictionary* record);
// An event's start (a task's due date); an all-day one at midnight of its
// day in the zone when a zone is given. *allDayDate gets the flag.
zo::Ref<zo::ZoDate> referenceDateForAlarmComputationInTimeZoneAllDayDate(const zo::ZoDictionary* record,
                                                                        zo::ZoTimeZone* zone, bool* allDayDate);
zo::Ref<zo::ZoDate> referenceDateForAlarmComputationInTimeZone(const zo::ZoDictionary* record, zo::ZoTimeZone* zone);
bool isDisplayAlarm(const zo::ZoDictionary* alarm);
bool isAbsoluteAlarm(const zo::ZoDictionary* alarm);
// The alarm's own trigger date, else the reference date moved by its
// trigger duration in whole seconds, else none.
zo::Ref<zo::ZoDate> getAbsoluteAlarmForReferenceDate(const zo::ZoDictionary* alarm, const zo::ZoDate* referenceDate);
// A yearly rule with interval 1 (or none) and no other rule part.
bool qlo_isSimpleYearlyEvent(const zo::ZoDictionary* rule);

}  // namespace shaping
