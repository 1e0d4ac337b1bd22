// Proleptic Gregorian calendar arithmetic on plain integers, shared by the
// time-zone rules and the calendar dates. Instants are whole seconds since
// 1970-01-01 00:00:00 GMT; "local seconds" are the same count for a wall clock.
#pragma once

#include <cstdint>

namespace zo::civil {

constexpr int64_t kSecondsPerDay = 86400;
// 2001-01-01 00:00:00 GMT, the platform's reference date, as seconds since 1970.
constexpr int64_t kReferenceDateUnix = 978307200;

constexpr bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysInMonth(int64_t year, int month);

// Floor division and remainder that never go negative.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Days since 1970-01-01 of a valid date (month 1-12, day 1-31).
int64_t daysFromCivil(int64_t year, int month, int day);

struct Fields {
  int64_t year = 1970;
  int month = 1;   // 1-12
  int day = 1;     // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;    // 0 = Sunday
  int dayOfYear = 1;  // 1-366
};

// Wall-clock fields of a count of (local) seconds since 1970.
Fields fieldsFromSeconds(int64_t seconds);

// Seconds since 1970 of any combination of fields: months outside 1-12 carry
// into the year, and days, hours, minutes and seconds out of range run on into
// the neighbouring units (day 0 is the last day of the previous month).
int64_t secondsFromFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                          int64_t second);

}  // namespace zo::civil
