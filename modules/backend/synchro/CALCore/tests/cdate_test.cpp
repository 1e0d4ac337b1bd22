// The component record's arithmetic, against Python's datetime and a table
// of carry and borrow cases.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CALCore/CALCDate.hpp"
#include "calendar_support.hpp"

using namespace calcore;

namespace {

// Takes the parts in calendar order and stores them in the record's own order, second first.
// Nothing is checked or carried, so D(2008, 13, 45) keeps month 13 and day 45, which the
// normalising tests depend on.
_CALCDate D(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h = 0, std::int64_t mi = 0,
            std::int64_t s = 0) {
    return _CALCDate{s, mi, h, d, mo, y};
}

// Prints the fields as stored, without padding or carrying, so a half-normalised record shows its
// day 0 as 2008-1-0. Some tests compare this text, so its form is part of what they expect.
std::string text(const _CALCDate& d) {
    std::ostringstream o;
    o << d.year << "-" << d.month << "-" << d.day << " " << d.hour << ":" << d.minute << ":" << d.second;
    return o.str();
}

// Random valid dates and times from year 1 to 9999, with a fixed seed so a
// failure can be repeated.
std::vector<_CALCDate> randomDates(std::size_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> year(1, 9999), month(1, 12), hour(0, 23), minsec(0, 59);
    std::vector<_CALCDate> dates;
    for (std::size_t i = 0; i < count; ++i) {
        // Day 1 is only a placeholder: the month's length can be asked once year and month are
        // set, and the real day is then drawn from 1 to that length. February 29 thus turns up in
        // leap years and in no others.
        _CALCDate d = D(year(rng), month(rng), 1, hour(rng), minsec(rng), minsec(rng));
        d.day = std::uniform_int_distribution<int>(1, CALCDateDayCountInMonth(&d))(rng);
        dates.push_back(d);
    }
    return dates;
}

// Python counts 0001-01-01 as ordinal 1, so 1 is subtracted to match a count that starts at day 0.
// Taking isoweekday modulo 7 turns Sunday from 7 into 0. The seconds are built from whole days and
// seconds, which keeps them exact integers.
const char* kDateOracle = R"(
import sys, datetime
epoch = datetime.datetime(1, 1, 1)
for line in sys.stdin:
    y, mo, d, h, mi, s = map(int, line.split())
    t = datetime.datetime(y, mo, d, h, mi, s)
    delta = t - epoch
    print(t.toordinal() - 1, t.isoweekday() % 7, t.timetuple().tm_yday,
          delta.days * 86400 + delta.seconds, 1 if (y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)) else 0)
)";

TEST(CALCDateOracleTest, DayNumbersWeekdaysAndSecondsMatchPythonDatetime) {
    const auto dates = randomDates(20000, 20081231);
    std::ostringstream in;
    for (const auto& d : dates) in << d.year << " " << d.month << " " << d.day << " " << d.hour << " " << d.minute << " " << d.second << "\n";
    const auto out = caltest::lines(caltest::runPython(kDateOracle, in.str()));
    ASSERT_EQ(out.size(), dates.size());
    for (std::size_t i = 0; i < dates.size(); ++i) {
        std::int64_t dn, wd, yd, abs;
        int leap;
        std::istringstream(out[i]) >> dn >> wd >> yd >> abs >> leap;
        const _CALCDate& d = dates[i];
        ASSERT_EQ(CALCDateDayOfCommonEra(&d), dn) << text(d);
        ASSERT_EQ(CALCDateDayOfWeek(&d), wd) << text(d);
        ASSERT_EQ(CALCDateDayOfYear(&d), yd) << text(d);
        ASSERT_EQ(CALCDateAbsoluteSeconds(&d), abs) << text(d);
        ASSERT_EQ(CALCIsLeapYear(d.year), leap == 1) << text(d);
        // The same day number put together from the two tables, with leap as the row index. For
        // 2008-03-01 that is 733041 days before the year, 60 before March and 1 - 1 for the day:
        // 733101.
        ASSERT_EQ(static_cast<std::int64_t>(CALCDaysBeforeYear(static_cast<std::int32_t>(d.year))) +
                      CALCDaysBeforeMonth[leap][d.month] + d.day - 1,
                  dn);
    }
}

