// Calendar formats: the strftime-style letters %Y %m %d %H %M %S %z %Z and %%
// (%z is +hhmm, with the seconds appended when an offset has any), every
// other character standing for itself. Formatting shows an instant in a
// zone; parsing reads a wall-clock time in a zone (or in the zone that %z or
// %Z name) and gives the instant and that zone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zo/TimeZoneRules.hpp"

namespace zo::tz {

// The form used when no calendar format is given.
inline constexpr std::string_view kDefaultCalendarFormat = "%Y-%m-%d %H:%M:%S %z";

std::string formatInstant(std::string_view format, int64_t instant, const ZoneData& zone);

struct ParsedInstant {
  int64_t instant = 0;
  std::shared_ptr<const ZoneData> zone;
};

// Reading rules: %Y takes one to four digits, the other numbers one or two;
// fields must be in range (month 1-12, a day of that month, hour 0-23, minute
// and second 0-59); %z is +hhmm, -hhmm, +hh:mm or -hh:mm (or +hhmmss, as it
// is written for offsets with seconds) and gives the
// fixed-offset zone; %Z is an abbreviation of `zone` around that time, a
// zone name, or a common abbreviation (zoneNameForAbbreviation); a space matches one or more spaces; the whole text
// must be used. Fields the format lacks are taken from 2001-01-01 00:00:00.
// Local times in a gap or overlap read as ZoneData::instantOfLocal says.
// None for a text that does not fit.
std::optional<ParsedInstant> parseInstant(std::string_view text, std::string_view format,
                                          std::shared_ptr<const ZoneData> zone,
                                          Database& db = Database::shared());

}  // namespace zo::tz
