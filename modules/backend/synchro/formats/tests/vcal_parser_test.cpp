// vCalendar reading, writing, RRULE texts, the phone's rule abilities and
// round trips through every all-day and time format.
#include <gtest/gtest.h>

#include "formats/VCalParser.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "vcal_support.hpp"

using namespace zo;
using namespace formats;
using namespace tressel;
using namespace vcaltest;

namespace {

// Every test runs with GMT as the default time zone, so expected dates written as plain text do
// not depend on the machine's own zone. Tests that need another zone name it through the phone or
// through at().
class VCal : public ::testing::Test {
protected:
    void SetUp() override { ZoTimeZone::setDefaultTimeZone(ZoTimeZone::timeZoneWithName("GMT")); }
    // GoogleTest runs this even after a failed ASSERT has left the test early, so the GMT default
    // does not outlive the test that set it.
    void TearDown() override { ZoTimeZone::setDefaultTimeZone(nullptr); }
};

ZoCalendarDate* dateOf(ZoDictionary* r, const ZoString* key) { return cast<ZoCalendarDate>(r->objectForKey(key)); }
// A missing flag counts as false, so a check for false does not tell an absent flag from one
// stored as no.
bool allDayOf(ZoDictionary* r) {
    auto* n = cast<ZoNumber>(r->objectForKey(HarloAttribute_Calendars_Event_AllDay));
    return n && n->boolValue();
}

// Parses and answers the base's code through the log line.
int codeOf(VCalParser* p, const std::string& text) {
    // The capture has to exist before parseData runs, because the code is only visible in the line
    // logged during the parse.
    fmttest::LogCapture log;
    auto r = p->parseData(bytes(text));
    if (r) return 0;
    // The prefix is 22 characters long, so substr(22) starts at the first digit and stoi stops at
    // the closing bracket. For a line starting "Failed to parse vCal (13)" the answer is 13.
    for (auto& l : log.lines())
        if (l.rfind("Failed to parse vCal (", 0) == 0) return std::stoi(l.substr(22));
    // The parse failed without logging a code. No row expects -1, so this always shows up as a
    // failure.
    return -1;
}

TEST_F(VCal, EnvelopeAndEntityCodes) {
    auto p = parserFor(phoneIn("GMT"), {});
    struct Case { std::string text; int code; };
    // Code 0 means a record came back. A missing final line break, lower-case names, leading
    // blanks, a missing VERSION and text after END:VCALENDAR are all accepted. A wrong END or a
    // second event gives 1, input that stops too early gives 3, an unsupported entity gives 11 and
    // an unreadable RRULE fails the whole parse with 13. The third row builds its text twice
    // because find needs an unmodified copy; 9 is the length of "END:VTODO".
    const Case cases[] = {
        {"BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nDTSTART:20240105T100000\r\nDTEND:20240105T110000\r\nEND:VEVENT\r\nEND:VCALENDAR", 0},
        {"begin:vcalendar\r\nversion:1.0\r\nbegin:vevent\r\n \tsummary:x\r\nend:vevent\r\nend:vcalendar\r\n", 0},
        {vcal("SUMMARY:x\r\n", "VERSION:1.0\r\n", "VTODO").replace(vcal("SUMMARY:x\r\n", "VERSION:1.0\r\n", "VTODO").find("END:VTODO"), 9, "END:VEVENT"), 1},
        {"BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VJOURNAL\r\nSUMMARY:x\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n", 11},
        {"BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nSUMMARY:a\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nSUMMARY:b\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n", 1},
        {"", 3},
        {"BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nSUMMARY:a\r\n", 3},
        {vcal("AALARM:;;;\r\n"), 0},
        {vcal("RRULE:X1\r\n"), 13},
        {vcal("RRULE:d1\r\n"), 13},
        {vcal("SUMMARY:x\r\n") + "trailing garbage", 0},
        {vcal("SUMMARY:x\r\n", ""), 0},
        {vcal("SUMMARY:x\r\n", "\r\n"), 0},
    };
    // One parser serves all rows in turn, so a failed parse must leave it usable for the next
    // text.
    for (const auto& c : cases) EXPECT_EQ(codeOf(p, c.text), c.code) << c.text;
    auto bare = p->parseData(bytes(vcal("SUMMARY:x\r\n", "")));
    ASSERT_TRUE(bare);
    EXPECT_EQ(cast<ZoString>(bare->objectForKey(HarloAttribute_Calendars_Event_Summary))->utf8(), "x");
    // With nothing left over to keep raw, the key is absent, not set to an empty array. Code that
    // reads RawProperties has to expect that.
    EXPECT_FALSE(bare->objectForKey("RawProperties"));
}

// A property that does not belong to the entity type is dropped, and the rest of the entity is
// still read. COMPLETED is refused on an event while DUE is accepted there; DTEND and LOCATION are
// refused on a task.
TEST_F(VCal, NotAllowedPropertiesAndRawOnes) {
    auto p = parserFor(phoneIn("GMT"), {});
    fmttest::LogCapture log;
    auto ev = p->parseData(bytes(vcal("COMPLETED:20240105T100000\r\nDUE:20240106\r\nCATEGORIES:Work\r\nX-FOO;A=B:bar\r\nVERSION:9\r\n")));
    ASSERT_TRUE(ev);
    EXPECT_TRUE(log.contains("vCal property (COMPLETED) not allowed for entity type"));
    EXPECT_FALSE(ev->objectForKey(HarloAttribute_Calendars_Task_CompletionDate));
    // DUE:20240106 carries no time part, and the record has to remember that, since the stored
    // value is a full date.
    EXPECT_TRUE(ev->objectForKey(HarloAttribute_Calendars_Task_DueDateIsDateOnly));
    auto* raw = cast<ZoArray>(ev->objectForKey("RawProperties"));
    ASSERT_TRUE(raw);
    // Of the five lines in the event, two are kept as raw properties.
    EXPECT_EQ(raw->count(), 2u);
    auto td = p->parseData(bytes(vcal("DTEND:20240105T100000\r\nLOCATION:here\r\nDUE:20240106\r\n", "VERSION:1.0\r\n", "VTODO")));
    ASSERT_TRUE(td);
    EXPECT_FALSE(td->objectForKey(HarloAttribute_Calendars_Event_Location));
    EXPECT_FALSE(td->objectForKey(HarloAttribute_Calendars_Event_EndDate));
    // A due date without a time is stored as noon GMT of its day, the same convention all-day
    // events use.
    EXPECT_EQ(gmt(dateOf(td, HarloAttribute_Calendars_Task_DueDate)), "2024-01-06 12:00:00");
}

TEST_F(VCal, AllDayFormatsRead) {
    struct Case { const char* format; std::string body; bool allDay; const char* start; const char* end; };
    // All-day events are stored from noon GMT to noon GMT with an exclusive end, so a single day,
    // 5 January, ends on the 6th at 12:00. The midnight format accepts both 00:00 of the next day
    // and 23:59 of the same day as the end. In the category row the Holiday category overrides the
    // 09:00 to 10:00 times. The last two rows are timed: a date without a time becomes 00:00, and
    // an end before the start is pulled up to the start, so 10:00 to 09:00 gives 10:00 twice.
    const Case cases[] = {
        {"AllDayEventWithoutTime", "DTSTART:20240105\r\nDTEND:20240105\r\n", true, "2024-01-05 12:00:00", "2024-01-06 12:00:00"},
        {"AllDayEventOMA", "DTSTART:20240105T000000\r\nDTEND:20240105T240000\r\n", true, "2024-01-05 12:00:00", "2024-01-06 12:00:00"},
        {"AllDayEventMidnight", "DTSTART:20240105T000000\r\nDTEND:20240106T000000\r\n", true, "2024-01-05 12:00:00", "2024-01-06 12:00:00"},
        {"AllDayEventMidnight", "DTSTART:20240105T000000\r\nDTEND:20240105T235900\r\n", true, "2024-01-05 12:00:00", "2024-01-06 12:00:00"},
        {"AllDayEventCategories", "DTSTART:20240105T090000\r\nDTEND:20240105T100000\r\nCATEGORIES:Holiday\r\n", true, "2024-01-05 12:00:00", "2024-01-06 12:00:00"},
        {"", "DTSTART:20240105\r\nDTEND:20240105T100000\r\n", false, "2024-01-05 00:00:00", "2024-01-05 10:00:00"},
        {"", "DTSTART:20240105T100000\r\nDTEND:20240105T090000\r\n", false, "2024-01-05 10:00:00", "2024-01-05 10:00:00"},
    };
    for (const auto& c : cases) {
        // Every row gets the category list, but only the row with a CATEGORIES line in its body
        // can match it.
        auto p = parserFor(phoneIn("GMT"), {{"allDayEventFormat", ZoStr(c.format)}, {"allDayCategories", texts({"Holiday"})}});
        auto r = p->parseData(bytes(vcal(c.body)));
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(allDayOf(r), c.allDay) << c.format << " " << c.body;
        EXPECT_EQ(gmt(dateOf(r, HarloAttribute_Calendars_Event_StartDate)), c.start) << c.format << " " << c.body;
        EXPECT_EQ(gmt(dateOf(r, HarloAttribute_Calendars_Event_EndDate)), c.end) << c.format << " " << c.body;
    }
}

TEST_F(VCal, AlarmsExceptionDatesAndZones) {
    auto p = parserFor(phoneIn("GMT"), {});
    // An audio and a display alarm at the same moment collapse into the audio one. Both orders are
    // tried because the result must not depend on which line comes first.
    for (std::string body : {std::string("AALARM:20240105T090000Z\r\nDALARM:20240105T090000Z\r\n"),
                             std::string("DALARM:20240105T090000Z\r\nAALARM:20240105T090000Z\r\n")}) {
        auto r = p->parseData(bytes(vcal(body)));
        ASSERT_TRUE(r);
        EXPECT_EQ(cast<ZoArray>(r->objectForKey(HarloRelationship_Calendars_Event_AudioAlarms))->count(), 1u);
        EXPECT_FALSE(r->objectForKey(HarloRelationship_Calendars_Event_DisplayAlarms));
    }
    {
        fmttest::LogCapture log;
        // One text gathers several flaws that must not fail the parse: alarm parts that are not
        // fully used, an alarm without a time, an unreadable exception date, a repeated one and a
        // TZ line with only a sign.
        auto r = p->parseData(bytes(vcal("AALARM:20240105T090000Z;PT5M;2;beep.wav\r\nDALARM:;PT5M\r\nEXDATE:20240105T100000;bad;20240107T100000;20240105T100000\r\nTZ:+\r\n")));
        ASSERT_TRUE(r);
        EXPECT_TRUE(log.contains("Alarm value not totally parsed : "));
        EXPECT_TRUE(log.contains("Skipping empty alarm ("));
        EXPECT_TRUE(log.contains("Failed to parse exception date: bad"));
        auto* ex = cast<ZoArray>(r->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates));
        // Four entries come in. "bad" is skipped and the second 5 January is merged with the
        // first, which leaves the 5th and the 7th.
        ASSERT_EQ(ex->count(), 2u);
        // The text said 10:00, but exception dates are stored as noon of their day, so only the
        // day is meaningful.
        EXPECT_EQ(gmt(cast<ZoDate>(ex->objectAtIndex(0))), "2024-01-05 12:00:00");
    }
    // With the swap on, an AALARM line is stored as a display alarm. Reading and writing must both
    // swap, or a round trip would change the alarm's kind.
    auto swap = parserFor(phoneIn("GMT"), {{"swapAudioAndDisplayAlarms", yes()}});
    auto r = swap->parseData(bytes(vcal("AALARM:20240105T090000Z\r\n")));
    EXPECT_FALSE(r->objectForKey(HarloRelationship_Calendars_Event_AudioAlarms));
    EXPECT_TRUE(r->objectForKey(HarloRelationship_Calendars_Event_DisplayAlarms));
    // Writing swaps them back in the text, not in the caller's record.
    auto out = swap->dumpDataFromObject(r);
    ASSERT_TRUE(out);
    EXPECT_NE(std::string(out->view()).find("AALARM:"), std::string::npos);
    EXPECT_FALSE(r->objectForKey(HarloRelationship_Calendars_Event_AudioAlarms));
    EXPECT_TRUE(r->objectForKey(HarloRelationship_Calendars_Event_DisplayAlarms));
}

