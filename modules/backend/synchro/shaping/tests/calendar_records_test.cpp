/*
 * Checks the calendar helpers of the shaping layer: date conversion between zones, tests on
 * records, alarm lookup, completion of recurrence rules and the dates of detached events. Small
 * builders make records that hold little more than an entity name; a test adds the attributes it
 * needs, calls one helper, then looks at the returned value or at the record changed in place.
 * Dates are compared in two ways that don't replace each other: isEqual matches the instant
 * whatever the zone, while the text from shown() pins the wall clock and the zone. Log checks need
 * a LogCapture that is alive before the helper runs.
 */
#include <gtest/gtest.h>

#include <string>

#include "base_teste/LogCapture.hpp"
#include "shaping/HarloRecordSnapshot+QLOCalendar.hpp"
#include "shaping/ZoArray+QLOCalendar.hpp"
#include "shaping/ZoCalendarDate+QLOCalendar.hpp"
#include "shaping/ZoDictionary+QLOCalendar.hpp"
#include "shaping/ZoMutableArray+QLOCalendar.hpp"
#include "shaping/ZoMutableDictionary+QLOCalendar.hpp"
#include "tressel/HarloTruth.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace base_teste;

namespace {

// An unknown name is reported with EXPECT, since ASSERT can't be used in a function that returns a
// value. The test therefore goes on with a null zone, and later failures in it may only follow
// from this one.
Ref<ZoTimeZone> zone(const char* name) {
    auto z = ZoTimeZone::timeZoneWithName(std::string_view(name));
    EXPECT_TRUE(z) << name;
    return z;
}

// The fields are the wall clock in the named zone, not GMT: 9:00 with "Europe/Paris" on 1 March is
// the instant 08:00 GMT.
Ref<ZoCalendarDate> at(int y, int mo, int d, int h, int mi, int s, const char* z) {
    return ZoCalendarDate::dateWithYear(y, mo, d, h, mi, s, zone(z));
}

// The zone abbreviation is part of the text on purpose. It exposes a date that has the right
// instant but the wrong zone, which isEqual would accept, and it tells winter from summer time
// (CET from CEST).
std::string shown(const ZoCalendarDate* date) {
    return date->descriptionWithCalendarFormat(ZoStr("%Y-%m-%d %H:%M:%S %Z"))->utf8();
}

// The entity name is the single entry, so a fresh record has a count of 1. Several tests rely on
// that number to show that a helper added nothing.
Ref<ZoMutableDictionary> record(const ZoConstantString& entity) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), HarloRecordEntityNameKey.get());
    return r;
}

// Starts with two entries, entity name and frequency. Tests that count entries after normalisation
// build on this.
Ref<ZoMutableDictionary> rule(const ZoConstantString& frequency) {
    auto r = record(HarloEntity_Calendars_Recurrence);
    r->setObject(frequency.get(), HarloAttribute_Calendars_Recurrence_Frequency.get());
    return r;
}

// Turning null into text lets a comparison with an absent attribute fail with a readable message
// instead of dereferencing null.
std::string describe(const ZoObject* o) { return o ? o->description()->utf8() : "<none>"; }

// ---- dates ------------------------------------------------------------------

TEST(CalendarDateExtensions, ConversionsReadTheDayInTheDatesOwnZone) {
    auto lateInNewYork = at(2024, 3, 1, 23, 30, 0, "America/New_York");  // 2 March 04:30 GMT
    auto gmt = ZoTimeZone::timeZoneWithAbbreviation(ZoStr("GMT"));
    // The day is taken before the zone changes. Moving the instant to GMT first would give 2
    // March, and noon would land on the wrong day.
    EXPECT_EQ(shown(convertToMiddayInTimeZone(lateInNewYork, gmt)), "2024-03-01 12:00:00 GMT");
    // The same rule holds eastwards: in Paris the instant is already 05:30 on 2 March, yet the
    // result is midnight of 1 March, the day New York shows.
    EXPECT_EQ(shown(convertToMidnightInTimeZone(lateInNewYork, zone("Europe/Paris"))), "2024-03-01 00:00:00 CET");
    EXPECT_EQ(shown(convertInTimeZone(at(2024, 3, 1, 9, 0, 0, "America/New_York"), zone("Europe/Paris"))),
              "2024-03-01 09:00:00 CET");
    // The wall clock is kept across a daylight-saving change of the target.
    EXPECT_EQ(shown(convertInTimeZone(at(2024, 7, 1, 9, 0, 0, "Asia/Tokyo"), zone("Europe/Paris"))),
              "2024-07-01 09:00:00 CEST");
    auto allDay = allDayDateWithYear(2024, 2, 29);
    EXPECT_EQ(shown(allDay), "2024-02-29 12:00:00 GMT");
    // 1709208000 is 19782.5 days of 86400 seconds after the epoch. The half day is the noon, so
    // this pins the instant independently of the text formatting above.
    EXPECT_EQ(allDay->timeIntervalSince1970(), 1709208000.0);
    // A null date gives a null result, so callers can pass on an optional date without testing it
    // first.
    EXPECT_FALSE(convertInTimeZone(nullptr, gmt));
}

// ---- record tests -----------------------------------------------------------

