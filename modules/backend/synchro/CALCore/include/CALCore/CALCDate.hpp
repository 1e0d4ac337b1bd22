#pragma once
// The calendar library's component record and the plain arithmetic on it.
// Proleptic Gregorian calendar; day number 0 is 0001-01-01 and absolute
// seconds count from 0001-01-01 00:00:00. No time zones here: the date
// classes move a record into the wanted zone first.
//
// A record may hold any values. Only CALCDateAdd (and what calls it) brings
// it back into the normalised ranges. Every function is defined for every
// value a record can hold (archives and callers may store anything): out of
// range arithmetic wraps instead of trapping, and a month outside 1 to 12 is
// read as the month it stands for (month 13 of 2008 is January 2009).

#include <cstdint>

namespace calcore {

struct _CALCDate {
    std::int64_t second;
    std::int64_t minute;
    std::int64_t hour;
    std::int64_t day;
    std::int64_t month;
    std::int64_t year;
};

// Rows: 0 common years, 1 leap years.
extern const std::uint16_t CALCDaysBeforeMonth[2][14];
extern const std::uint8_t CALCDaysInMonth[2][13];
// Low byte month, high byte day of the month, by day of the year.
extern const std::uint16_t (&CALCMonthDayOfYearDay)[2][367];

// Unit flags of CALCDateDifference.
enum : unsigned {
    CALCDateUnitSeconds = 0x01,
    CALCDateUnitMinutes = 0x02,
    CALCDateUnitHours = 0x04,
    CALCDateUnitDays = 0x08,
    CALCDateUnitMonths = 0x10,
    CALCDateUnitYears = 0x20,
    CALCDateUnitAll = 0x3f,
};

// The reference dates at their absolute seconds.
inline constexpr std::int64_t CALCAbsoluteSecondsAt2001 = 63113904000LL;
inline constexpr std::int64_t CALCAbsoluteSecondsAt1970 = 62135596800LL;

bool CALCIsLeapYear(std::int64_t year);
std::uint32_t CALCDaysBeforeYear(std::int32_t year);
std::int32_t CALCDayOfCommonEraOfMonthStart(std::int32_t year, std::int32_t month);
std::int64_t CALCDateDayOfCommonEra(const _CALCDate* date);
int CALCDateDayOfYear(const _CALCDate* date);
int CALCDateDayOfWeek(const _CALCDate* date);  // 0 = Sunday
int CALCDateDayCountInMonth(const _CALCDate* date);
std::int64_t CALCDateAbsoluteSeconds(const _CALCDate* date);  // 0 for none
void CALCDateSetDayOfCommonEra(_CALCDate* date, std::int32_t dayNumber);
bool CALCDateNormalizeTime(_CALCDate* date);
void CALCDateNormalizeDate(_CALCDate* date);
void CALCDateAdd(_CALCDate* date, const _CALCDate* delta);
void CALCDateAddSeconds(_CALCDate* date, std::int64_t seconds);
bool CALCDateIsEqual(const _CALCDate* a, const _CALCDate* b);
bool CALCDateIsBefore(const _CALCDate* a, const _CALCDate* b);
bool CALCDateIsAfter(const _CALCDate* a, const _CALCDate* b);
std::int64_t CALCDateTimeOfDayDifference(const _CALCDate* later, const _CALCDate* earlier, _CALCDate* result);
void CALCDateDifference(const _CALCDate* a, const _CALCDate* b, _CALCDate* result, unsigned units);
bool CALCDateIsValidTime(const _CALCDate* date);
bool CALCDateIsValidDate(const _CALCDate* date);
void CALCMonthAndDayOfYearDay(int dayOfYear, std::int32_t year, int* month, int* day);

// Day numbers on the full 64-bit year, also before year 1 (the
// distant-past sentinel lies there); equal to the 32-bit ones from year 1 on.
std::int64_t CALCDaysBeforeYear64(std::int64_t year);
void CALCDateSetDayOfCommonEra64(_CALCDate* date, std::int64_t dayNumber);

// A double count of seconds truncated toward zero; saturates out of range
// and gives 0 for NaN, where a plain cast would be undefined.
std::int64_t CALCTruncateSeconds(double seconds);

}  // namespace calcore
