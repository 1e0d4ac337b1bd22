// Recurrence rules: the generators, the frequencies' own cases, where the
// rules deliberately differ from dateutil, the occurrence cache, and inputs
// that once made an expansion walk without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>

#include "CALCore/CALDateKinds.hpp"
#include "CALCore/CALFrequencyRules.hpp"
#include "CALRuleSteps.hpp"
#include "calendar_support.hpp"
#include "rrule_support.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"

using zo::Ref;
using namespace calcore;

namespace {

// The zone is made once and kept by the static reference, so the plain pointer stays valid for the
// whole run. Dates made with it share a single zone object, which matters where a test compares
// zones by pointer.
zo::ZoTimeZone* paris() {
    static Ref<zo::ZoTimeZone> z = zo::ZoTimeZone::timeZoneWithName("Europe/Paris");
    return z.get();
}
// Reads a compact text as Paris wall clock. A test about another zone, or about dates without one,
// has to call dateFromText itself.
Ref<CALDate> at(const std::string& text) { return caltest::dateFromText(text, paris()); }
Ref<CALTimeRange> between(const std::string& a, const std::string& b) {
    return CALTimeRange::timeRangeWithStartDate(at(a).get(), at(b).get());
}
// Takes the rule as an object, so a test can expand the same one several times and see what it
// keeps between calls. The order of the arguments is start, from, to, while the rule wants the
// window first and the start second.
std::vector<std::string> expand(CALRecurrenceRule* rule, const std::string& start, const std::string& from,
                                const std::string& to) {
    auto dates = rule->occurrencesOnTimeRange(between(from, to).get(), at(start).get());
    std::vector<std::string> out;
    for (const auto& d : *dates) out.push_back(caltest::compact(static_cast<CALDate*>(d.get())));
    return out;
}
std::vector<std::string> expand(const std::string& rrule, const std::string& start, const std::string& from,
                                const std::string& to) {
    // Makes a new rule for each call, so nothing cached by an earlier expansion can influence the
    // result.
    return expand(caltest::ruleFromText(rrule, paris()).get(), start, from, to);
}
// Writes each range as its start and end joined by a hyphen. The end is printed as the rule holds
// it, so a whole day made by a generator shows as ending at 235959.
std::vector<std::string> ranges(const CALRangeList& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(caltest::compact(r->startDate()) + "-" + caltest::compact(r->endDate()));
    return out;
}
// The same for the lists that the inner steps of a rule work on, which hold typed dates and need
// no cast.
std::vector<std::string> dates(const CALDateList& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(caltest::compact(d.get()));
    return out;
}
using V = std::vector<std::string>;

// One expansion: rule, first occurrence, window and the exact dates wanted, in order. The window
// is independent of the start and may begin before or after it.
struct Row {
    const char* why;
    const char* rule;
    const char* start;
    const char* from;
    const char* to;
    V expected;
};

// Failures do not stop the loop, so one run shows each row that is wrong along with its reason and
// its rule.
void checkTable(const std::vector<Row>& rows) {
    for (const auto& row : rows) EXPECT_EQ(expand(row.rule, row.start, row.from, row.to), row.expected) << row.why << ": " << row.rule;
}

// Covers what each frequency takes from the start when the rule leaves it out: the weekday for a
// weekly rule, the day for a monthly one, month and day for a yearly one. Days that a period lacks
// are skipped, not moved to a neighbouring day.
TEST(Recurrence, FrequencyCases) {
    // The two Sunday rows show why the week start matters. From Wednesday 3 January, weeks from
    // Monday put the 7th in the first week, then the 21st and 4 February. Weeks from Sunday begin
    // on 31 December, before the start, so the next Sundays are the 14th and 28th. In the row
    // stepping by four years, the steps count from 2021 and give 2025 and 2029, although the
    // window opens in 2024.
    checkTable({
        {"interval 2 steps from the start's day", "FREQ=DAILY;INTERVAL=2", "20240101T090000", "20240101T000000", "20240201T000000",
         {"20240101T090000", "20240103T090000", "20240105T090000", "20240107T090000", "20240109T090000", "20240111T090000",
          "20240113T090000", "20240115T090000", "20240117T090000", "20240119T090000", "20240121T090000", "20240123T090000",
          "20240125T090000", "20240127T090000", "20240129T090000", "20240131T090000"}},
        {"count ends the rule", "FREQ=DAILY;COUNT=3", "20240501T100000", "20240401T000000", "20240601T000000",
         {"20240501T100000", "20240502T100000", "20240503T100000"}},
        {"until wins over count", "FREQ=DAILY;COUNT=5;UNTIL=20240502T100000", "20240501T100000", "20240401T000000", "20240601T000000",
         {"20240501T100000", "20240502T100000"}},
        {"weekly without BYDAY keeps the start's weekday", "FREQ=WEEKLY", "20240103T100000", "20240101T000000", "20240125T000000",
         {"20240103T100000", "20240110T100000", "20240117T100000", "20240124T100000"}},
        {"every other week from the start's Monday week", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU", "20240103T100000", "20240101T000000",
         "20240210T000000", {"20240103T100000", "20240107T100000", "20240121T100000", "20240204T100000"}},
        {"the same with weeks from Sunday", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU;WKST=SU", "20240103T100000", "20240101T000000",
         "20240210T000000", {"20240103T100000", "20240114T100000", "20240128T100000"}},
        {"day 31 skips the shorter months", "FREQ=MONTHLY", "20240131T090000", "20240101T000000", "20240701T000000",
         {"20240131T090000", "20240331T090000", "20240531T090000"}},
        {"last Friday of each month", "FREQ=MONTHLY;BYDAY=-1FR", "20240126T090000", "20240101T000000", "20240401T000000",
         {"20240126T090000", "20240223T090000", "20240329T090000"}},
        {"29 February only in leap years", "FREQ=YEARLY", "20240229T090000", "20240101T000000", "20330101T000000",
         {"20240229T090000", "20280229T090000", "20320229T090000"}},
        {"second Sunday of March", "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU", "20240310T090000", "20240101T000000", "20270101T000000",
         {"20240310T090000", "20250309T090000", "20260308T090000"}},
        {"years step from the start's year", "FREQ=YEARLY;INTERVAL=4", "20210601T090000", "20240101T000000", "20310101T000000",
         {"20250601T090000", "20290601T090000"}},
        {"month day -1 is the last day", "FREQ=MONTHLY;BYMONTHDAY=-1", "20240131T090000", "20240101T000000", "20240401T000000",
         {"20240131T090000", "20240229T090000", "20240331T090000"}},
        {"year day -1 is 31 December", "FREQ=YEARLY;BYYEARDAY=-1", "20241231T090000", "20240101T000000", "20260101T000000",
         {"20241231T090000", "20251231T090000"}},
    });
}

// Where these rules choose otherwise than dateutil (and RFC 5545 readers).
TEST(Recurrence, DeliberateDifferencesFromDateutil) {
    // In the first row the start is a Wednesday that the rule does not name, yet it is listed.
    // Friday of the same week follows, then a week is skipped, then come Monday the 15th and
    // Friday the 19th. In the second row, week 10 begins on Monday 4 March in 2024 and on Monday 3
    // March in 2025, and the start's weekday picks that one day.
    checkTable({
        // The event's start is its first occurrence, matching or not (RFC
        // 5545 counts DTSTART; dateutil leaves it out).
        {"start always listed", "FREQ=WEEKLY;BYDAY=MO,FR;INTERVAL=2", "20240103T100000", "20240101T000000", "20240120T000000",
         {"20240103T100000", "20240105T100000", "20240115T100000", "20240119T100000"}},
        // A week number alone gives the start's weekday of that week, not
        // the seven days (the week-number order asks for a weekday).
        {"week number alone", "FREQ=YEARLY;BYWEEKNO=10", "20240304T090000", "20240101T000000", "20260101T000000",
         {"20240304T090000", "20250303T090000"}},
        // Without BYMONTH the month is the start's: weekdays and month days
        // count within it, not across the year.
        {"weekday within the start's month", "FREQ=YEARLY;BYDAY=MO", "20240506T090000", "20240101T000000", "20240601T000000",
         {"20240506T090000", "20240513T090000", "20240520T090000", "20240527T090000"}},
        {"month day within the start's month", "FREQ=YEARLY;BYMONTHDAY=1", "20240501T090000", "20240101T000000", "20260101T000000",
         {"20240501T090000", "20250501T090000"}},
    });
}

// Results the original arithmetic got wrong; each now matches dateutil.
TEST(Recurrence, DaysOutsideTheirPeriodAreNotOccurrences) {
    // Several rows depend on how long a year or month is. Year day 60 is 29 February in 2024 but 1
    // March in 2025, and year day 366 gives nothing in 2025 instead of spilling into the next
    // year. A numbered weekday counts within the month when months are listed: of the year days 60
    // to 70 in 2024, the first Monday of March is the 4th.
    checkTable({
        // BYSETPOS picks within each month, whatever the window asked for.
        {"last Friday of each month over March to May", "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1", "20240105T090000",
         "20240301T000000", "20240531T235959", {"20240329T090000", "20240426T090000", "20240531T090000"}},
        {"366 is no day of 2025", "FREQ=YEARLY;BYYEARDAY=366", "20241230T090000", "20250101T000000", "20260601T000000", {}},
        {"a fifth Monday only where there is one", "FREQ=MONTHLY;BYDAY=5MO", "20240129T090000", "20240101T000000",
         "20240501T000000", {"20240129T090000", "20240429T090000"}},
        {"FR and 1FR name one day once", "FREQ=MONTHLY;BYDAY=FR,1FR", "20260306T090000", "20260301T000000", "20260401T000000",
         {"20260306T090000", "20260313T090000", "20260320T090000", "20260327T090000"}},
        // A plain and a numbered weekday each give their days (libical
        // agrees; dateutil keeps only days that are both, none).
        {"every Monday and the first Tuesday", "FREQ=MONTHLY;BYDAY=MO,1TU", "20240101T090000", "20240101T000000",
         "20240301T000000", {"20240101T090000", "20240102T090000", "20240108T090000", "20240115T090000", "20240122T090000",
                             "20240129T090000", "20240205T090000", "20240206T090000", "20240212T090000", "20240219T090000",
                             "20240226T090000"}},
        {"weekdays and month days: the days that are both", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", "20240913T090000",
         "20240901T000000", "20250701T000000", {"20240913T090000", "20241213T090000", "20250613T090000"}},
        {"a daily rule keeps its month day", "FREQ=DAILY;BYMONTHDAY=15", "20240115T090000", "20240101T000000", "20240401T000000",
         {"20240115T090000", "20240215T090000", "20240315T090000"}},
        {"a weekly rule keeps its months", "FREQ=WEEKLY;BYDAY=MO,WE;BYMONTH=2", "20240131T090000", "20240125T000000",
         "20240210T000000", {"20240131T090000", "20240205T090000", "20240207T090000"}},
        {"a weekly rule at a given hour recurs weekly", "FREQ=WEEKLY;BYHOUR=8,18", "20240103T080000", "20240101T000000",
         "20240115T000000", {"20240103T080000", "20240103T180000", "20240110T080000", "20240110T180000"}},
        {"a daily rule at minute 30 recurs daily", "FREQ=DAILY;BYMINUTE=30", "20240103T083000", "20240101T000000",
         "20240105T000000", {"20240103T083000", "20240104T083000"}},
        {"a daily rule keeps its year days", "FREQ=DAILY;BYYEARDAY=1,100", "20240101T090000", "20240101T000000",
         "20260101T000000", {"20240101T090000", "20240409T090000", "20250101T090000", "20250410T090000"}},
        {"a weekly rule keeps its year days", "FREQ=WEEKLY;BYYEARDAY=-1", "20241231T090000", "20240101T000000",
         "20260601T000000", {"20241231T090000", "20251231T090000"}},
        {"a monthly rule keeps its year days", "FREQ=MONTHLY;BYYEARDAY=60", "20240229T090000", "20240101T000000",
         "20260101T000000", {"20240229T090000", "20250301T090000"}},
        // A day or a week has no first Monday: every Monday, whatever the
        // window (it was one Monday per stretch of the expansion).
        {"a numbered weekday in a daily rule", "FREQ=DAILY;BYDAY=1MO", "20240101T090000", "20240110T000000",
         "20240201T000000", {"20240115T090000", "20240122T090000", "20240129T090000"}},
        {"a numbered weekday in a weekly rule", "FREQ=WEEKLY;BYDAY=-1FR", "20240105T090000", "20240101T000000",
         "20240120T000000", {"20240105T090000", "20240112T090000", "20240119T090000"}},
        {"a weekly rule keeps its month days", "FREQ=WEEKLY;BYMONTHDAY=1,-1", "20240101T090000", "20240101T000000",
         "20240401T000000", {"20240101T090000", "20240131T090000", "20240201T090000", "20240229T090000", "20240301T090000",
                             "20240331T090000"}},
        {"a weekly rule keeps its weekdays on its month days", "FREQ=WEEKLY;BYDAY=MO;BYMONTHDAY=31", "20250331T090000",
         "20250101T000000", "20270101T000000", {"20250331T090000", "20260831T090000"}},
        {"a yearly rule counts a numbered weekday of its year days in the year", "FREQ=YEARLY;BYYEARDAY=1,2,3,4,5,6,7;BYDAY=1MO",
         "20240101T090000", "20240101T000000", "20270101T000000", {"20240101T090000", "20250106T090000", "20260105T090000"}},
        {"and in the month when months are listed", "FREQ=YEARLY;BYMONTH=3;BYYEARDAY=60,61,62,63,64,65,66,67,68,69,70;BYDAY=1MO",
         "20240304T090000", "20240101T000000", "20270101T000000", {"20240304T090000", "20250303T090000", "20260302T090000"}},
    });
}

// The number stays in the rule's list as it was given (a rule written out
// again says 1MO), only the expansion reads it as every such weekday.
TEST(Recurrence, ANumberedWeekdayOfADailyRuleIsKeptAsGiven) {
    // The negative number is there to see that the sign survives too. The first Monday is held as
    // day 1 with number 1, the second last Friday as number -2.
    auto rule = caltest::ruleFromText("FREQ=DAILY;BYDAY=1MO,-2FR", paris());
    ASSERT_EQ(rule->byDay()->count(), 2u);
    auto* first = dynamic_cast<CALWeekDayNumber*>(rule->byDay()->objectAtIndex(0));
    auto* second = dynamic_cast<CALWeekDayNumber*>(rule->byDay()->objectAtIndex(1));
    // Both casts must have worked before the fields are read.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->day(), 1);
    EXPECT_EQ(first->number(), 1);
    EXPECT_EQ(second->number(), -2);
    // The same object is now expanded, and the numbers have no effect: the window to 13 January
    // holds both Mondays, the 1st and the 8th, and both Fridays, the 5th and the 12th.
    EXPECT_EQ(expand(rule.get(), "20240101T090000", "20240101T000000", "20240113T000000"),
              (V{"20240101T090000", "20240105T090000", "20240108T090000", "20240112T090000"}));
}

// Zones whose clocks skip or repeat local midnight: a day that starts at
// 01:00, or a day of 25 hours, is still one calendar day.
TEST(Recurrence, ZonesWhoseClocksSkipMidnight) {
    // Wraps a table row together with the zone in which its texts are to be read.
    struct ZoneRow {
        const char* zone;
        Row row;
    };
    // In Beirut the clocks jump at midnight on 29 March 2026, so the day begins at 01:00, yet the
    // 09:00 occurrence must be there and count as the next day. In Havana midnight of 8 March is
    // skipped: that occurrence moves to 01:00, and the next one is back at 00:00, so the shift
    // must not be carried along. Stepping by 24 hours instead of by calendar day would drift on
    // such days.
    const ZoneRow rows[] = {
        {"Asia/Beirut", {"weekly onto the day whose midnight is skipped", "FREQ=WEEKLY;COUNT=2", "20260322T090000",
                         "20260301T000000", "20260501T000000", {"20260322T090000", "20260329T090000"}}},
        {"Asia/Beirut", {"daily onto that day", "FREQ=DAILY;COUNT=2", "20260328T090000", "20260301T000000", "20260501T000000",
                         {"20260328T090000", "20260329T090000"}}},
        {"Asia/Beirut", {"daily over the day of 25 hours", "FREQ=DAILY;COUNT=3", "20261023T233000", "20261001T000000",
                         "20261101T000000", {"20261023T233000", "20261024T233000", "20261025T233000"}}},
        {"America/Havana", {"west of GMT", "FREQ=DAILY;COUNT=3", "20260307T090000", "20260301T000000", "20260401T000000",
                            {"20260307T090000", "20260308T090000", "20260309T090000"}}},
        {"America/Havana", {"a midnight that is skipped is read after the change", "FREQ=DAILY;COUNT=3", "20260307T000000",
                            "20260301T000000", "20260401T000000", {"20260307T000000", "20260308T010000", "20260309T000000"}}},
        {"America/Santiago", {"weekly", "FREQ=WEEKLY;COUNT=2", "20260830T090000", "20260801T000000", "20261001T000000",
                              {"20260830T090000", "20260906T090000"}}},
        {"America/Sao_Paulo", {"monthly by day", "FREQ=MONTHLY;BYMONTHDAY=4;COUNT=3", "20180904T090000", "20180901T000000",
                               "20190101T000000", {"20180904T090000", "20181004T090000", "20181104T090000"}}},
    };
    for (const auto& [zoneName, row] : rows) {
        auto zone = zo::ZoTimeZone::timeZoneWithName(zoneName);
        // A zone that cannot be loaded would make the row meaningless, so the test stops here and
        // names it.
        ASSERT_TRUE(zone) << zoneName;
        // The rule, the window and the start are all read in the row's zone. The expand helper
        // cannot be used, because it reads its texts in Paris time.
        auto rule = caltest::ruleFromText(row.rule, zone.get());
        auto range = CALTimeRange::timeRangeWithStartDate(caltest::dateFromText(row.from, zone.get()).get(),
                                                          caltest::dateFromText(row.to, zone.get()).get());
        auto found = rule->occurrencesOnTimeRange(range.get(), caltest::dateFromText(row.start, zone.get()).get());
        V out;
        for (const auto& d : *found) out.push_back(caltest::compact(static_cast<CALDate*>(d.get())));
        EXPECT_EQ(out, row.expected) << zoneName << ", " << row.why << ": " << row.rule;
    }
}

// Calls the single steps of an expansion directly through CALOpenRule, each on a range of its own.
// This shows a fault in one step that a whole expansion might hide, because a later step can
// filter out a wrong day.
TEST(Recurrence, Generators) {
    auto rule = CALOpenRule<CALMonthlyRecurrence>::init();
    auto start = at("20260301T090000");
    auto march = between("20260301T000000", "20260331T235959");
    // Puts one weekday with its number into the rule, replacing the one from the call before, and
    // runs that step over March 2026.
    auto byDay = [&](int day, int number) {
        rule->setByDay(zo::ZoArray::arrayWithObject(CALWeekDayNumber::weekDayNumberWithDay(day, number).get()).get());
        return ranges(rule->generateByDayOnTimeRange(march.get(), start.get()));
    };
    // 1 March 2026 is a Sunday, so the Tuesdays are the 3rd, 10th and so on, and the second is the
    // 10th. The Fridays are the 6th, 13th, 20th and 27th: -1 picks the 27th, and 0 gives all four.
    EXPECT_EQ(byDay(2, 2), V{"20260310T000000-20260310T235959"});
    EXPECT_EQ(byDay(5, -1), V{"20260327T000000-20260327T235959"});
    EXPECT_EQ(byDay(5, 0).size(), 4u);

    auto w = CALOpenRule<CALYearlyRecurrence>::init();
    // A week belongs to the year that holds at least four of its days. 1 January 2026 is a
    // Thursday, so week 1 already begins on Monday 29 December 2025.
    EXPECT_EQ(ranges({w->week(1, 2026, paris())}), V{"20251229T000000-20260104T235959"});
    // Negative numbers count back from the last week. 1 January 2027 is a Friday, so that week has
    // just three days in 2027 and is still the last one of 2026.
    EXPECT_EQ(ranges({w->week(-1, 2026, paris())}), V{"20261228T000000-20270103T235959"});

    auto m = CALOpenRule<CALYearlyRecurrence>::init();
    // The value 59 is the highest a minute can take, which tests the upper edge: the range must
    // stay within the hour.
    m->setByMinute(zo::ZoArray::arrayWithObject(zo::ZoNumber::numberWithInt(59).get()).get());
    // A minute comes back as a range from its first to its last second, both included, so that the
    // step for seconds can pick within it.
    EXPECT_EQ(ranges(m->generateByMinuteOnTimeRange(between("20260301T100000", "20260301T105959").get(), start.get())),
              V{"20260301T105900-20260301T105959"});
    // The step for seconds is the one that yields dates instead of ranges. It is given the minute
    // from 10:59:00 to 10:59:59, and second 59 is its very last instant.
    m->setBySecond(zo::ZoArray::arrayWithObject(zo::ZoNumber::numberWithInt(59).get()).get());
    EXPECT_EQ(dates(m->generateBySecondOnTimeRange(between("20260301T105900", "20260301T105959").get(), start.get())),
              V{"20260301T105959"});

    auto monthDays = CALOpenRule<CALMonthlyRecurrence>::init();
    // April has 30 days. The list must come back empty, and the 31st must not turn into 1 May.
    monthDays->setByMonthDay(zo::ZoArray::arrayWithObject(zo::ZoNumber::numberWithInt(31).get()).get());
    EXPECT_TRUE(monthDays->generateByMonthDayOnTimeRange(between("20260401T000000", "20260430T235959").get(), start.get()).empty());

    // The day itself counts as the next occurrence, so the answer is 0 and not 7.
    EXPECT_EQ(rules::numberOfDaysUntilNextOccurrenceOfDay(0, at("20260301T000000").get()), 0);  // a Sunday
    // Looking back gives a negative number of days. From Sunday 1 March the Monday before is 23
    // February, six days earlier.
    EXPECT_EQ(rules::numberOfDaysUntilPreviousOccurrenceOfDay(1, at("20260301T000000").get()), -6);
}

// Positions count from 1, or from the end when negative. The test separates a position that can
// never exist, which is logged, from one that this particular list is too short for, which is not.
TEST(Recurrence, SetposKeepsPositionsAndLogsTheImpossibleOnes) {
    std::vector<std::string> logged;
    // The new sink writes into a local list. The previous one is kept so that it can be put back
    // before that list goes out of scope.
    auto previous = zo::ZoLogSetSink([&](const zo::ZoString* m) { logged.push_back(m->UTF8String()); });
    auto rule = CALOpenRule<CALMonthlyRecurrence>::init();
    CALDateList five;
    // The text is put together with a leading zero already in place, so d must stay a single
    // digit.
    for (int d = 1; d <= 5; ++d) five.push_back(at("2026030" + std::to_string(d) + "T090000"));
    // Replaces the positions of the rule and filters the same five dates, so each call is
    // independent of the one before.
    auto setpos = [&](std::initializer_list<int> values) {
        auto list = zo::ZoMutableArray::array();
        for (int v : values) list->addObject(zo::ZoNumber::numberWithInt(v).get());
        rule->setBySetpos(list.get());
        return dates(rule->filterBySetpos(five));
    };
    EXPECT_EQ(setpos({-1}), V{"20260305T090000"});
    // In a list of five, position -4 is the second date, the same one that 2 names. It must be
    // returned once.
    EXPECT_EQ(setpos({2, -4}), V{"20260302T090000"});
    // Both give nothing, but for different reasons: 0 is no position at all, while 6 is merely
    // past the end of five dates.
    EXPECT_TRUE(setpos({0, 6}).empty());
    // Put back before the assertion below, which leaves the test when it fails. A sink left in
    // place would go on writing to a list that no longer exists.
    zo::ZoLogSetSink(previous);
    // Exactly one line shows that the 6 was passed over in silence.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("filterBySetpos problem for 0"), std::string::npos);
}

// Expands one rule object over several windows. The dates already found are kept, and a wider
// window computes just the stretches that are missing.
TEST(Recurrence, CacheExtendsByTheMissingPiecesInComputedOrder) {
    auto rule = caltest::ruleFromText("FREQ=MONTHLY;BYMONTHDAY=10", paris());
    auto start = at("20260110T090000");
    // Fills the cache with March alone, so the next call asks for a stretch before what is held.
    EXPECT_EQ(expand(rule.get(), "20260110T090000", "20260301T000000", "20260401T000000"), V{"20260310T090000"});
    EXPECT_EQ(expand(rule.get(), "20260110T090000", "20260101T000000", "20260201T000000"), V{"20260110T090000"});
    // March was found first, then January, and February is the gap filled now. The result keeps
    // this order instead of the order of time, so whoever reads a rule over changing windows must
    // not take the list as sorted.
    EXPECT_EQ(expand(rule.get(), "20260110T090000", "20260101T000000", "20260401T000000"),
              (V{"20260310T090000", "20260110T090000", "20260210T090000"}));
    // Another start replaces the cache.
    EXPECT_EQ(expand(rule.get(), "20260111T090000", "20260101T000000", "20260201T000000"), V{"20260111T090000"});
}

// A rule changed after it was expanded (its end found, its dates cached)
// answers as a rule made with the change from the outset.
TEST(Recurrence, ARuleChangedAfterUseAnswersForItsNewParts) {
    // Makes the number lists for the setters below. The rows that use it capture it by reference,
    // so it has to be declared before them and outlive them.
    auto list = [](std::initializer_list<int> values) {
        auto a = zo::ZoMutableArray::array();
        for (int v : values) a->addObject(zo::ZoNumber::numberWithInt(v).get());
        return a;
    };
    // A rule as text and one setter call to make on it.
    struct Change {
        const char* rule;
        std::function<void(CALRecurrenceRule*)> apply;
    };
    // Each row uses another setter, since each has to drop what the rule remembers. In the first,
    // five days from 5 January become three. Changing the week start can only show with an
    // interval above 1 and with days on both sides of the change, hence every other week with
    // Monday and Sunday. A new setter needs a row here as well.
    const Change changes[] = {
        {"FREQ=DAILY;COUNT=5", [](CALRecurrenceRule* r) { r->setCount(3); }},
        {"FREQ=DAILY;COUNT=5", [](CALRecurrenceRule* r) { r->setInterval(3); }},
        {"FREQ=DAILY", [](CALRecurrenceRule* r) { r->setUntilDate(at("20260110T090000").get()); }},
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,SU;COUNT=6", [](CALRecurrenceRule* r) { r->setWeekStart(0); }},
        {"FREQ=MONTHLY;COUNT=3", [&](CALRecurrenceRule* r) { r->setByMonth(list({4, 6}).get()); }},
        {"FREQ=YEARLY;COUNT=2", [&](CALRecurrenceRule* r) { r->setByWeekno(list({10}).get()); }},
        {"FREQ=YEARLY;COUNT=2", [&](CALRecurrenceRule* r) { r->setByYearDay(list({40}).get()); }},
        {"FREQ=MONTHLY;COUNT=3", [&](CALRecurrenceRule* r) { r->setByMonthDay(list({20}).get()); }},
        {"FREQ=WEEKLY;COUNT=4",
         [](CALRecurrenceRule* r) {
             r->setByDay(zo::ZoArray::arrayWithObject(CALWeekDayNumber::weekDayNumberWithDay(2, 0).get()).get());
         }},
        {"FREQ=DAILY;COUNT=4", [&](CALRecurrenceRule* r) { r->setByHour(list({10, 11}).get()); }},
        {"FREQ=DAILY;COUNT=4", [&](CALRecurrenceRule* r) { r->setByMinute(list({15}).get()); }},
        {"FREQ=DAILY;COUNT=4", [&](CALRecurrenceRule* r) { r->setBySecond(list({30}).get()); }},
        {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;COUNT=3", [&](CALRecurrenceRule* r) { r->setBySetpos(list({-1}).get()); }},
    };
    // Two years are enough for the yearly rows to reach their second occurrence inside the window.
    const std::string start = "20260105T090000", from = "20260101T000000", to = "20280101T000000";
    for (const auto& c : changes) {
        auto used = caltest::ruleFromText(c.rule, paris());
        // Expanding first fills the cache of dates. The call after it makes the rule find its end,
        // so both kinds of remembered result exist before the change.
        const auto before = expand(used.get(), start, from, to);
        used->cachedEndDateForRecurrenceStart(at(start).get());
        c.apply(used.get());
        auto fresh = caltest::ruleFromText(c.rule, paris());
        // The second rule gets the same change before it is used for the first time, so it has
        // nothing old to remember and serves as the standard.
        c.apply(fresh.get());
        const auto want = expand(fresh.get(), start, from, to);
        // Guards the test itself. If the change made no difference to the dates, a rule answering
        // from its old cache would pass too.
        ASSERT_NE(want, before) << c.rule;
        EXPECT_EQ(expand(used.get(), start, from, to), want) << c.rule;
        // Held by references, since the dates are used after both calls have returned.
        Ref<CALDate> a = used->cachedEndDateForRecurrenceStart(at(start).get());
        Ref<CALDate> b = fresh->cachedEndDateForRecurrenceStart(at(start).get());
        // A rule may have no end at all, so first both must agree on whether there is one, and the
        // dates are compared only when there is.
        ASSERT_EQ(bool(a), bool(b)) << c.rule;
        if (a) {
            EXPECT_TRUE(a->isEqual(b.get())) << c.rule;
        }
    }
}

// Every frequency gives occurrences of the start's kind, in its zone, with
// or without times of day, and without comparing dates of two kinds.
TEST(Recurrence, OccurrencesTakeTheStartsKindAndZone) {
    // Collects log lines in order to see that an expansion writes none. A comparison of two kinds
    // of date would be noticed here even if the dates came out right.
    std::vector<std::string> logged;
    auto previous = zo::ZoLogSetSink([&](const zo::ZoString* m) { logged.push_back(m->UTF8String()); });
    // The four frequencies come plain and with listed hours, and the last two rows add minutes and
    // a week number. The last one falls on 31 March 2024 in Paris, the Sunday on which the clocks
    // skip from 02:00 to 03:00. Its hour 2 is then read as 3, which is why 3 is accepted below
    // although no rule lists it.
    const char* rules[] = {"FREQ=DAILY;COUNT=4", "FREQ=WEEKLY;COUNT=4", "FREQ=MONTHLY;COUNT=4", "FREQ=YEARLY;COUNT=4",
                           "FREQ=DAILY;BYHOUR=9,17;COUNT=4", "FREQ=WEEKLY;BYHOUR=9,17;COUNT=4", "FREQ=MONTHLY;BYHOUR=9,17;COUNT=4",
                           "FREQ=YEARLY;BYHOUR=9,17;COUNT=4", "FREQ=YEARLY;BYMONTH=3,10;BYMINUTE=0,30;COUNT=4",
                           "FREQ=YEARLY;BYWEEKNO=13;BYDAY=SU;BYHOUR=2,9;COUNT=4"};
    auto saoPaulo = zo::ZoTimeZone::timeZoneWithName("America/Sao_Paulo");
    // The null entry stands for dates without a zone, which read the same everywhere.
    zo::ZoTimeZone* zones[] = {paris(), saoPaulo.get(), nullptr};
    for (const char* text : rules) {
        for (zo::ZoTimeZone* zone : zones) {
            auto rule = caltest::ruleFromText(text, zone);
            // The start is two days before the Paris clock change, so the daily rule with its four
            // dates runs across it.
            Ref<CALDate> start = caltest::dateFromText("20240329T090000", zone);
            auto range = CALTimeRange::timeRangeWithStartDate(caltest::dateFromText("20240101T000000", zone).get(),
                                                              caltest::dateFromText("20300101T000000", zone).get());
            // Emptied for each pair of rule and zone, so that a line found later belongs to the
            // pair named in the message.
            logged.clear();
            auto found = rule->occurrencesOnTimeRange(range.get(), start.get());
            const std::string where = std::string(text) + (zone ? std::string(" in ") + zone->name()->UTF8String() : " floating");
            EXPECT_EQ(found->count(), 4u) << where;
            for (const auto& o : *found) {
                auto* d = static_cast<CALDate*>(o.get());
                // The class is compared exactly. An occurrence of another kind could print the
                // same text and pass unnoticed otherwise.
                EXPECT_EQ(d->classObject(), start->classObject()) << where << ": " << caltest::compact(d);
                // Compares the pointers, so the occurrence must carry the very zone object of the
                // start, or none when the start has none.
                EXPECT_EQ(d->timeZone(), start->timeZone()) << where << ": " << caltest::compact(d);
                // Its wall clock is the rule's: the start's minutes or the listed ones.
                EXPECT_TRUE(d->hourOfDay() == 9 || d->hourOfDay() == 17 || d->hourOfDay() == 2 || d->hourOfDay() == 3)
                    << where << ": " << caltest::compact(d);
            }
            EXPECT_TRUE(logged.empty()) << where << ": " << (logged.empty() ? "" : logged.front());
        }
    }
    zo::ZoLogSetSink(previous);
}

// Mixes three kinds of input: a rule without a zone, a start that is a plain date and a window in
// Paris time. The start decides the kind of the result, not the window.
TEST(Recurrence, FloatingAndDateOnlyStarts) {
    auto rule = caltest::ruleFromText("FREQ=WEEKLY;BYDAY=TU,TH");
    // 2 April 2024 is a Tuesday and so belongs to the rule. The window ends at midnight on the
    // 12th, which leaves two Tuesdays and two Thursdays.
    auto start = CALDateOnly::dateOnlyWithYear(2024, 4, 2);
    auto range = CALTimeRange::timeRangeWithStartDate(at("20240401T000000").get(), at("20240412T000000").get());
    auto found = rule->occurrencesOnTimeRange(range.get(), start.get());
    V out;
    for (const auto& d : *found) {
        // Checks the class, since the texts compared below would be the same for a date with a
        // time of midnight.
        EXPECT_NE(zo::cast<CALDateOnly>(Ref<zo::ZoObject>(d)), nullptr);
        out.push_back(caltest::compact(static_cast<CALDate*>(d.get())));
    }
    EXPECT_EQ(out, (V{"20240402T000000", "20240404T000000", "20240409T000000", "20240411T000000"}));
}

// Two rules are compared together with a start, because parts that are left out are read from it.
// The same two rules can be equal for one start and different for another.
TEST(Recurrence, EqualityAndSingleDateTests) {
    auto weekly = caltest::ruleFromText("FREQ=WEEKLY;BYDAY=WE");
    auto same = caltest::ruleFromText("FREQ=WEEKLY");
    auto start = at("20240103T100000");  // a Wednesday
    // A plain weekly rule that starts on a Wednesday means every Wednesday, so it equals the one
    // that says so.
    EXPECT_TRUE(same->isEqualToRule(weekly.get(), start.get()));
    EXPECT_FALSE(caltest::ruleFromText("FREQ=WEEKLY;INTERVAL=2")->isEqualToRule(weekly.get(), start.get()));
    EXPECT_FALSE(caltest::ruleFromText("FREQ=DAILY")->isEqualToRule(weekly.get(), start.get()));
    // The same for a day of the month: from 3 January, a plain monthly rule recurs on the 3rd.
    EXPECT_TRUE(caltest::ruleFromText("FREQ=MONTHLY")->isEqualToRule(caltest::ruleFromText("FREQ=MONTHLY;BYMONTHDAY=3").get(), start.get()));
    EXPECT_TRUE(weekly->ruleMatchesDate(start.get()));
    // 3 January is the first Wednesday of its month, so number 1 matches and number 2 on the next
    // line does not.
    EXPECT_TRUE(caltest::ruleFromText("FREQ=MONTHLY;BYDAY=1WE")->ruleMatchesDate(start.get()));
    EXPECT_FALSE(caltest::ruleFromText("FREQ=MONTHLY;BYDAY=2WE")->ruleMatchesDate(start.get()));
    EXPECT_TRUE(caltest::ruleFromText("FREQ=YEARLY;BYMONTH=1")->ruleMatchesDate(start.get()));
    auto move = weekly->acceptableMoveToTimeRangeForDate(start.get());
    // For a weekly rule the date may move within its own week, from Monday the 1st. The end is
    // midnight of the following Monday, not 23:59:59 of Sunday as in the ranges the generators
    // make.
    EXPECT_EQ(ranges({move}), V{"20240101T000000-20240108T000000"});
    // The base class has no frequency of its own and therefore no occurrences; the subclasses
    // supply them.
    EXPECT_EQ(CALOpenRule<CALRecurrenceRule>::init()->realOccurrencesOnTimeRange(move.get(), start.get()).size(), 0u);
}

// The single-date test of a rule with year days says yes only to days its
// expansion gives; a yearly rule's year days pick its days, so there it
// says yes to exactly those. (A monthly rule's plain weekdays never match,
// whatever the year days.)
TEST(Recurrence, ADateMatchesARuleWithYearDaysOnlyOnItsDays) {
    // With exact set, the test and the expansion must agree on each day, yes and no alike. Without
    // it, a yes must be a day of the expansion, but a no proves nothing. The one inexact row has a
    // plain Monday in a monthly rule, which the single-date test never accepts.
    const struct {
        const char* rule;
        bool exact;
    } rows[] = {
        {"FREQ=MONTHLY;BYYEARDAY=1,100,-1", true},
        {"FREQ=MONTHLY;BYMONTHDAY=1,9,10;BYYEARDAY=1,100", true},
        {"FREQ=MONTHLY;BYDAY=1MO;BYYEARDAY=1,2,3,4,5,6,7,8,9,10,11,12", true},
        {"FREQ=MONTHLY;BYDAY=MO,2TU;BYYEARDAY=1,2,3,4,5,6,7,8,9,10,11,12,100,101", false},
        {"FREQ=YEARLY;BYYEARDAY=100", true},
        {"FREQ=YEARLY;BYMONTH=1;BYYEARDAY=1,100,-1", true},
        {"FREQ=YEARLY;BYYEARDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31;BYMONTHDAY=5,-1", true},
        {"FREQ=YEARLY;BYYEARDAY=32,33,34,35,36,37,38,39,40;BYDAY=1MO", true},
        {"FREQ=YEARLY;BYYEARDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,-7,-6,-5,-4,-3,-2,-1;BYDAY=SA,2TU,-1WE", true},
        {"FREQ=YEARLY;BYMONTH=3;BYYEARDAY=60,61,62,63,64,65,66,67,68,69,70,-280;BYDAY=1MO,-4FR", true},
        {"FREQ=YEARLY;BYYEARDAY=-7,-6,-5,-4,-3,-2,-1,1,2,3,4,5,6,7;BYWEEKNO=1;WKST=SU", true},
        {"FREQ=YEARLY;BYYEARDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14;BYWEEKNO=2;BYDAY=MO,TU", true},
    };
    for (const auto& row : rows) {
        auto rule = caltest::ruleFromText(row.rule, paris());
        // A start before the window, which nothing in these rules takes a
        // default from: the window holds the rule's own days.
        const V found = expand(rule.get(), "20230101T090000", "20240101T000000", "20270101T000000");
        int matched = 0;
        // Walks the 1096 days of 2024 to 2026, a leap year included. It adds calendar days, so the
        // time stays at 09:00 across clock changes and the texts can match those of the expansion.
        for (Ref<CALDate> d = at("20240101T090000"); d->yearOfCommonEra() < 2027; d = d->dateByAddingYears(0, 0, 1, 0, 0, 0)) {
            // Looks the day up among the expanded dates by its text, which holds day and time.
            const bool given = std::find(found.begin(), found.end(), caltest::compact(d.get())) != found.end();
            const bool matches = rule->ruleMatchesDate(d.get());
            matched += matches;
            if (row.exact)
                EXPECT_EQ(matches, given) << row.rule << " on " << caltest::compact(d.get());
            else if (matches)
                EXPECT_TRUE(given) << row.rule << " on " << caltest::compact(d.get());
        }
        // A test that always answered no would satisfy the inexact row. At least one match is
        // therefore required whenever the expansion gave any dates.
        EXPECT_TRUE(matched > 0 || found.empty()) << row.rule;
    }
}

// Each of these once walked for minutes, years or forever. A watchdog, not
// a speed goal: they must end; those that run into the step budget say so
// and keep within it, and the others give their dates.
TEST(Recurrence, RunawayInputsEndWithAnError) {
    // The first day of each month of 2024, which is what a monthly rule with an interval of -5
    // must give once the interval counts as 1.
    V monthly;
    for (int m = 1; m <= 12; ++m) monthly.push_back("2024" + std::string(m < 10 ? "0" : "") + std::to_string(m) + "01T090000");
    // Writes n days in a row by adding to the day number alone. Nothing carries over into the next
    // month, so the run must fit into one month, as the 31 days of January do.
    const auto days = [](int y, int m, int d, int n) {
        V out;
        for (int i = 0; i < n; ++i) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT090000", y, m, d + i);
            out.push_back(buffer);
        }
        return out;
    };
    // Must be the exact wording of the rule's message, since the texts are compared as a whole.
    const char* budget = "recurrence expansion stopped after its step budget";
    // A row without an error gives the complete result. A row with one gives just the beginning,
    // because how far a stopped expansion gets depends on the budget.
    struct Hang {
        const char* what;
        std::string rule;
        const char* start;
        const char* from;
        const char* to;
        const char* error;  // none: the expansion is whole
        V expected;         // all the dates, or with an error those it begins with
    } hangs[] = {
        // An interval below 1 counts as 1.
        {"interval 0", "FREQ=DAILY;INTERVAL=0;COUNT=3", "20240101T090000", "20240101T000000", "20250101T000000", nullptr,
         {"20240101T090000", "20240102T090000", "20240103T090000"}},
        {"negative interval", "FREQ=MONTHLY;INTERVAL=-5", "20240101T090000", "20240101T000000", "20250101T000000", nullptr,
         monthly},
        // Searched over the rule's own bound, then without end.
        {"count of a rule that never matches", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30;COUNT=2147483647", "20240101T090000",
         "20240101T000000", "20300101T000000", nullptr, {"20240101T090000"}},
        // Its end lies past the window: the window's days come back whole.
        {"huge count of a daily rule", "FREQ=DAILY;COUNT=2147483647", "20240101T090000", "20240101T000000", "20240201T000000",
         nullptr, days(2024, 1, 1, 31)},

        // Positions past every one-day period: ten thousand years of days
        // that give nothing.
        {"a million years of empty days", "FREQ=DAILY;BYSETPOS=2", "00010101T090000", "00010101T000000", "99990101T000000",
         budget, {"00010101T090000"}},
        {"huge interval", "FREQ=WEEKLY;INTERVAL=2147483647;COUNT=5", "20240101T090000", "20240101T000000", "20250101T000000",
         nullptr, {"20240101T090000"}},
    };
    for (const auto& h : hangs) {
        // Runs on its own thread so that the test can stop waiting and name the row. The rule is
        // made inside the thread as well, and plain texts are handed back.
        auto run = std::async(std::launch::async, [&h] {
            auto rule = caltest::ruleFromText(h.rule, paris());
            auto found = rule->occurrencesOnTimeRange(between(h.from, h.to).get(), at(h.start).get());
            V out;
            for (const auto& d : *found) out.push_back(caltest::compact(static_cast<CALDate*>(d.get())));
            // No error is a null pointer, which becomes an empty text here so that it can be
            // compared like any other message.
            auto* error = rule->expansionError();
            return std::make_pair(out, error ? error->utf8() : std::string());
        });
        // The limit is generous on purpose of a slow machine: it separates ending from not ending
        // and measures nothing finer.
        ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << h.what;
        const auto [found, error] = run.get();
        if (!h.error) {
            EXPECT_EQ(error, "") << h.what;
            // Without an error the list must match in full. For the yearly rule on 30 February
            // this is the start alone, and for the huge daily count it is the 31 days of the
            // window.
            EXPECT_EQ(found, h.expected) << h.what;
            continue;
        }
        EXPECT_EQ(error, h.error) << h.what;
        // What a stopped expansion keeps lies within its budget, in order.
        EXPECT_LE(found.size(), static_cast<std::size_t>(CALRecurrenceRule::kStepBudget)) << h.what;
        // Must hold before the next line, which takes that many dates from the front and would
        // otherwise read past the end.
        ASSERT_GE(found.size(), h.expected.size()) << h.what;
        EXPECT_EQ(V(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(h.expected.size())), h.expected) << h.what;
        // The texts have a fixed width from year down to second, so sorting them as texts is
        // sorting them by wall clock.
        EXPECT_TRUE(std::is_sorted(found.begin(), found.end())) << h.what;
        // In a sorted list equal dates are neighbours, so this finds any duplicate.
        EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end()) << h.what;
    }
    // A range without end needs a rule with one.
    auto open = caltest::ruleFromText("FREQ=DAILY", paris());
    // Neither the window nor the rule has an end here. The result is an empty list with an error,
    // not a list cut off at some arbitrary point.
    auto none = open->occurrencesOnTimeRange(CALTimeRange::timeRangeUnboundedWithStartDate(at("20240101T000000").get()).get(),
                                             at("20240101T090000").get());
    EXPECT_EQ(none->count(), 0u);
    EXPECT_NE(open->expansionError(), nullptr);
    // The same kind of window works once the rule has a count, because the fourth date ends the
    // walk.
    auto counted = caltest::ruleFromText("FREQ=DAILY;COUNT=4", paris());
    EXPECT_EQ(counted->occurrencesOnTimeRange(CALTimeRange::timeRangeUnboundedWithStartDate(at("20240101T000000").get()).get(),
                                              at("20240101T090000").get())->count(),
              4u);
}