TEST(CalendarRecordExtensions, AllDayTests) {
    // Each row sets one attribute on one entity. A flag counts only on the entity it belongs to,
    // and only as a number: integer 1 works like yes, while the text "YES" does not. The last row
    // shows that an entity that is neither event nor task is never all-day, even with the flag
    // set.
    struct Case {
        const char* what;
        const ZoConstantString* entity;
        const ZoConstantString* key;
        Ref<ZoObject> value;
        bool event, task;
    } cases[] = {
        {"all-day event", &HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_AllDay, ZoNumber::yes(), true, false},
        {"timed event", &HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_AllDay, ZoNumber::no(), false, false},
        {"flag as integer", &HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_AllDay, ZoNumber::numberWithInt(1), true, false},
        {"flag as text", &HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_AllDay, ZoStr("YES"), false, false},
        {"task with the event's flag", &HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Event_AllDay, ZoNumber::yes(), false, false},
        {"date-only task", &HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_DueDateIsDateOnly, ZoNumber::yes(), false, true},
        {"calendar", &HarloEntity_Calendars_Calendar, &HarloAttribute_Calendars_Event_AllDay, ZoNumber::yes(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = record(*c.entity);
        r->setObject(c.value, c.key->get());
        EXPECT_EQ(isAllDayEvent(r), c.event);
        EXPECT_EQ(isAllDayTask(r), c.task);
        // The combined test is derived from the two columns rather than listed, so it has to agree
        // with the separate tests in every row.
        EXPECT_EQ(isAllDayEventOrTask(r), c.event || c.task);
    }
    // The flag alone isn't enough: without an entity name the record isn't taken for an event. A
    // null record likewise answers false.
    auto noEntity = ZoMutableDictionary::dictionary();
    noEntity->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Event_AllDay.get());
    EXPECT_FALSE(isAllDayEvent(noEntity));
    EXPECT_FALSE(isAllDayEvent(nullptr));
}

TEST(CalendarRecordExtensions, MultiDay) {
    // The start is fixed at midnight on 1 March, so the rows probe the boundary. An end at 2 March
    // 00:00:00 is exactly 24 hours later and still counts as one day; one second more makes the
    // event multi-day.
    struct Case {
        int endDay, endHour, endMinute, endSecond;
        bool multi;
    } cases[] = {{2, 0, 0, 0, false}, {2, 0, 0, 1, true}, {1, 23, 0, 0, false}, {5, 0, 0, 0, true}};
    for (const auto& c : cases) {
        auto r = record(HarloEntity_Calendars_Event);
        r->setObject(at(2024, 3, 1, 0, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_Event_StartDate.get());
        r->setObject(at(2024, 3, c.endDay, c.endHour, c.endMinute, c.endSecond, "Europe/Paris"),
                     HarloAttribute_Calendars_Event_EndDate.get());
        EXPECT_EQ(isMultiDayEvent(r), c.multi) << c.endDay << " " << c.endSecond;
    }
    // With no end date there is no length to judge, and the answer is false.
    auto noEnd = record(HarloEntity_Calendars_Event);
    noEnd->setObject(at(2024, 3, 1, 0, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_Event_StartDate.get());
    EXPECT_FALSE(isMultiDayEvent(noEnd));
}

TEST(CalendarRecordExtensions, BrokenInvariants) {
    {
        // While this object is in scope a broken invariant arrives as a BrokenInvariant exception.
        // The block keeps that apart from the second half, where the same kinds of call must
        // return a value instead.
        InvariantsThrow invariants;
        try {
            isCalendarReadOnly(record(HarloEntity_Calendars_Event));
            // Needed because a try block that simply completes would let the test pass; reaching
            // this line means that the wrong entity was accepted.
            ADD_FAILURE() << "no broken invariant";
        } catch (const BrokenInvariant& e) {
            // The condition's wording is compared exactly, so rephrasing the invariant in the
            // helper breaks this test.
            EXPECT_STREQ(e.what(), "condition \"record is not a calendar\" failed");
        }
        EXPECT_THROW(_isEvent(ZoDictionary::dictionary()), BrokenInvariant);
    }
    // Resumed after the trap (a debugger), the answers stay sound.
    auto previous = base::QLOSetCrashHandler([](const ZoString*) {});
    // The handler set above does nothing, so execution continues past the failed condition. The
    // helper must then still return false rather than go on to use a record it has just rejected.
    EXPECT_FALSE(_isEvent(ZoDictionary::dictionary()));
    EXPECT_FALSE(isCalendarReadOnly(nullptr));
    // The saved handler goes back before the ordinary cases, so that later failures are handled as
    // usual. The checks in between use EXPECT, because a failing ASSERT would return early and
    // leave the empty handler installed.
    base::QLOSetCrashHandler(previous);
    auto calendar = record(HarloEntity_Calendars_Calendar);
    // A calendar without the attribute counts as writable; only an explicit yes makes it
    // read-only.
    EXPECT_FALSE(isCalendarReadOnly(calendar));
    calendar->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Calendar_ReadOnly.get());
    EXPECT_TRUE(isCalendarReadOnly(calendar));
    EXPECT_TRUE(_isEvent(record(HarloEntity_Calendars_Event)));
    EXPECT_FALSE(_isEvent(record(HarloEntity_Calendars_Task)));
}

TEST(CalendarRecordExtensions, AlarmsAndReferenceDates) {
    auto event = record(HarloEntity_Calendars_Event);
    // Starts with a marker text instead of null, so the next checks can prove that the out
    // parameter is left alone when no alarm is found.
    Ref<ZoString> relation = ZoStr("untouched");
    EXPECT_FALSE(getFirstAlarmWithRelation(event, &relation));
    EXPECT_EQ(relation->utf8(), "untouched");
    EXPECT_FALSE(getFirstAlarmDate(event));

    auto trigger = at(2024, 3, 1, 8, 45, 0, "Europe/Paris");
    // Creates the alarm from a date alone. It ends up under the audio relationship, as the
    // relation reported below shows, and its trigger date can be read back.
    setFirstAlarm(event, trigger);
    auto alarm = getFirstAlarmWithRelation(event, &relation);
    ASSERT_TRUE(alarm);
    EXPECT_TRUE(relation->isEqualToString(HarloRelationship_Calendars_Event_AudioAlarms.get()));
    EXPECT_TRUE(getFirstAlarmDate(event)->isEqual(trigger));
    setFirstAlarm(event, nullptr);  // changes nothing
    EXPECT_TRUE(getFirstAlarm(event));

    // A display alarm comes first.
    auto display = record(HarloEntity_Calendars_DisplayAlarm);
    // Added after the audio alarm but found before it, so the choice depends on the relationship
    // and not on the order of insertion. The pointer comparison also shows that the stored object
    // itself is returned, not a copy.
    event->setObject(ZoArray::arrayWithObject(display), HarloRelationship_Calendars_Event_DisplayAlarms.get());
    EXPECT_EQ(getFirstAlarmWithRelation(event, &relation).get(), display.get());
    EXPECT_TRUE(relation->isEqualToString(HarloRelationship_Calendars_Event_DisplayAlarms.get()));
    EXPECT_TRUE(isDisplayAlarm(display));
    EXPECT_FALSE(isAbsoluteAlarm(display));

    auto reference = at(2024, 3, 1, 9, 0, 0, "Europe/Paris");
    // This alarm has neither a trigger date nor a duration, so there is nothing to compute from,
    // even with a reference at hand.
    EXPECT_FALSE(getAbsoluteAlarmForReferenceDate(display, reference));
    // The duration is in seconds, negative for before the reference: 09:00 minus 900 seconds is
    // 08:45. The audio alarm's key is used on a display alarm, and the helper reads it there too.
    display->setObject(ZoNumber::numberWithInt(-900), HarloAttribute_Calendars_AudioAlarm_Triggerduration.get());
    auto relative = getAbsoluteAlarmForReferenceDate(display, reference);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->timeIntervalSinceDate(reference), -900.0);
    // A duration means nothing without a reference date, so the result is null.
    EXPECT_FALSE(getAbsoluteAlarmForReferenceDate(display, nullptr));
    // A trigger date makes the alarm absolute even though the duration is still in the record.
    display->setObject(trigger, HarloAttribute_Calendars_DisplayAlarm_Triggerdate.get());
    EXPECT_TRUE(isAbsoluteAlarm(display));
    EXPECT_TRUE(getAbsoluteAlarmForReferenceDate(display, reference)->isEqual(trigger));

    // An all-day event's reference is midnight of its day in the zone asked.
    auto allDay = record(HarloEntity_Calendars_Event);
    allDay->setObject(allDayDateWithYear(2024, 3, 1), HarloAttribute_Calendars_Event_StartDate.get());
    allDay->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Event_AllDay.get());
    // The flag starts at the opposite of the expected value, here and before the task below, so
    // that a helper that never writes it would be noticed.
    bool flag = false;
    auto ref = cast<ZoCalendarDate>(
        referenceDateForAlarmComputationInTimeZoneAllDayDate(allDay, zone("Europe/Paris"), &flag));
    ASSERT_TRUE(ref);
    EXPECT_TRUE(flag);
    // The stored start is noon GMT on 1 March, which is 13:00 in Paris. The day is kept and the
    // time dropped, giving the midnight from which alarm offsets are counted.
    EXPECT_EQ(shown(ref), "2024-03-01 00:00:00 CET");
    // Without a zone the date stays as it is.
    EXPECT_TRUE(referenceDateForAlarmComputationInTimeZone(allDay, nullptr)->isEqual(allDayDateWithYear(2024, 3, 1)));

    auto task = record(HarloEntity_Calendars_Task);
    task->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
    flag = true;
    // The task is marked date-only but has no due date. The result is null, and the flag is
    // actively reset to false instead of keeping its old value.
    EXPECT_FALSE(referenceDateForAlarmComputationInTimeZoneAllDayDate(task, zone("Europe/Paris"), &flag));
    EXPECT_FALSE(flag);  // the flag counts only with a date
    task->setObject(reference, HarloAttribute_Calendars_Task_DueDate.get());
    task->setObject(ZoNumber::no(), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
    // For a due date with a time, asking for another zone must not move the instant: 09:00 in
    // Paris is still the same moment when requested for Tokyo.
    EXPECT_TRUE(referenceDateForAlarmComputationInTimeZoneAllDayDate(task, zone("Asia/Tokyo"), &flag)->isEqual(reference));
    EXPECT_FALSE(flag);
}

TEST(CalendarRecordExtensions, CleanFromRecurrenceStuff) {
    auto event = record(HarloEntity_Calendars_Event);
    // The event now gets four entries besides its entity name. Three concern recurrence and must
    // go, which leaves the name and the summary: 5 - 3 = 2.
    event->setObject(ZoArray::arrayWithObject(rule(SyncValue::Daily)), HarloRelationship_Calendars_Event_Recurrences.get());
    event->setObject(ZoArray::arrayWithObject(ZoStr("d1")), HarloRelationship_Calendars_Event_DetachedEvents.get());
    // An empty list is stored on purpose: the key has to be removed even when it holds no dates.
    event->setObject(ZoArray::array(), HarloAttribute_Calendars_Event_ExceptionDates.get());
    event->setObject(ZoStr("Stand-up"), HarloAttribute_Calendars_Event_Summary.get());
    EXPECT_TRUE(isRecurrent(event));
    cleanFromRecurrenceStuff(event);
    EXPECT_EQ(event->count(), 2u);
    EXPECT_TRUE(event->objectForKey(HarloAttribute_Calendars_Event_Summary.get()));
    EXPECT_FALSE(isRecurrent(event));
    cleanFromRecurrenceStuff(event);  // nothing left to remove
    EXPECT_EQ(event->count(), 2u);
}

TEST(CalendarRecordExtensions, SimpleYearlyRules) {
    // A row with a null key tests the frequency alone. The interval is judged by its value, as 1
    // means the same as none, whereas the empty set-position list disqualifies the rule merely by
    // being present.
    struct Case {
        const char* what;
        const ZoConstantString* frequency;
        const ZoConstantString* key;
        Ref<ZoObject> value;
        bool simple;
    } cases[] = {
        {"yearly, no interval", &SyncValue::Yearly, nullptr, nullptr, true},
        {"yearly, interval 1", &SyncValue::Yearly, &HarloAttribute_Calendars_Recurrence_Interval, ZoNumber::numberWithInt(1), true},
        {"yearly, interval 2", &SyncValue::Yearly, &HarloAttribute_Calendars_Recurrence_Interval, ZoNumber::numberWithInt(2), false},
        {"yearly, by month", &SyncValue::Yearly, &HarloAttribute_Calendars_Recurrence_Bymonth, ZoArray::arrayWithObject(ZoNumber::numberWithInt(3)), false},
        {"yearly, count", &SyncValue::Yearly, &HarloAttribute_Calendars_Recurrence_Count, ZoNumber::numberWithInt(4), false},
        {"yearly, by set position", &SyncValue::Yearly, &HarloAttribute_Calendars_Recurrence_Bysetpos, ZoArray::array(), false},
        {"monthly", &SyncValue::Monthly, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = rule(*c.frequency);
        if (c.key) r->setObject(c.value, c.key->get());
        EXPECT_EQ(qlo_isSimpleYearlyEvent(r), c.simple);
    }
}

TEST(CalendarRecordExtensions, NormalizedExDates) {
    LogCapture log;
    auto third = at(2024, 3, 3, 10, 0, 0, "Europe/Paris");
    // A copy is taken because setTimeZone changes the object it is called on; without it, the
    // first entry would move to Tokyo as well.
    auto sameInstantElsewhere = static_ref_cast<ZoCalendarDate>(third->copy());
    sameInstantElsewhere->setTimeZone(zone("Asia/Tokyo"));
    auto first = at(2024, 3, 1, 10, 0, 0, "Europe/Paris");
    // Four entries test three rules at once: the dates are out of order, two are the same instant
    // in different zones, and one isn't a date. Two must remain, in ascending order.
    auto input = ZoArray::arrayWithObjects({third, first, sameInstantElsewhere, ZoStr("not a date")});
    auto out = normalizedExDates(input);
    ASSERT_EQ(out->count(), 2u);
    EXPECT_TRUE(out->objectAtIndex(0)->isEqual(first));
    EXPECT_TRUE(out->objectAtIndex(1)->isEqual(third));
    EXPECT_TRUE(log.contains("Removing duplicate exdate: "));
    EXPECT_EQ(input->count(), 4u);  // a new list
    // Null input gives an empty list, not null, so the result can be used without a check.
    EXPECT_EQ(normalizedExDates(nullptr)->count(), 0u);
}

// ---- rule normalisation -------------------------------------------------------

std::string listText(ZoDictionary* r, const ZoConstantString& key) { return describe(r->objectForKey(key.get())); }

TEST(CalendarRecordExtensions, NormalizeRuleFromTheStart) {
    auto wednesday = at(2024, 1, 31, 10, 0, 0, "Europe/Paris");  // Wednesday the 31st
    auto monday = ZoStr("monday");

    auto weekly = rule(SyncValue::Weekly);
    // The arguments after the rule are the start, the day that begins the week, whether the event
    // is all-day and whether the until date has no time. Everything added to the rule below comes
    // from these and from its frequency.
    normalizeRecurrenceWithStartDate(weekly, wednesday, monday, false, false);
    EXPECT_EQ(listText(weekly, HarloAttribute_Calendars_Recurrence_Bydaydays), describe(ZoArray::arrayWithObject(ZoStr("wednesday"))));
    // The frequency list is filled alongside the day list, one entry for the one day.
    EXPECT_EQ(listText(weekly, HarloAttribute_Calendars_Recurrence_Bydayfreq), describe(ZoArray::arrayWithObject(ZoNumber::numberWithInt(0))));
    EXPECT_FALSE(weekly->objectForKey(HarloAttribute_Calendars_Recurrence_Weekstartday.get()));  // days were missing
    EXPECT_EQ(listText(weekly, HarloAttribute_Calendars_Recurrence_Interval), "1");

    auto weeklyWithDays = rule(SyncValue::Weekly);
    weeklyWithDays->setObject(ZoArray::arrayWithObject(ZoStr("friday")), HarloAttribute_Calendars_Recurrence_Bydaydays.get());
    // An interval of 2 is given so that the check below can tell a kept value from the 1 that is
    // filled in when it is missing.
    weeklyWithDays->setObject(ZoNumber::numberWithInt(2), HarloAttribute_Calendars_Recurrence_Interval.get());
    normalizeRecurrenceWithStartDate(weeklyWithDays, wednesday, monday, false, false);
    EXPECT_EQ(listText(weeklyWithDays, HarloAttribute_Calendars_Recurrence_Weekstartday), "monday");
    EXPECT_EQ(listText(weeklyWithDays, HarloAttribute_Calendars_Recurrence_Bydaydays), describe(ZoArray::arrayWithObject(ZoStr("friday"))));
    EXPECT_EQ(listText(weeklyWithDays, HarloAttribute_Calendars_Recurrence_Interval), "2");
    // The rule now has its own week start, and a second pass with "monday" must not overwrite it.
    // Normalising completes a rule; it doesn't replace what is already there.
    weeklyWithDays->setObject(ZoStr("sunday"), HarloAttribute_Calendars_Recurrence_Weekstartday.get());
    normalizeRecurrenceWithStartDate(weeklyWithDays, wednesday, monday, false, false);
    EXPECT_EQ(listText(weeklyWithDays, HarloAttribute_Calendars_Recurrence_Weekstartday), "sunday");

    auto monthly = rule(SyncValue::Monthly);
    normalizeRecurrenceWithStartDate(monthly, wednesday, nullptr, false, false);
    // The day of the month comes from the start, here the 31st. It is added only when the rule
    // doesn't already choose its days in another way, as the next case shows.
    EXPECT_EQ(listText(monthly, HarloAttribute_Calendars_Recurrence_Bymonthday), describe(ZoArray::arrayWithObject(ZoNumber::numberWithInt(31))));
    auto monthlyByDay = rule(SyncValue::Monthly);
    monthlyByDay->setObject(ZoArray::arrayWithObject(ZoStr("monday")), HarloAttribute_Calendars_Recurrence_Bydaydays.get());
    normalizeRecurrenceWithStartDate(monthlyByDay, wednesday, nullptr, false, false);
    // Adding day 31 to a rule that already says "monday" would narrow it to Mondays that fall on
    // the 31st.
    EXPECT_FALSE(monthlyByDay->objectForKey(HarloAttribute_Calendars_Recurrence_Bymonthday.get()));

    auto yearly = rule(SyncValue::Yearly);
    normalizeRecurrenceWithStartDate(yearly, wednesday, nullptr, false, false);
    EXPECT_EQ(listText(yearly, HarloAttribute_Calendars_Recurrence_Bymonth), describe(ZoArray::arrayWithObject(ZoNumber::numberWithInt(1))));

    // No start: only the interval; no frequency: nothing at all.
    auto noStart = rule(SyncValue::Weekly);
    normalizeRecurrenceWithStartDate(noStart, nullptr, monday, false, false);
    // Entity name, frequency and interval make three. The week start was passed in but isn't
    // stored.
    EXPECT_EQ(noStart->count(), 3u);
    auto noFrequency = record(HarloEntity_Calendars_Recurrence);
    normalizeRecurrenceWithStartDate(noFrequency, wednesday, monday, false, false);
    EXPECT_EQ(noFrequency->count(), 1u);
}

// The start's day of the week is read in the start's own zone.
TEST(CalendarRecordExtensions, NormalizeRuleReadsTheStartInItsZone) {
    auto lateSundayInNewYork = at(2024, 3, 3, 23, 30, 0, "America/New_York");  // Monday in Paris
    auto r = rule(SyncValue::Weekly);
    normalizeRecurrenceWithStartDate(r, lateSundayInNewYork, nullptr, false, false);
    // The instant is 04:30 GMT on Monday, so reading the day in GMT would give "monday" just as
    // Paris would. Only New York's own clock gives "sunday".
    EXPECT_EQ(listText(r, HarloAttribute_Calendars_Recurrence_Bydaydays), describe(ZoArray::arrayWithObject(ZoStr("sunday"))));
}

TEST(CalendarRecordExtensions, NormalizeUntilDates) {
    auto start = at(2024, 3, 1, 10, 0, 0, "Europe/Paris");
    // The until date is 03:30 GMT on 11 March, or 04:30 in Paris. A timed event with a date-only
    // until reads the day in the start's zone and gets the 11th; an all-day event reads it in the
    // until date's own zone and gets the 10th. Both results are then placed at noon GMT.
    struct Case {
        const char* what;
        bool allDay, untilDateOnly;
        const char* expected;
        const char* untilZoneAfter;  // where the original until object is shown afterwards
    } cases[] = {
        // 23:30 in New York is already the next day in Paris.
        {"timed event, date-only until", false, true, "2024-03-11 12:00:00 GMT", "CET"},
        {"all-day event", true, false, "2024-03-10 12:00:00 GMT", "EDT"},
        {"neither", false, false, "2024-03-10 23:30:00 EDT", "EDT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row because normalisation can change the zone of the very object
        // stored in the rule. In the first row it ends up in Paris time, and a shared date would
        // carry that into the next rows.
        auto until = at(2024, 3, 10, 23, 30, 0, "America/New_York");
        auto r = rule(SyncValue::Daily);
        r->setObject(until, HarloAttribute_Calendars_Recurrence_Until.get());
        normalizeRecurrenceWithStartDate(r, start, nullptr, c.allDay, c.untilDateOnly);
        auto* after = cast<ZoCalendarDate>(r->objectForKey(HarloAttribute_Calendars_Recurrence_Until.get()));
        ASSERT_TRUE(after);
        EXPECT_EQ(shown(after), c.expected);
        EXPECT_EQ(until->timeZone()->abbreviationForDate(until)->utf8(), c.untilZoneAfter);
    }
}

TEST(CalendarRecordExtensions, NormalizeRuleListsAndAssembledEvents) {
    auto start = at(2024, 1, 31, 10, 0, 0, "Europe/Paris");
    // An immutable copy can't be completed in place, which forces the list helper to put a new
    // object in its slot.
    auto fixedRule = ZoDictionary::dictionaryWithDictionary(rule(SyncValue::Monthly));
    // The three entries cover an immutable rule, a mutable one and something that isn't a rule.
    // The text must neither stop the loop nor be removed, hence the count of 3 below.
    auto rules = ZoMutableArray::arrayWithObjects({fixedRule, rule(SyncValue::Yearly), ZoStr("junk")});
    normalizeRecurrencesWithStartDate(rules, start, nullptr, false, false);
    ASSERT_EQ(rules->count(), 3u);
    auto* first = cast<ZoMutableDictionary>(rules->objectAtIndex(0));
    ASSERT_TRUE(first);  // the immutable rule was replaced by its completed copy
    EXPECT_TRUE(first->objectForKey(HarloAttribute_Calendars_Recurrence_Bymonthday.get()));
    // The caller's own rule stays as it was; the added day of the month is visible only through
    // the list.
    EXPECT_FALSE(fixedRule->objectForKey(HarloAttribute_Calendars_Recurrence_Bymonthday.get()));
    EXPECT_TRUE(cast<ZoDictionary>(rules->objectAtIndex(1))->objectForKey(HarloAttribute_Calendars_Recurrence_Bymonth.get()));

    // An all-day event's until date lands on noon GMT of its day.
    auto event = record(HarloEntity_Calendars_Event);
    event->setObject(allDayDateWithYear(2024, 1, 31), HarloAttribute_Calendars_Event_StartDate.get());
    event->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Event_AllDay.get());
    auto weekly = rule(SyncValue::Weekly);
    // 01:00 in Paris is midnight GMT of the same day, so the day is still the 28th in both zones
    // and only the time of day has to change.
    weekly->setObject(at(2024, 2, 28, 1, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_Recurrence_Until.get());
    event->setObject(ZoArray::arrayWithObject(weekly), HarloRelationship_Calendars_Event_Recurrences.get());
    // Takes just the event: the start date and the all-day flag used to complete the rules are
    // read from its own attributes.
    qlo_normalizeAssembledEvent(event);
    auto* normalized = cast<ZoDictionary>(
        cast<ZoArray>(event->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get()))->objectAtIndex(0));
    EXPECT_EQ(listText(normalized, HarloAttribute_Calendars_Recurrence_Bydaydays), describe(ZoArray::arrayWithObject(ZoStr("wednesday"))));
    EXPECT_EQ(shown(cast<ZoCalendarDate>(normalized->objectForKey(HarloAttribute_Calendars_Recurrence_Until.get()))),
              "2024-02-28 12:00:00 GMT");
    auto plain = record(HarloEntity_Calendars_Event);
    qlo_normalizeAssembledEvent(plain);  // no rules: nothing
    EXPECT_EQ(plain->count(), 1u);
}

// ---- detached events ----------------------------------------------------------

TEST(CalendarRecordExtensions, DatesOfDetachedEvents) {
    auto truth = HarloTruth::truth();
    auto master = record(HarloEntity_Calendars_Event);
    // The order is deliberately not chronological: d2 is the later date. "broken" will be stored
    // without an original date, and "gone" is never stored at all.
    auto detachedIds = ZoArray::arrayWithObjects({ZoStr("d2"), ZoStr("broken"), ZoStr("d1"), ZoStr("gone")});
    master->setObject(detachedIds, HarloRelationship_Calendars_Event_DetachedEvents.get());
    ASSERT_TRUE(truth->setRecord(master, ZoStr("m"), nullptr));
    auto original1 = at(2024, 3, 4, 9, 0, 0, "Europe/Paris");
    auto original2 = at(2024, 3, 11, 9, 0, 0, "Europe/Paris");
    // The pairs hold raw pointers; original1 and original2 own the dates and outlive the loop.
    for (auto [id, date] : {std::pair{"d1", original1.get()}, std::pair{"d2", original2.get()}}) {
        auto d = record(HarloEntity_Calendars_Event);
        d->setObject(date, HarloAttribute_Calendars_Event_OriginalDate.get());
        ASSERT_TRUE(truth->setRecord(d, ZoStr(id), nullptr));
    }
    ASSERT_TRUE(truth->setRecord(record(HarloEntity_Calendars_Event), ZoStr("broken"), nullptr));
    ASSERT_TRUE(truth->setRecord(record(HarloEntity_Calendars_Event), ZoStr("single"), nullptr));
    // Taken once all records are stored, since the lookups below go through the snapshot and not
    // through the truth itself.
    auto snapshot = truth->snapshotWithEntityNames(nullptr);

    LogCapture log;
    auto dates = datesOfDetachedEventsForIdentifier(snapshot, ZoStr("m"), zone("Asia/Tokyo"));
    ASSERT_TRUE(dates);
    // Of four identifiers only two yield a date. The other two are skipped without making the
    // whole result fail.
    ASSERT_EQ(dates->count(), 2u);
    EXPECT_TRUE(dates->objectAtIndex(0)->isEqual(original2));  // the relationship's order
    EXPECT_TRUE(dates->objectAtIndex(1)->isEqual(original1));
    // 09:00 in Paris is 08:00 GMT, which is 17:00 in Tokyo: the instant is kept and only the zone
    // changes.
    EXPECT_EQ(shown(cast<ZoCalendarDate>(dates->objectAtIndex(0))), "2024-03-11 17:00:00 JST");
    EXPECT_TRUE(log.contains("Corruption found in the truth."));
    // Copies: the truth's dates keep their zone.
    auto kept = cast<ZoCalendarDate>(truth->recordWithIdentifier(ZoStr("d2"))->objectForKey(
        HarloAttribute_Calendars_Event_OriginalDate.get()));
    EXPECT_EQ(shown(kept), "2024-03-11 09:00:00 CET");

    auto unshown = datesOfDetachedEventsForIdentifier(snapshot, ZoStr("m"), nullptr);
    // Without a zone the dates come back in the one they were stored with.
    EXPECT_EQ(shown(cast<ZoCalendarDate>(unshown->objectAtIndex(0))), "2024-03-11 09:00:00 CET");

    // No detached occurrences: none, not an empty list.
    EXPECT_FALSE(datesOfDetachedEventsForIdentifier(snapshot, ZoStr("single"), nullptr));
    EXPECT_FALSE(datesOfDetachedEventsForIdentifier(snapshot, ZoStr("unknown"), nullptr));
    // An empty relationship must give the same null as a missing one. The changed master is stored
    // again under its identifier, and a new snapshot is taken to look it up.
    master->setObject(ZoArray::array(), HarloRelationship_Calendars_Event_DetachedEvents.get());
    ASSERT_TRUE(truth->setRecord(master, ZoStr("m"), nullptr));
    EXPECT_FALSE(datesOfDetachedEventsForIdentifier(truth->snapshotWithEntityNames(nullptr), ZoStr("m"), nullptr));
}

}  // namespace

namespace {

// ---- moving dates between zones -----------------------------------------------

Ref<ZoMutableDictionary> timedWeeklyEvent(Ref<ZoCalendarDate>* start) {
    *start = at(2024, 3, 3, 23, 30, 0, "America/New_York");  // a Sunday
    // Builds a one-hour event that crosses midnight in New York. The start is also handed back
    // through the parameter, so tests can compare the converted date with the original object.
    auto event = record(HarloEntity_Calendars_Event);
    event->setObject(*start, HarloAttribute_Calendars_Event_StartDate.get());
    event->setObject(at(2024, 3, 4, 0, 30, 0, "America/New_York"), HarloAttribute_Calendars_Event_EndDate.get());
    auto weekly = rule(SyncValue::Weekly);
    weekly->setObject(ZoArray::arrayWithObject(ZoStr("sunday")), HarloAttribute_Calendars_Recurrence_Bydaydays.get());
    weekly->setObject(at(2024, 6, 30, 23, 30, 0, "America/New_York"), HarloAttribute_Calendars_Recurrence_Until.get());
    // Stored as an immutable copy so that a cast to the mutable type tells later whether the
    // conversion replaced the rule or left it alone.
    event->setObject(ZoArray::arrayWithObject(ZoDictionary::dictionaryWithDictionary(weekly)),
                     HarloRelationship_Calendars_Event_Recurrences.get());
    // Summer time began in New York that same morning, so this 23:30 is EDT while the start is
    // EST. Its GMT time is therefore an hour earlier than the start's.
    event->setObject(ZoArray::arrayWithObject(at(2024, 3, 10, 23, 30, 0, "America/New_York")),
                     HarloAttribute_Calendars_Event_ExceptionDates.get());
    return event;
}

// The event must have a recurrence list with at least one entry, as nothing is checked here. The
// pointer isn't owning: fetch it again after a conversion, which may put another rule in the list.
ZoDictionary* firstRule(ZoDictionary* event) {
    return cast<ZoDictionary>(
        cast<ZoArray>(event->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get()))->objectAtIndex(0));
}

TEST(CalendarRecordExtensions, ConvertDatesMovesTheRuleWithTheStart) {
    // Both passes expect the same result. The dates are first shown in the third argument's zone
    // and then keep that wall clock in the target; with Paris for both, the second step changes
    // nothing. The other order would leave the start at 23:30.
    for (bool withTarget : {false, true}) {
        SCOPED_TRACE(withTarget ? "target Paris" : "no target");
        Ref<ZoCalendarDate> start;
        auto event = timedWeeklyEvent(&start);
        LogCapture log;
        auto paris = zone("Europe/Paris");
        convertDatesInTimeZone(event, withTarget ? paris.get() : nullptr, paris, false, false, false);
        auto* shownStart = cast<ZoCalendarDate>(event->objectForKey(HarloAttribute_Calendars_Event_StartDate.get()));
        EXPECT_EQ(shown(shownStart), "2024-03-04 05:30:00 CET");
        EXPECT_TRUE(shownStart->isEqual(start));  // the same instant
        auto* r = firstRule(event);
        // The start moved from Sunday 23:30 to Monday 05:30, so the rule's day has to move with
        // it. Left at "sunday", the rule would no longer match its own first occurrence.
        EXPECT_EQ(listText(r, HarloAttribute_Calendars_Recurrence_Bydaydays), describe(ZoArray::arrayWithObject(ZoStr("monday"))));
        EXPECT_TRUE(cast<ZoMutableDictionary>(r));
        EXPECT_TRUE(log.contains("Converting recurrence: "));
        EXPECT_TRUE(log.contains("Converted recurrence: "));
        EXPECT_EQ(shown(cast<ZoCalendarDate>(r->objectForKey(HarloAttribute_Calendars_Recurrence_Until.get()))),
                  "2024-07-01 05:30:00 CEST");
        auto* exdates = cast<ZoArray>(event->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()));
        // 23:30 EDT is 03:30 GMT and so 04:30 in Paris, an hour earlier than the start's 05:30: in
        // this week New York is on summer time and Paris is not yet.
        EXPECT_EQ(shown(cast<ZoCalendarDate>(exdates->objectAtIndex(0))), "2024-03-11 04:30:00 CET");
    }
}