TEST_F(VCal, RuleTexts) {
    auto p = parserFor(phoneIn("GMT"), {});
    // The frequency is read without a null check, so this only suits rules that are expected to
    // parse.
    auto freq = [](ZoDictionary* r) { return cast<ZoString>(r->objectForKey(HarloAttribute_Calendars_Recurrence_Frequency))->utf8(); };
    // Joins the values with a comma after each one, so {1, -1} becomes "1,-1,". An absent list and
    // an empty one both give an empty text.
    auto ints = [](ZoDictionary* r, const ZoString* key) {
        std::string s;
        if (auto* a = cast<ZoArray>(r->objectForKey(key)))
            for (const auto& o : *a) s += o->description()->utf8() + ",";
        return s;
    };
    // -999 stands for a missing number. No rule in the table yields it as a real value.
    auto number = [](ZoDictionary* r, const ZoString* key) {
        auto* n = cast<ZoNumber>(r->objectForKey(key));
        return n ? n->longValue() : -999;
    };
    struct Case { const char* text; const char* f; long interval; long count; const char* days; const char* dfreq; const char* md; const char* mo; };
    // #0 means no limit and leaves the count out of the record. An interval of 0 or a missing one
    // becomes 1. Days and positions are parallel lists: "1+ MO 1- FR" gives monday,friday with
    // 1,-1, and a day without a position gets 0. Month days count back from the end when marked,
    // so LD is -1 and 3- is -3. A weekday that is not recognised, such as XX or mo, is skipped and
    // the rule survives.
    const Case cases[] = {
        {"D1", "daily", 1, -999, "", "", "", ""},
        {"D2 #10", "daily", 2, 10, "", "", "", ""},
        {"D2 #0", "daily", 2, -999, "", "", "", ""},
        {"D0", "daily", 1, -999, "", "", "", ""},
        {"MP #3", "monthly", 1, 3, "", "", "", ""},
        {"W1 MO TH 20241231T235900Z", "weekly", 1, -999, "monday,thursday,", "0,0,", "", ""},
        {"MP1 1+ MO 1- FR #0", "monthly", 1, -999, "monday,friday,", "1,-1,", "", ""},
        {"MP1 MO", "monthly", 1, -999, "monday,", "0,", "", ""},
        {"MD1 1 LD 3-", "monthly", 1, -999, "", "", "1,-1,-3,", ""},
        {"YM1 6 12 #3", "yearly", 1, 3, "", "", "", "6,12,"},
        {"W1 XX", "weekly", 1, -999, "", "", "", ""},
        {"W1 mo", "weekly", 1, -999, "", "", "", ""},
    };
    for (const auto& c : cases) {
        auto r = p->parseRRule(ZoStr(c.text));
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(freq(r), c.f) << c.text;
        EXPECT_EQ(number(r, HarloAttribute_Calendars_Recurrence_Interval), c.interval) << c.text;
        EXPECT_EQ(number(r, HarloAttribute_Calendars_Recurrence_Count), c.count) << c.text;
        EXPECT_EQ(ints(r, HarloAttribute_Calendars_Recurrence_Bydaydays), c.days) << c.text;
        EXPECT_EQ(ints(r, HarloAttribute_Calendars_Recurrence_Bydayfreq), c.dfreq) << c.text;
        EXPECT_EQ(ints(r, HarloAttribute_Calendars_Recurrence_Bymonthday), c.md) << c.text;
        EXPECT_EQ(ints(r, HarloAttribute_Calendars_Recurrence_Bymonth), c.mo) << c.text;
    }
    // A rule may end with a date in place of a count; the row for the same text above checks that
    // no count is stored then.
    auto until = p->parseRRule(ZoStr("W1 MO TH 20241231T235900Z"));
    EXPECT_EQ(gmt(cast<ZoDate>(until->objectForKey(HarloAttribute_Calendars_Recurrence_Until))), "2024-12-31 23:59:00");
    EXPECT_EQ(ints(p->parseRRule(ZoStr("YD1 100")), HarloAttribute_Calendars_Recurrence_Byyearday), "100,");
    // Without a known upper-case frequency letter there is no rule at all. This is stricter than
    // for weekdays: d1 is refused, while W1 mo merely loses its day.
    for (const char* bad : {"X1", "d1", "", "#5"}) EXPECT_FALSE(p->parseRRule(ZoStr(bad))) << bad;
}

