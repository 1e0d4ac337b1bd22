#pragma once
// What record shaping changes in calendar records and recurrence rules.

#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoDictionary.hpp"

namespace shaping {

// With a date, the audio alarms become one alarm at that date.
void setFirstAlarm(zo::ZoMutableDictionary* record, zo::ZoDate* date);
// Removes the rules, the detached events and the exception dates.
void cleanFromRecurrenceStuff(zo::ZoMutableDictionary* record);
// Moves an event's or task's dates between zones: each date is first shown
// in the source zone (in place), then converted into the target zone
// (same wall clock). Rules follow a start that changes day; date-only
// values (all-day events and tasks, and what the flags name) stay.
void convertDatesInTimeZone(zo::ZoMutableDictionary* record, zo::ZoTimeZone* targetZone, zo::ZoTimeZone* sourceZone,
                            bool completionDateIsDateOnly, bool untilDateIsDateOnly, bool exDatesAreDateOnly);
// Completes the event's rules from its start date and all-day flag.
void qlo_normalizeAssembledEvent(zo::ZoMutableDictionary* record);
// Completes one rule: week days, month day or month from the start, an
// interval of 1, and an until date at noon GMT of its day for all-day
// events or date-only until dates.
void normalizeRecurrenceWithStartDate(zo::ZoMutableDictionary* rule, zo::ZoCalendarDate* startDate,
                                      zo::ZoObject* weekStartDay, bool isAllDay, bool untilDateIsDateOnly);

}  // namespace shaping