TEST(CalendarRecordExtensions, ConvertDatesKeepsTheWallClockInTheTarget) {
    Ref<ZoCalendarDate> start;
    auto event = timedWeeklyEvent(&start);
    auto tokyo = zone("Asia/Tokyo");
    auto newYork = zone("America/New_York");
    // Shown in New York already: only the wall clock moves, the rule stays.
    convertDatesInTimeZone(event, tokyo, newYork, false, true, true);
    // The clock reading is the same but the instant isn't: 23:30 in Tokyo comes 14 hours before
    // 23:30 in New York.
    EXPECT_EQ(shown(cast<ZoCalendarDate>(event->objectForKey(HarloAttribute_Calendars_Event_StartDate.get()))),
              "2024-03-03 23:30:00 JST");
    EXPECT_EQ(shown(start), "2024-03-03 23:30:00 EST");  // converting made a new date
    auto* r = firstRule(event);
    // The start is still a Sunday on its new wall clock, so there is no shift of day to carry into
    // the rule.
    EXPECT_EQ(listText(r, HarloAttribute_Calendars_Recurrence_Bydaydays), describe(ZoArray::arrayWithObject(ZoStr("sunday"))));
    EXPECT_FALSE(cast<ZoMutableDictionary>(r));  // nothing changed in it: still the caller's rule
    // The until and exception dates were date-only: left alone.
    EXPECT_EQ(shown(cast<ZoCalendarDate>(r->objectForKey(HarloAttribute_Calendars_Recurrence_Until.get()))),
              "2024-06-30 23:30:00 EDT");
    auto* exdates = cast<ZoArray>(event->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()));
    EXPECT_EQ(shown(cast<ZoCalendarDate>(exdates->objectAtIndex(0))), "2024-03-10 23:30:00 EDT");
}