// The summary holds a semicolon and a comma on purpose, since a writer that escaped them or a
// reader that split on them would change the text. A null start or end leaves its key out, and
// task tests overwrite the entity name afterwards.
Ref<ZoMutableDictionary> eventAt(ZoCalendarDate* start, ZoCalendarDate* end) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(HarloEntity_Calendars_Event, HarloRecordEntityNameKey);
    if (start) r->setObject(start, HarloAttribute_Calendars_Event_StartDate);
    if (end) r->setObject(end, HarloAttribute_Calendars_Event_EndDate);
    r->setObject(ZoStr("Meeting; with, people"), HarloAttribute_Calendars_Event_Summary);
    return r;
}

// Only the listed keys are set, which lets a row check what the writer fills in for the absent
// ones. A rule with just the yearly frequency is written as YM1 #0.
Ref<ZoDictionary> rule(std::initializer_list<std::pair<const ZoString*, ZoObject*>> pairs) {
    auto d = ZoMutableDictionary::dictionary();
    for (auto& [k, v] : pairs) d->setObject(v, const_cast<ZoString*>(k));
    return d;
}

TEST_F(VCal, WritingRules) {
    auto intList = [](std::initializer_list<int> v) {
        auto a = ZoMutableArray::array();
        for (int x : v) a->addObject(ZoNumber::numberWithInt(x));
        return a;
    };
    struct Case { const char* context; Ref<ZoDictionary> rule; const char* line; };
    // The mirror image of the reading table. Interval 0 is written as 1, and a rule with neither
    // count nor end date gets #0. Position 2 becomes 2+, -1 becomes 1- and 0 is written as the
    // bare day. The end date at 12:00 comes out as 090000Z, because setUntilTimeWithStartTime
    // replaces its time with that of the event's 09:00 start.
    const Case cases[] = {
        {"", rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("weekly")}, {HarloAttribute_Calendars_Recurrence_Interval, num(0)}}), "RRULE:W1 #0"},
        {"", rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("monthly")}, {HarloAttribute_Calendars_Recurrence_Bymonthday, intList({-1})}}), "RRULE:MD1 LD #0"},
        {"", rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("monthly")}, {HarloAttribute_Calendars_Recurrence_Bymonthday, intList({-3, 15})}}), "RRULE:MD1 3- 15 #0"},
        {"", rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("monthly")}, {HarloAttribute_Calendars_Recurrence_Bydaydays, texts({"monday", "wednesday"})}, {HarloAttribute_Calendars_Recurrence_Bydayfreq, intList({2, -1})}}), "RRULE:MP1 2+ MO 1- WE #0"},
        {"", rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("monthly")}, {HarloAttribute_Calendars_Recurrence_Bydaydays, texts({"monday"})}, {HarloAttribute_Calendars_Recurrence_Bydayfreq, intList({0})}}), "RRULE:MP1 MO #0"},
        {"", rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("yearly")}}), "RRULE:YM1 #0"},
        {"", rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("daily")}, {HarloAttribute_Calendars_Recurrence_Interval, num(3)}, {HarloAttribute_Calendars_Recurrence_Count, num(5)}}), "RRULE:D3 #5"},
        {"", rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("weekly")}, {HarloAttribute_Calendars_Recurrence_Bydaydays, texts({"tuesday", "friday"})}}), "RRULE:W1 TU FR #0"},
        {"noweekday", rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("weekly")}, {HarloAttribute_Calendars_Recurrence_Bydaydays, texts({"tuesday", "friday"})}}), "RRULE:W1 #0"},
        {"", rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("daily")}, {HarloAttribute_Calendars_Recurrence_Until, at("GMT", 2024, 3, 1, 12)}}), "RRULE:D1 20240301T090000Z"},
    };
    for (const auto& c : cases) {
        // Only the "noweekday" row turns weekday lists off, so the same rule with tuesday and
        // friday shrinks from W1 TU FR to W1. GMT dates are on in both contexts, which is where
        // the Z of the end date comes from.
        auto p = std::string(c.context) == "noweekday"
                     ? parserFor(phoneIn("GMT"), {{"vCalRecWeeklyWithWeekDay", no()}, {"supportsGMTDates", yes()}})
                     : parserFor(phoneIn("GMT"), {{"supportsGMTDates", yes()}, {"setUntilTimeWithStartTime", yes()}});
        auto ev = eventAt(at("GMT", 2024, 1, 5, 9), at("GMT", 2024, 1, 5, 10));
        ev->setObject(ZoArray::arrayWithObject(c.rule), HarloRelationship_Calendars_Event_Recurrences);
        auto out = p->dumpDataFromObject(ev);
        ASSERT_TRUE(out) << c.line;
        // The whole line is compared, so an extra or misplaced part at its end fails too.
        EXPECT_EQ(lineStarting(out, "RRULE:"), c.line);
    }
    auto strict = parserFor(phoneIn("GMT"), {{"vCalRecYearlyByMonth", no()}});
    auto ev = eventAt(at("GMT", 2024, 1, 5, 9), nullptr);
    // The record holds a daily rule and a yearly one while yearly by month is off. The dump
    // answers null with code 14; it does not hand out an event with a rule silently missing.
    ev->setObject(ZoArray::arrayWithObjects({rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("daily")}}),
                                             rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("yearly")}})}),
                  HarloRelationship_Calendars_Event_Recurrences);
    fmttest::LogCapture log;
    EXPECT_FALSE(strict->dumpDataFromObject(ev));
    EXPECT_TRUE(log.contains("Failed to generate vCal (14)"));
}

