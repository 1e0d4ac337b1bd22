#pragma once
// Date steps and orderings shared by the recurrence rule and its frequency
// rules.

#include <algorithm>
#include <cstdint>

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

}  // namespace rules

}  // namespace calcore
