// The event exploder over real records and snapshots: rules from records,
// exception dates and detached events, all-day events, single events, and
// the count and until conversions against dateutil's n-th occurrence.
#include <gtest/gtest.h>

#include "base_teste/LogCapture.hpp"

#include "../src/CALConduitLog.hpp"
#include "CALCore/CALDateKinds.hpp"
#include "CALCore/CALEventExploder.hpp"
#include "calendar_support.hpp"
#include "rrule_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"

using namespace tressel;
using zo::Ref;
using zo::ZoMutableDictionary;
using namespace calcore;
using namespace base_teste;

namespace {

Ref<zo::ZoTimeZone> zone(const char* name) { return zo::ZoTimeZone::timeZoneWithName(name); }
// The seconds are fixed at zero, so times a test expects to end in :59 have to be reached by
// adding seconds. The zone defaults to Europe/Paris, and a test about another zone must name it
// for each date it makes.
Ref<zo::ZoCalendarDate> cd(int y, int m, int d, int h, int mi, const char* z = "Europe/Paris") {
    return zo::ZoCalendarDate::dateWithYear(y, m, d, h, mi, 0, zone(z).get());
}
Ref<zo::ZoString> text(const char* t) { return zo::ZoString::stringWithUTF8String(t); }
Ref<zo::ZoNumber> num(int v) { return zo::ZoNumber::numberWithInt(v); }
// The items keep their order, which matters for weekday names because they are paired by index
// with a list of numbers.
Ref<zo::ZoArray> texts(std::initializer_list<const char*> items) {
    auto a = zo::ZoMutableArray::array();
    for (auto* i : items) a->addObject(text(i).get());
    return a;
}
Ref<zo::ZoArray> nums(std::initializer_list<int> items) {
    auto a = zo::ZoMutableArray::array();
    for (int i : items) a->addObject(num(i).get());
    return a;
}

// Builds the smallest event record the tests need. A null end leaves the end date key out
// altogether, which is how the tests get an event without an end, while the all-day flag is
// written in both cases. Recurrences, exception dates and detached events are added by the tests
// that need them.
Ref<ZoMutableDictionary> event(zo::ZoCalendarDate* start, zo::ZoCalendarDate* end, bool allDay = false) {
    auto e = ZoMutableDictionary::dictionary();
    e->setObject(HarloEntity_Calendars_Event.get(), HarloRecordEntityNameKey.get());
    e->setObject(start, HarloAttribute_Calendars_Event_StartDate.get());
    if (end) e->setObject(end, HarloAttribute_Calendars_Event_EndDate.get());
    e->setObject(zo::ZoNumber::numberWithBool(allDay).get(), HarloAttribute_Calendars_Event_AllDay.get());
    e->setObject(text("Stand-up").get(), HarloAttribute_Calendars_Event_Summary.get());
    return e;
}
// Sets the entity name and the frequency and nothing else. Interval, count, until and the lists
// stay absent, so a test that uses this record unchanged also relies on how the exploder treats
// missing keys.
Ref<ZoMutableDictionary> rule(const char* frequency) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(HarloEntity_Calendars_Recurrence.get(), HarloRecordEntityNameKey.get());
    r->setObject(text(frequency).get(), HarloAttribute_Calendars_Recurrence_Frequency.get());
    return r;
}
// Turns occurrences into compact wall-clock texts such as 20240304T090000. The cast is unchecked,
// so the array must hold CALDate objects. The text names neither zone nor kind of date, so tests
// that care about those check them separately.
std::vector<std::string> days(const zo::ZoArray* dates) {
    std::vector<std::string> out;
    for (const auto& d : *dates) out.push_back(caltest::compact(static_cast<CALDate*>(d.get())));
    return out;
}
// Both ends become CALDateTime values, so the window is a pair of instants even when the event
// under test is an all-day one.
Ref<CALTimeRange> span(zo::ZoCalendarDate* a, zo::ZoCalendarDate* b) {
    return CALTimeRange::timeRangeWithStartDate(cal::CALDateTime(a).get(), cal::CALDateTime(b).get());
}

