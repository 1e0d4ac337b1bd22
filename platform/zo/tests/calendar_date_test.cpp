// ZoDate, ZoTimeZone and ZoCalendarDate: components, arithmetic and text in
// zones with daylight saving, against Python's datetime and zoneinfo.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

#include "python_oracle.hpp"
#include "zo/CivilTime.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoTimeZone.hpp"

using namespace zo;
namespace civil = zo::civil;

namespace {

// Checks dates and zones against three kinds of answer: literal values, a Python script's output,
// and the date's own text read back. The Python tests write one request line per question and push
// the same question onto a vector, so answer i belongs to question i and the sizes must match
// before anything is indexed. Small helpers build dates in a named zone and show them with both
// offset and abbreviation. The default zone and the remembered system zone are shared by the whole
// process, so the tests run under a fixture that resets both afterwards. Expected values rest on
// the zone rules known to the library and to Python being the same.
Ref<ZoTimeZone> zone(const char* name) {
    auto z = ZoTimeZone::timeZoneWithName(name);
    EXPECT_TRUE(z) << name;
    return z;
}

// Reads the fields as wall-clock time in the named zone. The temporary Ref from zone() lives until
// the end of the full expression, so the raw pointer stays valid during the call. An unknown name
// records a failure in zone() but does not stop the test, and a null zone is then passed on.
Ref<ZoCalendarDate> at(ZoInteger y, ZoInteger mo, ZoInteger d, ZoInteger h, ZoInteger mi, ZoInteger s,
                       const char* zoneName) {
    return ZoCalendarDate::dateWithYear(y, mo, d, h, mi, s, zone(zoneName).get());
}

// Rounds down rather than toward zero, which matters before 1970: -0.75 belongs to second -1,
// while a bare cast would give 0.
std::int64_t unixOf(const ZoDate* d) {
    return static_cast<std::int64_t>(std::floor(d->timeIntervalSince1970()));
}

// Offset and abbreviation are both in the text so that the two readings of an overlap hour differ:
// 02:30 in Paris shows as +0200 CEST the first time and +0100 CET the second.
std::string shown(const ZoCalendarDate* d) {
    return d->descriptionWithCalendarFormat(ZoStr("%Y-%m-%d %H:%M:%S %z %Z"))->utf8();
}

// Keeps the default zone and TZ as they were.
class CalendarDate : public ::testing::Test {
protected:
    // Runs even when an ASSERT has left the test body early, so a default zone set by one test
    // does not reach the next. Resetting the system zone makes the next use read TZ again.
    void TearDown() override {
        ZoTimeZone::setDefaultTimeZone(nullptr);
        ZoTimeZone::resetSystemTimeZone();
    }
};

}  // namespace

// Pins the epoch to midnight GMT on 1 January 2001. From 1970 that is 31 years with 8 leap days,
// 11323 days, and 11323 * 86400 = 978307200 seconds.
TEST_F(CalendarDate, ReferenceDateAndSentinels) {
    auto ref = ZoCalendarDate::dateWithTimeIntervalSinceReferenceDate(0);
    ref->setTimeZone(ZoTimeZone::timeZoneWithName("GMT"));
    EXPECT_EQ(shown(ref), "2001-01-01 00:00:00 +0000 GMT");
    EXPECT_EQ(ZoCalendarDate::dateWithTimeIntervalSince1970(0)->timeIntervalSinceReferenceDate(),
              -978307200.0);
    auto future = ZoCalendarDate::dateWithDate(ZoDate::distantFuture(), ZoTimeZone::timeZoneWithName("GMT"));
    auto past = ZoCalendarDate::dateWithDate(ZoDate::distantPast(), ZoTimeZone::timeZoneWithName("GMT"));
    EXPECT_EQ(shown(future), "4001-01-01 00:00:00 +0000 GMT");
    EXPECT_EQ(shown(past), "0001-01-01 00:00:00 +0000 GMT");
    // The day count starts at 1, not 0, on 1 January of year 1, the same numbering as Python's
    // toordinal.
    EXPECT_EQ(past->dayOfCommonEra(), 1);
    EXPECT_EQ(ZoDate::distantPast()->compare(ZoDate::date()), ZoOrderedAscending);
    EXPECT_EQ(ZoDate::distantFuture()->compare(ZoDate::date()), ZoOrderedDescending);
    // Zones still answer at the far ends.
    auto paris = zone("Europe/Paris");
    // The year 4001 lies far past any listed change, so the answer has to come from the zone's
    // continuing rule; 1 January is winter, hence one hour.
    EXPECT_EQ(paris->secondsFromGMTForDate(ZoDate::distantFuture()), 3600);
    // 561 seconds is 9 minutes 21 seconds, so offsets are not always whole minutes and code that
    // formats or stores them has to keep the seconds.
    EXPECT_EQ(paris->secondsFromGMTForDate(ZoDate::distantPast()), 561);  // local mean time
}

