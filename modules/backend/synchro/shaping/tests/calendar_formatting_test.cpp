// The calendar operations of the formatting object, called by name as the
// phone's formatting descriptions call them.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "base_teste/LogCapture.hpp"
#include "pasta_temp.hpp"
#include "shaping/EntityFormatter.hpp"
#include "shaping/FormattingMethods.hpp"
#include "shaping/GenericDataClass.hpp"
#include "shaping_support.hpp"
#include "tressel/HarloRecordSnapshot.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;

namespace {

// An unknown name is recorded as a non-fatal failure that quotes it, and the empty reference still
// goes back to the caller.
Ref<ZoTimeZone> zone(const char* name) {
    auto z = ZoTimeZone::timeZoneWithName(std::string_view(name));
    EXPECT_TRUE(z) << name;
    return z;
}

// The figures are wall-clock readings in zone z, so equal figures in two zones are different
// instants. On 5 March 2024, 09:00 in Europe/Paris and 03:00 in America/New_York are the same
// instant, which the alarm filter cases rely on.
Ref<ZoCalendarDate> at(int y, int mo, int d, int h, int mi, int s, const char* z) {
    return ZoCalendarDate::dateWithYear(y, mo, d, h, mi, s, zone(z));
}

// The text is written in the date's own zone and ends with that zone's name, so comparing it
// checks the zone as well as the time. A null and an object of another class give two different
// marker texts, which makes a wrong answer readable in the failure message instead of a null
// dereference.
std::string shown(const ZoObject* o) {
    auto* date = cast<ZoCalendarDate>(const_cast<ZoObject*>(o));
    if (!date) return o ? "<not a calendar date>" : "<none>";
    return date->descriptionWithCalendarFormat(ZoStr("%Y-%m-%d %H:%M:%S %Z"))->utf8();
}

// Starts a mutable record that holds its entity name and nothing else. The operations edit records
// in place, so a case that needs a clean start has to build a new one.
Ref<ZoMutableDictionary> record(const ZoConstantString& entity) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), HarloRecordEntityNameKey.get());
    return r;
}

void put(ZoMutableDictionary* r, const ZoConstantString& key, ZoObject* value) { r->setObject(value, key.get()); }
// A null record and an absent key both give null, so EXPECT_FALSE on the result means the field is
// not there.
ZoObject* get(const ZoDictionary* r, const ZoConstantString& key) { return r ? r->objectForKey(key.get()) : nullptr; }

// Builds lists of plain strings. They serve as relationship identifiers, as weekday names and, in
// one event case, as an exception date of the wrong class.
Ref<ZoArray> ids(std::initializer_list<const char*> names) {
    auto a = ZoMutableArray::array();
    for (const char* n : names) a->addObject(ZoStr(n));
    return a;
}

Ref<ZoArray> numbers(std::initializer_list<int> values) {
    auto a = ZoMutableArray::array();
    for (int v : values) a->addObject(ZoNumber::numberWithInt(v));
    return a;
}

std::string texts(ZoObject* o) {
    auto* a = cast<ZoArray>(o);
    if (!a) return "<none>";
    std::string out;
    for (ZoUInteger i = 0; i < a->count(); ++i) out += (i ? "," : "") + a->objectAtIndex(i)->description()->utf8();
    return out;
}

// The formatting object over a snapshot of the given records, the phone in
// Paris unless told otherwise.
struct Methods {
    // The operations called in these tests work on an object made with four null arguments; what
    // they need beyond their own arguments is the phone zone and, for some, the snapshot, both set
    // in the constructor.
    Ref<FormattingMethods> methods = FormattingMethods::initWithDictionary(nullptr, nullptr, nullptr, nullptr);

    // Without records no snapshot is set at all, which differs from passing an empty dictionary:
    // the latter sets a snapshot in which no identifier can be found. The cases about a missing
    // owner or alarm use the empty dictionary.
    explicit Methods(const ZoDictionary* records = nullptr, const char* phoneZone = "Europe/Paris") {
        methods->_setPhoneTimeZone(zone(phoneZone));
        if (records) methods->_setSnapShot(HarloRecordSnapshot::snapshotWithRecords(records));
    }
    // The name is the full method name with its colons, and the arguments follow in the same
    // order. If no call can be prepared, the name is reported and a null comes back, so a misspelt
    // operation can also satisfy an EXPECT_FALSE; the report is what gives it away.
    Ref<ZoObject> call(const char* name, std::initializer_list<ZoArgument> args) {
        auto c = ZoPreparedCall::callWithTarget(methods, name);
        EXPECT_TRUE(c) << name;
        return c ? c->invoke(args) : Ref<ZoObject>();
    }
    // Shorthand for operations with one argument. A null value is still passed on as an argument,
    // which is how the tests present an unset field.
    Ref<ZoObject> call(const char* name, ZoObject* value) { return call(name, {ZoArgument::of(value)}); }
};

}  // namespace