TEST(CALCDateOracleTest, DatesFromDayNumbersAndAddedSecondsMatchPythonDatetime) {
    std::mt19937_64 rng(1970);
    // Day 3,652,058 is 9999-12-31.
    std::uniform_int_distribution<std::int32_t> dayNumber(0, 3652058);
    const auto starts = randomDates(5000, 2001);
    std::ostringstream in;
    std::vector<std::int32_t> numbers;
    std::vector<std::int64_t> shifts;
    for (const auto& start : starts) {
        numbers.push_back(dayNumber(rng));
        // Stay inside Python's years 1 to 9999.
        const std::int64_t abs = CALCDateAbsoluteSeconds(&start);
        // The last second of day 3652058. With abs seconds already behind the start, a shift
        // between -abs and last - abs lands between the first second of year 1 and this one.
        const std::int64_t last = 3652059LL * 86400 - 1;
        shifts.push_back(std::uniform_int_distribution<std::int64_t>(-abs, last - abs)(rng));
        in << numbers.back() << " " << start.year << " " << start.month << " " << start.day << " " << start.hour << " "
           << start.minute << " " << start.second << " " << shifts.back() << "\n";
    }
    const char* script = R"(
import sys, datetime
for line in sys.stdin:
    n, y, mo, d, h, mi, s, shift = map(int, line.split())
    a = datetime.date.fromordinal(n + 1)
    b = datetime.datetime(y, mo, d, h, mi, s) + datetime.timedelta(seconds=shift)
    print(a.year, a.month, a.day, b.year, b.month, b.day, b.hour, b.minute, b.second)
)";
    const auto out = caltest::lines(caltest::runPython(script, in.str()));
    ASSERT_EQ(out.size(), starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::istringstream line(out[i]);
        // The time 33:22:11 is out of range on purpose: setting the day number must replace day,
        // month and year and leave the time fields exactly as they were. expectA copies that time
        // before its date is read from Python's answer.
        _CALCDate a{11, 22, 33, 0, 0, 0}, expectA = a, b = starts[i], expectB;
        line >> expectA.year >> expectA.month >> expectA.day >> expectB.year >> expectB.month >> expectB.day >>
            expectB.hour >> expectB.minute >> expectB.second;
        CALCDateSetDayOfCommonEra(&a, numbers[i]);
        ASSERT_TRUE(CALCDateIsEqual(&a, &expectA)) << numbers[i] << " gave " << text(a);
        CALCDateAddSeconds(&b, shifts[i]);
        ASSERT_TRUE(CALCDateIsEqual(&b, &expectB)) << text(starts[i]) << " + " << shifts[i] << " gave " << text(b);
    }
}

TEST(CALCDateDifferenceTest, AddingTheDifferenceToTheEarlierDateGivesTheLaterExactly) {
    const auto a = randomDates(5000, 7);
    const auto b = randomDates(5000, 8);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const _CALCDate& later = CALCDateIsAfter(&a[i], &b[i]) ? a[i] : b[i];
        const _CALCDate& earlier = CALCDateIsAfter(&a[i], &b[i]) ? b[i] : a[i];
        _CALCDate diff, back, sum = earlier;
        // The contract is that the earlier date plus the difference gives the later one, not that
        // each field is positive: from 31 January to 1 March 2008 the split is 1 month and -1 day.
        CALCDateDifference(&later, &earlier, &diff, CALCDateUnitAll);
        CALCDateAdd(&sum, &diff);
        ASSERT_TRUE(CALCDateIsEqual(&sum, &later)) << text(earlier) << " + " << text(diff) << " gave " << text(sum);
        CALCDateDifference(&earlier, &later, &back, CALCDateUnitAll);
        const _CALCDate negated{-diff.second, -diff.minute, -diff.hour, -diff.day, -diff.month, -diff.year};
        ASSERT_TRUE(CALCDateIsEqual(&back, &negated));

        CALCDateDifference(&later, &earlier, &diff, CALCDateUnitDays | CALCDateUnitSeconds);
        ASSERT_EQ(diff.year | diff.month | diff.hour | diff.minute, 0);
        ASSERT_EQ(diff.day * 86400 + diff.second, CALCDateAbsoluteSeconds(&later) - CALCDateAbsoluteSeconds(&earlier));
        // Months and days without years also add back exactly.
        CALCDateDifference(&later, &earlier, &diff, CALCDateUnitMonths | CALCDateUnitDays | CALCDateUnitSeconds);
        sum = earlier;
        CALCDateAdd(&sum, &diff);
        ASSERT_TRUE(CALCDateIsEqual(&sum, &later)) << text(earlier) << " + " << text(diff);
    }
}