TEST_F(CalendarDate, ZonesByNameAbbreviationAndOffset) {
    // A lookup that fails gives an empty reference, not GMT or the default zone, so callers have
    // to test the result.
    EXPECT_FALSE(ZoTimeZone::timeZoneWithName("Europe/Atlantis"));
    EXPECT_FALSE(ZoTimeZone::timeZoneWithName("../../etc/passwd"));
    EXPECT_FALSE(ZoTimeZone::timeZoneWithName(static_cast<const ZoString*>(nullptr)));

    auto gmtByName = ZoTimeZone::timeZoneWithName("GMT");
    auto gmtByAbbr = ZoTimeZone::timeZoneWithAbbreviation(ZoStr("GMT"));
    ASSERT_TRUE(gmtByName && gmtByAbbr);
    EXPECT_TRUE(gmtByName->isEqualToTimeZone(gmtByAbbr));
    EXPECT_EQ(gmtByAbbr->name()->utf8(), "GMT");
    EXPECT_EQ(gmtByAbbr->abbreviation()->utf8(), "GMT");
    EXPECT_EQ(gmtByAbbr->secondsFromGMT(), 0);
    // A zero offset has to give a zone equal to GMT itself, whichever of the three ways it was
    // asked for.
    EXPECT_TRUE(ZoTimeZone::timeZoneForSecondsFromGMT(0)->isEqualToTimeZone(gmtByName));
    EXPECT_FALSE(ZoTimeZone::timeZoneWithAbbreviation(nullptr));
    EXPECT_FALSE(ZoTimeZone::timeZoneWithAbbreviation(ZoStr("XYZT")));
    EXPECT_FALSE(ZoTimeZone::timeZoneWithAbbreviation(ZoStr("Europe/Paris")));  // a name, not an abbreviation
    // Common abbreviations, by abbreviation and (where no zone has that name) by name.
    struct Abbr {
        const char* abbreviation;
        const char* zone;
        // The zone name expected when the abbreviation is handed to timeZoneWithName instead.
        const char* byName;
    };
    // CET and EST are both abbreviations and zone names in their own right, so the two lookups
    // differ: by abbreviation CET means Europe/Paris, by name it is the zone CET. PST and CEST
    // name no zone, so the lookup by name falls back to the abbreviation table. GMT+0100 is built
    // from its text and keeps it as its name.
    for (const Abbr a : {Abbr{"PST", "America/Los_Angeles", "America/Los_Angeles"},
                         Abbr{"CEST", "Europe/Paris", "Europe/Paris"}, Abbr{"CET", "Europe/Paris", "CET"},
                         Abbr{"EST", "America/New_York", "EST"}, Abbr{"IST", "Asia/Kolkata", "Asia/Kolkata"},
                         Abbr{"UTC", "UTC", "UTC"}, Abbr{"GMT+0100", "GMT+0100", "GMT+0100"}}) {
        auto z = ZoTimeZone::timeZoneWithAbbreviation(ZoStr(a.abbreviation));
        ASSERT_TRUE(z) << a.abbreviation;
        EXPECT_EQ(z->name()->utf8(), a.zone);
        auto n = ZoTimeZone::timeZoneWithName(a.abbreviation);
        ASSERT_TRUE(n) << a.abbreviation;
        EXPECT_EQ(n->name()->utf8(), a.byName);
    }
    auto abbreviations = ZoTimeZone::abbreviationDictionary();
    ASSERT_GT(abbreviations->count(), 30u);
    // Each value in the table has to be a name that loads, otherwise an abbreviation would be
    // listed and still give no zone.
    for (auto& e : abbreviations->entries()) {
        EXPECT_TRUE(ZoTimeZone::timeZoneWithName(static_cast<ZoString*>(e.value.get()))) << e.value->description()->utf8();
    }

    struct Fixed {
        ZoInteger seconds;
        const char* name;
    };
    // The name is the sign, then hours and minutes of the absolute offset: 45900 = 12 * 3600 + 45
    // * 60 gives GMT+1245, and -19800 = -(5 * 3600 + 30 * 60) gives GMT-0530.
    for (const Fixed f : {Fixed{3600, "GMT+0100"}, Fixed{-19800, "GMT-0530"}, Fixed{45900, "GMT+1245"},
                          Fixed{-36000, "GMT-1000"}}) {
        auto z = ZoTimeZone::timeZoneForSecondsFromGMT(f.seconds);
        ASSERT_TRUE(z);
        EXPECT_EQ(z->name()->utf8(), f.name);
        EXPECT_EQ(z->abbreviation()->utf8(), f.name);
        EXPECT_EQ(z->secondsFromGMT(), f.seconds);
        EXPECT_FALSE(z->isDaylightSavingTime());
        // A fixed offset has no next change, which is answered with an empty reference and not
        // with some far date.
        EXPECT_FALSE(z->nextDaylightSavingTimeTransitionAfterDate(ZoDate::date()));
        EXPECT_TRUE(z->isEqual(ZoTimeZone::timeZoneWithName(f.name)));
        // The span runs from the start of 1900 to the start of 2101 in Unix seconds.
        EXPECT_TRUE(z->offsetChangesBetween(-2208988800LL, 4133980800LL).empty());
    }
    // The offset has to be shorter than a day; exactly 24 hours is already refused.
    EXPECT_FALSE(ZoTimeZone::timeZoneForSecondsFromGMT(86400));
    EXPECT_FALSE(ZoTimeZone::timeZoneForSecondsFromGMT(-100000));

    auto paris1 = zone("Europe/Paris");
    auto paris2 = zone("Europe/Paris");
    EXPECT_TRUE(paris1->isEqual(paris2));
    // Equal zones need equal hashes, or one used as a dictionary key could not be found through
    // the other.
    EXPECT_EQ(paris1->hash(), paris2->hash());
    EXPECT_FALSE(paris1->isEqual(zone("Europe/Berlin")));  // same rules today, another zone
    EXPECT_FALSE(paris1->isEqualToTimeZone(nullptr));
    // rfind with position 0 can match only at the start, so this is a prefix test. Stopping at
    // "CE" lets it pass in winter (CET) and in summer (CEST).
    EXPECT_EQ(paris1->description()->utf8().rfind("Europe/Paris (CE", 0), 0u);
}

