#pragma once
// Small helpers of the calendar format. The record shaping offers the same
// date and recurrence completions, but it sits above this library.
#include <string>

#include "zo/ZoArray.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoDictionary.hpp"

namespace formats::vcal {

inline zo::ZoString* K(const zo::ZoConstantString& c) { return c; }
// The leading integer of a text ("12x" -> 12, "-3" -> -3, "x" -> 0), clamped.
long leadingInt(const std::string& text);
// A raw value (bytes as UTF-8, or a text) as text; none otherwise.
zo::Ref<zo::ZoString> textOf(zo::ZoObject* value);
// The date's day as shown, at 12:00:00 / 00:00:00 in the zone.
zo::Ref<zo::ZoCalendarDate> middayGMT(const zo::ZoCalendarDate* date);
zo::Ref<zo::ZoCalendarDate> convertToMiddayInTimeZone(const zo::ZoCalendarDate* date, zo::ZoTimeZone* zone);
zo::Ref<zo::ZoCalendarDate> convertToMidnightInTimeZone(const zo::ZoCalendarDate* date, zo::ZoTimeZone* zone);
// Completes each rule from the start; until dates to midday GMT when asked.
void normalizeRecurrences(zo::ZoMutableArray* rules, zo::ZoCalendarDate* start, bool isAllDay, bool untilDateOnly);
// Sorted, equal dates removed.
zo::Ref<zo::ZoMutableArray> normalizedExDates(zo::ZoArray* dates);
void swapAlarms(zo::ZoMutableDictionary* record, zo::ZoString* aKey, zo::ZoString* dKey);

}  // namespace formats::vcal