TEST_F(VCal, RuleAbilities) {
    // 1 January 2024 is a Monday. The Tuesday rule below therefore differs from the start's
    // weekday, which is what the WeekDay row needs in order to be refused.
    auto monday = at("GMT", 2024, 1, 1, 9);
    auto ev = eventAt(monday, nullptr);
    auto weeklyTU = rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("weekly")},
                          {HarloAttribute_Calendars_Recurrence_Bydaydays, texts({"tuesday"})}});
    auto count5 = rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("daily")},
                        {HarloAttribute_Calendars_Recurrence_Count, num(5)}});
    // A count of 0 means the same as no count, so a phone that only takes endless rules accepts
    // it.
    auto count0 = rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("daily")},
                        {HarloAttribute_Calendars_Recurrence_Count, num(0)}});
    auto daily2 = rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("daily")},
                        {HarloAttribute_Calendars_Recurrence_Interval, num(2)}});
    // One detached event is enough to make the series need an exception date, so a phone without
    // EXDATE support cannot take the rule. The empty dictionary suffices because the check gets as
    // far as counting it, hence the (1) in the log.
    auto original = ZoMutableDictionary::dictionary();
    original->setObject(ZoArray::arrayWithObject(ZoMutableDictionary::dictionary()), HarloRelationship_Calendars_Event_DetachedEvents);
    // rule and original are plain pointers, so the objects built above must stay in scope as long
    // as the table is used.
    struct Case { const char* key; Ref<ZoObject> value; ZoDictionary* rule; ZoDictionary* original; bool ok; const char* log; };
    // An interval list names the intervals the phone can handle: 2 is refused against {1} and
    // accepted against {2}.
    const Case cases[] = {
        {"vCalRecOnlyForever", yes(), count5, nullptr, false, "Remote only supports 'forever' recurrences"},
        {"vCalRecOnlyForever", yes(), count0, nullptr, true, "RRULE> Supported"},
        {"vCalExDatesSupport", no(), daily2, original, false, "Remote doesn't support EXDATES (1)"},
        {"vCalRecWeeklyOnlyOnStartDateWeekDay", yes(), weeklyTU, nullptr, false, "Remote doesn't supports custom Week Days"},
        {"vCalRecDailyInterval", ZoArray::arrayWithObject(num(1)), daily2, nullptr, false, "Daily interval (2) not supported"},
        {"vCalRecDailyInterval", ZoArray::arrayWithObject(num(2)), daily2, nullptr, true, "RRULE> Supported"},
        {"vCalRecDaily", no(), daily2, nullptr, false, "Daily recurrence not supported by remote"},
    };
    for (const auto& c : cases) {
        auto p = parserFor(phoneIn("GMT"), {{c.key, c.value}});
        fmttest::LogCapture log;
        EXPECT_EQ(p->deviceHandleRule(c.rule, ev, nullptr, c.original), c.ok) << c.key;
        // The log text is checked as well as the answer, since a rule refused for some other
        // reason would still return false.
        EXPECT_TRUE(log.contains(c.log)) << c.key;
    }
    auto yearly = rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("yearly")}, {HarloAttribute_Calendars_Recurrence_Count, num(3)}});
    // An all-day event of one day in the stored form, noon to noon. Together with the yearly rule
    // and the category it forms a birthday for this phone.
    auto bday = eventAt(at("GMT", 2024, 1, 1, 12), at("GMT", 2024, 1, 2, 12));
    bday->setObject(yes(), HarloAttribute_Calendars_Event_AllDay);
    // The category is passed as a raw property, whose value is bytes and not a string.
    auto raw = ZoArray::arrayWithObject(ZoDictionary::dictionaryWithPairs({{ZoStr("Name"), ZoStr("CATEGORIES")}, {ZoStr("Value"), bytes("Birthday")}}));
    auto p = parserFor(phoneIn("GMT"), {{"birthdayCategories", texts({"Birthday"})}});
    EXPECT_FALSE(p->deviceHandleRule(yearly, bday, raw, nullptr));
    // Same event and same category, but without the count of 3. The pair shows that it is the
    // limit that makes a birthday rule unacceptable.
    auto forever = rule({{HarloAttribute_Calendars_Recurrence_Frequency, ZoStr("yearly")}});
    EXPECT_TRUE(p->deviceHandleRule(forever, bday, raw, nullptr));
}