TEST(CalendarRecordExtensions, ConvertDatesOfAllDayEventsAndTasks) {
    auto paris = zone("Europe/Paris");
    auto allDay = record(HarloEntity_Calendars_Event);
    allDay->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Event_AllDay.get());
    allDay->setObject(allDayDateWithYear(2024, 3, 1), HarloAttribute_Calendars_Event_StartDate.get());
    // Chosen so that the day differs between zones: 18:00 in New York is 23:00 GMT, exactly
    // midnight of 1 March in Paris.
    auto trigger = at(2024, 2, 29, 18, 0, 0, "America/New_York");
    allDay->setObject(ZoArray::arrayWithObject(ZoDictionary::dictionaryWithObjectForKey(
                          trigger, HarloAttribute_Calendars_AudioAlarm_Triggerdate)),
                      HarloRelationship_Calendars_Event_AudioAlarms.get());
    convertDatesInTimeZone(allDay, nullptr, paris, false, false, false);
    EXPECT_EQ(shown(cast<ZoCalendarDate>(allDay->objectForKey(HarloAttribute_Calendars_Event_StartDate.get()))),
              "2024-03-01 12:00:00 GMT");  // the day itself stays
    // Fetched from the event after the conversion, because the alarm was stored as an immutable
    // dictionary and can't have been changed in place.
    auto alarm = getFirstAlarm(allDay);
    EXPECT_EQ(shown(cast<ZoCalendarDate>(alarm->objectForKey(HarloAttribute_Calendars_AudioAlarm_Triggerdate.get()))),
              "2024-03-01 00:00:00 CET");

    auto task = record(HarloEntity_Calendars_Task);
    task->setObject(at(2024, 3, 1, 9, 0, 0, "America/New_York"), HarloAttribute_Calendars_Task_DueDate.get());
    task->setObject(at(2024, 3, 2, 9, 0, 0, "America/New_York"), HarloAttribute_Calendars_Task_CompletionDate.get());
    // With a target but no zone to show the dates in first, the New York wall clock is carried
    // over directly: 09:00 EST becomes 09:00 CET. The first flag marks the completion date as
    // having no time, which exempts it.
    convertDatesInTimeZone(task, paris, nullptr, true, false, false);
    EXPECT_EQ(shown(cast<ZoCalendarDate>(task->objectForKey(HarloAttribute_Calendars_Task_DueDate.get()))),
              "2024-03-01 09:00:00 CET");
    EXPECT_EQ(shown(cast<ZoCalendarDate>(task->objectForKey(HarloAttribute_Calendars_Task_CompletionDate.get()))),
              "2024-03-02 09:00:00 EST");  // date-only completion: left alone
}

}  // namespace
