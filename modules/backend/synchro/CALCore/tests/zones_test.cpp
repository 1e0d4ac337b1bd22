// Zoned dates across offset changes, against Python's zoneinfo reading the
// same system zone files.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CALCore/CALDateKinds.hpp"
#include "calendar_support.hpp"

using caltest::local;
using zo::Ref;
using namespace calcore;

namespace {

// The list mixes northern and southern summers, offsets that are not whole hours (Asia/Kolkata,
// Pacific/Chatham) and Pacific/Apia, which dropped a whole calendar day at the end of 2011.
const char* const kZones[] = {
    "Europe/Paris",   "America/New_York", "Australia/Sydney", "America/Sao_Paulo", "Asia/Kolkata",
    "Pacific/Chatham", "Europe/London",   "America/St_Johns", "Asia/Tehran",       "Pacific/Apia",
    "Africa/Casablanca", "Pacific/Kiritimati", "America/Caracas",
};

// ASSERT needs a function returning void, so an unknown zone is only reported here by name, and
// the null reference still goes back to the caller.
Ref<zo::ZoTimeZone> named(const std::string& name) {
    auto z = zo::ZoTimeZone::timeZoneWithName(name);
    EXPECT_TRUE(z) << name;
    return z;
}

// Clock fields without a zone. The tests fill it by position, so the order of the members matters.
struct Wall {
    int y, mo, d, h, mi, s;
};

// Prints, for a local wall clock in a zone, "skip" when the clock shows it
// twice or never there, else the Unix seconds and the local text.
const char* kOraclePrelude = R"(
import sys, datetime
from zoneinfo import ZoneInfo
zones = {}
def zone(name):
    if name not in zones:
        zones[name] = ZoneInfo(name)
    return zones[name]
def unique(naive, z):
    a = naive.replace(tzinfo=z, fold=0)
    b = naive.replace(tzinfo=z, fold=1)
    if a.utcoffset() != b.utcoffset():
        return None
    return a
def text(naive):
    return '%04d-%02d-%02d %02d:%02d:%02d' % (naive.year, naive.month, naive.day, naive.hour, naive.minute, naive.second)
def stamp(aware):
    return int((aware - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)).total_seconds())
)";

// Random wall clocks go to Python as one line each, and the answers come back one line each in the
// same order. The library must then give the same Unix seconds and show the same local text.
TEST(CALDateTimeZoneOracleTest, LocalTimesBecomeTheInstantsZoneinfoGives) {
    // A fixed seed repeats the same cases on each run with the same standard library, so a failure
    // can be reproduced.
    std::mt19937_64 rng(20080330);
    // Days stop at 28 because every month has them; a day such as 30 February would make Python's
    // datetime raise an error.
    std::uniform_int_distribution<int> year(1901, 2099), month(1, 12), dayOf(1, 28), hour(0, 23), minsec(0, 59);
    std::uniform_int_distribution<std::size_t> zoneOf(0, std::size(kZones) - 1);
    std::vector<std::pair<std::string, Wall>> cases;
    std::ostringstream in;
    for (int i = 0; i < 6000; ++i) {
        // Braces evaluate their items from left to right, so the random draws always fall to the
        // fields in this order.
        Wall w{year(rng), month(rng), dayOf(rng), hour(rng), minsec(rng), minsec(rng)};
        // Half of them on the days the clocks change somewhere.
        if (i % 2 == 0) {
            // i is even here, so i % 4 would give only 0 and 2. Halving first reaches all four
            // months: i = 0, 2, 4, 6 give March, October, April, November.
            const int m = (i / 2) % 4;
            w.mo = m == 0 ? 3 : m == 1 ? 10 : m == 2 ? 4 : 11;
            // Clocks usually change in the first hours of the day, so the hour is kept between 0
            // and 3.
            w.h = std::uniform_int_distribution<int>(0, 3)(rng);
        }
        cases.push_back({kZones[zoneOf(rng)], w});
        in << cases.back().first << " " << w.y << " " << w.mo << " " << w.d << " " << w.h << " " << w.mi << " " << w.s
           << "\n";
    }
    // A clock time counts as unique when both fold values give the same offset. They differ for a
    // repeated hour and for a skipped one alike, so both are answered with "skip" and left to the
    // test with fixed cases further down.
    const std::string script = std::string(kOraclePrelude) + R"(
for line in sys.stdin:
    name, *f = line.split()
    naive = datetime.datetime(*map(int, f))
    a = unique(naive, zone(name))
    print('skip' if a is None else '%d %s' % (stamp(a), text(naive)))
)";
    const auto out = caltest::lines(caltest::runPython(script, in.str()));
    // Answers are matched to cases by index alone, so a missing line must stop the test before the
    // loop.
    ASSERT_EQ(out.size(), cases.size());
    int checked = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (out[i] == "skip") continue;
        const auto& [name, w] = cases[i];
        auto d = CALDateTime::dateWithYear(w.y, w.mo, w.d, w.h, w.mi, w.s, named(name));
        // An answer reads "seconds date time". The stream takes the number up to the first space,
        // and the text check below uses all that follows that space.
        std::istringstream expected(out[i]);
        long long stamp;
        expected >> stamp;
        ASSERT_EQ(static_cast<long long>(d->timeIntervalSince1970()), stamp) << name << " " << out[i];
        ASSERT_EQ(local(d), out[i].substr(out[i].find(' ') + 1)) << name;
        ++checked;
    }
    // Skipped cases pass silently, so this makes sure that more than 5000 of the 6000 were really
    // compared.
    EXPECT_GT(checked, 5000);
}