// The system zone is taken from TZ once and then remembered, so each change of TZ needs a reset
// before it shows. The checks here are all EXPECT, so a failed one does not return before TZ is
// put back at the end.
TEST_F(CalendarDate, ComputerZoneIsSettable) {
    const char* old = std::getenv("TZ");
    // Copied at once because setenv may invalidate the pointer getenv returned. After this, old is
    // used only to tell an unset TZ from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "America/Sao_Paulo", 1);
    ZoTimeZone::resetSystemTimeZone();
    EXPECT_EQ(ZoTimeZone::systemTimeZone()->name()->utf8(), "America/Sao_Paulo");
    // With no default set, the default zone is the system zone.
    EXPECT_EQ(ZoTimeZone::defaultTimeZone()->name()->utf8(), "America/Sao_Paulo");
    ::setenv("TZ", "Asia/Kolkata", 1);
    EXPECT_EQ(ZoTimeZone::systemTimeZone()->name()->utf8(), "America/Sao_Paulo");  // read once
    ZoTimeZone::resetSystemTimeZone();
    EXPECT_EQ(ZoTimeZone::systemTimeZone()->name()->utf8(), "Asia/Kolkata");

    auto local = ZoTimeZone::localTimeZone();
    // The class test is exact here, while the next one also accepts a base class: the local zone
    // is a subclass usable wherever a ZoTimeZone is.
    EXPECT_TRUE(local->isMemberOfClass(ZoLocalTimeZone::staticClass()));
    EXPECT_TRUE(local->isKindOfClass(ZoTimeZone::staticClass()));
    EXPECT_EQ(local->name()->utf8(), "Asia/Kolkata");
    // The local object was obtained before this call and is not fetched again, so the checks that
    // follow show that it looks up the default each time it is asked.
    ZoTimeZone::setDefaultTimeZone(zone("Pacific/Chatham"));
    EXPECT_EQ(local->name()->utf8(), "Pacific/Chatham");  // follows the default
    EXPECT_TRUE(local->isEqualToTimeZone(zone("Pacific/Chatham")));
    EXPECT_EQ(local->description()->utf8().rfind("Local Time Zone (Pacific/Chatham", 0), 0u);
    // Dates made without a zone take the default one.
    EXPECT_EQ(ZoCalendarDate::calendarDate()->timeZone()->name()->utf8(), "Pacific/Chatham");
    ZoTimeZone::setDefaultTimeZone(local);  // would point at itself: back to the system's
    EXPECT_EQ(ZoTimeZone::defaultTimeZone()->name()->utf8(), "Asia/Kolkata");

    // An unset TZ and an empty one are different states, so the unset one is restored by removing
    // the variable. The remembered Asia/Kolkata is dropped later, in TearDown.
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
}

TEST_F(CalendarDate, KnownNamesAndOffsetChanges) {
    auto names = ZoTimeZone::knownTimeZoneNames();
    auto again = ZoTimeZone::knownTimeZoneNames();
    ASSERT_GT(names->count(), 300u);
    EXPECT_TRUE(names->isEqual(again));
    // A strict comparison of neighbours proves two things at once: the names are sorted by their
    // bytes and none appears twice.
    for (ZoUInteger i = 1; i < names->count(); ++i) {
        const auto a = static_cast<ZoString*>(names->objectAtIndex(i - 1))->utf8();
        const auto b = static_cast<ZoString*>(names->objectAtIndex(i))->utf8();
        ASSERT_LT(a, b);
    }
    // Loads a sample, names 0, 7, 14 and so on, not the whole list.
    for (ZoUInteger i = 0; i < names->count(); i += 7) {
        EXPECT_TRUE(ZoTimeZone::timeZoneWithName(static_cast<ZoString*>(names->objectAtIndex(i))));
    }

    // Paris in 2040-2041, from the rules after the table: four changes.
    auto paris = zone("Europe/Paris");
    const auto from = civil::secondsFromFields(2040, 1, 1, 0, 0, 0);
    const auto to = civil::secondsFromFields(2041, 12, 31, 0, 0, 0);
    // Each entry holds the moment in Unix seconds, then the offset, daylight flag and abbreviation
    // in force from that moment on. The EU changes its clocks at 01:00 GMT on the last Sundays of
    // March and October, so all four moments share that hour.
    const std::vector<ZoTimeZoneOffsetChange> expected = {
        {civil::secondsFromFields(2040, 3, 25, 1, 0, 0), 7200, true, "CEST"},
        {civil::secondsFromFields(2040, 10, 28, 1, 0, 0), 3600, false, "CET"},
        {civil::secondsFromFields(2041, 3, 31, 1, 0, 0), 7200, true, "CEST"},
        {civil::secondsFromFields(2041, 10, 27, 1, 0, 0), 3600, false, "CET"},
    };
    EXPECT_EQ(paris->offsetChangesBetween(from, to), expected);
    // Both ends of the span belong to it.
    EXPECT_EQ(paris->offsetChangesBetween(expected[0].moment, expected[3].moment).size(), 4u);
    // One second off each end loses the first and the last change and leaves the middle two.
    EXPECT_EQ(paris->offsetChangesBetween(expected[0].moment + 1, expected[3].moment - 1).size(), 2u);

    // Starting from 1 January 2040, the next change has to be the first of the four above, so this
    // method and offsetChangesBetween are held to the same answer.
    auto next = paris->nextDaylightSavingTimeTransitionAfterDate(
        ZoDate::dateWithTimeIntervalSince1970(static_cast<double>(from)));
    ASSERT_TRUE(next);
    EXPECT_EQ(unixOf(next), expected[0].moment);
}

namespace {

// Python's offset, dst amount and shown fields for "zone unixtime" lines.
const char* kShownScript = R"PY(
import sys, datetime, zoneinfo
for line in open(sys.argv[1]):
    name, t = line.split()
    z = zoneinfo.ZoneInfo(name)
    d = datetime.datetime.fromtimestamp(int(t), tz=z)
    print(int(d.utcoffset().total_seconds()), int(d.dst().total_seconds()), d.tzname(),
          d.year, d.month, d.day, d.hour, d.minute, d.second, d.isoweekday() % 7,
          d.timetuple().tm_yday, d.toordinal())
)PY";

// Chosen offsets go beyond whole hours and one-hour changes: Kolkata is 5:30 ahead, Chatham 12:45
// or 13:45, Lord Howe moves its clocks by half an hour and Troll by two hours. The sign in Etc
// names is reversed, so Etc/GMT-14 is 14 hours ahead of GMT.
const char* kZones[] = {"Europe/Paris",      "America/New_York", "Australia/Sydney", "Europe/Dublin",
                        "Asia/Kolkata",      "America/Sao_Paulo", "Pacific/Chatham", "Etc/GMT-14",
                        "Antarctica/Troll", "Australia/Lord_Howe"};

}  // namespace

