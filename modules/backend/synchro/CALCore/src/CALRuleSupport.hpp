#pragma once
// Date steps, orderings and filters shared by the recurrence rule and its
// frequency rules.

#include <algorithm>
#include <cstdint>

#include "CALCore/CALDateKinds.hpp"
#include "CALCore/CALRecurrenceRule.hpp"

namespace calcore {

namespace rules {

inline zo::Ref<CALDate> plusDays(const CALDate* d, std::int64_t days) {
    return d->dateByAddingYears(0, 0, static_cast<std::int32_t>(days), 0, 0, 0);
}

inline std::int64_t wholeDays(const CALDate* later, const CALDate* earlier) {
    std::int32_t days = 0;
    later->years(nullptr, nullptr, &days, nullptr, nullptr, nullptr, earlier);
    return days;
}

inline void sortRanges(CALRangeList& ranges) {
    std::stable_sort(ranges.begin(), ranges.end(), [](const zo::Ref<CALTimeRange>& a, const zo::Ref<CALTimeRange>& b) {
        return a->compareStartDate(b.get()) == zo::ZoOrderedAscending;
    });
}

// A time of a calendar day in the start's kind: floating for a floating
// start (the wall clock a zoned start expands on), else in the start's
// zone; the periods made from it give dates of that kind.
inline zo::Ref<CALDate> dateOfKind(const CALDate* start, std::int32_t year, std::uint32_t month, std::uint32_t day,
                                   std::uint32_t hour = 0, std::uint32_t minute = 0, std::uint32_t second = 0) {
    if (dynamic_cast<const CALFloatingDateTime*>(start)) return CALFloatingDateTime::dateWithYear(year, month, day, hour, minute, second);
    return CALDateTime::dateWithYear(year, month, day, hour, minute, second, start->timeZone());
}

// The weeks of year y that the list names (from the year's end when below
// 0; none that the year does not have), weeks starting on `weekStart`, in
// the kind of `kind` (dateOfKind).
CALRangeList listedWeeksOfYear(const std::vector<std::int32_t>& weeks, std::int32_t weekStart, const CALDate* kind,
                               std::int32_t y);
// A day range [day, day + 1 day - 1 s].
zo::Ref<CALTimeRange> dayRange(const CALDate* day);
// Days from the date to the next (or back to the previous) weekday `day`
// (0 = Sunday), 0 when the date is on it.
std::int32_t numberOfDaysUntilNextOccurrenceOfDay(std::int32_t day, const CALDate* date);
std::int32_t numberOfDaysUntilPreviousOccurrenceOfDay(std::int32_t day, const CALDate* date);
// The dates inside the window (its end left out when asked).
CALDateList filterOccurrences(const CALDateList& dates, const CALTimeRange* window, bool excludingEndDate);
// The same on a list nobody else keeps, in place.
CALDateList filterOccurrences(CALDateList&& dates, const CALTimeRange* window, bool excludingEndDate);
// Puts the recurrence start first when the range holds it and it is missing.
void addRecStartDateIfNeeded(CALDateList& dates, const CALTimeRange* range, const CALDate* start);
// Whether a start expands on its wall clock (it has a zone).
bool expandsOnWallClock(const CALDate* start);

}  // namespace rules

}  // namespace calcore