TEST(CalendarFormatting, PriorityRoundTripThroughThePhoneScale) {
    Methods m;
    // Here p is the priority on the nine-step scale, M the phone's highest priority and N the
    // phone's value for no priority. An answer that is not a number becomes -1000, which none of
    // the tables expects, so it fails the comparison instead of being dereferenced.
    auto map = [&](int p, int M, int N) {
        auto value = ZoNumber::numberWithInt(p);
        auto answer = m.call("mapPriorityLikeNodrel:withPriorityMax:noPriorityValue:",
                             {ZoArgument::of(value), ZoArgument::ofInteger(M), ZoArgument::ofInteger(N)});
        auto* n = cast<ZoNumber>(answer.get());
        return n ? static_cast<int>(n->integerValue()) : -1000;
    };
    // The rows fit a trip to the nearest of M even steps and back, with halves going to the even
    // step count. For M=4 and p=5, (5-1)*3/8 is 1.5, rounded to 2 steps, and 1+2*8/3 is about
    // 6.33, answered as 6. For M=2 and p=5 the half rounds to 0 steps, which gives 1. With M=9
    // nothing is lost.
    struct {
        int M;
        int values[9];  // for p = 1 .. 9
    } scales[] = {
        {2, {1, 1, 1, 1, 1, 9, 9, 9, 9}}, {3, {1, 1, 1, 5, 5, 5, 9, 9, 9}}, {4, {1, 1, 4, 4, 6, 6, 6, 9, 9}},
        {5, {1, 1, 3, 5, 5, 5, 7, 9, 9}}, {9, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (auto& s : scales)
        for (int p = 1; p <= 9; ++p) {
            SCOPED_TRACE("M=" + std::to_string(s.M) + " p=" + std::to_string(p));
            EXPECT_EQ(map(p, s.M, 0), s.values[p - 1]);
        }
    // The phone's no-priority value seen on the nine-step scale.
    struct {
        int M;
        // The rows have M entries and so differ in length. An input of 0 is replaced by the place
        // of N on the nine-step scale: for M=5 and N=2 that is 1+1*8/4, which is 3.
        std::vector<int> values;  // for N = 1 .. M
    } none[] = {{3, {1, 5, 9}}, {5, {1, 3, 5, 7, 9}}};
    for (auto& s : none)
        for (int N = 1; N <= s.M; ++N) {
            SCOPED_TRACE("M=" + std::to_string(s.M) + " N=" + std::to_string(N));
            EXPECT_EQ(map(0, s.M, N), s.values[N - 1]);
        }
    base_teste::LogCapture log;
    // A priority above 9 is held to the top of the scale and logged rather than refused. The
    // capture has to exist before this call for the message to be found.
    EXPECT_EQ(map(12, 3, 0), 9);
    EXPECT_TRUE(log.contains("strange val is too big"));
    // With N at 0 the phone has a zero of its own for no priority, so 0 stays 0 and is not moved
    // onto the scale.
    EXPECT_EQ(map(0, 3, 0), 0);
    // A value that survives the trip is answered as it came.
    auto same = ZoNumber::numberWithInt(5);
    // This compares pointers, not numbers: 5 comes back as 5 on a three-step phone, and the answer
    // has to be the very object that was passed in.
    EXPECT_EQ(m.call("mapPriorityLikeNodrel:withPriorityMax:noPriorityValue:",
                     {ZoArgument::of(same), ZoArgument::ofInteger(3), ZoArgument::ofInteger(0)})
                  .get(),
              same.get());
    // An argument made without a value stands for an unset priority. The answer is then null, not
    // 0.
    EXPECT_FALSE(m.call("mapPriorityLikeNodrel:withPriorityMax:noPriorityValue:",
                        {ZoArgument{}, ZoArgument::ofInteger(3), ZoArgument::ofInteger(0)}));
}

TEST(CalendarFormatting, APhoneMaximumBelowTwoIsRefusedWhenTheDescriptionIsRead) {
    const std::string task = HarloEntity_Calendars_Task.utf8();
    const std::string priority = HarloAttribute_Calendars_Task_Priority.utf8();
    // Builds a description in which the priority field has one formatting step: the method name
    // followed by two integers, M and 0. The method takes three arguments, and the field's own
    // value fills the first. Since the formatter is created here and no record is formatted yet, a
    // refusal comes from reading the description.
    auto formatter = [&](int M) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>FieldFormatting</key><dict><key>" +
                          priority + "</key><array><array><string>mapPriorityLikeNodrel:withPriorityMax:noPriorityValue:</string><integer>" +
                          std::to_string(M) + "</integer><integer>0</integer></array></array></dict></dict></plist>";
        auto formatters = ZoMutableDictionary::dictionary();
        formatters->setObject(ZoPropertyListSerialization::propertyListWithData(ZoData::dataWithBytes(xml.data(), xml.size()),
                                                                                ZoPropertyListImmutable),
                              ZoStr(task));
        auto description = ZoMutableDictionary::dictionary();
        description->setObject(formatters, "EntityFormatters");
        // The phone is described as knowing one entity, the task, with its entity name and its
        // priority.
        auto phone = TestPhone::phoneWithDescription(description, {{task, {HarloRecordEntityNameKey.utf8(), priority}}});
        return EntityFormatter::initWithPhone(phone, ZoStr(task));
    };
    for (int M : {1, 0, -3}) {
        SCOPED_TRACE(M);
        // Stays empty if nothing is raised, so an accepted maximum fails the search for the
        // message below just as a wrong reason does.
        std::string refusal;
        try {
            formatter(M);
        } catch (const ZoRaised& r) {
            refusal = r.exception()->reason()->utf8();
        }
        EXPECT_NE(refusal.find("the phone's highest priority must be at least 2"), std::string::npos) << refusal;
    }
    // Shows that a valid maximum is accepted and that the integers from the description reach the
    // method: on a three-step phone priority 4 goes to the middle step and comes back as 5.
    auto made = formatter(3);
    ASSERT_TRUE(made);
    auto t = record(HarloEntity_Calendars_Task);
    put(t, HarloAttribute_Calendars_Task_Priority, ZoNumber::numberWithInt(4));
    auto out = made->formatRecord(t);
    ASSERT_TRUE(out);
    EXPECT_EQ(cast<ZoNumber>(get(out, HarloAttribute_Calendars_Task_Priority))->integerValue(), 5);
}

TEST(CalendarFormatting, StandardFormatOfEventsTasksAndRules) {
    Methods m;
    base_teste::LogCapture log;
    // No start date: rejected.
    auto noStart = record(HarloEntity_Calendars_Event);
    put(noStart, HarloAttribute_Calendars_Event_Summary, ZoStr("x"));
    // For these operations a null answer means the record is rejected as a whole; otherwise the
    // record itself comes back.
    EXPECT_FALSE(m.call("standardFormatEvent:", noStart));
    EXPECT_TRUE(log.contains("record with no start date"));

    auto start = at(2024, 3, 1, 9, 0, 0, "Europe/Paris");
    auto onlyStart = record(HarloEntity_Calendars_Event);
    put(onlyStart, HarloAttribute_Calendars_Event_StartDate, start);
    // The outer spaces are to go and the carriage return with them, while the line feed inside the
    // text stays. The location on the next line holds nothing but spaces, so trimming leaves
    // nothing and the field is removed rather than kept empty.
    put(onlyStart, HarloAttribute_Calendars_Event_Summary, ZoStr("  Lunch\r\nwith Bo  "));
    put(onlyStart, HarloAttribute_Calendars_Event_Location, ZoStr("   "));
    put(onlyStart, HarloAttribute_Calendars_Event_ExceptionDates, ids({"not a date"}));
    auto event = m.call("standardFormatEvent:", onlyStart);
    ASSERT_EQ(event.get(), onlyStart.get());
    // The missing end date is filled with the start date object itself, as the pointer comparison
    // shows, so the event has no length.
    EXPECT_EQ(get(onlyStart, HarloAttribute_Calendars_Event_EndDate), start.get());
    EXPECT_FALSE(cast<ZoNumber>(get(onlyStart, HarloAttribute_Calendars_Event_AllDay))->boolValue());
    EXPECT_EQ(texts(ids({})), "");
    EXPECT_EQ(cast<ZoString>(get(onlyStart, HarloAttribute_Calendars_Event_Classification))->utf8(), "public");
    EXPECT_EQ(cast<ZoString>(get(onlyStart, HarloAttribute_Calendars_Event_Summary))->utf8(), "Lunch\nwith Bo");
    EXPECT_FALSE(get(onlyStart, HarloAttribute_Calendars_Event_Location));
    EXPECT_FALSE(get(onlyStart, HarloAttribute_Calendars_Event_ExceptionDates));  // collapsed to nothing

    // Exception dates sorted, repeats sent once; what is set stays.
    auto full = record(HarloEntity_Calendars_Event);
    put(full, HarloAttribute_Calendars_Event_StartDate, start);
    put(full, HarloAttribute_Calendars_Event_AllDay, ZoNumber::yes());
    put(full, HarloAttribute_Calendars_Event_Classification, ZoStr("private"));
    auto exDates = ZoMutableArray::array();
    // The two dates for the 8th are separate objects with the same value, so repeats have to be
    // found by comparing dates and not pointers. Days 8, 1, 8 end up as 1, 8.
    for (int day : {8, 1, 8}) exDates->addObject(at(2024, 3, day, 9, 0, 0, "Europe/Paris"));
    put(full, HarloAttribute_Calendars_Event_ExceptionDates, exDates);
    m.call("standardFormatEvent:", full);
    auto* kept = cast<ZoArray>(get(full, HarloAttribute_Calendars_Event_ExceptionDates));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->count(), 2u);
    EXPECT_EQ(shown(kept->objectAtIndex(0)), "2024-03-01 09:00:00 CET");
    EXPECT_EQ(shown(kept->objectAtIndex(1)), "2024-03-08 09:00:00 CET");
    EXPECT_TRUE(cast<ZoNumber>(get(full, HarloAttribute_Calendars_Event_AllDay))->boolValue());
    EXPECT_EQ(cast<ZoString>(get(full, HarloAttribute_Calendars_Event_Classification))->utf8(), "private");

    // Tasks: defaults, and the date-only flag follows the due date.
    auto bare = record(HarloEntity_Calendars_Task);
    // The flag says something about a due date this task does not have, so it is expected to be
    // removed even though it was set.
    put(bare, HarloAttribute_Calendars_Task_DueDateIsDateOnly, ZoNumber::yes());
    m.call("standardFormatTask:", bare);
    // The whole-record default for a task status is "none", whereas the single-field operation
    // setStatusDefaultIfNotSet: fills in "needsaction". The two are not interchangeable.
    EXPECT_EQ(cast<ZoString>(get(bare, HarloAttribute_Calendars_Task_Status))->utf8(), "none");
    EXPECT_EQ(cast<ZoString>(get(bare, HarloAttribute_Calendars_Task_Classification))->utf8(), "public");
    EXPECT_EQ(cast<ZoNumber>(get(bare, HarloAttribute_Calendars_Task_Priority))->integerValue(), 0);
    EXPECT_FALSE(get(bare, HarloAttribute_Calendars_Task_DueDateIsDateOnly));
    auto due = record(HarloEntity_Calendars_Task);
    put(due, HarloAttribute_Calendars_Task_DueDate, start);
    put(due, HarloAttribute_Calendars_Task_Summary, ZoStr(" \n "));
    m.call("standardFormatTask:", due);
    // With a due date and no flag, the flag is filled in as false, so the due date counts as timed
    // unless the record says otherwise.
    EXPECT_FALSE(cast<ZoNumber>(get(due, HarloAttribute_Calendars_Task_DueDateIsDateOnly))->boolValue());
    EXPECT_FALSE(get(due, HarloAttribute_Calendars_Task_Summary));

    // Day lists sorted from Sunday, each day with its own frequency.
    struct {
        const char* what;
        Ref<ZoArray> days, freqs;
        const char *wantDays, *wantFreqs;
    } rules[] = {
        {"two days", ids({"friday", "monday"}), numbers({2, 1}), "monday,friday", "1,2"},
        {"a day named twice keeps the later", ids({"tuesday", "sunday", "tuesday"}), numbers({1, 3, -1}), "sunday,tuesday", "3,-1"},
        {"unknown names dropped", ids({"saturday", "someday"}), numbers({1, 2}), "saturday", "1"},
        {"counts differ: unchanged", ids({"friday", "monday"}), numbers({1}), "friday,monday", "1"},
        {"no frequencies: unchanged", ids({"friday", "monday"}), nullptr, "friday,monday", "<none>"},
    };
    // Both operations must give the same lists. Days and frequencies are paired by position before
    // sorting: friday 2 and monday 1 become monday 1 and friday 2. For tuesday 1, sunday 3,
    // tuesday -1 the later tuesday wins, leaving sunday 3 and tuesday -1. If the lists cannot be
    // paired, even the order of the days is left alone.
    for (const char* operation : {"formatRecurrenceSortByDayDays:", "standardFormatRecurrence:"})
        for (auto& c : rules) {
            SCOPED_TRACE(std::string(operation) + c.what);
            auto rule = record(HarloEntity_Calendars_Recurrence);
            put(rule, HarloAttribute_Calendars_Recurrence_Bydaydays, c.days);
            // A null list is left out of the record altogether, so the case tests an absent field
            // and expects it to stay absent.
            if (c.freqs) put(rule, HarloAttribute_Calendars_Recurrence_Bydayfreq, c.freqs);
            EXPECT_EQ(m.call(operation, rule).get(), rule.get());
            EXPECT_EQ(texts(get(rule, HarloAttribute_Calendars_Recurrence_Bydaydays)), c.wantDays);
            EXPECT_EQ(texts(get(rule, HarloAttribute_Calendars_Recurrence_Bydayfreq)), c.wantFreqs);
        }
}