TEST_F(VCal, WritingLayout) {
    auto p = parserFor(phoneIn("GMT"), {});
    auto out = p->dumpDataFromObject(eventAt(at("GMT", 2024, 1, 5, 10), nullptr));
    ASSERT_TRUE(out);
    auto s = text(out);
    // The full text is pinned down: property order, no DTEND line when the record has no end, the
    // summary unescaped and no line break after END:VCALENDAR.
    EXPECT_EQ(s, "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nDTSTART:20240105T100000\r\n"
                 "SUMMARY:Meeting; with, people\r\nEND:VEVENT\r\nEND:VCALENDAR");
    // The record carries an end date and a location, both meant for events. The writer must filter
    // by entity type just as the reader does.
    auto todo = eventAt(at("GMT", 2024, 1, 5, 10), at("GMT", 2024, 1, 6, 10));
    todo->setObject(HarloEntity_Calendars_Task, HarloRecordEntityNameKey);
    todo->setObject(ZoStr("desk"), HarloAttribute_Calendars_Event_Location);
    auto t = text(p->dumpDataFromObject(todo));
    EXPECT_EQ(t.find("DTEND"), std::string::npos);
    EXPECT_EQ(t.find("LOCATION"), std::string::npos);
    EXPECT_NE(t.find("BEGIN:VTODO\r\n"), std::string::npos);
    // An entity name that is neither an event nor a task gives no data at all.
    auto bad = eventAt(nullptr, nullptr);
    bad->setObject(ZoStr("com.example.note"), HarloRecordEntityNameKey);
    EXPECT_FALSE(p->dumpDataFromObject(bad));
    // Alarms, exception dates, categories.
    auto q = parserFor(phoneIn("GMT"), {{"supportsGMTDates", yes()}, {"forceCategories", ZoStr("Sync")}});
    auto ev = eventAt(at("GMT", 2024, 1, 5, 10), at("GMT", 2024, 1, 5, 11));
    // The second alarm has no trigger date. It is logged and skipped, and the first is still
    // written.
    ev->setObject(ZoArray::arrayWithObjects({ZoDictionary::dictionaryWithPairs({{HarloAttribute_Calendars_AudioAlarm_Triggerdate, at("GMT", 2024, 1, 5, 9)}}),
                                             ZoDictionary::dictionary()}),
                  HarloRelationship_Calendars_Event_AudioAlarms);
    ev->setObject(ZoArray::arrayWithObjects({at("GMT", 2024, 1, 6, 12), at("GMT", 2024, 1, 7, 12), at("GMT", 2024, 1, 8, 12)}),
                  HarloAttribute_Calendars_Event_ExceptionDates);
    ev->setObject(ZoArray::arrayWithObjects({ZoDictionary::dictionaryWithPairs({{ZoStr("Name"), ZoStr("CATEGORIES")}, {ZoStr("Value"), bytes("A")}}),
                                             ZoDictionary::dictionaryWithPairs({{ZoStr("Name"), ZoStr("CATEGORIES")}, {ZoStr("Value"), bytes("B")}})}),
                  "RawProperties");
    fmttest::LogCapture log;
    auto o = q->dumpDataFromObject(ev);
    ASSERT_TRUE(o);
    EXPECT_EQ(lineStarting(o, "AALARM"), "AALARM:20240105T090000Z");
    EXPECT_TRUE(log.contains("Empty alarm provided !"));
    // All exception dates share one line, joined by semicolons.
    EXPECT_EQ(lineStarting(o, "EXDATE"), "EXDATE:20240106T120000Z;20240107T120000Z;20240108T120000Z");
    int cats = 0;
    // Adds 1 for each line that starts with CATEGORIES. The forced category must replace both raw
    // ones, A and B, so exactly one line may remain.
    for (auto& l : outLines(o)) cats += l.rfind("CATEGORIES", 0) == 0;
    EXPECT_EQ(cats, 1);
    EXPECT_EQ(lineStarting(o, "CATEGORIES"), "CATEGORIES:Sync");
}