// Conduit log lines, with the level on.
struct Logged : LogCapture {
    // Looks for a fragment anywhere in what has been captured so far. Nothing is cleared between
    // checks in one test, so each check there should look for a text of its own.
    bool has(const std::string& part) const { return contains(part); }
};

// Takes one record through four states: no event at all, an event without rules, one with two
// rules and one with a single rule. The first three must give a null exploder and a log line that
// says which case it was.
TEST(EventExploder, AssembledEventsNeedExactlyOneRule) {
    Logged log;
    EXPECT_EQ(CALEventExploder::CALEventExploderWithAssembledEvent(nullptr), nullptr);
    EXPECT_TRUE(log.has("no event?"));
    auto e = event(cd(2024, 3, 1, 9, 0).get(), nullptr);
    EXPECT_EQ(CALEventExploder::CALEventExploderWithAssembledEvent(e.get()), nullptr);
    EXPECT_TRUE(log.has("no recurrence rule in"));
    // An assembled event carries the rule records themselves in its relationship, not ids to look
    // up. This is why no snapshot is passed here.
    e->setObject(zo::ZoArray::arrayWithObjects({rule("daily").get(), rule("weekly").get()}).get(),
                 HarloRelationship_Calendars_Event_Recurrences.get());
    EXPECT_EQ(CALEventExploder::CALEventExploderWithAssembledEvent(e.get()), nullptr);
    EXPECT_TRUE(log.has("several recurrence rule in"));
    // Setting the same key again replaces the list of two, so the event now has exactly one rule
    // and the exploder can be made.
    e->setObject(zo::ZoArray::arrayWithObject(rule("daily").get()).get(), HarloRelationship_Calendars_Event_Recurrences.get());
    auto x = CALEventExploder::CALEventExploderWithAssembledEvent(e.get());
    ASSERT_NE(x, nullptr);
    // The frequency text picks the class of the rule: "daily" has to give a CALDailyRecurrence,
    // and a rule of another class makes the cast null.
    EXPECT_NE(zo::cast<CALDailyRecurrence>(Ref<zo::ZoObject>(x->rule())), nullptr);
    EXPECT_TRUE(log.has("generated rule is\n"));
}

TEST(EventExploder, RulesFromRecords) {
    Logged log;
    auto e = event(cd(2024, 3, 4, 9, 0).get(), nullptr);
    auto r = rule("weekly");
    // The day names and the numbers are parallel lists matched by index. Here monday goes with 0
    // and friday with 0, which become the weekday numbers (1, 0) and (5, 0), where the 0 means no
    // particular week.
    r->setObject(texts({"monday", "friday"}).get(), HarloAttribute_Calendars_Recurrence_Bydaydays.get());
    r->setObject(nums({0, 0}).get(), HarloAttribute_Calendars_Recurrence_Bydayfreq.get());
    // Weekdays count from Sunday as 0, so the week start is expected as 0 below and Monday would
    // be 1.
    r->setObject(text("sunday").get(), HarloAttribute_Calendars_Recurrence_Weekstartday.get());
    r->setObject(num(0).get(), HarloAttribute_Calendars_Recurrence_Interval.get());
    auto x = CALEventExploder::initWithEvent(e.get(), r.get());
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->rule()->byDay()->count(), 2u);
    EXPECT_TRUE(x->rule()->byDay()->objectAtIndex(0)->isEqual(CALWeekDayNumber::weekDayNumberWithDay(1, 0).get()));
    EXPECT_TRUE(x->rule()->byDay()->objectAtIndex(1)->isEqual(CALWeekDayNumber::weekDayNumberWithDay(5, 0).get()));
    EXPECT_EQ(x->rule()->weekStart(), 0);
    EXPECT_EQ(x->rule()->interval(), 1);  // 0 counts as 1

    // An unknown name for the week start is forgiven and falls back to Monday, 1. An unknown name
    // in the list of days is not: "moonday" below makes the whole record unreadable.
    r->setObject(text("funday").get(), HarloAttribute_Calendars_Recurrence_Weekstartday.get());
    EXPECT_EQ(CALEventExploder::initWithEvent(e.get(), r.get())->rule()->weekStart(), 1);

    // Records the exploder cannot read give no exploder and a log line.
    struct Bad {
        // Each row damages the good weekly record in one way. The text in why only labels a failed
        // check, and logged is the fragment the exploder must write for that row.
        const char* why;
        std::function<void(ZoMutableDictionary*)> change;
        const char* logged;
    } bad[] = {
        {"lists of different lengths", [](ZoMutableDictionary* r) { r->setObject(nums({1}).get(), HarloAttribute_Calendars_Recurrence_Bydayfreq.get()); },
         "|bydayfreq| != |bydaydays|"},
        {"unknown day", [](ZoMutableDictionary* r) { r->setObject(texts({"monday", "moonday"}).get(), HarloAttribute_Calendars_Recurrence_Bydaydays.get()); },
         "can't map day of week moonday"},
        {"unknown frequency", [](ZoMutableDictionary* r) { r->setObject(text("hourly").get(), HarloAttribute_Calendars_Recurrence_Frequency.get()); },
         "Invalid frequency: hourly"},
        {"no frequency", [](ZoMutableDictionary* r) { r->removeObjectForKey(HarloAttribute_Calendars_Recurrence_Frequency.get()); },
         "no frequency in rule"},
        {"until that is no date", [](ZoMutableDictionary* r) { r->setObject(text("tomorrow").get(), HarloAttribute_Calendars_Recurrence_Until.get()); },
         "Failed to calculate CALDate from ZoCalendarDate"},
    };
    for (const auto& b : bad) {
        // Each row changes its own copy, so the damage of one row cannot carry over into the next.
        // The copies still hold "funday" as week start, which does no harm since it falls back to
        // Monday.
        auto copy = zo::cast<ZoMutableDictionary>(r->mutableCopy());
        b.change(copy.get());
        EXPECT_EQ(CALEventExploder::initWithEvent(e.get(), copy.get()), nullptr) << b.why;
        // The log gathers over the whole loop, so the rows look for five different fragments. A
        // row that reused a fragment could pass on the line of an earlier one.
        EXPECT_TRUE(log.has(b.logged)) << b.why;
    }
}