TEST(CalendarFormatting, FieldDefaultsAndDateRounding) {
    Methods m;
    struct {
        const char* operation;
        Ref<ZoObject> value;
        const char* want;
    } defaults[] = {
        {"setClassificationIfNotSet:", nullptr, "public"},     {"setClassificationIfNotSet:", ZoStr(""), "public"},
        {"setClassificationIfNotSet:", ZoStr("private"), "private"}, {"setStatusDefaultIfNotSet:", nullptr, "needsaction"},
        {"setStatusDefaultIfNotSet:", ZoStr(""), "needsaction"}, {"setStatusDefaultIfNotSet:", ZoStr("completed"), "completed"},
    };
    // An empty string counts as unset just like a null, so both receive the default, and a text
    // that is already there passes through.
    for (auto& c : defaults) {
        SCOPED_TRACE(c.operation);
        auto answer = m.call(c.operation, c.value);
        ASSERT_TRUE(cast<ZoString>(answer.get()));
        EXPECT_EQ(cast<ZoString>(answer.get())->utf8(), c.want);
    }
    // Dates: the phone is in Paris.
    struct {
        const char* operation;
        Ref<ZoObject> value;
        const char* want;
    } dates[] = {
        {"roundToMidnight:", at(2024, 3, 4, 23, 30, 0, "America/New_York"), "2024-03-04 00:00:00 CET"},
        // 23:30 on the 4th two hours behind the phone is the 5th there.
        {"roundCompletionDate:", at(2024, 3, 4, 23, 30, 0, "Atlantic/South_Georgia") /* GMT-2 */, "2024-03-05 00:00:00 CET"},
        {"roundCompletionDate:", at(2024, 3, 4, 20, 30, 0, "Atlantic/South_Georgia"), "2024-03-04 00:00:00 CET"},
        {"middayGMT:", at(2024, 3, 4, 23, 30, 0, "America/New_York"), "2024-03-04 12:00:00 GMT"},
        {"middayGMT:", at(2024, 3, 5, 0, 30, 0, "Asia/Tokyo"), "2024-03-05 12:00:00 GMT"},
        {"setDefaultDueDateIfNotSet:", at(2024, 3, 5, 0, 30, 0, "Asia/Tokyo"), "2024-03-05 00:30:00 JST"},
    };
    // The operations differ in whose calendar day they use. roundToMidnight: and middayGMT: take
    // the day the date shows in its own zone: 00:30 on the 5th in Tokyo is still the 4th in GMT,
    // yet the answer is the 5th. roundCompletionDate: first moves the instant to the phone zone:
    // 20:30 at GMT-2 is 23:30 in Paris, still the 4th. setDefaultDueDateIfNotSet: leaves a given
    // date and its zone untouched.
    for (auto& c : dates) {
        SCOPED_TRACE(std::string(c.operation) + " " + shown(c.value));
        EXPECT_EQ(shown(m.call(c.operation, c.value)), c.want);
    }
    for (const char* operation : {"roundToMidnight:", "roundCompletionDate:", "middayGMT:"}) EXPECT_FALSE(m.call(operation, nullptr));
    // Today, as the computer reads it, at midday GMT.
    auto today = ZoCalendarDate::calendarDate();
    // The day has to be read in the computer's own zone before its year, month and day are taken;
    // midday GMT is then built from those three figures.
    today->setTimeZone(ZoTimeZone::localTimeZone());
    auto want = ZoCalendarDate::dateWithYear(today->yearOfCommonEra(), today->monthOfYear(), today->dayOfMonth(), 12, 0, 0,
                                             ZoTimeZone::timeZoneForSecondsFromGMT(0));
    auto got = m.call("setDefaultDueDateIfNotSet:", nullptr);
    // The day may turn between the two reads.
    auto* gotDate = cast<ZoCalendarDate>(got.get());
    ASSERT_TRUE(gotDate);
    // If midnight passes between the two reads, the dates differ by exactly one day, so up to
    // 86400 seconds is accepted. The hour is checked separately below, since this bound alone
    // would let a wrong hour through.
    EXPECT_LE(std::abs(gotDate->timeIntervalSinceDate(want)), 86400.0);
    EXPECT_EQ(gotDate->hourOfDay(), 12);
}