TEST_F(CalendarDate, ComponentsAndDaylightSavingAgreeWithPython) {
    // A fixed seed repeats the same questions on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::int64_t> any(civil::secondsFromFields(1900, 1, 1, 0, 0, 0),
                                                    civil::secondsFromFields(2100, 1, 1, 0, 0, 0));
    std::ostringstream req;
    std::vector<std::pair<const char*, std::int64_t>> asked;
    for (const char* name : kZones) {
        for (int i = 0; i < 400; ++i) {
            const std::int64_t t = any(rng);
            req << name << ' ' << t << '\n';
            asked.emplace_back(name, t);
        }
    }
    const auto answers = zo_teste::lines(zo_teste::runPython(kShownScript, req.str()));
    // Has to be fatal: a script that stopped early gives fewer lines, and answers[i] would be read
    // past the end.
    ASSERT_EQ(answers.size(), asked.size());
    for (size_t i = 0; i < asked.size(); ++i) {
        const auto& [name, t] = asked[i];
        auto z = zone(name);
        // The extra quarter second has to vanish from the fields, since Python is asked about the
        // whole second t. Before 1970 that requires rounding down: -1 + 0.25 = -0.75 still belongs
        // to second -1.
        auto d = ZoCalendarDate::dateWithTimeIntervalSince1970(static_cast<double>(t) + 0.25);
        d->setTimeZone(z);
        std::ostringstream ours;
        // The order has to follow the script's print exactly, because whole lines are compared.
        // The weekday counts from Sunday as 0, which is what isoweekday() % 7 gives.
        ours << z->secondsFromGMTForDate(d) << ' ' << static_cast<int>(z->daylightSavingTimeOffsetForDate(d)) << ' '
             << z->abbreviationForDate(d)->utf8() << ' ' << d->yearOfCommonEra() << ' ' << d->monthOfYear() << ' '
             << d->dayOfMonth() << ' ' << d->hourOfDay() << ' ' << d->minuteOfHour() << ' ' << d->secondOfMinute()
             << ' ' << d->dayOfWeek() << ' ' << d->dayOfYear() << ' ' << d->dayOfCommonEra();
        ASSERT_EQ(ours.str(), answers[i]) << name << " at " << t;
        // The test is for a non-zero amount, not a positive one, so a negative daylight saving
        // amount would count as well.
        EXPECT_EQ(z->isDaylightSavingTimeForDate(d), z->daylightSavingTimeOffsetForDate(d) != 0);
    }
}

// Wall-clock fields do not always name one instant. A time skipped by a change is read with the
// offset in force before it, a time that occurs twice means the first occurrence, and fields
// outside their range carry into the next larger one.
TEST_F(CalendarDate, GapAndOverlapRuleWhenMadeFromComponents) {
    struct Case {
        const char* zone;
        int y, mo, d, h, mi;
        const char* expected;  // as shown afterwards
    };
    // Paris 02:30 in the gap is read at +0100, which is 01:30 GMT, and shown at +0200 as 03:30.
    // Lord Howe's gap is only half an hour, so 02:10 becomes 02:40. Apia skipped the whole of 30
    // December 2011 by going from -10 to +14, so 09:00 moves to the next day. In the run-on case
    // month 13 is January 2009, day 32 is 1 February, hour 25 is 01:00 on the 2nd, and 61 minutes
    // make it 02:01.
    const Case cases[] = {
        // Gaps: read with the offset before, so shown that much later.
        {"Europe/Paris", 2008, 3, 30, 2, 30, "2008-03-30 03:30:00 +0200 CEST"},
        {"America/New_York", 2024, 3, 10, 2, 15, "2024-03-10 03:15:00 -0400 EDT"},
        {"Australia/Sydney", 2024, 10, 6, 2, 0, "2024-10-06 03:00:00 +1100 AEDT"},
        {"Europe/Dublin", 2024, 3, 31, 1, 30, "2024-03-31 02:30:00 +0100 IST"},
        {"Pacific/Chatham", 2024, 9, 29, 2, 50, "2024-09-29 03:50:00 +1345 +1345"},
        {"Australia/Lord_Howe", 2024, 10, 6, 2, 10, "2024-10-06 02:40:00 +1100 +11"},
        {"Pacific/Apia", 2011, 12, 30, 9, 0, "2011-12-31 09:00:00 +1400 +14"},
        // Overlaps: the first occurrence.
        {"Europe/Paris", 2008, 10, 26, 2, 30, "2008-10-26 02:30:00 +0200 CEST"},
        {"America/New_York", 2024, 11, 3, 1, 30, "2024-11-03 01:30:00 -0400 EDT"},
        {"Australia/Sydney", 2024, 4, 7, 2, 30, "2024-04-07 02:30:00 +1100 AEDT"},
        {"Europe/Dublin", 2024, 10, 27, 1, 30, "2024-10-27 01:30:00 +0100 IST"},
        {"America/Sao_Paulo", 2018, 2, 17, 23, 30, "2018-02-17 23:30:00 -0200 -02"},
        // Out-of-range fields run on.
        {"Europe/Paris", 2008, 13, 32, 25, 61, "2009-02-02 02:01:00 +0100 CET"},
        {"Europe/Paris", 2008, 3, 0, 0, 0, "2008-02-29 00:00:00 +0100 CET"},
    };
    for (const auto& c : cases) {
        auto d = at(c.y, c.mo, c.d, c.h, c.mi, 0, c.zone);
        EXPECT_EQ(shown(d), c.expected) << c.zone;
        // The date keeps the zone it was given, not a fixed-offset zone for the offset that was
        // found.
        EXPECT_EQ(d->timeZone()->name()->utf8(), c.zone);
    }
    // The second 02:30 of the Paris overlap is an hour after the first.
    auto first = at(2008, 10, 26, 2, 30, 0, "Europe/Paris");
    auto second = first->dateByAddingYears(0, 0, 0, 0, 0, 0);
    // Built from the instant because the fields cannot reach it: 02:30 made from components gives
    // the first occurrence.
    second = ZoCalendarDate::dateWithDate(ZoDate::dateWithTimeIntervalSinceReferenceDate(
                                              first->timeIntervalSinceReferenceDate() + 3600),
                                          first->timeZone());
    EXPECT_EQ(shown(second), "2008-10-26 02:30:00 +0100 CET");
}