// The step budget bounds the steps that find nothing, not the dates a
// window holds: long windows of a productive rule come back whole, far past
// the budget, and only a stretch of empty steps stops an expansion.
TEST(Recurrence, TheBudgetBoundsEmptyStepsNotOccurrences) {
    // Builds the lists of hours and minutes as text. Hour 0 is written first so that each later
    // value can be added with a comma in front.
    std::string everyMinute = "FREQ=DAILY;BYHOUR=0";
    for (int h = 1; h < 24; ++h) everyMinute += "," + std::to_string(h);
    // Taken before the minutes are added, so this one stays a rule for each full hour.
    const std::string everyHour = everyMinute;
    everyMinute += ";BYMINUTE=0";
    for (int m = 1; m < 60; ++m) everyMinute += "," + std::to_string(m);
    // Long results are checked by their number, their first and last date and their order instead
    // of by full lists. This type hides the Row used by the tables above.
    struct Row {
        const char* what;
        std::string rule;
        const char* start;
        const char* from;
        const char* to;
        // The numbers follow from the calendar. A hundred years from 2024 have 24 leap days, since
        // 2100 has none, which makes 36524 days. Forty days of 1440 minutes make 57600. The year
        // of hours has 8783 instead of 366 x 24 = 8784, because the hour the clocks skip in March
        // does not give a date of its own.
        std::size_t count;
        const char* first;
        const char* last;
        // Used where the distance between dates is constant. The minutes run from 1 January to 9
        // February, a stretch in which Paris does not change its clocks, so each step is exactly
        // 60 seconds.
        std::int64_t apart;  // seconds between neighbours, 0: not checked
    } rows[] = {
        {"a century of days", "FREQ=DAILY", "20240101T090000", "20240101T000000", "21240101T000000", 36524, "20240101T090000",
         "21231231T090000", 0},
        {"every minute of forty days", everyMinute, "20240101T000000", "20240101T000000", "20240210T000000", 57600,
         "20240101T000000", "20240209T235900", 60},
        {"a century of weeks", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "20240101T090000", "20240101T000000", "21240101T000000", 15654,
         "20240101T090000", "21231231T090000", 0},
        {"a millennium of years", "FREQ=YEARLY;BYMONTH=1,7", "20240101T090000", "20240101T000000", "30240101T000000", 2000,
         "20240101T090000", "30230701T090000", 0},
        // Counts far past the budget: the end search counts them all. Days
        // and hours on day numbers, weekdays as offsets, month weekdays
        // made as ranges, the days of January, times of day made from
        // minutes, positions picked among weekdays.
        {"thirty thousand counted days", "FREQ=DAILY;COUNT=30000", "20240101T090000", "20240101T000000", "21100101T000000", 30000,
         "20240101T090000", "21060219T090000", 0},
        {"fifty thousand counted hours", everyHour + ";COUNT=50000", "20240101T000000", "20240101T000000", "20310101T000000",
         50000, "20240101T000000", "20290914T130000", 0},
        {"forty thousand counted weekdays", "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=40000", "20240101T090000", "20240101T000000",
         "23000101T000000", 40000, "20240101T090000", "22790714T090000", 0},
        {"twenty thousand counted working days", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;COUNT=20000", "20240101T090000",
         "20240101T000000", "21500101T000000", 20000, "20240101T090000", "21000827T090000", 0},
        {"twenty thousand counted days of January", "FREQ=YEARLY;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA;COUNT=20000",
         "20240101T090000", "20240101T000000", "27000101T000000", 20000, "20240101T090000", "26690105T090000", 0},
        {"twenty thousand counted half hours", "FREQ=DAILY;BYMINUTE=0,30;COUNT=20000", "20240101T090000", "20240101T000000",
         "20600101T000000", 20000, "20240101T090000", "20510518T093000", 0},
        {"twenty thousand counted last working days", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=20000",
         "20240131T090000", "20240101T000000", "37000101T000000", 20000, "20240131T090000", "36900831T090000", 0},
        // A count whose end lies far past the window: the window whole.
        {"a year of hours of a count beyond reach", everyHour + ";COUNT=2147483647", "20240101T000000", "20240101T000000",
         "20250101T000000", 8783, "20240101T000000", "20241231T230000", 0},
    };
    for (const auto& row : rows) {
        // Started on a thread of its own, so that the wait below can be limited and a failure can
        // name its row.
        auto run = std::async(std::launch::async, [&row] {
            auto rule = caltest::ruleFromText(row.rule, paris());
            auto found = rule->occurrencesOnTimeRange(between(row.from, row.to).get(), at(row.start).get());
            V out;
            std::vector<double> times;
            for (const auto& d : *found) {
                out.push_back(caltest::compact(static_cast<CALDate*>(d.get())));
                // The absolute times are kept besides the texts, because the distance between two
                // dates cannot be read from the wall clock.
                times.push_back(static_cast<CALDate*>(d.get())->absoluteTimeInterval());
            }
            return std::make_tuple(out, times, rule->expansionError() ? rule->expansionError()->utf8() : std::string());
        });
        // Twice the time allowed for the short rows above, as these have to make tens of thousands
        // of dates.
        ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << row.what;
        const auto [found, times, error] = run.get();
        EXPECT_EQ(error, "") << row.what;
        EXPECT_EQ(found.size(), row.count) << row.what;
        // The checks below read the first and the last date, which an empty result does not have,
        // so a wrong count goes on to the next row.
        if (found.size() != row.count) continue;
        EXPECT_EQ(found.front(), row.first) << row.what;
        EXPECT_EQ(found.back(), row.last) << row.what;
        EXPECT_TRUE(std::is_sorted(found.begin(), found.end())) << row.what;
        // Together with the sorted order this shows that no date comes twice, for example where
        // two stretches of an expansion meet.
        EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end()) << row.what;
        if (row.apart) {
            for (std::size_t i = 1; i < times.size(); ++i)
                ASSERT_EQ(static_cast<std::int64_t>(times[i] - times[i - 1]), row.apart) << row.what << " at " << found[i];
        }
    }
    // A rule that finds nothing still stops, soon, with the error, also
    // when it has a count to search for, or too large a one to count.
    const std::pair<const char*, const char*> runaways[] = {
        {"FREQ=WEEKLY;BYSETPOS=5", "recurrence expansion stopped after its step budget"},
        {"FREQ=WEEKLY;BYSETPOS=5;COUNT=10", "recurrence expansion stopped after its step budget"},
        {"FREQ=DAILY;BYSETPOS=2;COUNT=2147483647", "the end of a counted rule could not be found within the step budget"},
    };
    for (const auto& [text, message] : runaways) {
        // The text is copied into a variable of the lambda, since a name from a structured binding
        // cannot be captured directly in C++17.
        auto run = std::async(std::launch::async, [text = text] {
            auto rule = caltest::ruleFromText(text, paris());
            auto found = rule->occurrencesOnTimeRange(between("00010101T000000", "99990101T000000").get(), at("00010101T090000").get());
            return std::make_pair(found->count(), rule->expansionError() ? rule->expansionError()->utf8() : std::string());
        });
        // The window spans almost ten thousand years. Ending in this time shows that the empty
        // steps are cut short and not walked to the end.
        ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << text;
        const auto [count, error] = run.get();
        // Compared exactly, because the two messages tell the caller different things: an
        // expansion that was stopped, or a rule whose end is unknown.
        EXPECT_EQ(error, message) << text;
        EXPECT_EQ(count, 1u) << text;  // the start alone
    }
    // Without a window's end to stop at, the search counts a bounded
    // number of dates: a count past them has no end found.
    auto huge = caltest::ruleFromText("FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16,17;COUNT=2147483647", paris());
    // Asking for the end alone gives no window to stop at. The answer is null, and the error is
    // what separates it from a rule that has no end.
    EXPECT_EQ(huge->cachedEndDateForRecurrenceStart(at("20240101T090000").get()), nullptr);
    EXPECT_EQ(huge->expansionError()->utf8(), "the end of a counted rule could not be found within the step budget");
    // The same rule still serves a window of one day and gives its nine hours, from 9 to 17. The
    // end that was not found does not stand in the way, since it lies far beyond the window.
    EXPECT_EQ(expand(huge.get(), "20240101T090000", "20240101T000000", "20240102T000000").size(), 9u);
    // The error belongs to the latest call and not to the rule, so a successful expansion clears
    // what the search before it had left.
    EXPECT_EQ(huge->expansionError(), nullptr);
}

