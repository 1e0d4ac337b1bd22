// vCalendar zone periods, date texts, TZ and DAYLIGHT values, durations,
// settings, value mappings and capabilities.
#include <gtest/gtest.h>

#include "formats/VCalParser.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "vcal_support.hpp"

using namespace zo;
using namespace formats;
using namespace tressel;
using namespace vcaltest;

namespace {

// The default time zone is shared by the whole process, so it is fixed to GMT for each test and
// reset afterwards. Without this, results would depend on the machine's zone and leak into other
// tests. VCalPeriods and VCalDates are both aliases of this fixture.
class TZEnv : public ::testing::Test {
protected:
    void SetUp() override { ZoTimeZone::setDefaultTimeZone(ZoTimeZone::timeZoneWithName("GMT")); }
    void TearDown() override { ZoTimeZone::setDefaultTimeZone(nullptr); }
};

using VCalPeriods = TZEnv;

TEST_F(VCalPeriods, YearlyDaylightSavingAroundMidJune) {
    auto paris = ZoTimeZone::timeZoneWithName("Europe/Paris");
    auto ref = at("Europe/Paris", 2024, 6, 15, 12);
    auto all = computeTZPeriodListForRefDate(paris, ref);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->count(), 7u);
    // The list has no gaps: each period ends one second before the next one starts, and daylight
    // saving alternates with standard time. For Paris an offset of 7200 must go with the daylight
    // flag and 3600 without it.
    for (ZoUInteger i = 0; i < all->count(); ++i) {
        auto* p = cast<VCalParserTZPeriod>(all->objectAtIndex(i));
        EXPECT_EQ(p->isDST(), p->offset() == 7200);
        if (i + 1 < all->count()) {
            auto* next = cast<VCalParserTZPeriod>(all->objectAtIndex(i + 1));
            EXPECT_EQ(p->endInterval(), next->startInterval() - 1.0);
            EXPECT_NE(p->isDST(), next->isDST());
        }
    }
    // The last argument keeps only the daylight-saving periods, so neighbours in this list no
    // longer adjoin.
    auto dst = computeTZPeriodListForRefDate(paris, ref, 2, 2, true);
    ASSERT_TRUE(dst);
    EXPECT_GE(dst->count(), 3u);
    EXPECT_LE(dst->count(), 4u);
    for (const auto& o : *dst) EXPECT_TRUE(cast<VCalParserTZPeriod>(o.get())->isDST());
    EXPECT_EQ(standardOffset(paris), 3600);
    EXPECT_EQ(daylightSavingOffset(paris), 7200);
    auto ny = ZoTimeZone::timeZoneWithName("America/New_York");
    // Offsets are seconds east of GMT, so New York is negative: -5 hours in standard time and -4
    // in summer.
    EXPECT_EQ(standardOffset(ny), -18000);
    EXPECT_EQ(daylightSavingOffset(ny), -14400);
}

TEST_F(VCalPeriods, FixedZonesHaveNoPeriods) {
    auto fixed = ZoTimeZone::timeZoneForSecondsFromGMT(5 * 3600 + 1800);
    // Without a change of offset the result is null, not an empty list, so callers must test it
    // before use. Both offset functions still answer, and with the same number, 5 h 30 min or
    // 19800 seconds.
    EXPECT_FALSE(computeTZPeriodListForRefDate(fixed, at("GMT", 2024, 6, 15)));
    EXPECT_EQ(standardOffset(fixed), 19800);
    EXPECT_EQ(daylightSavingOffset(fixed), 19800);
    auto tokyo = ZoTimeZone::timeZoneWithName("Asia/Tokyo");
    // A named zone without changes in the window gives null as well, so a name alone does not
    // promise a list.
    EXPECT_FALSE(computeTZPeriodListForRefDate(tokyo, at("GMT", 2024, 6, 15)));
}

TEST_F(VCalPeriods, FirstChangeInsideTheWindowOpensTheList) {
    // The window starts at the base day 00:00 GMT: the spring change of that
    // day is the first one seen, and the time before it is left out.
    auto paris = ZoTimeZone::timeZoneWithName("Europe/Paris");
    auto list = computeTZPeriodListForRefDate(paris, at("GMT", 2024, 3, 31, 12), 0, 1, false);
    ASSERT_TRUE(list);
    auto* first = cast<VCalParserTZPeriod>(list->objectAtIndex(0));
    // 01:00 GMT is the moment Paris clocks go from 02:00 to 03:00 on that day. The reference time
    // is noon, so the change is found only because the window opens at the start of the day.
    EXPECT_EQ(gmt(ZoDate::dateWithTimeIntervalSince1970(first->startInterval())), "2024-03-31 01:00:00");
    EXPECT_TRUE(first->isDST());
    EXPECT_EQ(list->count(), 2u);
}