namespace {

// Python's wall-clock arithmetic: the fields run on, then read with fold=0.
const char* kAddScript = R"PY(
import sys, datetime, zoneinfo
for line in open(sys.argv[1]):
    name, t, Y, M, D, h, m, s = line.split()
    z = zoneinfo.ZoneInfo(name)
    d = datetime.datetime.fromtimestamp(int(t), tz=z).replace(tzinfo=None)
    months = d.month - 1 + int(M)
    year = d.year + int(Y) + months // 12
    base = datetime.datetime(year, months % 12 + 1, 1, d.hour, d.minute, d.second)
    naive = base + datetime.timedelta(days=d.day - 1 + int(D), hours=int(h), minutes=int(m), seconds=int(s))
    t = int(naive.replace(tzinfo=z).timestamp())
    print(t, datetime.datetime.fromtimestamp(t, tz=z).strftime('%Y-%m-%d %H:%M:%S %z %Z'))
)PY";

}  // namespace

// Adding works on the wall clock, not on elapsed seconds: the fields are added in local time and
// the result is read again by the gap and overlap rule. From the first 02:30 of the Paris overlap,
// one hour more is 03:30 CET, two real hours later. Likewise 24 hours and one day give the same
// result even when the day between them has 23 or 25 hours.
TEST_F(CalendarDate, ArithmeticAcrossDaylightSavingAgreesWithPython) {
    struct Delta {
        int y, mo, d, h, mi, s;
    };
    // The mixed entry checks the order of carrying: -1 year and 13 months settle first as one
    // month ahead, and only then do the 31 days, 25 hours, -61 minutes and 59 seconds run on from
    // that month.
    const Delta deltas[] = {{0, 0, 1, 0, 0, 0},   {0, 0, -1, 0, 0, 0},    {0, 0, 0, 1, 0, 0},  {0, 0, 0, -1, 0, 0},
                            {0, 0, 0, 24, 0, 0},  {0, 0, 0, 0, 90, 0},    {0, 0, 0, 0, 0, 3600},
                            {0, 1, 0, 0, 0, 0},   {0, -1, 0, 0, 0, 0},    {1, 0, 0, 0, 0, 0},  {0, 6, 0, 0, 0, 0},
                            {0, 0, 7, 0, 0, 0},   {-1, 13, 31, 25, -61, 59}, {0, 0, 0, 0, 0, -86400}};
    std::ostringstream req;
    std::vector<std::tuple<const char*, std::int64_t, Delta>> asked;
    for (const char* name : {"Europe/Paris", "America/New_York", "Australia/Sydney"}) {
        auto z = zone(name);
        // From half-hourly starts over the two days around each change of 2008.
        for (const auto& c : z->offsetChangesBetween(civil::secondsFromFields(2008, 1, 1, 0, 0, 0),
                                                     civil::secondsFromFields(2009, 1, 1, 0, 0, 0))) {
            // Both ends are included, which makes 97 starts per change. They step through
            // instants, not wall-clock times, so both readings of an overlap hour serve as starts.
            for (std::int64_t t = c.moment - 86400; t <= c.moment + 86400; t += 1800) {
                for (const auto& d : deltas) {
                    req << name << ' ' << t << ' ' << d.y << ' ' << d.mo << ' ' << d.d << ' ' << d.h << ' ' << d.mi
                        << ' ' << d.s << '\n';
                    asked.emplace_back(name, t, d);
                }
            }
        }
        // Month ends: no clamping, the days run on.
        for (int day : {28, 29, 30, 31}) {
            // Noon leaves room on both sides, so an hour's difference in the offset would not move
            // the start to another day. Python is given the same t, so the comparison does not
            // depend on the exact hour.
            const auto t = civil::secondsFromFields(2008, 1, day, 12, 0, 0) - z->secondsFromGMT();
            for (const auto& d : deltas) {
                req << name << ' ' << t << ' ' << d.y << ' ' << d.mo << ' ' << d.d << ' ' << d.h << ' ' << d.mi
                    << ' ' << d.s << '\n';
                asked.emplace_back(name, t, d);
            }
        }
    }
    const auto answers = zo_teste::lines(zo_teste::runPython(kAddScript, req.str()));
    ASSERT_EQ(answers.size(), asked.size());
    int bad = 0;
    // Stops after 20 mismatches, since one wrong rule could otherwise fail for thousands of lines.
    for (size_t i = 0; i < asked.size() && bad < 20; ++i) {
        const auto& [name, t, d] = asked[i];
        auto start = ZoCalendarDate::dateWithTimeIntervalSince1970(static_cast<double>(t));
        start->setTimeZone(zone(name));
        auto sum = start->dateByAddingYears(d.y, d.mo, d.d, d.h, d.mi, d.s);
        // Comparing the instant as well as the text catches a date that shows the right clock time
        // but stands for another moment.
        const std::string ours = std::to_string(unixOf(sum)) + " " + shown(sum);
        if (ours != answers[i]) {
            ++bad;
            ADD_FAILURE() << name << " from " << shown(start) << " plus " << d.y << "y " << d.mo << "m " << d.d
                          << "d " << d.h << "h " << d.mi << "min " << d.s << "s: ours " << ours << ", python "
                          << answers[i];
        }
        EXPECT_TRUE(sum->timeZone()->isEqual(start->timeZone()));
    }
    // The examples the users of these dates count on.
    EXPECT_EQ(shown(at(2008, 3, 29, 12, 0, 0, "Europe/Paris")->dateByAddingYears(0, 0, 1, 0, 0, 0)),
              "2008-03-30 12:00:00 +0200 CEST");
    // 31 January plus a month is 31 February, and with 28 days in February 2007 the 3 left over
    // give 3 March.
    EXPECT_EQ(shown(at(2007, 1, 31, 0, 0, 0, "Europe/Paris")->dateByAddingYears(0, 1, 0, 0, 0, 0)),
              "2007-03-03 00:00:00 +0100 CET");
    // 29 February does not exist in 2009, so the day runs on to 1 March and is not cut back to the
    // 28th.
    EXPECT_EQ(shown(at(2008, 2, 29, 0, 0, 0, "Europe/Paris")->dateByAddingYears(1, 0, 0, 0, 0, 0)),
              "2009-03-01 00:00:00 +0100 CET");
    // Fractions of a second are kept.
    auto frac = ZoCalendarDate::dateWithTimeIntervalSinceReferenceDate(100.75);
    EXPECT_DOUBLE_EQ(frac->dateByAddingYears(0, 0, 0, 0, 0, 1)->timeIntervalSinceReferenceDate(), 101.75);
}