TEST(EventExploder, ExceptionDatesRemoveTheirWholeDayInTheEventsZone) {
    auto e = event(cd(2024, 3, 1, 9, 0).get(), cd(2024, 3, 1, 10, 0).get());
    auto x = CALEventExploder::initWithEvent(e.get(), rule("daily").get());
    // The window runs from midnight to midnight over three whole days, 4 to 6 March. The daily
    // rule starts on 1 March, so it has to be stepped forward to the window first.
    auto range = span(cd(2024, 3, 4, 0, 0).get(), cd(2024, 3, 7, 0, 0).get());
    EXPECT_EQ(days(x->produceDatesForTimeRange(range.get(), nullptr, nullptr).get()),
              (std::vector<std::string>{"20240304T090000", "20240305T090000", "20240306T090000"}));
    // The occurrence is at 09:00, and the exception is tried at the same time, later that day and
    // at midnight. All three must remove 5 March, because the calendar day is compared and not the
    // time.
    for (int hour : {9, 18, 0}) {
        e->setObject(zo::ZoArray::arrayWithObject(cd(2024, 3, 5, hour, 0).get()).get(), HarloAttribute_Calendars_Event_ExceptionDates.get());
        // A new exploder is made after each change to the event record, so the result does not
        // depend on whether an existing one would notice the change.
        auto y = CALEventExploder::initWithEvent(e.get(), rule("daily").get());
        EXPECT_EQ(days(y->produceDatesForTimeRange(range.get(), nullptr, nullptr).get()),
                  (std::vector<std::string>{"20240304T090000", "20240306T090000"}))
            << hour;
        // The flag leaves them in.
        EXPECT_EQ(y->produceDatesForTimeRange(range.get(), nullptr, nullptr, true)->count(), 3u);
    }
    // An exception date the exploder cannot read: no expansion, a log line.
    Logged log;
    // A text in place of a date does not stop the exploder from being made, unlike an unreadable
    // until date in a rule. It shows when dates are asked for, and then as an empty array rather
    // than null or a list with the exception ignored.
    e->setObject(zo::ZoArray::arrayWithObject(text("5 March").get()).get(), HarloAttribute_Calendars_Event_ExceptionDates.get());
    auto z = CALEventExploder::initWithEvent(e.get(), rule("daily").get());
    EXPECT_EQ(z->produceDatesForTimeRange(range.get(), nullptr, nullptr)->count(), 0u);
    EXPECT_TRUE(log.has("Failed to calculate CALDate from ZoCalendarDate"));
}