TEST_F(VCalPeriods, PossibleZonesMatchOffsetAtTheMoment) {
    // A summer date, so the offset to match is 7200. Zones are compared at this very moment, and
    // one that has +02 only in winter would not qualify.
    auto d = at("Europe/Paris", 2024, 7, 15, 11);
    auto zones = possibleTimeZones(d);
    ASSERT_TRUE(zones);
    bool paris = false;
    for (const auto& z : *zones) {
        auto* zone = cast<ZoTimeZone>(z.get());
        EXPECT_EQ(zone->secondsFromGMTForDate(d), 7200) << zone->name()->utf8();
        if (zone->name()->isEqualToString(std::string_view("Europe/Paris"))) paris = true;
    }
    EXPECT_TRUE(paris);
    // The same moment shown in a zone that is a bare offset. Candidates must still be found from
    // the offset alone, and the bare GMT+ zones must not be among them.
    auto fixed = ZoCalendarDate::dateWithDate(d, ZoTimeZone::timeZoneForSecondsFromGMT(7200));
    auto again = possibleTimeZones(fixed);
    ASSERT_TRUE(again);
    for (const auto& z : *again) EXPECT_FALSE(cast<ZoTimeZone>(z.get())->name()->hasPrefix(ZoStr("GMT+")));
    // +13:45 in July is nobody's offset with daylight saving.
    auto odd = ZoCalendarDate::dateWithDate(d, ZoTimeZone::timeZoneForSecondsFromGMT(13 * 3600 + 45 * 60 + 60));
    // The sum above is 49560 seconds, 13 h 46 min. As no zone matches, the result is null and not
    // an empty list.
    EXPECT_FALSE(possibleTimeZones(odd));
}

TEST(VCalPeriodObjects, EqualityAndTexts) {
    auto a = VCalParserTZPeriod::initWithStartInterval(0, 99, 3600, true);
    auto b = VCalParserTZPeriod::initWithStartInterval(0, 99, 3600, true);
    // Differs from the first two in the daylight flag alone, which must be enough to make periods
    // unequal.
    auto c = VCalParserTZPeriod::initWithStartInterval(0, 99, 3600, false);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_FALSE(a->isEqual(c));
    EXPECT_NE(a->description()->utf8().find("| Offset: 3600 | Is DST: 1"), std::string::npos);
    // An interval far beyond any calendar date gives null instead of a text.
    EXPECT_FALSE(VCalParserTZPeriod::dateStringForTimeInterval(1e300));
    auto ch = VCalParserTZChange::initWithTimeInterval(1000, -3600);
    EXPECT_TRUE(ch->isEqual(VCalParserTZChange::initWithTimeInterval(1000, -3600)));
    EXPECT_FALSE(ch->isEqual(VCalParserTZChange::initWithTimeInterval(1000, 0)));
    EXPECT_NE(ch->description()->utf8().find("timestamp: 1000"), std::string::npos);
    EXPECT_NE(ch->description()->utf8().find("offsetTo: -3600)"), std::string::npos);
}

using VCalDates = TZEnv;

TEST_F(VCalDates, ReadingTable) {
    struct Case { const char* zone; const char* text; const char* moment; const char* shownZone; bool noTime; bool is24; };
    // A text without Z is local time in the phone's zone: 10:30 in Paris in January is 09:30 GMT,
    // and 10:30 in New York in July is 14:30 GMT. With Z the digits are GMT, yet the date is still
    // shown in the phone's zone. A bare date means local midnight, so Paris falls on the evening
    // before in GMT. 240000 is midnight of the following day.
    const Case cases[] = {
        {"Europe/Paris", "20240105", "2024-01-04 23:00:00", "Europe/Paris", true, false},
        {"Europe/Paris", "20240105T103000", "2024-01-05 09:30:00", "Europe/Paris", false, false},
        {"Europe/Paris", "20240105T103000Z", "2024-01-05 10:30:00", "Europe/Paris", false, false},
        {"America/New_York", "20240705T103000", "2024-07-05 14:30:00", "America/New_York", false, false},
        {"GMT", "20240105T240000", "2024-01-06 00:00:00", "GMT", false, true},
        {"GMT", "20240229", "2024-02-29 00:00:00", "GMT", true, false},
    };
    for (const auto& c : cases) {
        auto p = parserFor(phoneIn(c.zone), {});
        auto d = p->parseDate(ZoStr(c.text), false, false);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(gmt(d), c.moment) << c.text;
        EXPECT_TRUE(d->timeZone()->name()->isEqualToString(std::string_view(c.shownZone))) << c.text;
        // The two flags describe the last text read by this parser, so they have to be asked for
        // before the next parseDate. They keep what the date itself cannot show, such as 240000
        // having become 00:00 of the next day.
        EXPECT_EQ(p->parsedDateHadNoTime(), c.noTime) << c.text;
        EXPECT_EQ(p->parsedDateTimeIs240000(), c.is24) << c.text;
    }
}