// The end search of a counted rule is bounded even when count x interval
// is near 2^62 (eight times that once overflowed the bound).
TEST(Recurrence, LargestCountAndIntervalHaveNoEndInReach) {
    // The two rows reach the bound in different units, days and years. In the yearly one the month
    // is February and the day comes from the start, so 1 February follows the start itself, and
    // the next year is out of reach.
    const std::pair<const char*, V> rows[] = {
        {"FREQ=DAILY;INTERVAL=2147483647;COUNT=2147483647", {"20240101T090000"}},
        // The start, and the first of February in the same year.
        {"FREQ=YEARLY;BYMONTH=2;INTERVAL=2147483647;COUNT=2147483647", {"20240101T090000", "20240201T090000"}},
    };
    for (const auto& [text, expected] : rows) {
        auto rule = caltest::ruleFromText(text, paris());
        // The window of one year must come back whole although the end of the rule cannot be
        // computed.
        EXPECT_EQ(expand(rule.get(), "20240101T090000", "20240101T000000", "20250101T000000"), expected) << text;
        // Null here means that no end was found, which has to come from the bound on the search
        // and not from a product that wrapped round to a date in the past.
        EXPECT_EQ(rule->cachedEndDateForRecurrenceStart(at("20240101T090000").get()), nullptr) << text;
    }
}