// The zone is changeable state inside the date object, while the instant stays fixed. Whoever
// holds the same object sees the new zone; a copy keeps its own.
TEST_F(CalendarDate, SetTimeZoneKeepsTheInstantForEveryHolder) {
    auto d = at(2024, 7, 1, 12, 0, 0, "Europe/Paris");
    Ref<ZoCalendarDate> other = d;  // another holder of the same date
    auto copy = static_ref_cast<ZoCalendarDate>(d->copy());
    const double instant = d->timeIntervalSinceReferenceDate();
    d->setTimeZone(zone("America/New_York"));
    EXPECT_EQ(other->timeIntervalSinceReferenceDate(), instant);
    // Noon in Paris at +0200 is 10:00 GMT, which is 06:00 in New York at -0400.
    EXPECT_EQ(shown(other), "2024-07-01 06:00:00 -0400 EDT");
    EXPECT_EQ(other->dayOfWeek(), 1);  // Monday
    EXPECT_EQ(shown(copy), "2024-07-01 12:00:00 +0200 CEST");
    // Equal instants are equal dates whatever their zones.
    EXPECT_TRUE(d->isEqual(copy));
    EXPECT_EQ(d->compare(copy), ZoOrderedSame);
    EXPECT_EQ(d->compare(d->dateByAddingYears(0, 0, 0, 0, 0, 1)), ZoOrderedAscending);
    EXPECT_EQ(d->compare(d->dateByAddingYears(0, 0, -1, 0, 0, 0)), ZoOrderedDescending);
    EXPECT_FALSE(d->isEqual(d->dateByAddingYears(0, 0, 0, 0, 0, 1)));
    // A plain date at the same instant is the same moment.
    EXPECT_TRUE(d->isEqualToDate(ZoDate::dateWithTimeIntervalSinceReferenceDate(instant)));
    // Several readers while the zone changes: each sees one zone or the other.
    std::atomic<bool> stop{false};
    // The lambda works on locals by reference, so the thread has to be joined before they go out
    // of scope. It sets stop only after its last change, which keeps the reader busy while zones
    // are still changing.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) d->setTimeZone(zone(i % 2 ? "Asia/Kolkata" : "Europe/Paris"));
        stop = true;
    });
    while (!stop) {
        // The instant is 10:00 GMT, so the hour is 12 in Paris and 15 in Kolkata, where it is
        // 15:30. It is 6 until the writer's first call, because the date is still in New York.
        const auto h = other->hourOfDay();
        ASSERT_TRUE(h == 12 || h == 15 || h == 6) << h;
    }
    writer.join();
}

namespace {

// Only the first two spaces split the line, since the format holds spaces of its own, and only the
// newline is stripped from its end.
const char* kStrftimeScript = R"PY(
import sys, datetime, zoneinfo
for line in open(sys.argv[1]):
    name, t, fmt = line.rstrip('\n').split(' ', 2)
    d = datetime.datetime.fromtimestamp(int(t), tz=zoneinfo.ZoneInfo(name))
    print(d.strftime(fmt))
)PY";

// The formats the users of these dates write and read.
const char* kFormats[] = {
    "%Y%m%d",           "%Y%m%dT%H%M%S",          "%Y%m%dT%H%M%S%z",         "%Y%m%dT%H%M%SZ",
    "%Y-%m-%d %H:%M:%S %z", "%m/%d/%Y at %H:%M:%S", "%d/%m/%Y, %H:%M:%S", "%Y-%m-%d %H:%M:%S %Z",
    "%Y%m%dT240000",    "%H:%M 100%%",
};

}  // namespace

// Puts ten formats to each random instant, among them literal digits after T and an escaped
// percent sign. The range reaches back to 1901, when Paris was still 561 seconds ahead of GMT;
// Python then writes the seconds into %z as well, and the text has to match.
TEST_F(CalendarDate, TextAgreesWithPythonStrftime) {
    std::ostringstream req;
    std::vector<std::tuple<const char*, std::int64_t, const char*>> asked;
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<std::int64_t> any(civil::secondsFromFields(1901, 1, 1, 0, 0, 0),
                                                    civil::secondsFromFields(2099, 1, 1, 0, 0, 0));
    for (const char* name : kZones) {
        for (int i = 0; i < 30; ++i) {
            const auto t = any(rng);
            for (const char* f : kFormats) {
                req << name << ' ' << t << ' ' << f << '\n';
                asked.emplace_back(name, t, f);
            }
        }
    }
    const auto answers = zo_teste::lines(zo_teste::runPython(kStrftimeScript, req.str()));
    ASSERT_EQ(answers.size(), asked.size());
    for (size_t i = 0; i < asked.size(); ++i) {
        const auto& [name, t, f] = asked[i];
        auto d = ZoCalendarDate::dateWithTimeIntervalSince1970(static_cast<double>(t));
        d->setTimeZone(zone(name));
        ASSERT_EQ(d->descriptionWithCalendarFormat(ZoStr(f))->utf8(), answers[i]) << name << ' ' << t << ' ' << f;
    }
}