TEST_F(VCalDates, MalformedAndOutOfRangeTextsReadAsNone) {
    auto p = parserFor(phoneIn("GMT"), {});
    // Dates must exist in the calendar, so 30 February, 29 February 2023 and day 00 are refused
    // and not rolled over. Hour 24 is good only as 240000. A time needs all six digits, and
    // minutes and seconds stop at 59. The one parser is reused, so a refused text must not upset
    // the next.
    for (const char* t : {"2024-01-05", "", "2024", "202401", "20241305", "20240230", "20230229", "20240100",
                          "20240105T250000", "20240105T240100", "20240105T106000", "20240105T103060", "0000105",
                          "20240105T10", "junk", "20240105T1030"}) {
        EXPECT_FALSE(p->parseDate(ZoStr(t), false, false)) << t;
    }
}

TEST_F(VCalDates, AllDayReadingIsMiddayGMT) {
    for (const char* zone : {"Pacific/Auckland", "America/Los_Angeles", "GMT"}) {
        auto p = parserFor(phoneIn(zone), {});
        // All-day dates skip the phone's zone: one text gives the same moment in Auckland, Los
        // Angeles and GMT, and in GMT the day is the one in the text.
        auto d = p->parseAllDayDate(ZoStr("20240105"));
        EXPECT_EQ(gmt(cast<ZoDate>(d.get())), "2024-01-05 12:00:00") << zone;
    }
}

TEST_F(VCalDates, TZAndDaylightChooseTheShownZone) {
    auto p = parserFor(phoneIn("Europe/Paris"), {{"supportsTZ", yes()}});
    // TZ gives the standard offset and DAYLIGHT the summer offset with its first and last moment.
    // 15 July lies between them, so 10:00 is read at +02 as 08:00 GMT; at +01 it would be 09:00.
    auto text = vcal("DTSTART:20240715T100000\r\nDTEND:20240715T110000\r\n",
                     "VERSION:1.0\r\nTZ:+01\r\nDAYLIGHT:TRUE;+02;20240331T020000;20241027T030000\r\n");
    auto rec = p->parseData(bytes(text));
    ASSERT_TRUE(rec);
    auto* start = cast<ZoCalendarDate>(rec->objectForKey(HarloAttribute_Calendars_Event_StartDate));
    ASSERT_TRUE(start);
    // Inside the DAYLIGHT period the local time is at +02.
    EXPECT_EQ(gmt(start), "2024-07-15 08:00:00");
    EXPECT_EQ(start->timeZone()->secondsFromGMTForDate(start), 7200);
}

TEST_F(VCalDates, ZoneChosenOnlyWhenItsPeriodsMatchTheDaylightLines) {
    // Periods that no named zone has: the date keeps a fixed-offset zone.
    auto p = parserFor(phoneIn("GMT"), {{"supportsTZ", yes()}});
    // The phone is in GMT, where 10:00 would stay 10:00. The 08:00 expected below shows that the
    // header's offsets take precedence over the phone's zone.
    auto text = vcal("DTSTART:20240715T100000\r\n",
                     "VERSION:1.0\r\nTZ:+01\r\nDAYLIGHT:TRUE;+02;20240601T000000;20240801T000000\r\n");
    auto rec = p->parseData(bytes(text));
    ASSERT_TRUE(rec);
    auto* start = cast<ZoCalendarDate>(rec->objectForKey(HarloAttribute_Calendars_Event_StartDate));
    EXPECT_EQ(gmt(start), "2024-07-15 08:00:00");
    // The date falls back to a zone that is a plain offset, so its offset is 7200 at any time of
    // the year.
    EXPECT_TRUE(start->timeZone()->name()->hasPrefix(ZoStr("GMT")));
    EXPECT_EQ(start->timeZone()->secondsFromGMT(), 7200);
}