// An end search that runs out of budget leaves the end unknown, which is
// not "no end": every expansion reports it, the first as the later ones.
TEST(Recurrence, AnEndNotFoundInTheBudgetFailsEveryExpansion) {
    // A day holds one date, so position 2 never picks any and the search for the end uses up its
    // budget without counting a single match.
    auto rule = caltest::ruleFromText("FREQ=DAILY;BYSETPOS=2;COUNT=2147483647", paris());
    const auto first = expand(rule.get(), "00010101T093000", "00010101T000000", "99990101T000000");
    // The first expansion reports the failure itself. The later calls work on the same rule
    // object, where the outcome of the search may already be remembered.
    ASSERT_NE(rule->expansionError(), nullptr);
    // The end is still null when it is asked for directly, and the error is checked again after
    // it, as null alone would read as a rule without an end.
    EXPECT_EQ(rule->cachedEndDateForRecurrenceStart(at("00010101T093000").get()), nullptr);
    ASSERT_NE(rule->expansionError(), nullptr);
    // If the rule remembered just a missing end, this second run could treat it as endless and
    // return other dates or no error. Both the dates and the error must be those of the first run.
    EXPECT_EQ(expand(rule.get(), "00010101T093000", "00010101T000000", "99990101T000000"), first);
    EXPECT_NE(rule->expansionError(), nullptr);
}

}  // namespace