TEST(EventExploder, DetachedEventsRemoveTheDayOfTheirOriginalDate) {
    // Moscow is three hours ahead of GMT: 22:30 GMT on 7 March is 8 March.
    auto e = event(cd(2024, 3, 1, 9, 0, "Europe/Moscow").get(), nullptr);
    // The relationship holds record ids, which are looked up in the snapshot given to the
    // expansion. The id "missing" has no record there and must not keep the other two from being
    // handled.
    e->setObject(texts({"detached-1", "detached-2", "missing"}).get(), HarloRelationship_Calendars_Event_DetachedEvents.get());
    // The detached event takes place at 11:00 on 8 March, but the day to remove comes from its
    // original date. Read in Moscow, 22:30 GMT on 7 March is 01:30 on 8 March. Taking the GMT day
    // instead would remove 7 March and leave 8 March in.
    auto d1 = event(cd(2024, 3, 8, 11, 0, "Europe/Moscow").get(), nullptr);
    d1->setObject(cd(2024, 3, 7, 22, 30, "GMT").get(), HarloAttribute_Calendars_Event_OriginalDate.get());
    // Without an original date there is no telling which occurrence this event replaces, so
    // nothing is removed: 9 March stays in the result, and the log line checked at the end reports
    // it. Its start date is not used as a substitute.
    auto d2 = event(cd(2024, 3, 9, 11, 0, "Europe/Moscow").get(), nullptr);  // no original date
    auto records = ZoMutableDictionary::dictionary();
    records->setObject(e.get(), text("master").get());
    records->setObject(d1.get(), text("detached-1").get());
    records->setObject(d2.get(), text("detached-2").get());
    auto snapshot = HarloRecordSnapshot::snapshotWithRecords(records.get());
    Logged log;
    auto x = CALEventExploder::initWithEvent(e.get(), rule("daily").get());
    // The window is given in Moscow time too, so it holds exactly the 09:00 occurrences of 7, 8
    // and 9 March before any are removed.
    auto range = span(cd(2024, 3, 7, 0, 0, "Europe/Moscow").get(), cd(2024, 3, 10, 0, 0, "Europe/Moscow").get());
    EXPECT_EQ(days(x->produceDatesForTimeRange(range.get(), snapshot.get(), text("master").get()).get()),
              (std::vector<std::string>{"20240307T090000", "20240309T090000"}));
    EXPECT_TRUE(log.has("corruption in the truth.  detached event with no recurrence id"));
}

// All-day events are stored as noon GMT of their day, with the end at noon GMT of the day after
// the last one. The expansion must turn that into plain dates, and making single events must turn
// the dates back into noon GMT.
TEST(EventExploder, AllDayEventsGiveDateOnlyOccurrences) {
    auto e = event(cd(2024, 3, 1, 12, 0, "GMT").get(), cd(2024, 3, 2, 12, 0, "GMT").get(), true);
    // The weekly rule gives 1, 8, 15, 22 and 29 March. The exception, stored as noon GMT like the
    // event itself, takes out the 15th and leaves four dates.
    e->setObject(zo::ZoArray::arrayWithObject(cd(2024, 3, 15, 12, 0, "GMT").get()).get(), HarloAttribute_Calendars_Event_ExceptionDates.get());
    auto r = rule("weekly");
    auto x = CALEventExploder::initWithEvent(e.get(), r.get());
    auto dates = x->produceDatesForTimeRange(span(cd(2024, 3, 1, 0, 0).get(), cd(2024, 4, 1, 0, 0).get()).get(), nullptr, nullptr);
    EXPECT_EQ(days(dates.get()), (std::vector<std::string>{"20240301T000000", "20240308T000000", "20240322T000000", "20240329T000000"}));
    // The compact text of a plain date ends in T000000, just like that of a date and time at
    // midnight. The class has to be checked to tell the two apart.
    for (const auto& d : *dates) EXPECT_NE(zo::cast<CALDateOnly>(Ref<zo::ZoObject>(d)), nullptr);
    // Single events run from noon GMT of their day to noon GMT of the next.
    auto events = x->eventsForDates(dates.get());
    // Asserted before the array is indexed, since the lines below read its second element.
    ASSERT_EQ(events->count(), 4u);
    auto* second = static_cast<zo::ZoDictionary*>(events->objectAtIndex(1));
    auto* start = static_cast<zo::ZoCalendarDate*>(second->objectForKey(HarloAttribute_Calendars_Event_StartDate.get()));
    auto* end = static_cast<zo::ZoCalendarDate*>(second->objectForKey(HarloAttribute_Calendars_Event_EndDate.get()));
    // Compares instants, so the check holds whatever zone the returned date is shown in.
    EXPECT_EQ(start->timeIntervalSinceDate(cd(2024, 3, 8, 12, 0, "GMT").get()), 0.0);
    EXPECT_EQ(end->timeIntervalSinceDate(cd(2024, 3, 9, 12, 0, "GMT").get()), 0.0);
}

