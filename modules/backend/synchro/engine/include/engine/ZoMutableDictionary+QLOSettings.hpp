#pragma once
// The sync settings: typed values with defaults (a missing key read stores
// its default, so the settings a host reads back show what a sync used), the
// anchor date and the window of calendar events the device receives, and
// the state and mode of first sync of the contacts and calendars data
// classes.

#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoDictionary.hpp"

namespace engine {

extern const zo::ZoConstantString QLOSyncAnchorDateKey;                 // "AnchorDate"
extern const zo::ZoConstantString QLOSyncPriorToDateIsEnabledKey;       // "DontSyncEventsPriorToDateIsEnabled"
extern const zo::ZoConstantString QLOSyncPriorToDateValueKey;           // "DontSyncEventsPriorToDateValue"
extern const zo::ZoConstantString QLOSyncAfterDateIsEnabledKey;         // "DontSyncEventsAfterDateIsEnabled"
extern const zo::ZoConstantString QLOSyncAfterDateValueKey;             // "DontSyncEventsAfterDateValue"

void qlo_setBool(zo::ZoMutableDictionary* settings, bool value, const zo::ZoString* key);
bool qlo_boolForKey(zo::ZoMutableDictionary* settings, const zo::ZoString* key, bool defaultValue);
void qlo_setInt(zo::ZoMutableDictionary* settings, std::int32_t value, const zo::ZoString* key);
std::int32_t qlo_intForKey(zo::ZoMutableDictionary* settings, const zo::ZoString* key, std::int32_t defaultValue);
zo::Ref<zo::ZoObject> qlo_valueForKey(zo::ZoMutableDictionary* settings, const zo::ZoString* key,
                                      zo::ZoObject* defaultValue);

// "AnchorDate" as it is, else the current anchor date (not stored).
zo::Ref<zo::ZoCalendarDate> qlo_anchorDate(zo::ZoMutableDictionary* settings);
// The window of events: from so far before the anchor date to so far
// after it, by the codes of the two "DontSyncEvents..." pairs. A month span
// that lands on a day its month lacks ends on the month's last day.
zo::Ref<zo::ZoCalendarDate> qlo_leftExpansionWindow(zo::ZoMutableDictionary* settings);
zo::Ref<zo::ZoCalendarDate> qlo_rightExpansionWindow(zo::ZoMutableDictionary* settings);

// Only the contacts and calendars data classes have these; any other name
// is a broken invariant.
std::int32_t qlo_dataClassState(zo::ZoMutableDictionary* settings, const zo::ZoString* dataClass);
void qlo_setDataClass(zo::ZoMutableDictionary* settings, const zo::ZoString* dataClass, std::int32_t state);
std::int32_t qlo_modeOfFirstSyncForDataClass(zo::ZoMutableDictionary* settings, const zo::ZoString* dataClass);
void qlo_setModeOfFirstSync(zo::ZoMutableDictionary* settings, std::int32_t mode, const zo::ZoString* dataClass);

// Midnight at the start of the current week (Sunday), in the default zone.
zo::Ref<zo::ZoCalendarDate> qlo_currentAnchorDate();
// The same for a given moment, in that date's zone.
zo::Ref<zo::ZoCalendarDate> qlo_anchorDateForDate(const zo::ZoCalendarDate* now);

// The date that many months later (earlier when negative) on the wall clock
// of its zone, kept within the target month.
zo::Ref<zo::ZoCalendarDate> qlo_dateByAddingMonths(const zo::ZoCalendarDate* date, zo::ZoInteger months);

}  // namespace engine