// Writes a date, reads the text back and compares as much as the format can hold. The text has to
// come out the same for each format, the instant only where the time of day is there and the hour
// is not ambiguous.
TEST_F(CalendarDate, TextRoundTrips) {
    struct Case {
        const char* format;
        bool keepsTime;  // the format holds the time of day
        bool keepsZone;  // the format names the zone or its offset
    };
    const Case cases[] = {
        {"%Y%m%d", false, false},
        {"%Y%m%dT%H%M%S", true, false},
        {"%Y%m%dT%H%M%S%z", true, true},
        {"%Y%m%dT%H%M%SZ", true, false},
        {"%Y-%m-%d %H:%M:%S %z", true, true},
        {"%m/%d/%Y at %H:%M:%S", true, false},
        {"%d/%m/%Y, %H:%M:%S", true, false},
        {"%Y-%m-%d %H:%M:%S %Z", true, true},
    };
    for (const char* zn : {"Europe/Paris", "America/Sao_Paulo", "Pacific/Chatham", "Europe/Dublin"}) {
        // Replaces the default that the last case of the previous zone left behind. Dates made
        // from a bare instant take their zone from here.
        ZoTimeZone::setDefaultTimeZone(zone(zn));
        for (const auto& c : cases) {
            // A winter day, a summer day, and both readings of a fall-back hour.
            std::vector<Ref<ZoCalendarDate>> dates = {at(2024, 1, 15, 9, 5, 7, zn), at(2024, 7, 15, 23, 59, 59, zn)};
            for (const auto& ch : zone(zn)->offsetChangesBetween(civil::secondsFromFields(2024, 1, 1, 0, 0, 0),
                                                                 civil::secondsFromFields(2025, 1, 1, 0, 0, 0))) {
                // Around a one-hour fall-back, half an hour before and half an hour after show the
                // same clock time: in Paris 02:30 CEST and 02:30 CET. Sao Paulo has no change in
                // 2024, so it contributes only its two fixed days.
                for (std::int64_t dt : {-1800, 0, 1800}) {
                    auto d = ZoCalendarDate::dateWithTimeIntervalSince1970(static_cast<double>(ch.moment + dt));
                    dates.push_back(d);
                }
            }
            for (const auto& d : dates) {
                // Written in GMT when the format says Z, as its writers do.
                if (std::string(c.format).back() == 'Z') d->setTimeZone(ZoTimeZone::timeZoneWithName("GMT"));
                const auto text = d->descriptionWithCalendarFormat(ZoStr(c.format));
                // And read in GMT by whoever knows that Z means GMT.
                ZoTimeZone::setDefaultTimeZone(std::string(c.format).back() == 'Z'
                                                   ? ZoTimeZone::timeZoneWithName("GMT")
                                                   : zone(zn));
                auto back = ZoCalendarDate::dateWithString(text, ZoStr(c.format));
                ASSERT_TRUE(back) << zn << ' ' << c.format << ' ' << text->utf8();
                EXPECT_EQ(back->calendarFormat()->utf8(), c.format);
                // Holds even where the instant is lost: a bare day reads back as midnight and
                // still writes the same day.
                EXPECT_EQ(back->descriptionWithCalendarFormat(ZoStr(c.format))->utf8(), text->utf8());
                if (c.keepsTime) {
                    // Without a zone in the text an overlap hour reads as its first occurrence.
                    const bool ambiguous = !c.keepsZone &&
                        zone(zn)->secondsFromGMTForDate(d) !=
                            zone(zn)->secondsFromGMTForDate(ZoDate::dateWithTimeIntervalSinceReferenceDate(
                                d->timeIntervalSinceReferenceDate() - 3600 * 3));
                    // An offset that differs from the one three hours earlier means a change has
                    // just happened, so the text alone may stand for another instant. On 27
                    // October 2024 in Paris, 02:30 CET has 3600 now and 7200 before and is
                    // skipped, while 02:30 CEST has 7200 both times and is compared.
                    if (!ambiguous) {
                        EXPECT_EQ(back->timeIntervalSinceReferenceDate(), d->timeIntervalSinceReferenceDate())
                            << zn << ' ' << c.format << ' ' << text->utf8();
                    }
                }
            }
        }
    }
    // %z gives the fixed-offset zone; %Z the named one.
    auto fixed = ZoCalendarDate::dateWithString(ZoStr("20080105T123000+0530"), ZoStr("%Y%m%dT%H%M%S%z"));
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->timeZone()->name()->utf8(), "GMT+0530");
    EXPECT_EQ(unixOf(fixed), civil::secondsFromFields(2008, 1, 5, 7, 0, 0));
    // PST is looked up as an abbreviation and becomes the full Los Angeles zone, not a fixed
    // offset; 12:30 there in January is 20:30 GMT.
    auto pst = ZoCalendarDate::dateWithString(ZoStr("2008-01-05 12:30:00 PST"), ZoStr("%Y-%m-%d %H:%M:%S %Z"));
    ASSERT_TRUE(pst);
    EXPECT_EQ(pst->timeZone()->name()->utf8(), "America/Los_Angeles");
    EXPECT_EQ(unixOf(pst), civil::secondsFromFields(2008, 1, 5, 20, 30, 0));
    auto named = ZoCalendarDate::dateWithString(ZoStr("2008-01-05 12:30:00 Asia/Kolkata"),
                                                ZoStr("%Y-%m-%d %H:%M:%S %Z"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->timeZone()->name()->utf8(), "Asia/Kolkata");
    EXPECT_EQ(unixOf(named), civil::secondsFromFields(2008, 1, 5, 7, 0, 0));
    // The abbreviation tells the two readings of an overlap apart.
    ZoTimeZone::setDefaultTimeZone(zone("Europe/Paris"));
    // Both abbreviations lead to Europe/Paris, so the zone alone would give the first 02:30 twice.
    // The abbreviation itself has to select the occurrence, which puts the two results an hour
    // apart.
    auto cest = ZoCalendarDate::dateWithString(ZoStr("2008-10-26 02:30:00 CEST"), ZoStr("%Y-%m-%d %H:%M:%S %Z"));
    auto cet = ZoCalendarDate::dateWithString(ZoStr("2008-10-26 02:30:00 CET"), ZoStr("%Y-%m-%d %H:%M:%S %Z"));
    ASSERT_TRUE(cest && cet);
    EXPECT_EQ(cet->timeIntervalSinceReferenceDate() - cest->timeIntervalSinceReferenceDate(), 3600);
    // The default format, with and without a format given.
    auto plain = ZoCalendarDate::dateWithString(ZoStr("2024-02-29 08:00:00 -0300"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->description()->utf8(), "2024-02-29 08:00:00 -0300");
    // Fields that the format does not mention are taken as zero for the time of day.
    auto walls = ZoCalendarDate::dateWithString(ZoStr("20240105"), ZoStr("%Y%m%d"));
    ASSERT_TRUE(walls);
    EXPECT_EQ(shown(walls), "2024-01-05 00:00:00 +0100 CET");  // midnight in the default zone
}

// Reading is strict where building from components is lenient: month 13 or 30 February in a text
// gives no date and does not run on. The whole text has to be used up, and each number needs its
// full width.
TEST_F(CalendarDate, UnparsableTextsGiveNone) {
    struct Case {
        const char* text;
        const char* format;
    };
    // Limits tried just past their edge include minute 60, second 60 and an offset with 60 minutes
    // or 24 hours. 29 February fails for 2023 because that is not a leap year. An offset needs a
    // sign and four digits, so neither +01 nor a bare Z will do for %z.
    const Case cases[] = {
        {"", "%Y%m%d"},
        {"abc", "%Y%m%d"},
        {"2024-01-05", "%Y%m%d"},         // the fields are taken by width
        {"2024010", "%Y%m%d"},
        {"20240105 ", "%Y%m%d"},          // something left over
        {"20241305", "%Y%m%d"},
        {"20240230", "%Y%m%d"},
        {"20230229", "%Y%m%d"},
        {"20240100", "%Y%m%d"},
        {"20240105T2400", "%Y%m%dT%H%M"},
        {"20240105T236000", "%Y%m%dT%H%M%S"},
        {"20240105T235960", "%Y%m%dT%H%M%S"},
        {"20240105X103000", "%Y%m%dT%H%M%S"},
        {"20240105T103000Z", "%Y%m%dT%H%M%S%z"},
        {"20240105T103000+01", "%Y%m%dT%H%M%S%z"},
        {"20240105T103000+2400", "%Y%m%dT%H%M%S%z"},
        {"20240105T103000+0160", "%Y%m%dT%H%M%S%z"},
        {"20240105T103000 0100", "%Y%m%dT%H%M%S%z"},
        {"2024-01-05 10:30:00 Nowhere/Land", "%Y-%m-%d %H:%M:%S %Z"},
        {"2024-01-05 10:30:00 XYZT", "%Y-%m-%d %H:%M:%S %Z"},  // no zone, no abbreviation
        {"2024-01-05 10:30:00 ../../etc/passwd", "%Y-%m-%d %H:%M:%S %Z"},
        {"2024-01-05 10:30:00", "%Y-%m-%d %H:%M:%S %z"},
        {"\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94", "%Y"},  // full-width digits
        {"2024", "%q"},                                                // a letter we do not read
    };
    ZoTimeZone::setDefaultTimeZone(zone("Europe/Paris"));
    for (const auto& c : cases) {
        EXPECT_FALSE(ZoCalendarDate::dateWithString(ZoStr(c.text), ZoStr(c.format)))
            << c.text << " / " << c.format;
    }
    EXPECT_FALSE(ZoCalendarDate::dateWithString(nullptr, ZoStr("%Y")));
    // Without a format the text needs a time and an offset too, so a bare day is refused.
    EXPECT_FALSE(ZoCalendarDate::dateWithString(ZoStr("20240105")));  // not the default format
}

namespace {

// A date that answers another value's instant, as a view does.
class ViewDate : public ZoDate {
public:
    // Points at a value owned by the test, which has to outlive its use here. While it is null the
    // date answers 0, the reference date.
    const double* seen = nullptr;
    ZoTimeInterval timeIntervalSinceReferenceDate() const override { return seen ? *seen : 0; }
};

}  // namespace

// A zone has to get the instant through the virtual method on each call. If it read a value stored
// in the base class, or remembered an earlier answer, the change of t below would go unnoticed.
TEST_F(CalendarDate, ZonesAskTheDateForItsInstant) {
    auto view = make<ViewDate>();
    auto paris = zone("Europe/Paris");
    double t = 0;  // 2001-01-01: winter
    view->seen = &t;
    EXPECT_EQ(paris->secondsFromGMTForDate(view), 3600);
    EXPECT_EQ(paris->abbreviationForDate(view)->utf8(), "CET");
    // Changes what the view answers without touching the view: 190 days after 1 January 2001 is 10
    // July, when Paris is at +0200.
    t = 86400.0 * 190;  // July 2001
    EXPECT_EQ(paris->secondsFromGMTForDate(view), 7200);
    EXPECT_TRUE(paris->isDaylightSavingTimeForDate(view));
    EXPECT_EQ(paris->secondsFromGMTForDate(nullptr), 3600);  // no date: the reference date
}