TEST(CalendarFormatting, TaskDueDatesAndDateOnlyAlarms) {
    // A date-only task due 5 March (held at 12:00 GMT), the phone in Paris.
    auto dueDay = ZoCalendarDate::dateWithYear(2024, 3, 5, 12, 0, 0, ZoTimeZone::timeZoneForSecondsFromGMT(0));
    // The tasks made here share one due date object and name their alarm "alarm", while the alarms
    // below name their owner "task". The snapshots must use these same two keys, because the
    // operations reach the other record through them.
    auto task = [&](bool dateOnly) {
        auto t = record(HarloEntity_Calendars_Task);
        put(t, HarloAttribute_Calendars_Task_DueDate, dueDay);
        put(t, HarloAttribute_Calendars_Task_DueDateIsDateOnly, dateOnly ? ZoNumber::yes() : ZoNumber::no());
        put(t, HarloRelationship_Calendars_Task_AudioAlarms, ids({"alarm"}));
        return t;
    };
    // A null argument leaves the field out of the record instead of storing an empty value, so a
    // case can give a duration, a date or neither.
    auto alarm = [&](ZoObject* duration, ZoObject* trigger) {
        auto a = record(HarloEntity_Calendars_AudioAlarm);
        if (duration) put(a, HarloAttribute_Calendars_AudioAlarm_Triggerduration, duration);
        if (trigger) put(a, HarloAttribute_Calendars_AudioAlarm_Triggerdate, trigger);
        put(a, HarloRelationship_Calendars_AudioAlarm_Owner, ids({"task"}));
        return a;
    };
    base_teste::LogCapture log;
    // fixAlarmTimeIfDateOnlyDueDate: the time from the start of the day kept,
    // counted from midday; later on the same day rings at midday.
    struct {
        const char* what;
        bool dateOnly;
        int duration;
        int want;
    } fixes[] = {
        {"09:00 that day", true, 9 * 3600, -10800},
        {"15:00 that day", true, 15 * 3600, 0},
        {"midday exactly", true, 12 * 3600, 0},
        {"the day before at 18:00", true, -6 * 3600, -18 * 3600},
        {"the next day at 01:00", true, 25 * 3600, 13 * 3600},
        {"a timed task: unchanged", false, 9 * 3600, 9 * 3600},
    };
    // The duration counts from the start of the due day and is to count from midday, so 43200
    // seconds come off: 9 hours is 32400, giving -10800. For 15 hours the result would be 10800,
    // still on the due day, so it becomes 0. 25 hours falls on the next day and keeps its 46800,
    // which is 13 hours. A timed task's alarm is not converted.
    for (auto& c : fixes) {
        SCOPED_TRACE(c.what);
        auto records = ZoMutableDictionary::dictionary();
        records->setObject(task(c.dateOnly), ZoStr("task"));
        // The snapshot is given to the formatting object when it is made, so each case needs an
        // object of its own.
        Methods m(records);
        auto a = alarm(ZoNumber::numberWithInt(c.duration), nullptr);
        EXPECT_EQ(m.call("fixAlarmTimeIfDateOnlyDueDate:", a).get(), a.get());
        EXPECT_EQ(cast<ZoNumber>(get(a, HarloAttribute_Calendars_AudioAlarm_Triggerduration))->integerValue(), c.want);
    }
    EXPECT_TRUE(log.contains("Converting DateOnly due date"));
    {
        // No owner in the snapshot: unchanged.
        Methods m(ZoMutableDictionary::dictionary());
        auto a = alarm(ZoNumber::numberWithInt(9 * 3600), nullptr);
        m.call("fixAlarmTimeIfDateOnlyDueDate:", a);
        EXPECT_EQ(cast<ZoNumber>(get(a, HarloAttribute_Calendars_AudioAlarm_Triggerduration))->integerValue(), 9 * 3600);
    }

    // setTimedDueDate: the due date at midday in the phone zone, moved to a
    // later alarm of the same day.
    struct {
        const char* what;
        bool dateOnly;
        Ref<ZoObject> duration, trigger;
        const char* want;
    } timed[] = {
        {"an alarm at 18:00 that day", true, nullptr, at(2024, 3, 5, 18, 0, 0, "Europe/Paris"), "2024-03-05 18:00:00 CET"},
        {"18 hours after midnight", true, ZoNumber::numberWithInt(18 * 3600), nullptr, "2024-03-05 18:00:00 CET"},
        {"an alarm in the morning", true, ZoNumber::numberWithInt(9 * 3600), nullptr, "2024-03-05 12:00:00 CET"},
        {"an alarm the next day", true, ZoNumber::numberWithInt(30 * 3600), nullptr, "2024-03-05 12:00:00 CET"},
        {"no alarm time", true, nullptr, nullptr, "2024-03-05 12:00:00 CET"},
        {"timed task, alarm later that day", false, nullptr, at(2024, 3, 5, 19, 0, 0, "Europe/Paris"), "2024-03-05 19:00:00 CET"},
    };
    // The due date is held at 12:00 GMT, which is 13:00 in Paris, but the result starts from 12:00
    // Paris time: the day is kept, not the instant. A duration counts from midnight, so 18 hours
    // gives 18:00 and moves the due date. 9 hours lies before midday, and 30 hours is 06:00 on the
    // next day, so neither moves it.
    for (auto& c : timed) {
        SCOPED_TRACE(c.what);
        auto t = task(c.dateOnly);
        auto records = ZoMutableDictionary::dictionary();
        // The alarm is the one record that has to be in the snapshot; the task is passed to the
        // operation directly.
        records->setObject(alarm(c.duration, c.trigger), ZoStr("alarm"));
        Methods m(records);
        EXPECT_EQ(m.call("setTimedDueDate:", t).get(), t.get());
        // The due date now carries a time of day, so the date-only flag has to be off afterwards,
        // whatever it was before.
        EXPECT_FALSE(cast<ZoNumber>(get(t, HarloAttribute_Calendars_Task_DueDateIsDateOnly))->boolValue());
        EXPECT_EQ(shown(get(t, HarloAttribute_Calendars_Task_DueDate)), c.want);
    }
    EXPECT_TRUE(log.contains("No alarm duration in"));
    EXPECT_TRUE(log.contains("set to Alarm date"));
    {
        // The alarm is not in the snapshot: only the midday.
        Methods m(ZoMutableDictionary::dictionary());
        auto t = task(true);
        m.call("setTimedDueDate:", t);
        EXPECT_EQ(shown(get(t, HarloAttribute_Calendars_Task_DueDate)), "2024-03-05 12:00:00 CET");
    }

    // setDueDateToCompletionDateIfCompleted.
    Methods m;
    auto completed = task(false);
    put(completed, HarloAttribute_Calendars_Task_Status, ZoStr("completed"));
    put(completed, HarloAttribute_Calendars_Task_CompletionDate, at(2024, 3, 9, 10, 0, 0, "Europe/Paris"));
    m.call("setDueDateToCompletionDateIfCompleted:", completed);
    // The value moves from the due date to the completion date: the 9 March completion is replaced
    // by the due date object, and the due date is the field that is read.
    EXPECT_EQ(get(completed, HarloAttribute_Calendars_Task_CompletionDate), dueDay.get());
    completed->removeObjectForKey(HarloAttribute_Calendars_Task_DueDate.get());
    m.call("setDueDateToCompletionDateIfCompleted:", completed);
    // For a completed task without a due date there is nothing to copy, and the completion date is
    // removed rather than left at its old value.
    EXPECT_FALSE(get(completed, HarloAttribute_Calendars_Task_CompletionDate));
    auto open = task(false);
    auto done = at(2024, 3, 9, 10, 0, 0, "Europe/Paris");
    put(open, HarloAttribute_Calendars_Task_Status, ZoStr("needsaction"));
    put(open, HarloAttribute_Calendars_Task_CompletionDate, done);
    m.call("setDueDateToCompletionDateIfCompleted:", open);
    // The status decides: a task that is not completed keeps its own completion date object
    // although it has a due date.
    EXPECT_EQ(get(open, HarloAttribute_Calendars_Task_CompletionDate), done.get());
}