// The brace lists for delta follow the record's order, second, minute, hour, day, month, year,
// while start and expected are written through D in calendar order.
struct AddCase {
    _CALCDate start;
    _CALCDate delta;
    _CALCDate expected;
};

TEST(CALCDateAddTest, CarriesAndBorrows) {
    // Months and years are added before a day overflow is settled, and the day is not cut to the
    // month's end. 31 January 2007 plus 1 month is read as 31 February, 3 days past the 28th,
    // hence 3 March; in leap year 2008 it is 2 March.
    const AddCase cases[] = {
        {D(2008, 12, 31, 23, 59, 59), {1, 0, 0, 0, 0, 0}, D(2009, 1, 1)},
        {D(2008, 1, 1), {-1, 0, 0, 0, 0, 0}, D(2007, 12, 31, 23, 59, 59)},
        {D(2008, 1, 1), {172805, 0, 0, 0, 0, 0}, D(2008, 1, 3, 0, 0, 5)},
        {D(2008, 1, 1), {-61, 0, 0, 0, 0, 0}, D(2007, 12, 31, 23, 58, 59)},
        {D(2008, 1, 1), {-60, 0, 0, 0, 0, 0}, D(2007, 12, 31, 23, 59, 0)},
        {D(2008, 1, 1, 10), {0, -660, 0, 0, 0, 0}, D(2007, 12, 31, 23)},
        {D(2008, 1, 1, 10), {0, -600, 0, 0, 0, 0}, D(2008, 1, 1)},
        {D(2008, 3, 1), {0, 0, -1, 0, 0, 0}, D(2008, 2, 29, 23)},
        {D(2007, 1, 31), {0, 0, 0, 0, 1, 0}, D(2007, 3, 3)},
        {D(2008, 1, 31), {0, 0, 0, 0, 1, 0}, D(2008, 3, 2)},
        {D(2008, 2, 29), {0, 0, 0, 0, 0, 1}, D(2009, 3, 1)},
        {D(2007, 1, 31), {0, 0, 0, 1, 1, 0}, D(2007, 3, 4)},
        {D(2008, 1, 15), {0, 0, 0, 0, -13, 0}, D(2006, 12, 15)},
        {D(2008, 1, 15), {0, 0, 0, 0, 12, 0}, D(2009, 1, 15)},
        {D(2008, 3, 1), {0, 0, 0, -1, 0, 0}, D(2008, 2, 29)},
        {D(2008, 1, 1), {0, 0, 0, 366, 0, 0}, D(2009, 1, 1)},
        {D(2008, 1, 1), {0, 0, 0, -1000000, 0, 0}, D(-730, 2, 3)},
        // The time carries into the day first (January 32), then the month is
        // added: February 32 of 2008 is 3 March.
        {D(2008, 1, 31, 23), {0, 0, 1, 0, 1, 0}, D(2008, 3, 3)},
    };
    for (const auto& c : cases) {
        _CALCDate d = c.start;
        CALCDateAdd(&d, &c.delta);
        EXPECT_TRUE(CALCDateIsEqual(&d, &c.expected)) << text(c.start) << " + " << text(c.delta) << " gave " << text(d);
    }
}

TEST(CALCDateAddTest, AddingNothingLeavesARecordAsStored) {
    _CALCDate d = D(2008, 13, 45, 25, 61, 61), zero{0, 0, 0, 0, 0, 0};
    const _CALCDate stored = d;
    // A zero amount must leave even out-of-range fields alone, so it cannot serve to normalise a
    // record.
    CALCDateAdd(&d, &zero);
    CALCDateAddSeconds(&d, 0);
    EXPECT_TRUE(CALCDateIsEqual(&d, &stored));
    // One second is enough to start the carry: 25:61:62 becomes 2:02:02 and one more day, and day
    // 46 of month 13 is day 46 of January 2009, which is 46 - 31 = 15 February.
    CALCDateAddSeconds(&d, 1);
    EXPECT_TRUE(CALCDateIsEqual(&d, &(const _CALCDate&)D(2009, 2, 15, 2, 2, 2))) << text(d);
}