// Checks three results for each case: the local text after adding an amount, its Unix seconds, and
// the difference between two dates of possibly different zones.
TEST(CALDateTimeZoneOracleTest, WallClockArithmeticAndDifferencesAgreeWithZoneinfo) {
    std::mt19937_64 rng(20081026);
    std::uniform_int_distribution<int> year(1950, 2060), month(1, 12), dayOf(1, 28), hour(0, 23), minsec(0, 59);
    std::uniform_int_distribution<std::size_t> zoneOf(0, std::size(kZones) - 1);
    // The amounts come last, in the order dateByAddingYears takes them; each case starts with all
    // six at zero and then sets some.
    struct Case {
        std::string zone, otherZone;
        Wall start, other;
        int years, months, days, hours, minutes, seconds;
    };
    std::vector<Case> cases;
    std::ostringstream in;
    for (int i = 0; i < 6000; ++i) {
        Case c{kZones[zoneOf(rng)], kZones[zoneOf(rng)],
               {year(rng), month(rng), dayOf(rng), hour(rng), minsec(rng), minsec(rng)},
               {year(rng), month(rng), dayOf(rng), hour(rng), minsec(rng), minsec(rng)},
               0, 0, 0, 0, 0, 0};
        // The four kinds take turns, so a failure in one unit is not hidden by the others: days
        // alone, hours alone, minutes with seconds, and a mix of years, months, days and hours.
        switch (i % 4) {
            case 0: c.days = std::uniform_int_distribution<int>(-400, 400)(rng); break;
            case 1: c.hours = std::uniform_int_distribution<int>(-200, 200)(rng); break;
            case 2:
                // Far more than one day's worth: 20000 minutes are nearly 14 days, so the time of
                // day has to carry into the date, in both directions.
                c.minutes = std::uniform_int_distribution<int>(-20000, 20000)(rng);
                c.seconds = std::uniform_int_distribution<int>(-200000, 200000)(rng);
                break;
            default:
                c.years = std::uniform_int_distribution<int>(-3, 3)(rng);
                c.months = std::uniform_int_distribution<int>(-30, 30)(rng);
                c.days = std::uniform_int_distribution<int>(-40, 40)(rng);
                c.hours = std::uniform_int_distribution<int>(-30, 30)(rng);
                break;
        }
        cases.push_back(c);
        // The script slices the numbers by position: 0-5 are the start, 6-11 the other date and
        // 12-17 the amounts. Any change in the order written here must be made there too.
        const Wall& s = c.start;
        const Wall& o = c.other;
        in << c.zone << " " << c.otherZone << " " << s.y << " " << s.mo << " " << s.d << " " << s.h << " " << s.mi
           << " " << s.s << " " << o.y << " " << o.mo << " " << o.d << " " << o.h << " " << o.mi << " " << o.s << " "
           << c.years << " " << c.months << " " << c.days << " " << c.hours << " " << c.minutes << " " << c.seconds
           << "\n";
    }
    // The library adds on the wall clock: the time first (carrying into the
    // day), then years, months and days without clamping to the month's end.
    const std::string script = std::string(kOraclePrelude) + R"(
def wall_add(naive, years, months, days, hours, minutes, seconds):
    t = naive.hour * 3600 + naive.minute * 60 + naive.second + hours * 3600 + minutes * 60 + seconds
    carry, t = divmod(t, 86400)
    m = naive.month - 1 + months
    y = naive.year + years + m // 12
    m = m % 12 + 1
    day = datetime.date(y, m, 1) + datetime.timedelta(days=naive.day + carry + days - 1)
    return datetime.datetime(day.year, day.month, day.day) + datetime.timedelta(seconds=t)
for line in sys.stdin:
    f = line.split()
    z, oz = zone(f[0]), zone(f[1])
    n = list(map(int, f[2:]))
    start = datetime.datetime(*n[0:6])
    other = datetime.datetime(*n[6:12])
    a = unique(start, z)
    o = unique(other, oz)
    if a is None or o is None or not (1 <= start.year + n[12] <= 9998):
        print('skip')
        continue
    result = wall_add(start, *n[12:18])
    r = unique(result, z)
    # The other date as the start's zone shows it: differences are wall clock.
    seen = o.astimezone(z).replace(tzinfo=None)
    difference = int((start - seen).total_seconds())
    print('skip' if r is None else '%d %s|%d' % (stamp(r), text(result), difference))
)";
    const auto out = caltest::lines(caltest::runPython(script, in.str()));
    ASSERT_EQ(out.size(), cases.size());
    int checked = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A case is left out when the start, the other date or the result falls on a skipped or
        // repeated clock time, since the oracle then has no single answer.
        if (out[i] == "skip") continue;
        const Case& c = cases[i];
        auto zone = named(c.zone);
        auto start = CALDateTime::dateWithYear(c.start.y, c.start.mo, c.start.d, c.start.h, c.start.mi, c.start.s, zone);
        auto other = CALDateTime::dateWithYear(c.other.y, c.other.mo, c.other.d, c.other.h, c.other.mi, c.other.s,
                                               named(c.otherZone));
        // Two traces of the expected rule: 01:00 minus 2 hours is -3600 seconds, which carries -1
        // day and leaves 82800, or 23:00. 28 January 2023 plus 1 month and 5 days counts 32 days
        // on from 1 February and gives 5 March.
        auto moved = start->dateByAddingYears(c.years, c.months, c.days, c.hours, c.minutes, c.seconds);
        const std::string& line = out[i];
        // The answer reads "seconds date time|difference". The text lies between the first space
        // and the bar, and has a space of its own.
        const auto bar = line.find('|');
        std::istringstream expected(line.substr(0, bar));
        long long stamp;
        expected >> stamp;
        const std::string what = c.zone + " " + local(start) + " + " + std::to_string(c.years) + "y " +
                                 std::to_string(c.months) + "m " + std::to_string(c.days) + "d " +
                                 std::to_string(c.hours) + "h " + std::to_string(c.minutes) + "min " +
                                 std::to_string(c.seconds) + "s";
        ASSERT_EQ(local(moved), line.substr(line.find(' ') + 1, bar - line.find(' ') - 1)) << what;
        ASSERT_EQ(static_cast<long long>(moved->timeIntervalSince1970()), stamp) << what;
        // The difference is taken between two clock readings in the start's zone, so it can differ
        // from the elapsed time when an offset change lies between them. Whole seconds are exact
        // in a double, so plain equality is enough.
        ASSERT_EQ(start->timeIntervalSinceDate(other), std::stod(line.substr(bar + 1)))
            << what << " since " << c.otherZone << " " << local(other);
        ++checked;
    }
    EXPECT_GT(checked, 5000);
}