// Every all-day format and time format, with and without TZ, east and west
// of GMT and across daylight-saving changes: what we write reads back the same.
TEST_F(VCal, RoundTrips) {
    const char* formats[] = {"", "AllDayEventWithoutTime", "AllDayEventOMA", "AllDayEventMidnight", "AllDayEventCategories",
                             "AllDayEventFromMidnightTo235900", "AllDayEventCategoriesAndMidnight"};
    // Kolkata has a half-hour offset, and Sydney has its summer in January, so whole-hour or
    // northern-only arithmetic would be caught.
    const char* zones[] = {"Europe/Paris", "America/New_York", "Asia/Kolkata", "Australia/Sydney", "GMT"};
    // A wall-clock time, read in the event's zone. In Paris the event of 31 March at 01:30 runs
    // across the jump from 02:00 to 03:00. In New York on 3 November, 01:30 happens twice, as does
    // 02:30 in Sydney on 7 April.
    struct Moment { int y, mo, d, h, mi; };
    // Winter, summer, the day of a spring change and the day of an autumn change.
    const Moment moments[] = {{2024, 1, 15, 9, 30}, {2024, 7, 15, 18, 45}, {2024, 3, 31, 1, 30}, {2024, 10, 27, 23, 15},
                              {2024, 11, 3, 1, 30}, {2024, 4, 7, 2, 30}};
    // Timed events do not depend on the all-day format; all-day events never carry TZ.
    for (const char* zone : zones)
        for (const char* phoneZone : {zone, "Pacific/Honolulu"})
            for (bool tz : {false, true})
                for (bool gmtDates : {false, true}) {
                    // The phone is either in the event's own zone or in Honolulu. In the second
                    // case the writer cannot get by with copying the event's local time.
                    auto p = parserFor(phoneIn(phoneZone), {{"supportsTZ", tz ? yes() : no()},
                                                            {"supportsGMTDates", gmtDates ? yes() : no()}});
                    for (const auto& m : moments) {
                        std::string what = std::string(zone) + " phone " + phoneZone + " tz " + std::to_string(tz) +
                                           " gmt " + std::to_string(gmtDates) + " " + std::to_string(m.mo) + "/" +
                                           std::to_string(m.d);
                        auto start = at(zone, m.y, m.mo, m.d, m.h, m.mi);
                        // Adds one hour; the arguments run from years down to seconds.
                        auto end = start->dateByAddingYears(0, 0, 0, 1, 0, 0);
                        auto timed = eventAt(start, end);
                        timed->setObject(no(), HarloAttribute_Calendars_Event_AllDay);
                        auto out = p->dumpDataFromObject(timed);
                        // ASSERT ends the whole test at the first missing output, while the EXPECT
                        // lines below let the other combinations run on. The text in what names
                        // the combination that failed.
                        ASSERT_TRUE(out) << what;
                        auto back = p->parseData(out);
                        ASSERT_TRUE(back) << what << "\n" << text(out);
                        // Both sides are turned into GMT, so the moment has to match but the zone
                        // attached to the date may differ.
                        EXPECT_EQ(gmt(dateOf(back, HarloAttribute_Calendars_Event_StartDate)), gmt(start)) << what << "\n" << text(out);
                        EXPECT_EQ(gmt(dateOf(back, HarloAttribute_Calendars_Event_EndDate)), gmt(end)) << what << "\n" << text(out);
                        EXPECT_EQ(cast<ZoString>(back->objectForKey(HarloAttribute_Calendars_Event_Summary))->utf8(), "Meeting; with, people");
                    }
                }
    for (const char* phoneZone : zones)
        for (const char* format : formats) {
            if (std::string(format).empty()) continue;  // format 0 has no all-day mark
            for (bool tz : {false, true})
            for (bool gmtDates : {false, true}) {
                // The category lists only matter to the formats that mark all-day events by
                // category; the other formats get them too and must not be disturbed.
                auto p = parserFor(phoneIn(phoneZone), {{"allDayEventFormat", ZoStr(format)},
                                                        {"supportsTZ", tz ? yes() : no()},
                                                        {"supportsGMTDates", gmtDates ? yes() : no()},
                                                        {"allDayCategories", texts({"AllDay"})},
                                                        {"timedCategories", texts({"Timed"})}});
                for (const auto& m : moments)
                    for (int days : {1, 3}) {
                        std::string what = std::string("phone ") + phoneZone + " fmt '" + format + "' tz " + std::to_string(tz) + " gmt " +
                                           std::to_string(gmtDates) + " " + std::to_string(m.mo) + "/" +
                                           std::to_string(m.d) + " days " + std::to_string(days);
                        // The moment's hour and minute are ignored here. Noon GMT falls on the
                        // same calendar day in each zone of the list, for instance 23:00 in Sydney
                        // and 07:00 in New York in January, so converting it to local time cannot
                        // shift the date.
                        auto s = at("GMT", m.y, m.mo, m.d, 12);
                        // The end is exclusive: three days from 15 January end on the 18th at
                        // noon.
                        auto e = s->dateByAddingYears(0, 0, days, 0, 0, 0);
                        auto ad = eventAt(s, e);
                        ad->setObject(yes(), HarloAttribute_Calendars_Event_AllDay);
                        auto o2 = p->dumpDataFromObject(ad);
                        ASSERT_TRUE(o2) << what;
                        auto b2 = p->parseData(o2);
                        ASSERT_TRUE(b2) << what;
                        // If the mark were lost, the event would come back as a timed one, so the
                        // flag is checked along with the dates.
                        EXPECT_TRUE(allDayOf(b2)) << what << "\n" << text(o2);
                        EXPECT_EQ(gmt(dateOf(b2, HarloAttribute_Calendars_Event_StartDate)), gmt(s)) << what << "\n" << text(o2);
                        EXPECT_EQ(gmt(dateOf(b2, HarloAttribute_Calendars_Event_EndDate)), gmt(e)) << what << "\n" << text(o2);
                    }
            }
        }
}