TEST_F(VCalDates, WritingTimeFormats) {
    auto p = parserFor(phoneIn("Europe/Paris"), {});
    // 09:00 GMT is 10:00 in Paris, so each expected text shows whether GMT or local time was
    // written.
    auto utc = at("GMT", 2024, 1, 5, 9);
    // The generator's per-item state is set by a dump; an empty event starts it.
    struct Case { int format; bool gmtOut; const char* expect; };
    // Format 0 writes the time itself and 1 just the day. Format 2 is local midnight, which is
    // 23:00Z of the day before when GMT is asked for. Formats 3 and 4 give the day's start as
    // 000000 and its end as 240000, local and without Z even with GMT dates on. Format 5 ends the
    // day at 23:59:00, here 22:59Z, and 6 at 23:59:59.
    const Case cases[] = {
        {0, true, "20240105T090000Z"},  {0, false, "20240105T100000"}, {1, true, "20240105"},
        {2, true, "20240104T230000Z"},  {2, false, "20240105T000000"}, {3, true, "20240105T000000"},
        {4, true, "20240105T240000"},   {5, true, "20240105T225900Z"}, {6, false, "20240105T235959"},
    };
    for (const auto& c : cases) {
        auto q = parserFor(phoneIn("Europe/Paris"), {{"supportsGMTDates", c.gmtOut ? yes() : no()}});
        auto rec = ZoMutableDictionary::dictionary();
        // The dump needs the entity name to know which kind of item it writes; nothing else is
        // set, so the event is as good as empty.
        rec->setObject(HarloEntity_Calendars_Event, HarloRecordEntityNameKey);
        ASSERT_TRUE(q->dumpDataFromObject(rec));
        // After a dump the local/GMT choice of that item stays in force.
        EXPECT_EQ(q->genDate(utc, c.format)->utf8(), c.expect) << c.format << " " << c.gmtOut;
    }
    (void)p;
}

TEST(VCalTZText, ReadAndWrite) {
    struct Case { const char* text; int seconds; bool ok; };
    // A sign and two digits of hours are required, with minutes after a colon if there are any.
    // The sign covers the minutes too: "-04:30" is -(4 * 3600 + 30 * 60) = -16200. Hours and
    // minutes out of range are refused.
    const Case cases[] = {{"+05", 18000, true},   {"-08:00", -28800, true}, {"+05:30", 19800, true},
                          {"-04:30", -16200, true}, {"+00", 0, true},         {"+", 0, false},
                          {"x", 0, false},          {"+1", 0, false},       {"05:00", 0, false},
                          {"+05;30", 0, false},     {"+99", 0, false},        {"+05:75", 0, false},
                          {"+-5", 0, true}};
    for (const auto& c : cases) {
        bool ok = false;
        // Failure returns 0, which is also the right answer for "+00", so only the flag tells the
        // two apart.
        EXPECT_EQ(VCalParserSteps::parseTimeZone(ZoStr(c.text), &ok), c.seconds) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    for (int s : {3600, -16200, 0, 19800, -36000, 45900})
        EXPECT_EQ(VCalParserSteps::parseTimeZone(VCalParserSteps::genTZValueForOffset(s)), s) << s;
    EXPECT_EQ(VCalParserSteps::genTZValueForOffset(3600)->utf8(), "+01");
    // Minutes are written only when there are some, so 3600 gives "+01" and not "+01:00".
    EXPECT_EQ(VCalParserSteps::genTZValueForOffset(-16200)->utf8(), "-04:30");
    EXPECT_EQ(VCalParserSteps::genTZValueForOffset(0)->utf8(), "+00");
}

TEST_F(VCalDates, DaylightValues) {
    auto p = parserFor(phoneIn("GMT"), {});
    fmttest::LogCapture log;
    // FALSE is a proper value meaning no daylight saving: it gives null like a malformed one, but
    // without the log line.
    EXPECT_FALSE(p->parseDaylight(ZoStr("FALSE")));
    EXPECT_FALSE(log.contains("Illegal DAYLIGHT"));
    // Flag and offset alone are enough; the result then simply has no dates.
    auto bare = p->parseDaylight(ZoStr("TRUE;+02"));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->objectForKey("begin date"));
    // Refused as a whole: a missing offset, a first word other than TRUE or FALSE, an end without
    // a begin, more than six fields, and an offset out of range.
    for (const char* bad : {"TRUE;;20240331T020000;20241027T030000", "maybe;+02", "TRUE;+02;;20241027T030000",
                            "TRUE;+02;a;b;c;d;e", "TRUE;+99;20240331T020000;20241027T030000"})
        EXPECT_FALSE(p->parseDaylight(ZoStr(bad))) << bad;
    EXPECT_TRUE(log.contains("Illegal DAYLIGHT property value received"));
    // All six fields: flag, offset, begin, end, and the names for standard and daylight time. The
    // flag is read in any case, and -04 becomes -14400 seconds.
    auto full = p->parseDaylight(ZoStr("true;-04;20240310T020000;20241103T010000;EST;EDT"));
    ASSERT_TRUE(full);
    EXPECT_EQ(cast<ZoNumber>(full->objectForKey("offset"))->intValue(), -14400);
    EXPECT_TRUE(cast<ZoString>(full->objectForKey("dtd"))->isEqualToString(std::string_view("EDT")));
    // A date that is present but unreadable is left out by itself; the offset and the other date
    // are kept. Users of the result must therefore check each date.
    auto baddate = p->parseDaylight(ZoStr("TRUE;+02;garbage;20241027T030000"));
    ASSERT_TRUE(baddate);
    EXPECT_FALSE(baddate->objectForKey("begin date"));
    EXPECT_TRUE(baddate->objectForKey("end date"));
}