TEST(CALDateTimeZoneTest, AddingADayAcrossAChangeKeepsTheLocalTime) {
    auto paris = named("Europe/Paris");  // +1 to +2 at 02:00 local on 2008-03-30
    auto d = CALDateTime::dateWithYear(2008, 3, 30, 1, 30, 0, paris);
    EXPECT_EQ(d->offsetFromGMT(), 3600);
    // The clock jumps from 02:00 to 03:00 in between, so the same local time one day later is only
    // 23 hours away.
    auto next = d->dateByAddingYears(0, 0, 1, 0, 0, 0);
    EXPECT_EQ(local(next), "2008-03-31 01:30:00");
    EXPECT_EQ(next->offsetFromGMT(), 7200);
    EXPECT_EQ(next->absoluteTimeInterval() - d->absoluteTimeInterval(), 23 * 3600.0);

    // Differences and added seconds are wall-clock values.
    auto early = CALDateTime::dateWithYear(2008, 3, 29, 12, 0, 0, paris);
    auto late = CALDateTime::dateWithYear(2008, 3, 31, 12, 0, 0, paris);
    // Noon to noon over two days is 172800 seconds on the clock, but 169200 elapsed, because one
    // hour was skipped. timeIntervalSinceDate gives the first and absoluteTimeInterval the second,
    // so the two must not be mixed.
    EXPECT_EQ(late->timeIntervalSinceDate(early), 172800.0);
    EXPECT_EQ(late->absoluteTimeInterval() - early->absoluteTimeInterval(), 169200.0);
    // Raw seconds are added on the clock as well, so 172800 lands on noon again and undoes the
    // difference above.
    EXPECT_TRUE(early->dateByAddingRawInterval(172800)->isEqualToDate(late));
    EXPECT_TRUE(early->dateByAddingDuration(CALDuration::durationWithDays(2))->isEqualToDate(late));
    EXPECT_TRUE(late->dateBySubstractingDuration(CALDuration::durationWithDays(2))->isEqualToDate(early));

    // Rounding to the day is local midnight, in its own offset.
    auto summer = CALDateTime::dateWithYear(2008, 3, 30, 23, 0, 0, paris);
    // 23:00 is at +2 but the midnight of that day is still at +1, so the offset has to be found
    // anew for the rounded date and not taken over.
    auto midnight = summer->dateRoundedToDay();
    EXPECT_EQ(local(midnight), "2008-03-30 00:00:00");
    EXPECT_EQ(midnight->offsetFromGMT(), 3600);
    EXPECT_TRUE(summer->isEqualAsDateOnly(CALDateTime::dateWithYear(2008, 3, 30, 0, 30, 0, paris)));
    EXPECT_EQ(local(summer->dateRoundedToNextDay()), "2008-03-31 00:00:00");
    EXPECT_EQ(summer->dateRoundedToNextDay()->offsetFromGMT(), 7200);

    // The cache follows changes of the components and of the zone.
    auto c = CALDateTime::dateWithYear(2008, 7, 1, 12, 0, 0, paris);
    // Reading the offset here comes before the change on purpose: a value kept from July would
    // show up as 7200 in the next check.
    EXPECT_EQ(c->offsetFromGMT(), 7200);
    c->setYear(2008, 1, 1, 12, 0, 0, paris);
    EXPECT_EQ(c->offsetFromGMT(), 3600);
    // cdate holds the GMT fields: 12:00 at +1 is 11.
    EXPECT_EQ(c->cdate()->hour, 11);
    // 2008 is a leap year, so 182 days after 1 January is 1 July, back in summer time.
    c->addSecondsInGMT(182 * 86400);
    EXPECT_EQ(c->offsetFromGMT(), 7200);
    c->setTimeZone(named("America/New_York"));
    EXPECT_EQ(c->offsetFromGMT(), -4 * 3600);
    // Asks for the offset of another zone at the date's instant; the date itself is in New York by
    // now.
    EXPECT_EQ(c->offsetFromGMTForTimeZone(paris), 7200);
    EXPECT_EQ(c->offsetFromGMTForTimeZone(named("America/New_York")), -4 * 3600);
}