// Each single event must stand alone: it gets the given date as start and an end as far away as in
// the master, while the keys that would make it recur again are left out.
TEST(EventExploder, SingleEventsKeepTheDurationAndDropTheRecurrenceData) {
    auto e = event(cd(2024, 4, 1, 10, 0).get(), cd(2024, 4, 1, 11, 30).get());
    e->setObject(zo::ZoArray::arrayWithObject(rule("daily").get()).get(), HarloRelationship_Calendars_Event_Recurrences.get());
    // This id matches no record, and none is needed: the relationship is set just to see that it
    // is missing from the single event.
    e->setObject(texts({"d"}).get(), HarloRelationship_Calendars_Event_DetachedEvents.get());
    e->setObject(zo::ZoArray::arrayWithObject(cd(2024, 4, 3, 10, 0).get()).get(), HarloAttribute_Calendars_Event_ExceptionDates.get());
    auto x = CALEventExploder::CALEventExploderWithAssembledEvent(e.get());
    ASSERT_NE(x, nullptr);
    // The date is handed in directly instead of coming from an expansion. From 10:00 on 2 April,
    // the master's duration of 90 minutes must give an end at 11:30 on the same day.
    auto dates = zo::ZoArray::arrayWithObject(cal::CALDateTime(cd(2024, 4, 2, 10, 0).get()).get());
    auto events = x->eventsForDates(dates.get());
    ASSERT_EQ(events->count(), 1u);
    auto* one = static_cast<zo::ZoDictionary*>(events->objectAtIndex(0));
    auto* start = static_cast<zo::ZoCalendarDate*>(one->objectForKey(HarloAttribute_Calendars_Event_StartDate.get()));
    auto* end = static_cast<zo::ZoCalendarDate*>(one->objectForKey(HarloAttribute_Calendars_Event_EndDate.get()));
    EXPECT_EQ(start->timeIntervalSinceDate(cd(2024, 4, 2, 10, 0).get()), 0.0);
    EXPECT_EQ(end->timeIntervalSinceDate(cd(2024, 4, 2, 11, 30).get()), 0.0);
    EXPECT_EQ(one->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get()), nullptr);
    EXPECT_EQ(one->objectForKey(HarloRelationship_Calendars_Event_DetachedEvents.get()), nullptr);
    EXPECT_EQ(one->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()), nullptr);
    // Attributes that have nothing to do with time or recurrence are carried over, here the
    // summary.
    EXPECT_TRUE(one->objectForKey(HarloAttribute_Calendars_Event_Summary.get())->isEqual(text("Stand-up").get()));
    // The event itself keeps them.
    EXPECT_NE(e->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()), nullptr);

    // An event without an end date counts as having no duration. Its single events still get an
    // end date, equal to their start, so readers of the result find both keys.
    auto noEnd = event(cd(2024, 4, 1, 10, 0).get(), nullptr);
    auto y = CALEventExploder::initWithEvent(noEnd.get(), rule("daily").get());
    auto single = y->eventsForDates(dates.get());
    auto* same = static_cast<zo::ZoDictionary*>(single->objectAtIndex(0));
    EXPECT_TRUE(same->objectForKey(HarloAttribute_Calendars_Event_StartDate.get())
                    ->isEqual(same->objectForKey(HarloAttribute_Calendars_Event_EndDate.get())));
}