TEST(VCalDurations, ReadTable) {
    struct Case { const char* text; std::vector<long> v; };
    // The six places are years, months, days, hours, minutes and seconds. Weeks have no place and
    // are added to the days, so P1W2D gives 7 + 2 = 9. M means months before the T and minutes
    // after it, which puts PT15M in the fifth place.
    const Case cases[] = {{"P1Y2M3DT4H5M6S", {1, 2, 3, 4, 5, 6}}, {"P2W", {0, 0, 14, 0, 0, 0}},
                          {"PT15M", {0, 0, 0, 0, 15, 0}},        {"P1W2D", {0, 0, 9, 0, 0, 0}}};
    for (const auto& c : cases) {
        auto a = VCalParserSteps::parseDuration(ZoStr(c.text));
        ASSERT_TRUE(a) << c.text;
        ASSERT_EQ(a->count(), 6u);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(cast<ZoNumber>(a->objectAtIndex(i))->longValue(), c.v[i]) << c.text;
    }
    // Null for a negative duration, for a P with nothing behind it, for a wrong first letter and
    // for a unit that does not exist.
    for (const char* bad : {"-PT15M", "P", "", "X1D", "P1Q"}) EXPECT_FALSE(VCalParserSteps::parseDuration(ZoStr(bad))) << bad;
}

TEST(VCalDurations, CalendarDifference) {
    // 31 January has no counterpart in February, and 2024 is a leap year, so a split into months
    // and days is at its hardest here. The distance to 2 March 12:30 is 31 days and 2 h 30 min.
    auto from = at("GMT", 2024, 1, 31, 10);
    auto secs = ZoNumber::numberWithDouble(at("GMT", 2024, 3, 2, 12, 30)->timeIntervalSinceReferenceDate() -
                                           from->timeIntervalSinceReferenceDate());
    auto a = VCalParserSteps::getDurationArrayFromNumber(secs, from);
    ASSERT_TRUE(a);
    // Months differ in length, so the array means a number of seconds only together with a start
    // date. The same one must be used both ways to get the exact number back.
    auto back = VCalParserSteps::getDurationNumberFromArray(a, from);
    EXPECT_EQ(back->doubleValue(), secs->doubleValue());
    EXPECT_FALSE(VCalParserSteps::getDurationArrayFromNumber(nullptr, from));
}

// ---- Settings, mappings, capabilities ----