TEST(CALDateTimeZoneTest, ClockTimesThatASkipOrARepeatMakeMeanOneInstant) {
    // The library's one-step conversion: in a skipped hour the offset after
    // the change is tried first; a repeated hour gives the reading whose
    // offset holds at the time read as GMT.
    struct Case {
        // wall is what is asked for, shown is what the date then reads back, and unix is the
        // instant it stands for.
        const char* zone;
        Wall wall;
        const char* shown;
        long long unix;
    };
    // Paris 02:30 in March becomes 01:30 GMT, which is 02:30 taken at +1, and shows as 03:30. New
    // York 02:30 becomes 06:30 GMT, taken at -4, still before the change at 07:00 GMT, and shows
    // as 01:30. Of the repeated times, Paris gets the second reading (+1, 01:30 GMT) and New York
    // the first (-4, 05:30 GMT).
    const Case cases[] = {
        {"Europe/Paris", {2008, 3, 30, 2, 30, 0}, "2008-03-30 03:30:00", 1206840600},
        {"America/New_York", {2008, 3, 9, 2, 30, 0}, "2008-03-09 01:30:00", 1205044200},
        {"Europe/Paris", {2008, 10, 26, 2, 30, 0}, "2008-10-26 02:30:00", 1224984600},
        {"America/New_York", {2008, 11, 2, 1, 30, 0}, "2008-11-02 01:30:00", 1225603800},
    };
    for (const auto& c : cases) {
        const Wall& w = c.wall;
        auto d = CALDateTime::dateWithYear(w.y, w.mo, w.d, w.h, w.mi, w.s, named(c.zone));
        EXPECT_EQ(local(d), c.shown) << c.zone;
        // For the repeated hours both readings show the same text, so only the instant tells which
        // one was chosen.
        EXPECT_EQ(static_cast<long long>(d->timeIntervalSince1970()), c.unix) << c.zone;
    }
}

