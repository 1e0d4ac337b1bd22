#pragma once
#include "zo/ZoArray.hpp"
#include "zo/ZoCalendarDate.hpp"

namespace shaping {

// normalizeRecurrenceWithStartDate on every rule; a rule that is not
// mutable is replaced in the list by its completed mutable copy.
void normalizeRecurrencesWithStartDate(zo::ZoMutableArray* rules, zo::ZoCalendarDate* startDate,
                                       zo::ZoObject* weekStartDay, bool isAllDay, bool untilDateIsDateOnly);

}  // namespace shaping
