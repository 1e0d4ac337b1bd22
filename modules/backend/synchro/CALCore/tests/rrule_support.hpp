#pragma once
// Helpers of the recurrence tests: rules from RFC 5545 RRULE texts, and
// libical's recurrence iterator (loaded at run time) as an oracle.
#include <string>
#include <vector>

#include "CALCore/CALFrequencyRules.hpp"

namespace caltest {
using namespace calcore;

// A rule of the frequency with the text's parts; none for an unknown one.
zo::Ref<CALRecurrenceRule> ruleFromText(const std::string& rrule, zo::ZoTimeZone* zone = nullptr);
// "20240105T090000" as a date-time in the zone (floating when none).
zo::Ref<CALDate> dateFromText(const std::string& text, zo::ZoTimeZone* zone);
// The local components as "20240105T090000".
std::string compact(const CALDate* date);
// libical's occurrences from the floating start, before the end (compact
// texts), at most limit; empty with *available false when libical is not there.
std::vector<std::string> libicalOccurrences(const std::string& rrule, const std::string& start, const std::string& end,
                                            std::size_t limit, bool* available);

}  // namespace caltest
