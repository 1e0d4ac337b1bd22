#pragma once
// Date conversions between zones. Showing a date in a zone keeps the
// instant (setTimeZone); converting keeps the wall-clock fields.

#include "zo/ZoCalendarDate.hpp"

namespace shaping {

// The receiver's day (as shown in its own zone) at 00:00:00 in the zone.
zo::Ref<zo::ZoCalendarDate> convertToMidnightInTimeZone(const zo::ZoCalendarDate* date, zo::ZoTimeZone* zone);
// The same day at 12:00:00 in the zone.
zo::Ref<zo::ZoCalendarDate> convertToMiddayInTimeZone(const zo::ZoCalendarDate* date, zo::ZoTimeZone* zone);
// The same wall-clock time in the zone.
zo::Ref<zo::ZoCalendarDate> convertInTimeZone(const zo::ZoCalendarDate* date, zo::ZoTimeZone* zone);
// That day at 12:00:00 GMT.
zo::Ref<zo::ZoCalendarDate> allDayDateWithYear(zo::ZoInteger year, zo::ZoInteger month, zo::ZoInteger day);

}  // namespace shaping