TEST(CALDateTimeZoneTest, FloatingAndDayKindsAgainstZonedDatesInDaylightTime) {
    auto ny = named("America/New_York");
    auto zoned = CALDateTime::dateWithYear(2008, 7, 4, 12, 0, 0, ny);
    auto floating = CALFloatingDateTime::dateWithYear(2008, 7, 4, 12, 0, 0);
    // A floating date has no zone, so it equals a zoned one with the same clock reading, whichever
    // of the two is asked.
    EXPECT_EQ(zoned->compare(floating), 0);
    EXPECT_EQ(floating->compare(zoned), 0);
    // A day without time counts as its midnight on the zoned date's clock: noon is 43200 seconds
    // after 4 July, and 5 July is 43200 seconds after noon.
    EXPECT_EQ(zoned->timeIntervalSinceDate(CALDateOnly::dateOnlyWithYear(2008, 7, 4)), 43200.0);
    EXPECT_EQ(CALDateOnly::dateOnlyWithYear(2008, 7, 5)->timeIntervalSinceDate(zoned), 43200.0);
    auto calendar = zoned->ZoCalendarDate();
    EXPECT_EQ(local(cal::CALDateOnly(calendar.get())), "2008-07-04 00:00:00");
    auto lateEvening = CALDateTime::dateWithYear(2008, 7, 4, 23, 30, 0, ny);
    // The calendar date keeps the local day, so 23:30 in New York is still 4 July.
    EXPECT_EQ(local(cal::CALDateOnly(lateEvening->ZoCalendarDate().get())), "2008-07-04 00:00:00");
    // Rebuilding the date from its seconds alone drops the zone. 23:30 at -4 is 03:30 GMT on the
    // 5th, so the same instant now gives 5 July.
    auto instant = zo::ZoDate::dateWithTimeIntervalSinceReferenceDate(lateEvening->ZoDate()->timeIntervalSinceReferenceDate());
    EXPECT_EQ(local(cal::CALDateOnly(instant.get())), "2008-07-05 00:00:00");
}

}  // namespace