TEST(CALCDateNormalizeTest, DateOverflowRunsIntoNeighbouringMonths) {
    // Month 0 is December of the year before, and day 0 is the last day of the month before. The
    // month is resolved first: month -1 of 2008 is November 2007, whose day 31 is 1 December. Day
    // -365 of January 2008 lies 365 days before 31 December 2007.
    const std::pair<_CALCDate, _CALCDate> cases[] = {
        {D(2008, -1, 31), D(2007, 12, 1)},
        {D(2008, 3, 0), D(2008, 2, 29)},
        {D(2008, 12, 32), D(2009, 1, 1)},
        {D(2008, 0, 1), D(2007, 12, 1)},
        {D(2008, 13, 1), D(2009, 1, 1)},
        {D(2008, -12, 1), D(2006, 12, 1)},
        {D(2008, 24, 1), D(2009, 12, 1)},
        {D(2007, 2, 29), D(2007, 3, 1)},
        {D(2008, 1, -365), D(2006, 12, 31)},
        {D(2008, 2, 29), D(2008, 2, 29)},
    };
    for (const auto& [given, expected] : cases) {
        _CALCDate d = given;
        CALCDateNormalizeDate(&d);
        EXPECT_TRUE(CALCDateIsEqual(&d, &expected)) << text(given) << " gave " << text(d);
    }
    _CALCDate t = D(2008, 1, 1, 23, 59, 60);
    // True means that the carry reached the day field, which may now need the date step. 75
    // minutes only move the hour from 12 to 13, so that call answers false.
    EXPECT_TRUE(CALCDateNormalizeTime(&t));
    EXPECT_EQ(text(t), "2008-1-2 0:0:0");
    t = D(2008, 1, 1, 0, 0, -1);
    EXPECT_TRUE(CALCDateNormalizeTime(&t));
    EXPECT_EQ(text(t), "2008-1-0 23:59:59");  // the date is left for the date step
    t = D(2008, 1, 1, 12, 75, 0);
    EXPECT_FALSE(CALCDateNormalizeTime(&t));
    EXPECT_EQ(text(t), "2008-1-1 13:15:0");
}

// units is a mask of CALCDateUnit values. What a unit left out would have held moves into the
// smaller units asked for, and a rest below the smallest one is dropped.
struct DifferenceCase {
    _CALCDate a, b;
    unsigned units;
    _CALCDate expected;  // second, minute, hour, day, month, year
};