// dateutil's n-th occurrence (local wall clock) of a rule from a start.
std::string nth(const std::string& rrule, const std::string& start, int n) {
    // The script splits its input at white space into rule, start and n, so the rule text must not
    // contain spaces. The start is parsed without a zone, which makes the result pure wall clock,
    // and n counts from 1, hence the index n - 1. Just the day is printed.
    const char* script = R"PY(
import sys, datetime
from dateutil.rrule import rrulestr
rule, start, n = sys.stdin.read().split()
r = rrulestr(rule, dtstart=datetime.datetime.strptime(start, "%Y%m%dT%H%M%S"))
print(r[int(n) - 1].strftime("%Y%m%d"))
)PY";
    // Indexing with at makes a run that printed no line throw here, instead of letting the test go
    // on with an empty day.
    return caltest::lines(caltest::runPython(script, rrule + " " + start + " " + std::to_string(n))).at(0);
}

TEST(EventExploder, CountToUntilFindsTheCountThOccurrence) {
    // A case describes one rule twice: as values for the record, and as the rule text that goes to
    // dateutil alone. The two must be changed together, or the test compares two different rules.
    struct Case {
        const char* frequency;
        int count, interval;
        std::vector<int> byMonth, byMonthDay;
        std::vector<const char*> byDay;
        const char* rrule;
    } cases[] = {
        {"daily", 10, 1, {}, {}, {}, "FREQ=DAILY;COUNT=10"},
        {"weekly", 7, 2, {}, {}, {"monday", "wednesday"}, "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=7"},
        {"monthly", 3, 1, {}, {}, {}, "FREQ=MONTHLY;COUNT=3"},
        {"monthly", 5, 1, {}, {31}, {}, "FREQ=MONTHLY;BYMONTHDAY=31;COUNT=5"},
        {"yearly", 3, 1, {2}, {29}, {}, "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;COUNT=3"},
        {"daily", 20, 3, {9}, {}, {}, "FREQ=DAILY;INTERVAL=3;BYMONTH=9;COUNT=20"},
    };
    for (const auto& c : cases) {
        // Each start is chosen to match its rule. The rules here count the event's start even when
        // it does not match and dateutil does not, so an unsuitable start would shift the count by
        // one. 31 January suits the plain daily and the monthly cases.
        auto e = event(cd(2024, 1, 31, 9, 0).get(), nullptr);
        // From 29 February 2024 the three yearly occurrences fall in 2024, 2028 and 2032, so a
        // count of 3 ends on 29 February 2032.
        if (std::string(c.frequency) == "yearly") e = event(cd(2024, 2, 29, 9, 0).get(), nullptr);
        // Every third day from 1 September gives ten dates in 2024, from the 1st to the 28th. The
        // steps run on through the other months and meet September 2025 on the 2nd, so the
        // twentieth date is 29 September 2025.
        if (!c.byMonth.empty() && std::string(c.frequency) == "daily") e = event(cd(2024, 9, 1, 9, 0).get(), nullptr);
        // 1 January 2024 is a Monday, so it belongs to the rule for Monday and Wednesday. Every
        // other week then gives 1, 3, 15, 17, 29 and 31 January and, as the seventh, 12 February.
        if (!c.byDay.empty()) e = event(cd(2024, 1, 1, 9, 0).get(), nullptr);
        auto r = rule(c.frequency);
        r->setObject(num(c.count).get(), HarloAttribute_Calendars_Recurrence_Count.get());
        r->setObject(num(c.interval).get(), HarloAttribute_Calendars_Recurrence_Interval.get());
        // Does for the vectors of a case what nums does for a braced list, which is the one form
        // nums accepts.
        auto list = [](const std::vector<int>& v) {
            auto a = zo::ZoMutableArray::array();
            for (int i : v) a->addObject(num(i).get());
            return a;
        };
        // Empty lists are not stored at all, so the record looks like one that never had the key.
        if (!c.byMonth.empty()) r->setObject(list(c.byMonth).get(), HarloAttribute_Calendars_Recurrence_Bymonth.get());
        if (!c.byMonthDay.empty()) r->setObject(list(c.byMonthDay).get(), HarloAttribute_Calendars_Recurrence_Bymonthday.get());
        if (!c.byDay.empty()) {
            auto names = zo::ZoMutableArray::array();
            auto freq = zo::ZoMutableArray::array();
            for (auto* n : c.byDay) {
                names->addObject(text(n).get());
                // Adds one zero for each name, because the exploder refuses lists of different
                // lengths.
                freq->addObject(num(0).get());
            }
            r->setObject(names.get(), HarloAttribute_Calendars_Recurrence_Bydaydays.get());
            r->setObject(freq.get(), HarloAttribute_Calendars_Recurrence_Bydayfreq.get());
        }
        // Read back from the record, because the lines above may have replaced the event and its
        // start with it.
        auto* start = static_cast<zo::ZoCalendarDate*>(e->objectForKey(HarloAttribute_Calendars_Event_StartDate.get()));
        const std::string startText = caltest::compact(cal::CALDateTime(start).get());
        // The conversion changes the rule record in place. It needs the event as well, since the
        // start decides which day is the n-th and the event's zone decides when that day ends.
        CALEventExploder::convertRuleFromCountToUntilDate(r.get(), e.get());
        EXPECT_EQ(r->objectForKey(HarloAttribute_Calendars_Recurrence_Count.get()), nullptr) << c.rrule;
        auto* until = dynamic_cast<zo::ZoCalendarDate*>(r->objectForKey(HarloAttribute_Calendars_Recurrence_Until.get()));
        ASSERT_NE(until, nullptr) << c.rrule;
        // 23:59:59 of the n-th occurrence's day in the event's zone, shown in GMT.
        EXPECT_EQ(until->timeZone()->secondsFromGMT(), 0) << c.rrule;
        // The copy is moved to Paris time so that the until date in the record stays as it was
        // written. The record is used again further down for the conversion back.
        auto local = zo::cast<zo::ZoCalendarDate>(until->copy());
        local->setTimeZone(zone("Europe/Paris").get());
        char shown[32];
        // Printed in the same form as the expected text. The first case, ten days from 31 January,
        // gives "20240209 23:59:59"; left in GMT it would show 22:59:59.
        std::snprintf(shown, sizeof shown, "%04lld%02lld%02lld %02lld:%02lld:%02lld", static_cast<long long>(local->yearOfCommonEra()),
                      static_cast<long long>(local->monthOfYear()), static_cast<long long>(local->dayOfMonth()),
                      static_cast<long long>(local->hourOfDay()), static_cast<long long>(local->minuteOfHour()),
                      static_cast<long long>(local->secondOfMinute()));
        EXPECT_EQ(std::string(shown), nth(c.rrule, startText, c.count) + " 23:59:59") << c.rrule;
        // And back: the same count.
        CALEventExploder::convertRuleFromUntilDateToCount(r.get(), e.get());
        auto* count = dynamic_cast<zo::ZoNumber*>(r->objectForKey(HarloAttribute_Calendars_Recurrence_Count.get()));
        ASSERT_NE(count, nullptr) << c.rrule;
        // The until date lies at the end of its day, after the 09:00 occurrence. The n-th
        // occurrence is therefore counted again and the one after it is not, which makes the round
        // trip exact.
        EXPECT_EQ(count->intValue(), c.count) << c.rrule;
        EXPECT_EQ(r->objectForKey(HarloAttribute_Calendars_Recurrence_Until.get()), nullptr);
    }
}