namespace {
// A master under assembly from the original record, holding the given
// alarms already.
Ref<GenericDataClass> master(const ZoDictionary* original, int alarmsHeld, const ZoConstantString& relation) {
    auto o = GenericDataClass::init();
    o->setMasterIdentifier(ZoStr("M"));
    o->setOriginalRecord(original);
    o->setMainAttributes(ZoDictionary::dictionary());
    // The held alarms are entered twice, first as a list of identifiers for the relation and then,
    // below, as one set of values per identifier. Both have to use the same names, held0, held1
    // and so on.
    auto held = ZoMutableArray::array();
    for (int i = 0; i < alarmsHeld; ++i) held->addObject(ZoStr("held" + std::to_string(i)));
    o->setRelation(held, relation.get());
    for (int i = 0; i < alarmsHeld; ++i) {
        auto a = ZoMutableDictionary::dictionary();
        a->setObject(ZoNumber::numberWithInt(-60), HarloAttribute_Calendars_AudioAlarm_Triggerduration.get());
        // The position text counts from 1 while the identifiers count from 0, so held0 is stored
        // at ":1".
        o->addValue(a, relation.get(), ZoStr(":" + std::to_string(i + 1)), ZoStr("held" + std::to_string(i)));
    }
    return o;
}
}  // namespace