TEST_F(VCal, TimeFormatsOfDueAndExceptionDatesRoundTrip) {
    // One zone east and one west of GMT. Local midnight of 20 July is 22:00 GMT on the 19th in
    // Paris and 07:00 GMT on the 20th in Los Angeles, so a conversion that slips a day shows up in
    // one of them.
    for (const char* zone : {"Europe/Paris", "America/Los_Angeles"}) {
        auto p = parserFor(phoneIn(zone), {{"dueDateAtMidnight", yes()}, {"dueDateIsDateOnly", yes()}});
        auto todo = ZoMutableDictionary::dictionary();
        todo->setObject(HarloEntity_Calendars_Task, HarloRecordEntityNameKey);
        todo->setObject(at("GMT", 2024, 7, 20, 12), HarloAttribute_Calendars_Task_DueDate);
        auto out = p->dumpDataFromObject(todo);
        ASSERT_TRUE(out);
        // The line keeps the stored day, at local midnight and without a Z.
        EXPECT_EQ(lineStarting(out, "DUE"), "DUE:20240720T000000");
        auto back = p->parseData(out);
        // Reading goes by the day and restores noon GMT; keeping the moment of local midnight
        // would fail in both zones.
        EXPECT_EQ(gmt(dateOf(back, HarloAttribute_Calendars_Task_DueDate)), "2024-07-20 12:00:00") << zone;
    }
}

}  // namespace

