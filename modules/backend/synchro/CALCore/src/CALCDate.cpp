/*
 * Does calendar arithmetic on _CALCDate records, which hold six integer fields and no time zone,
 * in the Gregorian calendar extended backwards. The pivot is a day number, 0 for 1 January of year
 * 1: year, month and day are turned into it, and CALCDateSetDayOfCommonEra64 turns it back into
 * fields. Additions put raw sums in the fields and then normalise, time before date, because a
 * time carry can push the day out of its month. Comparisons and differences read the fields as
 * stored, so their answers follow the calendar when both records are already normalised.
 */
#include "CALCore/CALCDate.hpp"

#include <cmath>
#include <type_traits>

namespace calcore {

namespace {

// Wrapping arithmetic: a record may hold anything (an archive chose it), and
// out-of-range values must give some value, never undefined behaviour.
inline std::int64_t wadd(std::int64_t a, std::int64_t b) {
    // Unsigned overflow wraps where signed overflow is undefined: INT64_MAX plus 1 comes out as
    // INT64_MIN.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wsub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t wmul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
inline std::int64_t wneg(std::int64_t a) { return wsub(0, a); }

// Floor division and modulo by a positive divisor, so that negative values
// borrow from the next larger unit.
template <class I>
inline I floorDiv(I a, I b) {
    if constexpr (std::is_unsigned_v<I>) {
        return a / b;
    } else {
        I q = a / b;
        // Division truncates toward 0, so a negative remainder means the quotient is one too high:
        // -1 / 60 gives 0 and becomes -1, while floorMod gives 59.
        if (a % b < 0) --q;
        return q;
    }
}
template <class I>
inline I floorMod(I a, I b) {
    I r = a % b;
    if (r < 0) r += b;
    return r;
}

inline int leapRow(std::int64_t year) { return CALCIsLeapYear(year) ? 1 : 0; }

// Brings a month outside 1 to 12 into range, carrying whole years.
inline void foldMonth(std::int64_t& year, std::int64_t& month) {
    if (month >= 1 && month <= 12) return;
    std::int64_t q = month / 12;
    std::int64_t r = month % 12;
    // Month 0 has q 0 and r 0 and becomes month 12 of the year before; month 24 has q 2 and r 0
    // and becomes month 12 of the next year.
    if (r <= 0) {
        r += 12;
        q -= 1;
    }
    year = wadd(year, q);
    month = r;
}

// The parameters are copies, so folding them here leaves the caller's record as it was.
inline std::int64_t monthStart64(std::int64_t year, std::int64_t month) {
    foldMonth(year, month);
    return wadd(CALCDaysBeforeYear64(year), CALCDaysBeforeMonth[leapRow(year)][month]);
}

inline int daysInMonth64(std::int64_t year, std::int64_t month) {
    foldMonth(year, month);
    return CALCDaysInMonth[leapRow(year)][month];
}

// One step of time normalising: lo into [0, n), carrying into hi.
inline void carry(std::int64_t& lo, std::int64_t& hi, std::int64_t n) {
    if (lo >= 0 && lo < n) return;
    hi = wadd(hi, floorDiv(lo, n));
    lo = floorMod(lo, n);
}

inline std::int64_t timeOfDay(const _CALCDate* d) {
    return wadd(wadd(wmul(d->hour, 3600), wmul(d->minute, 60)), d->second);
}

// Peter Baum's method on a March-based year, in integers.
template <class I>
void civilFromDayNumber(I dayNumber, I& year, I& month, I& day) {
    // Counting years from March puts the leap day at the year's end, so one formula covers the
    // month lengths. Day number 0 gives z 307, y 0, k 307, m 13 and d 1; month 13 then becomes
    // January of year 1.
    const I z = dayNumber + 1 + 306;
    // a counts whole centuries, and b the leap days they skipped; adding b back lets the year come
    // from plain four-year cycles of 1461 days.
    const I a = floorDiv<I>(4 * z - 1, 146097);
    const I b = a - floorDiv<I>(a, 4);
    I y = floorDiv<I>(4 * b + 4 * z - 1, 1461);
    const I k = b + z - floorDiv<I>(1461 * y, 4);
    I m = floorDiv<I>(5 * k + 456, 153);
    const I d = k - floorDiv<I>(153 * m - 457, 5);
    if (m > 12) {
        y += 1;
        m -= 12;
    }
    year = y;
    month = m;
    day = d;
}

struct MonthDayTable {
    std::uint16_t t[2][367];
};

constexpr MonthDayTable makeMonthDayOfYearDay() {
    constexpr std::uint8_t lengths[2][13] = {
        {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
        {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    };
    // Entry 0 of both rows and entry 366 of the common-year row are not filled below and stay 0,
    // meaning no such day.
    MonthDayTable table{};
    for (int row = 0; row < 2; ++row) {
        int n = 1;
        for (int m = 1; m <= 12; ++m) {
            // Month in the low byte, day in the high byte: day 60 is 1 March (0x0103) in the
            // common row and 29 February (0x1D02) in the leap row.
            for (int d = 1; d <= lengths[row][m]; ++d) table.t[row][n++] = static_cast<std::uint16_t>(m | (d << 8));
        }
    }
    return table;
}
constexpr MonthDayTable kMonthDayOfYearDay = makeMonthDayOfYearDay();

}  // namespace

// Row 1 is for leap years. Columns are months from 1; column 0 is a filler and column 13 holds the
// year's length.
const std::uint16_t CALCDaysBeforeMonth[2][14] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

const std::uint8_t CALCDaysInMonth[2][13] = {
    {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

const std::uint16_t (&CALCMonthDayOfYearDay)[2][367] = kMonthDayOfYearDay.t;

// A century year is leap when its century number divides by 4: 1900 gives 19 and is common, 2000
// gives 20 and is leap.
bool CALCIsLeapYear(std::int64_t year) {
    if ((year & 3) != 0) return false;
    if (year % 100 != 0) return true;
    return ((year / 100) & 3) == 0;
}

std::uint32_t CALCDaysBeforeYear(std::int32_t year) {
    const std::uint32_t a = static_cast<std::uint32_t>(year) - 1u;
    return 365u * a + a / 4u - (a / 100u - a / 400u);
}

std::int64_t CALCDaysBeforeYear64(std::int64_t year) {
    // Below this bound 365 * a fits easily in 64 bits, and with nothing negative plain division
    // already floors.
    if (year >= 1 && year < (std::int64_t{1} << 50)) {
        const std::uint64_t a = static_cast<std::uint64_t>(year - 1);
        return static_cast<std::int64_t>(365 * a + a / 4 - a / 100 + a / 400);
    }
    // For year 0, a is -1 and the sum is -365 - 1 + 1 - 1 = -366, as year 0 is a leap year.
    const std::int64_t a = wsub(year, 1);
    return wadd(wsub(wadd(wmul(a, 365), floorDiv<std::int64_t>(a, 4)), floorDiv<std::int64_t>(a, 100)),
                floorDiv<std::int64_t>(a, 400));
}

std::int32_t CALCDayOfCommonEraOfMonthStart(std::int32_t year, std::int32_t month) {
    return static_cast<std::int32_t>(monthStart64(year, month));
}

std::int64_t CALCDateDayOfCommonEra(const _CALCDate* date) {
    return wadd(monthStart64(date->year, date->month), wsub(date->day, 1));
}

// Counts from 1: 1 March gives 59 + 1 = 60 in a common year and 61 in a leap year.
int CALCDateDayOfYear(const _CALCDate* date) {
    std::int64_t year = date->year, month = date->month;
    foldMonth(year, month);
    return static_cast<int>(wadd(CALCDaysBeforeMonth[leapRow(year)][month], date->day));
}

int CALCDateDayOfWeek(const _CALCDate* date) {
    // Day number 0 is a Monday, so adding 1 makes Sunday 0; floorMod keeps dates before year 1
    // within 0 to 6.
    return static_cast<int>(floorMod<std::int64_t>(wadd(CALCDateDayOfCommonEra(date), 1), 7));
}

int CALCDateDayCountInMonth(const _CALCDate* date) { return daysInMonth64(date->year, date->month); }

std::int64_t CALCDateAbsoluteSeconds(const _CALCDate* date) {
    if (!date) return 0;
    return wadd(wmul(CALCDateDayOfCommonEra(date), 86400), timeOfDay(date));
}

void CALCDateSetDayOfCommonEra64(_CALCDate* date, std::int64_t dayNumber) {
    // The conversion multiplies the day number by 4, so this limit keeps its steps inside 64 bits;
    // anything beyond goes through 128 bits.
    constexpr std::int64_t kNarrow = std::int64_t{1} << 60;
    if (dayNumber >= 0 && dayNumber < kNarrow) {
        // From year 1 on every step divides non-negative numbers.
        std::uint64_t y, m, d;
        civilFromDayNumber<std::uint64_t>(static_cast<std::uint64_t>(dayNumber), y, m, d);
        date->year = static_cast<std::int64_t>(y);
        date->month = static_cast<std::int64_t>(m);
        date->day = static_cast<std::int64_t>(d);
        return;
    }
    if (dayNumber > -kNarrow && dayNumber < kNarrow) {
        civilFromDayNumber<std::int64_t>(dayNumber, date->year, date->month, date->day);
        return;
    }
    __int128 y, m, d;
    civilFromDayNumber<__int128>(dayNumber, y, m, d);
    date->year = static_cast<std::int64_t>(y);
    date->month = static_cast<std::int64_t>(m);
    date->day = static_cast<std::int64_t>(d);
}

void CALCDateSetDayOfCommonEra(_CALCDate* date, std::int32_t dayNumber) { CALCDateSetDayOfCommonEra64(date, dayNumber); }

bool CALCDateNormalizeTime(_CALCDate* date) {
    // Smallest unit first, since each carry can push the next one over: 23:59:60 on day 31 becomes
    // 00:00:00 on day 32. The day is left like that, and the result tells the caller to normalise
    // the date.
    carry(date->second, date->minute, 60);
    carry(date->minute, date->hour, 60);
    const std::int64_t dayBefore = date->day;
    carry(date->hour, date->day, 24);
    return date->day != dayBefore;
}

void CALCDateNormalizeDate(_CALCDate* date) {
    // The month must be in range before it can index the table of lengths. An excess day rolls
    // forward and is not clamped: 31 February 2023 becomes 3 March.
    foldMonth(date->year, date->month);
    if (date->day >= 1 && date->day <= CALCDaysInMonth[leapRow(date->year)][date->month]) return;
    CALCDateSetDayOfCommonEra64(date, CALCDateDayOfCommonEra(date));
}

// All date fields are added before the single normalisation, so 31 January 2023 plus one month and
// one day is read as 32 February, which is 4 March. A delta of zeros leaves even an unnormalised
// record untouched.
void CALCDateAdd(_CALCDate* date, const _CALCDate* delta) {
    bool dayChanged = false;
    if (delta->second != 0 || delta->minute != 0 || delta->hour != 0) {
        date->second = wadd(date->second, delta->second);
        date->minute = wadd(date->minute, delta->minute);
        date->hour = wadd(date->hour, delta->hour);
        dayChanged = CALCDateNormalizeTime(date);
    }
    bool added = false;
    if (delta->day != 0 || delta->month != 0 || delta->year != 0) {
        date->day = wadd(date->day, delta->day);
        date->month = wadd(date->month, delta->month);
        date->year = wadd(date->year, delta->year);
        added = true;
    }
    if (dayChanged || added) CALCDateNormalizeDate(date);
}

void CALCDateAddSeconds(_CALCDate* date, std::int64_t seconds) {
    if (seconds == 0) return;
    const _CALCDate delta{seconds, 0, 0, 0, 0, 0};
    CALCDateAdd(date, &delta);
}

// Unnormalised records for the same moment differ here, such as 24:00 on one day and 00:00 on the
// next.
bool CALCDateIsEqual(const _CALCDate* a, const _CALCDate* b) {
    return a->second == b->second && a->minute == b->minute && a->hour == b->hour && a->day == b->day &&
           a->month == b->month && a->year == b->year;
}

namespace {
// -1, 0 or 1, fields compared as stored from the year down.
inline int compareRecords(const _CALCDate* a, const _CALCDate* b) {
    const std::int64_t fa[6] = {a->year, a->month, a->day, a->hour, a->minute, a->second};
    const std::int64_t fb[6] = {b->year, b->month, b->day, b->hour, b->minute, b->second};
    for (int i = 0; i < 6; ++i) {
        if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
    }
    return 0;
}
}  // namespace

bool CALCDateIsBefore(const _CALCDate* a, const _CALCDate* b) { return compareRecords(a, b) < 0; }
bool CALCDateIsAfter(const _CALCDate* a, const _CALCDate* b) { return compareRecords(a, b) > 0; }

std::int64_t CALCDateTimeOfDayDifference(const _CALCDate* later, const _CALCDate* earlier, _CALCDate* result) {
    // Swapped arguments recurse once and come back negated, the borrowed day included. Only the
    // time fields of the result are written.
    if (CALCDateIsBefore(later, earlier)) {
        const std::int64_t borrowed = CALCDateTimeOfDayDifference(earlier, later, result);
        result->hour = wneg(result->hour);
        result->minute = wneg(result->minute);
        result->second = wneg(result->second);
        return -borrowed;
    }
    std::int64_t t = wsub(timeOfDay(later), timeOfDay(earlier));
    std::int64_t borrowed = 0;
    if (t < 0) {
        // From 23:00 to 01:00 the next day t is -22 hours, which becomes 2 hours with one day
        // borrowed for the caller to take off.
        t = wadd(t, 86400);
        borrowed = 1;
    }
    result->hour = t / 3600;
    result->minute = (t % 3600) / 60;
    result->second = t % 60;
    return borrowed;
}

// Gives a minus b, split into the requested units. The result is cleared before the inputs are
// read, so it must not be the same record as either of them.
void CALCDateDifference(const _CALCDate* a, const _CALCDate* b, _CALCDate* result, unsigned units) {
    *result = _CALCDate{0, 0, 0, 0, 0, 0};
    if (CALCDateIsEqual(a, b)) return;
    const bool aEarlier = CALCDateIsBefore(a, b);
    const _CALCDate* later = aEarlier ? b : a;
    const _CALCDate* earlier = aEarlier ? a : b;
    _CALCDate e = *earlier;

    // Moving the earlier date on by the borrowed day removes that day from the count that follows.
    e.day = wadd(e.day, CALCDateTimeOfDayDifference(later, earlier, result));

    std::int64_t days;
    if (later->day >= e.day) {
        days = wsub(later->day, e.day);
    } else {
        // Borrows the length of the month before the later date's: 20 January to 5 March 2023
        // gives 28 + 5 - 20 = 13 days, and the earlier month moves on to February, leaving 1
        // month.
        std::int64_t year = later->year, month = later->month - 1;
        if (later->month == 1) {
            month = 12;
            year = wsub(year, 1);
        }
        days = wsub(wadd(daysInMonth64(year, month), later->day), e.day);
        e.month = wadd(e.month, 1);
        if (e.month == 13) {
            e.month = 1;
            e.year = wadd(e.year, 1);
        }
    }

    std::int64_t months;
    if (later->month >= e.month) {
        months = wsub(later->month, e.month);
    } else {
        months = wsub(wadd(later->month, 12), e.month);
        e.year = wadd(e.year, 1);
    }
    std::int64_t years = wsub(later->year, e.year);

    std::int64_t hours = result->hour, minutes = result->minute, seconds = result->second;
    // Each unit not asked for is folded into the next smaller one, so these steps must run from
    // years down to seconds.
    if (!(units & CALCDateUnitYears)) {
        months = wadd(months, wmul(years, 12));
        years = 0;
    }
    if (!(units & CALCDateUnitMonths)) {
        // Months become days by their real lengths, counted from the earlier date's month: for 20
        // January to 5 March the one month is January's 31 days, and 13 + 31 = 44.
        const std::int64_t s = wadd(earlier->month, months);
        days = wadd(days, wsub(monthStart64(earlier->year, s), monthStart64(earlier->year, earlier->month)));
        months = 0;
    }
    if (!(units & CALCDateUnitDays)) {
        hours = wadd(hours, wmul(days, 24));
        days = 0;
    }
    if (!(units & CALCDateUnitHours)) {
        minutes = wadd(minutes, wmul(hours, 60));
        hours = 0;
    }
    if (!(units & CALCDateUnitMinutes)) {
        seconds = wadd(seconds, wmul(minutes, 60));
        minutes = 0;
    }
    // Nothing smaller is left to fold into, so what remains below the smallest requested unit is
    // dropped.
    if (!(units & CALCDateUnitSeconds)) seconds = 0;

    if (aEarlier) {
        years = wneg(years);
        months = wneg(months);
        days = wneg(days);
        hours = wneg(hours);
        minutes = wneg(minutes);
        seconds = wneg(seconds);
    }
    *result = _CALCDate{seconds, minutes, hours, days, months, years};
}

bool CALCDateIsValidTime(const _CALCDate* date) {
    return date->second >= 0 && date->second < 60 && date->minute >= 0 && date->minute < 60 && date->hour >= 0 &&
           date->hour < 24;
}

bool CALCDateIsValidDate(const _CALCDate* date) {
    // Tested first because the month indexes the table on the next line.
    if (date->month < 1 || date->month > 12) return false;
    return date->day >= 1 && date->day <= CALCDaysInMonth[leapRow(date->year)][date->month];
}

void CALCMonthAndDayOfYearDay(int dayOfYear, std::int32_t year, int* month, int* day) {
    std::uint16_t entry = 0;
    // Day 0, day 366 of a common year and anything outside the table give month 0 and day 0.
    // Either output pointer may be null.
    if (dayOfYear >= 0 && dayOfYear <= 366) entry = CALCMonthDayOfYearDay[leapRow(year)][dayOfYear];
    if (month) *month = entry & 0xff;
    if (day) *day = entry >> 8;
}

std::int64_t CALCTruncateSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    // Converting a double outside the 64-bit range is undefined, so it is clamped first. The bound
    // is 2^63 itself, as INT64_MAX has no exact double.
    if (seconds >= 9223372036854775808.0) return INT64_MAX;
    if (seconds <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(seconds);
}

}  // namespace calcore