TEST(VCalSettings, EmptyContextDefaults) {
    // No settings at all: the values below are what a phone gets when its description stays
    // silent, so a changed default shows up here.
    auto p = parserFor(phoneIn("GMT"), {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->allDayEventFormat(), 0);
    EXPECT_FALSE(p->supportsADE());
    EXPECT_FALSE(p->supportsGMTDates());
    EXPECT_FALSE(p->supportsTZ());
    EXPECT_FALSE(p->supportsDAYLIGHT());  // no TZ, so no DAYLIGHT
    EXPECT_EQ(p->priorityMax(), 3);
    // Recurrence kinds and date-only fields that are on unless a context turns them off.
    for (const char* on : {"vCalRecDaily", "vCalRecWeekly", "vCalRecWeeklyWithWeekDay", "vCalRecMonthlyByPos",
                           "vCalRecMonthlyByDay", "vCalRecYearlyByMonth", "vCalExDatesSupport", "dueDateIsDateOnly",
                           "untilDateIsDateOnly", "exDatesAreDateOnly"})
        EXPECT_TRUE(p->flagNamed(on)) << on;
    // These narrow what is written, or add zones to tasks, and have to be asked for.
    for (const char* off : {"vCalRecOnlyForever", "vCalRecDropIfUseless", "vCalRecWeeklyOnlyOneWeekDay",
                            "completionDateIsDateOnly", "supportsTZInTodo"})
        EXPECT_FALSE(p->flagNamed(off)) << off;
}

TEST(VCalSettings, AllDayFormatNames) {
    struct Case { const char* name; int index; bool ade; };
    // A name selects the format number, and the format decides whether all-day events count as
    // supported. Formats 3 and 5 express the day by its times alone and so do not count. An
    // unknown name falls back to 0.
    const Case cases[] = {{"AllDayEventWithoutTime", 1, true}, {"AllDayEventOMA", 2, true},
                          {"AllDayEventMidnight", 3, false},   {"AllDayEventCategories", 4, true},
                          {"AllDayEventFromMidnightTo235900", 5, false},
                          {"AllDayEventCategoriesAndMidnight", 6, true}, {"NoSuchFormat", 0, false}};
    for (const auto& c : cases) {
        auto p = parserFor(phoneIn("GMT"), {{"allDayEventFormat", ZoStr(c.name)}});
        EXPECT_EQ(p->allDayEventFormat(), c.index) << c.name;
        EXPECT_EQ(p->supportsADE(), c.ade) << c.name;
    }
}

TEST(VCalSettings, DerivedRules) {
    // Some settings imply others. A phone that cannot take explicit week days, month days or month
    // numbers can repeat only on those of the start date, and that in turn means one of them. The
    // position rule shows the second step alone: bound to the start date's week day, it allows a
    // single one.
    auto p = parserFor(phoneIn("GMT"), {{"vCalRecWeeklyWithWeekDay", no()},
                                        {"vCalRecMonthlyByDayWithMonthDay", no()},
                                        {"vCalRecYearlyByMonthWithMonthNumber", no()},
                                        {"vCalRecMonthlyByPosOnlyOnStartDateWeekDay", yes()},
                                        {"supportsTZ", no()},
                                        {"supportsDAYLIGHT", yes()},
                                        {"allDayEventFormat", ZoStr("AllDayEventMidnight")},
                                        {"allDayCategories", texts({"ALLDAY"})}});
    for (const char* on : {"vCalRecWeeklyOnlyOnStartDateWeekDay", "vCalRecWeeklyOnlyOneWeekDay",
                           "vCalRecMonthlyByDayOnlyOnStartDateMonthDay", "vCalRecMonthlyByDayOnlyOneMonthDay",
                           "vCalRecYearlyByMonthOnlyOnStartDateMonthNumber", "vCalRecYearlyByMonthOnlyOneMonthNumber",
                           "vCalRecMonthlyByPosOnlyOneWeekDay"})
        EXPECT_TRUE(p->flagNamed(on)) << on;
    EXPECT_FALSE(p->supportsTZ());
    // DAYLIGHT was switched on but needs TZ, so it is off again.
    EXPECT_FALSE(p->supportsDAYLIGHT());
    // Categories of format 3 are dropped: a CATEGORIES ALLDAY does not make an all-day event.
    auto rec = p->parseData(bytes(vcal("DTSTART:20240105T100000\r\nDTEND:20240105T110000\r\nCATEGORIES:ALLDAY\r\n")));
    ASSERT_TRUE(rec);
    EXPECT_FALSE(cast<ZoNumber>(rec->objectForKey(HarloAttribute_Calendars_Event_AllDay))->boolValue());
}

TEST(VCalSettings, PriorityScaleBelowTwoIsRefused) {
    // A scale needs at least two steps to be spread over the sync range. Smaller values are logged
    // and the default of 3 stays.
    for (long bad : {1L, 0L, -4L}) {
        fmttest::LogCapture log;
        auto p = parserFor(phoneIn("GMT"), {{"priorityMax", num(bad)}});
        EXPECT_EQ(p->priorityMax(), 3) << bad;
        EXPECT_TRUE(log.contains("Refusing priorityMax")) << bad;
        // Shows that the scale of 3 is really in use: its middle step, 2, is 5 in the sync range
        // of 1 to 9.
        EXPECT_EQ(cast<ZoNumber>(p->mapTLPriorityFromPriority(ZoStr("2")).get())->intValue(), 5);
    }
}

TEST(VCalSettings, BirthdayAtMidnightIsOnlyLogged) {
    fmttest::LogCapture log;
    auto p = parserFor(phoneIn("GMT"), {{"birthdayEventAtMidnight", yes()}});
    ASSERT_TRUE(p);
    EXPECT_TRUE(log.contains("birthdayEventAtMidnight is deprecated on Vallow, ignoring"));
}

TEST(VCalMappings, PriorityScales) {
    struct Case { long max; std::vector<int> written; std::vector<int> read; };
    // `written` is indexed by the sync priority from 0 to 9, `read` by the device value. 0 stays 0
    // both ways. On the scale of 3 the device values lie 4 apart, so 1, 2 and 3 read as 1, 5 and
    // 9. The 4 lies above the scale and still reads as 13, without being clamped. The way back
    // loses detail: sync priority 4 is written as 2 and returns as 5.
    const Case cases[] = {{3, {0, 1, 1, 1, 2, 2, 2, 3, 3, 3}, {0, 1, 5, 9, 13}},
                          {9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                          {5, {0, 1, 1, 2, 3, 3, 3, 4, 5, 5}, {0, 1, 3, 5, 7, 9}}};
    for (const auto& c : cases) {
        auto p = parserFor(phoneIn("GMT"), {{"priorityMax", num(c.max)}});
        for (int s = 0; s <= 9; ++s)
            EXPECT_EQ(p->mapPriorityFromTLPriority(ZoNumber::numberWithInt(s))->utf8(), std::to_string(c.written[s]))
                << c.max << " " << s;
        for (std::size_t v = 0; v < c.read.size(); ++v)
            EXPECT_EQ(cast<ZoNumber>(p->mapTLPriorityFromPriority(ZoStr(std::to_string(v))).get())->intValue(),
                      c.read[v])
                << c.max << " " << v;
    }
}

// A scaled priority that an int cannot hold is skipped on both sides, and
// the rest of the item still reads.
TEST(VCalMappings, PrioritiesBeyondAnIntAreSkipped) {
    auto p = parserFor(phoneIn("GMT"), {});
    // The first text is too large for an int from the start; the second fits, but not once it is
    // scaled.
    EXPECT_FALSE(p->mapTLPriorityFromPriority(ZoStr("99999999999")));
    EXPECT_FALSE(p->mapTLPriorityFromPriority(ZoStr("-2147483647")));
    // The largest device value that works with the default scale: 536870912 * 4 - 3 = 2147483645.
    // One more would add 4 and pass the int limit of 2147483647.
    EXPECT_EQ(cast<ZoNumber>(p->mapTLPriorityFromPriority(ZoStr("536870912")).get())->intValue(), 2147483645);
    EXPECT_FALSE(p->mapPriorityFromTLPriority(ZoNumber::numberWithLongLong(INT64_MAX)));
    EXPECT_FALSE(p->mapPriorityFromTLPriority(ZoNumber::numberWithLongLong(INT64_MIN)));
    fmttest::LogCapture log;
    // The bad priority comes first, so a reader that gave up on it would also lose the summary.
    auto rec = p->parseData(bytes(vcal("PRIORITY:99999999999\r\nSUMMARY:kept\r\n")));
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->objectForKey(HarloAttribute_Calendars_Event_Priority));
    EXPECT_EQ(cast<ZoString>(rec->objectForKey(HarloAttribute_Calendars_Event_Summary))->utf8(), "kept");
    EXPECT_TRUE(log.contains("Filtering method returned nil for value : 99999999999"));
}

TEST(VCalMappings, StatusAndClass) {
    auto p = parserFor(phoneIn("GMT"), {});
    // Wraps the body in a VTODO, while `event` uses the helper's defaults. The item kind matters
    // because tasks and events read STATUS through different words.
    auto todo = [&](const char* body) {
        return p->parseData(bytes(vcal(body, "VERSION:1.0\r\n", "VTODO")));
    };
    auto event = [&](const char* body) { return p->parseData(bytes(vcal(body))); };
    auto status = [](ZoDictionary* r) { return cast<ZoString>(r->objectForKey("status"))->utf8(); };
    EXPECT_EQ(status(todo("STATUS:ACTION\r\n")), "needsaction");
    EXPECT_EQ(status(todo("STATUS:ACCEPTED\r\n")), "inprocess");
    // A task without STATUS still gets a status in its record, namely "none".
    EXPECT_EQ(status(todo("SUMMARY:x\r\n")), "none");
    EXPECT_EQ(status(event("STATUS:tentative\r\n")), "tentative");
    // DECLINED is read as cancelled, and a word the parser does not know makes an event tentative.
    // Lower case is accepted, as the line before shows.
    EXPECT_EQ(status(event("STATUS:DECLINED\r\n")), "cancelled");
    EXPECT_EQ(status(event("STATUS:WHATEVER\r\n")), "tentative");
    EXPECT_EQ(cast<ZoString>(event("CLASS:Private\r\n")->objectForKey("classification"))->utf8(), "private");
    EXPECT_EQ(p->mapClassFromTLClass(ZoStr("confidential"))->utf8(), "CONFIDENTIAL");
    auto ctx = ZoMutableDictionary::dictionary();
    // A context table for reading statuses that says nothing about TENTATIVE; the event must still
    // come out as tentative.
    ctx->setObject(ZoDictionary::dictionaryWithPairs({{ZoStr("NEEDS ACTION"), ZoStr("needsaction")}}), "StatusFromVCal");
    auto q = VCalParser::initWithPhone(phoneIn("GMT"), ctx);
    auto r = q->parseData(bytes(vcal("STATUS:TENTATIVE\r\n")));
    EXPECT_EQ(status(r), "tentative");
}

TEST(VCalMappings, PhoneTablesWin) {
    auto phone = phoneIn("GMT");
    // The key joins entity and attribute, so status and priority of one entity can have tables of
    // their own. In the pairs the sync value comes first and the device value second.
    phone->mappers[std::string(HarloEntity_Calendars_Event.utf8()) + "|status"] =
        make<fmttest::TableMapping>(std::vector<std::pair<std::string, std::string>>{{"confirmed", "OK"}, {"tentative", "MAYBE"}},
                                    "tentative");
    phone->mappers[std::string(HarloEntity_Calendars_Event.utf8()) + "|priority"] =
        make<fmttest::TableMapping>(std::vector<std::pair<std::string, std::string>>{{"1", "1"}, {"5", "2"}}, "5");
    phone->eventKeys = {"start date", "summary", "status", "priority"};
    auto p = parserFor(phone, {{"hasEvent", yes()}});
    auto rec = p->parseData(bytes(vcal("STATUS:OK\r\nPRIORITY:2\r\n")));
    ASSERT_TRUE(rec);
    EXPECT_EQ(cast<ZoString>(rec->objectForKey("status"))->utf8(), "confirmed");
    // The result is a string taken from the phone's table. The built-in scale would have given the
    // number 5, so the cast also proves which path was used.
    EXPECT_EQ(cast<ZoString>(rec->objectForKey("priority"))->utf8(), "5");
    auto caps = p->getCapabilities();
    ASSERT_TRUE(caps);
    std::string names;
    for (const auto& o : *cast<ZoArray>(caps->objectForKey("Properties"))) {
        auto* d = cast<ZoDictionary>(o.get());
        names += cast<ZoString>(d->objectForKey("PropertyName"))->utf8() + ",";
        if (cast<ZoString>(d->objectForKey("PropertyName"))->isEqualToString(std::string_view("STATUS"))) {
            // One value for each of the two device values in the phone's status table.
            EXPECT_EQ(cast<ZoArray>(d->objectForKey("PropertyValues"))->count(), 2u);
        }
    }
    // The order is the parser's own: PRIORITY precedes STATUS although the key list has them the
    // other way round.
    EXPECT_EQ(names, "BEGIN,END,VERSION,DTSTART,SUMMARY,PRIORITY,STATUS,");
}

TEST(VCalCapabilities, OrderAndConditions) {
    auto phone = phoneIn("GMT");
    // Deliberately not in output order; the names below must still come as DTSTART, DTEND,
    // SUMMARY.
    phone->eventKeys = {"summary", "end date", "start date"};
    auto p = parserFor(phone, {{"hasEvent", yes()}});
    auto caps = p->getCapabilities();
    ASSERT_TRUE(caps);
    EXPECT_EQ(cast<ZoString>(caps->objectForKey("MimeType"))->utf8(), "text/x-vcalendar");
    std::string names;
    for (const auto& o : *cast<ZoArray>(caps->objectForKey("Properties")))
        names += cast<ZoString>(cast<ZoDictionary>(o.get())->objectForKey("PropertyName"))->utf8() + ",";
    EXPECT_EQ(names, "BEGIN,END,VERSION,DTSTART,DTEND,SUMMARY,");
    // With neither events nor tasks enabled there is nothing to describe, and the result is null,
    // not an empty list.
    auto none = parserFor(phone, {});
    EXPECT_FALSE(none->getCapabilities());
    // "Sync" is both the forced category and one of the all-day categories, so it has to be
    // merged: two values are expected below, not three. CATEGORIES appears through these settings,
    // although the phone's key list does not name it. Turning TZ on brings DAYLIGHT along, and
    // both stand before the event's own properties.
    auto tz = parserFor(phone, {{"hasEvent", yes()},
                                {"supportsTZ", yes()},
                                {"forceCategories", ZoStr("Sync")},
                                {"allDayEventFormat", ZoStr("AllDayEventCategories")},
                                {"allDayCategories", texts({"Holiday", "Sync"})}});
    names.clear();
    for (const auto& o : *cast<ZoArray>(tz->getCapabilities()->objectForKey("Properties"))) {
        auto* d = cast<ZoDictionary>(o.get());
        names += cast<ZoString>(d->objectForKey("PropertyName"))->utf8() + ",";
        if (cast<ZoString>(d->objectForKey("PropertyName"))->isEqualToString(std::string_view("CATEGORIES"))) {
            EXPECT_EQ(cast<ZoArray>(d->objectForKey("PropertyValues"))->count(), 2u);
        }
    }
    EXPECT_EQ(names, "BEGIN,END,VERSION,TZ,DAYLIGHT,DTSTART,DTEND,SUMMARY,CATEGORIES,");
}

}  // namespace