TEST(CALCDateDifferenceTest, SplitsIntoTheUnitsAsked) {
    const unsigned all = CALCDateUnitAll;
    const unsigned daysSeconds = CALCDateUnitDays | CALCDateUnitSeconds;
    // From 28 February 12:00 to 1 March 10:00 is 46 hours: 1 day and 22 hours, or 1 day and 79200
    // seconds, or 2760 minutes. From 15 March 2008, one year leads to 15 March 2009, ten months to
    // 15 January 2010 and 17 days to 1 February; without months the same rest is 323 days.
    const DifferenceCase cases[] = {
        {D(2008, 3, 1, 10), D(2008, 2, 28, 12), all, {0, 0, 22, 1, 0, 0}},
        {D(2008, 3, 1, 10), D(2008, 2, 28, 12), daysSeconds, {79200, 0, 0, 1, 0, 0}},
        {D(2008, 3, 1, 10), D(2008, 2, 28, 12), CALCDateUnitHours, {0, 0, 46, 0, 0, 0}},
        {D(2008, 3, 1, 10), D(2008, 2, 28, 12), CALCDateUnitMinutes, {0, 2760, 0, 0, 0, 0}},
        {D(2008, 3, 1, 10, 30, 15), D(2008, 2, 28, 12), CALCDateUnitMinutes, {0, 2790, 0, 0, 0, 0}},
        {D(2008, 2, 28, 12), D(2008, 3, 1, 10), all, {0, 0, -22, -1, 0, 0}},
        {D(2008, 2, 28, 12), D(2008, 3, 1, 10), CALCDateUnitMinutes, {0, -2760, 0, 0, 0, 0}},
        {D(2008, 3, 1), D(2008, 1, 31), all, {0, 0, 0, -1, 1, 0}},
        {D(2008, 3, 1), D(2008, 1, 31), CALCDateUnitDays, {0, 0, 0, 30, 0, 0}},
        {D(2009, 3, 1), D(2008, 1, 31), CALCDateUnitMonths | CALCDateUnitDays, {0, 0, 0, -2, 13, 0}},
        {D(2010, 2, 1), D(2008, 3, 15), CALCDateUnitYears | CALCDateUnitMonths | CALCDateUnitDays, {0, 0, 0, 17, 10, 1}},
        {D(2010, 2, 1), D(2008, 3, 15), CALCDateUnitYears | CALCDateUnitDays, {0, 0, 0, 323, 0, 1}},
        {D(2010, 2, 1), D(2008, 3, 15), CALCDateUnitDays, {0, 0, 0, 688, 0, 0}},
        // The earlier date's month is December: the borrowed month turns the year.
        {D(2009, 1, 5), D(2008, 12, 20), all, {0, 0, 0, 16, 0, 0}},
        {D(2009, 1, 5, 1), D(2008, 12, 5, 2), all, {0, 0, 23, 30, 0, 0}},
        {D(2008, 1, 5), D(2008, 1, 5), all, {0, 0, 0, 0, 0, 0}},
        {D(2008, 1, 5), D(2007, 1, 5), 0, {0, 0, 0, 0, 0, 0}},
        {D(2008, 1, 5, 0, 0, 30), D(2008, 1, 5), CALCDateUnitMinutes, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        _CALCDate r;
        CALCDateDifference(&c.a, &c.b, &r, c.units);
        EXPECT_TRUE(CALCDateIsEqual(&r, &c.expected))
            << text(c.a) << " - " << text(c.b) << " units " << c.units << " gave " << text(r);
    }
}

TEST(CALCDateDifferenceTest, TimeOfDayDifferenceBorrowsADay) {
    _CALCDate r{0, 0, 0, 7, 8, 9};
    const _CALCDate late = D(2008, 1, 2, 1, 0, 0), early = D(2008, 1, 1, 23, 30, 15);
    // 1:00:00 less 23:30:15 is negative, so 24 hours are added, giving 1:29:45, and the answer 1
    // is the day to take off the difference in days. With the dates swapped, both the time and the
    // borrowed day change sign.
    EXPECT_EQ(CALCDateTimeOfDayDifference(&late, &early, &r), 1);
    EXPECT_EQ(text(r), "9-8-7 1:29:45");  // only the time fields are written
    EXPECT_EQ(CALCDateTimeOfDayDifference(&early, &late, &r), -1);
    EXPECT_EQ(text(r), "9-8-7 -1:-29:-45");
}

TEST(CALCDateTest, ExactDayNumbersAtTheEnds) {
    // Day 2147483647 is the largest number the 32-bit setter can be given, so its row pins the
    // upper end of that range.
    const std::pair<_CALCDate, std::int64_t> cases[] = {
        {D(1, 1, 1), 0},
        {D(2001, 1, 1), 730485},
        {D(1970, 1, 1), 719162},
        {D(11484, 2, 29), 4194138},
        {D(5879611, 7, 12), 2147483647},
    };
    for (const auto& [date, number] : cases) {
        EXPECT_EQ(CALCDateDayOfCommonEra(&date), number) << text(date);
        _CALCDate back = D(0, 0, 0, 1, 2, 3);
        CALCDateSetDayOfCommonEra(&back, static_cast<std::int32_t>(number));
        _CALCDate expected = date;
        expected.hour = 1, expected.minute = 2, expected.second = 3;
        EXPECT_TRUE(CALCDateIsEqual(&back, &expected)) << number << " gave " << text(back);
    }
    const _CALCDate y2001 = D(2001, 1, 1), y1970 = D(1970, 1, 1);
    // 730485 days of 86400 seconds are 63113904000, the distance from year 1 to 2001; the value
    // for 1970 follows in the same way from 719162 days.
    EXPECT_EQ(CALCDateAbsoluteSeconds(&y2001), CALCAbsoluteSecondsAt2001);
    EXPECT_EQ(CALCDateAbsoluteSeconds(&y1970), CALCAbsoluteSecondsAt1970);
    EXPECT_EQ(CALCDateAbsoluteSeconds(nullptr), 0);
    // Weekdays count from Sunday as 0, so Thursday 1 January 1970 is 4 and Monday 1 January 2001
    // is 1.
    EXPECT_EQ(CALCDateDayOfWeek(&y1970), 4);
    EXPECT_EQ(CALCDateDayOfWeek(&y2001), 1);
    EXPECT_EQ(CALCDayOfCommonEraOfMonthStart(2008, 3), 733101);
}

TEST(CALCDateTest, ProlepticYearsBeforeTheEraStayConsistent) {
    // The distant-past sentinel lives there: day numbers and weekdays run on
    // without a jump across year 0.
    for (std::int64_t year : {-1000000LL, -401LL, -1LL, 0LL, 1LL}) {
        // Year 0 is an ordinary year between -1 and 1. Each start of a year is turned into its day
        // number and back, then moved back one day, which must lower the number by 1 and the
        // weekday by one step; the modulo covers the step from Saturday 6 to Sunday 0.
        _CALCDate d = D(year, 1, 1);
        const std::int64_t n = CALCDateDayOfCommonEra(&d);
        _CALCDate back{};
        CALCDateSetDayOfCommonEra64(&back, n);
        EXPECT_EQ(text(back), text(d));
        _CALCDate next = d;
        CALCDateAddSeconds(&next, -86400);
        EXPECT_EQ(CALCDateDayOfCommonEra(&next), n - 1);
        EXPECT_EQ((CALCDateDayOfWeek(&next) + 1) % 7, CALCDateDayOfWeek(&d));
    }
    EXPECT_TRUE(CALCIsLeapYear(0));
    EXPECT_TRUE(CALCIsLeapYear(-400));
    EXPECT_FALSE(CALCIsLeapYear(-100));
    EXPECT_TRUE(CALCIsLeapYear(-4));
    EXPECT_FALSE(CALCIsLeapYear(-1));
    const _CALCDate past = D(-1000000, 1, 1), future = D(1000000, 1, 1), now = D(2008, 1, 1);
    EXPECT_LT(CALCDateAbsoluteSeconds(&past), CALCDateAbsoluteSeconds(&now));
    EXPECT_GT(CALCDateAbsoluteSeconds(&future), CALCDateAbsoluteSeconds(&now));
}

TEST(CALCDateTest, ComparesRecordsAsStored) {
    // Both records mean the same moment, yet they differ because nothing is carried before
    // comparing. Normalise first where the moment matters.
    const _CALCDate a = D(2008, 1, 1, 25), b = D(2008, 1, 2, 1);
    EXPECT_FALSE(CALCDateIsEqual(&a, &b));
    EXPECT_TRUE(CALCDateIsBefore(&a, &b));  // the day decides before the hour
    EXPECT_TRUE(CALCDateIsAfter(&b, &a));
    const _CALCDate c = D(2008, 1, 1, 0, 0, 1), d = D(2008, 1, 1);
    EXPECT_TRUE(CALCDateIsAfter(&c, &d));
    EXPECT_FALSE(CALCDateIsBefore(&c, &d));
    EXPECT_FALSE(CALCDateIsBefore(&d, &d));
    EXPECT_FALSE(CALCDateIsAfter(&d, &d));
}

TEST(CALCDateTest, TablesAndValidity) {
    int month = -1, day = -1;
    // Day 60 is 31 + 29, so 29 February in a leap year, and one more than 31 + 28 in 2007, so 1
    // March. A day number past the year's end is answered with month 0, which callers must test
    // before using the day.
    CALCMonthAndDayOfYearDay(60, 2008, &month, &day);
    EXPECT_EQ(month, 2);
    EXPECT_EQ(day, 29);
    CALCMonthAndDayOfYearDay(60, 2007, &month, &day);
    EXPECT_EQ(month, 3);
    EXPECT_EQ(day, 1);
    CALCMonthAndDayOfYearDay(366, 2007, &month, &day);
    EXPECT_EQ(month, 0);
    CALCMonthAndDayOfYearDay(366, 2008, &month, &day);
    EXPECT_EQ(month, 12);
    EXPECT_EQ(day, 31);
    CALCMonthAndDayOfYearDay(400, 2008, &month, &day);
    EXPECT_EQ(month, 0);
    EXPECT_EQ(CALCMonthDayOfYearDay[0][0], 0);
    // Each entry packs the month in the low byte and the day above it, so 0x0101 is 1 January. Day
    // numbers start at 1, so index 0 holds 0.
    EXPECT_EQ(CALCMonthDayOfYearDay[1][1], 0x0101);
    // The row table follows from the two others.
    for (int row = 0; row < 2; ++row) {
        for (int m = 1; m <= 12; ++m) {
            for (int d = 1; d <= CALCDaysInMonth[row][m]; ++d) {
                ASSERT_EQ(CALCMonthDayOfYearDay[row][CALCDaysBeforeMonth[row][m] + d], m | (d << 8));
            }
        }
        EXPECT_EQ(CALCDaysBeforeMonth[row][13], 365 + row);
    }
    const _CALCDate ok = D(2008, 2, 29, 23, 59, 59), badDay = D(2007, 2, 29), badMonth = D(2008, 13, 1),
                    badTime = D(2008, 1, 1, 24);
    EXPECT_TRUE(CALCDateIsValidDate(&ok));
    EXPECT_TRUE(CALCDateIsValidTime(&ok));
    EXPECT_FALSE(CALCDateIsValidDate(&badDay));
    EXPECT_FALSE(CALCDateIsValidDate(&badMonth));
    EXPECT_FALSE(CALCDateIsValidTime(&badTime));
    EXPECT_EQ(CALCDateDayCountInMonth(&ok), 29);
    EXPECT_EQ(CALCDateDayCountInMonth(&badMonth), 31);  // read as January 2009
}

TEST(CALCDateTest, AnyStoredValuesGiveSomeAnswer) {
    // Archives may hold anything: every function must answer without a trap
    // (the sanitizer build checks for overflow).
    const std::int64_t values[] = {INT64_MIN, INT64_MIN + 1, -4000000000LL, -1, 0, 1, 13, 4000000000LL, INT64_MAX - 1, INT64_MAX};
    for (std::int64_t v : values) {
        for (auto field : {&_CALCDate::second, &_CALCDate::minute, &_CALCDate::hour, &_CALCDate::day,
                           &_CALCDate::month, &_CALCDate::year}) {
            _CALCDate d = D(2008, 6, 15, 12, 30, 30);
            d.*field = v;
            (void)CALCDateDayOfCommonEra(&d);
            (void)CALCDateDayOfYear(&d);
            (void)CALCDateDayOfWeek(&d);
            (void)CALCDateDayCountInMonth(&d);
            (void)CALCDateAbsoluteSeconds(&d);
            (void)CALCDateIsValidDate(&d);
            // n starts as a copy of d, so adding d doubles the extreme field and meets the 64-bit
            // limit in the sum.
            _CALCDate r, n = d, other = D(2008, 1, 1);
            CALCDateDifference(&d, &other, &r, CALCDateUnitAll);
            CALCDateDifference(&other, &d, &r, CALCDateUnitSeconds);
            CALCDateAdd(&n, &d);
            CALCDateAddSeconds(&n, v);
            CALCDateNormalizeTime(&n);
            CALCDateNormalizeDate(&n);
        }
    }
    // A double beyond 64 bits is held at the nearest limit and NaN becomes 0, since converting
    // either directly is undefined in C++. Otherwise the fraction is cut toward zero, so -1.9
    // gives -1 and not -2.
    EXPECT_EQ(CALCTruncateSeconds(1e300), INT64_MAX);
    EXPECT_EQ(CALCTruncateSeconds(-1e300), INT64_MIN);
    EXPECT_EQ(CALCTruncateSeconds(std::nan("")), 0);
    EXPECT_EQ(CALCTruncateSeconds(-1.9), -1);
    EXPECT_EQ(CALCTruncateSeconds(90000.7), 90000);
}

}  // namespace