// A conversion either succeeds as a whole or leaves the record with its count. Losing the count
// without gaining an until date would turn a limited rule into an endless one.
TEST(EventExploder, ConversionsThatCannotBeMadeLeaveTheRecord) {
    Logged log;
    auto e = event(cd(2024, 1, 1, 9, 0).get(), nullptr);
    auto r = rule("daily");
    // Zero is turned down with the same message as a negative count, and the value is printed with
    // it.
    r->setObject(num(0).get(), HarloAttribute_Calendars_Recurrence_Count.get());
    // The copy is taken before the call, so the comparison below covers the whole record and would
    // also show a change to another key.
    auto before = zo::cast<zo::ZoDictionary>(r->copy());
    CALEventExploder::convertRuleFromCountToUntilDate(r.get(), e.get());
    EXPECT_TRUE(log.has("count negative: 0"));
    EXPECT_TRUE(r->isEqual(before.get()));
    // The count is made valid again first, which leaves the unknown frequency as the one reason to
    // fail.
    r->setObject(num(3).get(), HarloAttribute_Calendars_Recurrence_Count.get());
    r->setObject(text("fortnightly").get(), HarloAttribute_Calendars_Recurrence_Frequency.get());
    CALEventExploder::convertRuleFromCountToUntilDate(r.get(), e.get());
    EXPECT_TRUE(log.has("incorrect recur type"));
    EXPECT_NE(r->objectForKey(HarloAttribute_Calendars_Recurrence_Count.get()), nullptr);
    // A count that the rule never reaches: the count stays.
    auto never = rule("yearly");
    // 30 February does not exist, so a third occurrence is never found. The search has to end by
    // itself, and the record must keep its count and gain no until date.
    never->setObject(num(3).get(), HarloAttribute_Calendars_Recurrence_Count.get());
    never->setObject(nums({2}).get(), HarloAttribute_Calendars_Recurrence_Bymonth.get());
    never->setObject(nums({30}).get(), HarloAttribute_Calendars_Recurrence_Bymonthday.get());
    CALEventExploder::convertRuleFromCountToUntilDate(never.get(), e.get());
    EXPECT_NE(never->objectForKey(HarloAttribute_Calendars_Recurrence_Count.get()), nullptr);
    EXPECT_EQ(never->objectForKey(HarloAttribute_Calendars_Recurrence_Until.get()), nullptr);
    // A count whose occurrences would take minutes to make: the count stays.
    auto huge = rule("daily");
    // This is the largest 32-bit signed value. As days it would reach more than five million years
    // ahead, so the conversion must turn it down instead of walking there.
    huge->setObject(num(2147483647).get(), HarloAttribute_Calendars_Recurrence_Count.get());
    auto hugeBefore = zo::cast<zo::ZoDictionary>(huge->copy());
    CALEventExploder::convertRuleFromCountToUntilDate(huge.get(), e.get());
    EXPECT_TRUE(log.has("count too large to convert: 2147483647"));
    EXPECT_TRUE(huge->isEqual(hugeBefore.get()));
    // No until: nothing to count.
    EXPECT_EQ(CALEventExploder::datesProducedForRecurrence(rule("daily").get(), e.get())->count(), 0u);
    // The result is an empty array and not null, and the log line is what tells this case from a
    // rule that has an end but no dates.
    EXPECT_TRUE(log.has("Recurrence without Count nor Until date"));
}

// From Monday 1 January the weekly rule gives 1, 8 and 15 January. The 22nd lies after the until
// date of 20 January, which is why three are counted.
TEST(EventExploder, UntilToLastOccurrence) {
    auto e = event(cd(2024, 1, 1, 9, 0).get(), nullptr);
    auto r = rule("weekly");
    r->setObject(cd(2024, 1, 20, 8, 0).get(), HarloAttribute_Calendars_Recurrence_Until.get());
    EXPECT_EQ(CALEventExploder::datesProducedCountForRecurrence(r.get(), e.get()), 3u);
    CALEventExploder::convertRuleFromUntilDateToLastOcurrenceDate(r.get(), e.get());
    auto* until = static_cast<zo::ZoCalendarDate*>(r->objectForKey(HarloAttribute_Calendars_Recurrence_Until.get()));
    // The until date moves back from 20 January to the end of 15 January, the day of the last real
    // occurrence. The helper for dates has no seconds, so 23:59:59 is checked as 59 seconds after
    // 23:59.
    EXPECT_EQ(until->timeIntervalSinceDate(cd(2024, 1, 15, 23, 59).get()), 59.0);
}

}  // namespace