TEST(CalendarFormatting, AlarmPreFilters) {
    Methods m;
    auto start = at(2024, 3, 5, 9, 0, 0, "Europe/Paris");
    auto event = record(HarloEntity_Calendars_Event);
    put(event, HarloAttribute_Calendars_Event_StartDate, start);
    auto task = record(HarloEntity_Calendars_Task);
    put(task, HarloAttribute_Calendars_Task_DueDate, start);
    auto undated = record(HarloEntity_Calendars_Task);
    // The records are named as display alarms but carry their times under the audio alarm keys,
    // and the filter cases below depend on those keys being the ones read.
    auto alarm = [](ZoObject* duration, ZoObject* trigger) {
        auto a = record(HarloEntity_Calendars_DisplayAlarm);
        if (duration) put(a, HarloAttribute_Calendars_AudioAlarm_Triggerduration, duration);
        if (trigger) put(a, HarloAttribute_Calendars_AudioAlarm_Triggerdate, trigger);
        return a;
    };
    base_teste::LogCapture log;
    struct {
        const char* what;
        const char* filter;
        // A plain pointer that keeps nothing alive; the event and task records declared above have
        // to outlive the table.
        const ZoDictionary* original;
        int held;
        // The relation in which the held alarms are placed. One held alarm, audio or display, is
        // enough for the generic filter to refuse the next.
        const ZoConstantString* heldIn;
        Ref<ZoObject> duration, trigger;
        bool passes;
    } cases[] = {
        {"first alarm", "genericAlarmFilter:alarm:", event, 0, &HarloRelationship_Calendars_Event_AudioAlarms, nullptr, nullptr, true},
        {"second audio alarm", "genericAlarmFilter:alarm:", event, 1, &HarloRelationship_Calendars_Event_AudioAlarms, nullptr, nullptr, false},
        {"second display alarm", "genericAlarmFilter:alarm:", event, 1, &HarloRelationship_Calendars_Event_DisplayAlarms, nullptr, nullptr, false},
        {"15 minutes before", "genericAlarmFilterWithNoAlarmOnEventOrAfter:alarm:", event, 0,
         &HarloRelationship_Calendars_Event_AudioAlarms, ZoNumber::numberWithInt(-900), nullptr, true},
        {"at the start", "genericAlarmFilterWithNoAlarmOnEventOrAfter:alarm:", event, 0, &HarloRelationship_Calendars_Event_AudioAlarms,
         ZoNumber::numberWithInt(0), nullptr, false},
        {"after the start", "genericAlarmFilterWithNoAlarmOnEventOrAfter:alarm:", event, 0, &HarloRelationship_Calendars_Event_AudioAlarms,
         ZoNumber::numberWithInt(60), nullptr, false},
        {"second, before", "genericAlarmFilterWithNoAlarmOnEventOrAfter:alarm:", event, 1, &HarloRelationship_Calendars_Event_AudioAlarms,
         ZoNumber::numberWithInt(-900), nullptr, false},
        {"a date before the start", "genericAlarmFilterWithNoAlarmOnEventOrAfter:alarm:", event, 0,
         &HarloRelationship_Calendars_Event_AudioAlarms, nullptr, at(2024, 3, 5, 8, 59, 59, "Europe/Paris"), true},
        {"a date at the start", "genericAlarmFilterWithNoAlarmOnEventOrAfter:alarm:", event, 0,
         &HarloRelationship_Calendars_Event_AudioAlarms, nullptr, at(2024, 3, 5, 3, 0, 0, "America/New_York"), false},
        {"no date, no duration", "genericAlarmFilterWithNoAlarmOnEventOrAfter:alarm:", event, 0,
         &HarloRelationship_Calendars_Event_AudioAlarms, nullptr, nullptr, false},
        {"a task's date before its due date", "genericAlarmFilterWithNoAlarmOnEventOrAfter:alarm:", task, 0,
         &HarloRelationship_Calendars_Task_AudioAlarms, nullptr, at(2024, 3, 4, 9, 0, 0, "Europe/Paris"), true},
        {"a task without due date", "genericAlarmFilterWithNoAlarmOnEventOrAfter:alarm:", undated, 0,
         &HarloRelationship_Calendars_Task_AudioAlarms, nullptr, at(2024, 3, 4, 9, 0, 0, "Europe/Paris"), false},
        {"in the past", "dropAlarmInThePast:alarm:", event, 1, &HarloRelationship_Calendars_Event_AudioAlarms, nullptr,
         at(1990, 3, 4, 9, 0, 0, "Europe/Paris"), true},
        {"an open task", "dropAlarmIfTaskCompleted:alarm:", task, 0, &HarloRelationship_Calendars_Task_AudioAlarms, nullptr, nullptr, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = alarm(c.duration, c.trigger);
        auto answer = m.call(c.filter, {ZoArgument::of(master(c.original, c.held, *c.heldIn)), ZoArgument::of(a)});
        // A filter answers with the same alarm object to let it through and with null to drop it.
        // The start itself is already too late: a duration of 0 is refused, 08:59:59 passes, and
        // 03:00 in New York is refused because it is the same instant as 09:00 in Paris. The case
        // with -900 seconds and one alarm held shows that the stricter filter also keeps the
        // one-alarm limit.
        if (c.passes) EXPECT_EQ(answer.get(), a.get());
        else EXPECT_FALSE(answer);
    }
    EXPECT_TRUE(log.contains("relative alarm and no due date"));
    // Works on a copy, so the open task that the case table points to keeps its status.
    auto completed = cast<ZoMutableDictionary>(task->mutableCopy());
    put(completed, HarloAttribute_Calendars_Task_Status, ZoStr("completed"));
    EXPECT_FALSE(m.call("dropAlarmIfTaskCompleted:alarm:", {ZoArgument::of(master(completed, 0, HarloRelationship_Calendars_Task_AudioAlarms)),
                                                            ZoArgument::of(alarm(nullptr, nullptr))}));
}

namespace {
// The last occurrence of a rule, as python3-dateutil counts it: the day
// (all-day) or that day at 23:59:59 in the start's zone, as seconds since
// 1970 in GMT.
std::string dateutilLastOccurrence(const std::string& freq, int interval, int count, const std::string& start, const std::string& zoneName,
                                   bool allDay) {
    // The six inputs are split on white space, so none may be empty or contain a space. The start
    // is tied to its zone before the rule is expanded, so occurrences keep their local time across
    // clock changes, and 23:59:59 is set in local time before the change to GMT.
    std::string script =
        "import sys\n"
        "from datetime import datetime, timezone\n"
        "from zoneinfo import ZoneInfo\n"
        "from dateutil import rrule\n"
        "freq, interval, count, start, zone, allday = sys.stdin.read().split()\n"
        "z = ZoneInfo(zone)\n"
        "s = datetime.strptime(start, '%Y%m%dT%H%M%S').replace(tzinfo=z)\n"
        "last = list(rrule.rrule(getattr(rrule, freq), interval=int(interval), count=int(count), dtstart=s))[-1]\n"
        "if allday == '1':\n"
        "    print(last.strftime('%Y-%m-%d'))\n"
        "else:\n"
        "    end = last.replace(hour=23, minute=59, second=59)\n"
        "    print(int(end.astimezone(timezone.utc).timestamp()))\n";
    // The order has to match the names the script unpacks, and the flag must be written as 1 or 0
    // because the script compares it with the text '1'.
    std::ostringstream in;
    in << freq << " " << interval << " " << count << " " << start << " " << zoneName << " " << (allDay ? 1 : 0);
    std::string out = teste::rodarPython(script, in.str());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}
}  // namespace

TEST(CalendarFormatting, RuleEndsAgainstTheOwnerEvent) {
    struct {
        const char* frequency;
        const char* dateutilFrequency;
        int interval, count;
        int y, mo, d, h, mi;
        const char* zoneName;
        bool allDay;
    } rules[] = {
        {"weekly", "WEEKLY", 1, 5, 2024, 3, 1, 9, 0, "Europe/Paris", false},
        {"daily", "DAILY", 2, 20, 2024, 3, 20, 23, 30, "America/New_York", false},
        {"monthly", "MONTHLY", 1, 4, 2024, 1, 31, 8, 0, "Asia/Tokyo", false},
        {"yearly", "YEARLY", 1, 3, 2024, 2, 29, 10, 0, "Europe/Paris", false},
        {"weekly", "WEEKLY", 3, 4, 2024, 3, 1, 12, 0, "UTC", true},
    };
    // The rows cover month ends, leap days and the change to GMT. Monthly from 31 January with
    // count 4 skips short months and ends on 31 July; yearly from 29 February 2024 with count 3
    // ends in 2032. Twenty occurrences two days apart from 20 March end 38 days later, on 27
    // April, whose 23:59:59 in New York is 03:59:59 GMT on the 28th.
    for (auto& c : rules) {
        SCOPED_TRACE(std::string(c.frequency) + " " + c.zoneName);
        auto event = record(HarloEntity_Calendars_Event);
        // An all-day event is held at 12:00 GMT of its day, so the zone and hour in the table
        // matter to the script input alone.
        auto start = c.allDay ? ZoCalendarDate::dateWithYear(c.y, c.mo, c.d, 12, 0, 0, ZoTimeZone::timeZoneForSecondsFromGMT(0))
                              : at(c.y, c.mo, c.d, c.h, c.mi, 0, c.zoneName);
        put(event, HarloAttribute_Calendars_Event_StartDate, start);
        put(event, HarloAttribute_Calendars_Event_AllDay, c.allDay ? ZoNumber::yes() : ZoNumber::no());
        put(event, HarloRelationship_Calendars_Event_Recurrences, ids({"rule"}));
        auto rule = record(HarloEntity_Calendars_Recurrence);
        put(rule, HarloAttribute_Calendars_Recurrence_Frequency, ZoStr(c.frequency));
        put(rule, HarloAttribute_Calendars_Recurrence_Interval, ZoNumber::numberWithInt(c.interval));
        put(rule, HarloAttribute_Calendars_Recurrence_Count, ZoNumber::numberWithInt(c.count));
        // The rule names the event and the event names the rule, under the same identifiers the
        // snapshot uses. The conversions need the owner, since the start date is stored there and
        // not in the rule.
        put(rule, HarloRelationship_Calendars_Recurrence_Owner, ids({"event"}));
        auto records = ZoMutableDictionary::dictionary();
        records->setObject(event, ZoStr("event"));
        records->setObject(rule, ZoStr("rule"));
        Methods m(records);

        char startText[32];
        std::snprintf(startText, sizeof startText, "%04d%02d%02dT%02d%02d00", c.y, c.mo, c.d, c.h, c.mi);
        std::string want = dateutilLastOccurrence(c.dateutilFrequency, c.interval, c.count, startText, c.zoneName, c.allDay);
        // Gives the end date in the form the script prints: a calendar day for all-day events,
        // whole seconds since 1970 for timed ones. This way the comparison needs no parsing, and a
        // missing end date cannot match.
        auto until = [&](const ZoDictionary* r) -> std::string {
            auto* date = cast<ZoCalendarDate>(get(r, HarloAttribute_Calendars_Recurrence_Until));
            if (!date) return "<none>";
            if (c.allDay) return date->descriptionWithCalendarFormat(ZoStr("%Y-%m-%d"))->utf8();
            return std::to_string(static_cast<long long>(date->timeIntervalSince1970()));
        };

        // Count to end date, checked against dateutil.
        auto converted = m.call("convertRecurrenceLimitToDate:", rule);
        ASSERT_EQ(converted.get(), rule.get());
        // Count and end date replace one another: after the conversion the rule holds the end date
        // alone, and after the way back the count alone.
        EXPECT_FALSE(get(rule, HarloAttribute_Calendars_Recurrence_Count));
        EXPECT_EQ(until(rule), want);
        if (!c.allDay) {
            // For timed events the end date must be expressed in GMT, not merely be the right
            // instant; the comparison of seconds above would not notice another zone.
            EXPECT_EQ(cast<ZoCalendarDate>(get(rule, HarloAttribute_Calendars_Recurrence_Until))->timeZone()->secondsFromGMT(), 0);
        }
        // And back to the same count.
        m.call("convertRecurrenceLimitToCount:", rule);
        EXPECT_FALSE(get(rule, HarloAttribute_Calendars_Recurrence_Until));
        ASSERT_TRUE(cast<ZoNumber>(get(rule, HarloAttribute_Calendars_Recurrence_Count)));
        EXPECT_EQ(cast<ZoNumber>(get(rule, HarloAttribute_Calendars_Recurrence_Count))->integerValue(), c.count);
        // An end date past the last occurrence comes back as that occurrence.
        rule->removeObjectForKey(HarloAttribute_Calendars_Recurrence_Count.get());
        put(rule, HarloAttribute_Calendars_Recurrence_Count, ZoNumber::numberWithInt(c.count));
        m.call("convertRecurrenceLimitToDate:", rule);
        auto* end = cast<ZoCalendarDate>(get(rule, HarloAttribute_Calendars_Recurrence_Until));
        ASSERT_TRUE(end);
        // A little after the last occurrence, before the next one.
        put(rule, HarloAttribute_Calendars_Recurrence_Until, end->dateByAddingYears(0, 0, 0, 0, 1, 0));
        // One minute after 23:59:59 is 00:00:59 on the following day. For the weekly Paris rule
        // that is 30 March, and the end has to come back to 29 March at 23:59:59, not stay where
        // it was or run on to the next occurrence.
        m.call("convertRecurrenceLimitToLastOcurrenceDate:", rule);
        EXPECT_EQ(until(rule), want);
    }

    // Without an owner event: dropped by the count conversion only.
    Methods m(ZoMutableDictionary::dictionary());
    base_teste::LogCapture log;
    // Makes a new record at each call, because the operations may edit the one they are given. It
    // carries both a count and an end date, and its owner "gone" is not in the empty snapshot.
    auto orphan = [] {
        auto rule = record(HarloEntity_Calendars_Recurrence);
        put(rule, HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("daily"));
        put(rule, HarloAttribute_Calendars_Recurrence_Count, ZoNumber::numberWithInt(3));
        put(rule, HarloAttribute_Calendars_Recurrence_Until, at(2024, 3, 9, 10, 0, 0, "Europe/Paris"));
        put(rule, HarloRelationship_Calendars_Recurrence_Owner, ids({"gone"}));
        return rule;
    };
    EXPECT_FALSE(m.call("convertRecurrenceLimitToDate:", orphan()));
    EXPECT_TRUE(log.contains("strange recurrence:"));
    for (const char* operation : {"convertRecurrenceLimitToCount:", "convertRecurrenceLimitToLastOcurrenceDate:"}) {
        auto rule = orphan();
        EXPECT_EQ(m.call(operation, rule).get(), rule.get()) << operation;
        // A fresh orphan serves as the measure: if either limit had been removed, the number of
        // fields would be lower.
        EXPECT_EQ(rule->count(), orphan()->count()) << operation;
    }
    // A rule without a count is not the count conversion's business.
    auto uncounted = orphan();
    uncounted->removeObjectForKey(HarloAttribute_Calendars_Recurrence_Count.get());
    // Without a count there is nothing to convert, so the rule comes back as it is and the missing
    // owner does not cause it to be dropped.
    EXPECT_EQ(m.call("convertRecurrenceLimitToDate:", uncounted).get(), uncounted.get());
}
