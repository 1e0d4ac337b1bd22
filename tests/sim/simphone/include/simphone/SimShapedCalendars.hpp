#pragma once
// Events and tasks shaped by the record shaping over the real vCalendar
// parser: the calendar manager and its event transformer, the phone's key
// lists and version-2 phone descriptions of two phone models:
//
// - "zones": keeps time zones (dates go as instants), all-day events (as
//   days) and timed due dates;
// - "plain": no zones (dates go as the phone zone's wall clock), no all-day
//   events (they become timed, ending at 00:00 of the next day), due dates
//   as days (their 12:00 GMT on the phone's clock), no task status
//   (deduced from the completion date), priority 3 by default.
//
// Two more models take recurring events, exception dates, detached events
// and display alarms: "rules" (as "zones", and it holds recurrence rules)
// and "norules" (as "plain": series reach it as single occurrences).
// "window" is "rules" syncing no event before 2008 (dontSyncEventBeforeDate).
//
// `registerSimShapedCalendars` registers the calendar manager (again is
// harmless).

#include <string>

#include "simphone/SimPhone.hpp"

namespace simphone {

void registerSimShapedCalendars();

// Event, Task and Calendar.
zo::Ref<zo::ZoArray> simShapedCalendarEntityNames();
// Entity -> the phone's key list (entity name key first).
zo::Ref<zo::ZoDictionary> simShapedCalendarsEntities();
// The phone-conduit description (version 2) of the data class "Calendars"
// for the model; none for an unknown model.
zo::Ref<zo::ZoDictionary> simShapedCalendarsDescription(const std::string& model);

// The models "rules", "norules" and "window".
bool simShapedCalendarsRecurring(const std::string& model);
// Event, Task, Calendar, Recurrence and DisplayAlarm.
zo::Ref<zo::ZoArray> simShapedRecurringCalendarEntityNames();
// The key lists of those models (recurrences, exception and original
// dates, main and detached events, display alarms).
zo::Ref<zo::ZoDictionary> simShapedRecurringCalendarsEntities();

}  // namespace simphone