namespace {

// A phone that takes TZ but no DAYLIGHT gets summer times at the TZ line's
// offset, which is how it reads them back; one without TZ gets them in its
// own zone, whatever zone the event was made in.
TEST_F(VCal, LocalTimesAreWrittenAtTheOffsetTheyAreReadWith) {
    struct Case { const char* phone; bool tz; bool daylight; const char* eventZone; const char* dtstart; };
    // The start is 08:00 GMT in July. Paris is one hour ahead in standard time and two in summer,
    // so without DAYLIGHT the line says 09:00 and with it 10:00. Without TZ only the phone's zone
    // counts: 10:00 for Paris even though the event was made in New York, and 04:00 for New York.
    const Case cases[] = {
        {"Europe/Paris", true, false, "Europe/Paris", "DTSTART:20240715T090000"},
        {"Europe/Paris", true, true, "Europe/Paris", "DTSTART:20240715T100000"},
        {"Europe/Paris", false, false, "America/New_York", "DTSTART:20240715T100000"},
        {"America/New_York", false, false, "Europe/Paris", "DTSTART:20240715T040000"},
    };
    for (const auto& c : cases) {
        auto p = parserFor(phoneIn(c.phone), {{"supportsTZ", c.tz ? yes() : no()}, {"supportsDAYLIGHT", c.daylight ? yes() : no()}});
        // The moment stays 08:00 GMT and only the attached zone changes, so the expected value
        // after reading is the same for every row.
        auto start = ZoCalendarDate::dateWithDate(at("GMT", 2024, 7, 15, 8), ZoTimeZone::timeZoneWithName(c.eventZone));
        auto out = p->dumpDataFromObject(eventAt(start, start->dateByAddingYears(0, 0, 0, 1, 0, 0)));
        ASSERT_TRUE(out);
        EXPECT_EQ(lineStarting(out, "DTSTART"), c.dtstart) << c.phone << " " << c.eventZone << "\n" << text(out);
        // The same parser reads its own text back, so a writer and a reader that used different
        // offsets would differ by an hour here.
        auto back = p->parseData(out);
        ASSERT_TRUE(back);
        EXPECT_EQ(gmt(dateOf(back, HarloAttribute_Calendars_Event_StartDate)), "2024-07-15 08:00:00") << text(out);
    }
}

}  // namespace
