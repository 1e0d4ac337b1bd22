// Calendar dates and their kinds: queries, texts, platform conversions,
// comparisons and differences across kinds, archives, abstract operations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "comando_host.hpp"
#include "CALCore/CALDateKinds.hpp"
#include "pasta_temp.hpp"
#include "calendar_support.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"

using caltest::local;
using zo::Ref;
using namespace calcore;

namespace {

// A zone with a fixed offset and no summer time, while named() brings in a real zone's rules, so a
// test picks one or the other by whether the offset may change with the date.
Ref<zo::ZoTimeZone> offsetZone(int seconds) { return zo::ZoTimeZone::timeZoneForSecondsFromGMT(seconds); }
Ref<zo::ZoTimeZone> named(const char* name) { return zo::ZoTimeZone::timeZoneWithName(name); }

// The parts are wall clock in the given zone; the record inside is kept in GMT, and a null zone
// means GMT itself.
Ref<CALDateTime> dt(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, zo::ZoTimeZone* zone) {
    return CALDateTime::dateWithYear(y, mo, d, h, mi, s, zone);
}
// Takes no zone at all: the fields are stored as given, even when they are out of range.
Ref<CALFloatingDateTime> fl(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    return CALFloatingDateTime::dateWithYear(y, mo, d, h, mi, s);
}
Ref<CALDateOnly> day(int y, unsigned mo, unsigned d) { return CALDateOnly::dateOnlyWithYear(y, mo, d); }

// A null gives a marker text, so a failed expectation prints it instead of reading through a null
// pointer. str does the same for strings.
std::string text(const zo::ZoObject* o) { return o ? o->description()->UTF8String() : "(none)"; }
std::string str(const Ref<zo::ZoString>& s) { return s ? s->UTF8String() : "(none)"; }

// Captures the console log for one scope.
class LogCapture {
public:
    // The sink holds the address of this object, so it may only be installed while the object
    // lives. The sink it replaces is kept, and the destructor puts it back; nested captures
    // therefore undo themselves in the right order.
    LogCapture() {
        old_ = zo::ZoLogSetSink([this](const zo::ZoString* m) { lines.push_back(m->UTF8String()); });
    }
    ~LogCapture() { zo::ZoLogSetSink(old_); }
    std::vector<std::string> lines;

private:
    zo::ZoLogSink old_;
};

// The reason of the exception that f raises, or "" when it raises none.
std::string raisedReason(const std::function<void()>& f, std::string* name = nullptr) {
    // Only a ZoRaised is caught; another exception leaves the function and fails the test. The
    // name is written just when something was raised, so a caller's string otherwise keeps its old
    // content.
    try {
        f();
    } catch (const zo::ZoRaised& r) {
        if (name) *name = r.exception()->name()->UTF8String();
        return r.exception()->reason()->UTF8String();
    }
    return "";
}

TEST(CALDateQueriesTest, ComponentsWeeksAndDayNumbers) {
    // Weeks start on Monday and week 1 is the one holding 1 January, however short. In 2008 it
    // runs from Tuesday the 1st to Sunday the 6th, and 31 December falls in week 53, where ISO
    // 8601 would say week 1 of 2009.
    EXPECT_EQ(day(2008, 1, 1)->weekOfYear(), 1);
    EXPECT_EQ(day(2008, 1, 6)->weekOfYear(), 1);
    EXPECT_EQ(day(2008, 1, 7)->weekOfYear(), 2);
    EXPECT_EQ(day(2008, 12, 31)->weekOfYear(), 53);
    EXPECT_EQ(day(2008, 12, 31)->dayOfYear(), 366);
    EXPECT_EQ(day(2007, 7, 19)->dayOfYear(), 200);
    EXPECT_EQ(day(1, 1, 1)->dayOfCommonEra(), 0);
    EXPECT_EQ(day(2001, 1, 1)->dayOfCommonEra(), 730485);
    EXPECT_EQ(day(2008, 2, 1)->dayCountInMonth(), 29);
    EXPECT_EQ(day(2008, 1, 5)->dayOfWeek(), 6);  // a Saturday
    EXPECT_EQ(dt(1970, 1, 1, 0, 0, 0, nullptr)->timeIntervalSince1970(), 0.0);
    EXPECT_EQ(fl(2001, 1, 1)->absoluteTimeInterval(), 63113904000.0);

    // Local components of a zoned date: 23:30 GMT is the next day at +1.
    auto d = dt(2008, 1, 5, 0, 30, 0, offsetZone(3600));
    // cdate() exposes the stored GMT record, 23:30 on the 4th, whereas the part queries add the
    // zone's offset first.
    EXPECT_EQ(d->cdate()->day, 4);
    EXPECT_EQ(d->cdate()->hour, 23);
    std::int32_t y, mo, dd, wd, yd, h, mi, s;
    d->year(&y, &mo, &dd, &wd, &yd, &h, &mi, &s);
    EXPECT_EQ(std::vector<int>({y, mo, dd, wd, yd, h, mi, s}), std::vector<int>({2008, 1, 5, 6, 5, 0, 30, 0}));
    d->year(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &s);  // only what is given
    EXPECT_TRUE(day(2008, 1, 5)->isMidnight());
    EXPECT_TRUE(day(2008, 1, 5)->isDateOnly());
    EXPECT_FALSE(fl(2008, 1, 5, 0, 0, 1)->isMidnight());

    auto past = CALDateTime::distantPast();
    auto future = CALFloatingDateTime::distantFuture();
    EXPECT_EQ(past->yearOfCommonEra(), -1000000);
    EXPECT_EQ(future->yearOfCommonEra(), 1000000);
    // The class that distantPast or distantFuture is called on decides the kind of the result.
    EXPECT_EQ(past->classObject(), CALDateTime::staticClass());
    EXPECT_EQ(future->classObject(), CALFloatingDateTime::staticClass());
    EXPECT_TRUE(past->isBefore(dt(2008, 1, 1, 0, 0, 0, nullptr)));
    EXPECT_TRUE(future->isAfter(fl(9999, 12, 31)));
}

TEST(CALDateQueriesTest, FloatingComponentsStayAsStoredUntilArithmetic) {
    auto d = fl(2008, 13, 45, 25, 61, 61);
    EXPECT_EQ(local(d), "2008-13-45 25:61:61");
    EXPECT_EQ(d->hourOfDay(), 25);
    // Adding nothing leaves the odd fields alone; the 1 second below triggers the carry. 25:61:62
    // becomes 02:02:02 one day later, and day 46 of month 13 becomes day 46 of January 2009, which
    // is 15 February.
    d->addSecondsInGMT(0);
    EXPECT_EQ(local(d), "2008-13-45 25:61:61");
    d->addYears(0, 0, 0, 0, 0, 1);
    EXPECT_EQ(local(d), "2009-02-15 02:02:02");
    // Queries on unnormalised values answer something, never trap.
    auto odd = fl(2008, 200, 0);
    (void)odd->dayOfYear();
    (void)odd->dayCountInMonth();
    (void)odd->weekOfYear();
}

TEST(CALDateTextTest, IsoTextsOfEachKindReadBackToTheSameDate) {
    EXPECT_EQ(str(day(2008, 1, 5)->isoStringRepresentation()), "20080105");
    EXPECT_EQ(str(fl(2008, 1, 5, 12, 30, 0)->isoStringRepresentation()), "20080105T123000");
    EXPECT_EQ(str(dt(2008, 1, 5, 12, 30, 0, offsetZone(3600))->isoStringRepresentation()), "20080105T123000+0100");
    EXPECT_EQ(str(dt(2008, 1, 5, 12, 30, 0, offsetZone(-5 * 3600))->isoStringRepresentation()), "20080105T123000-0500");
    EXPECT_EQ(str(dt(2008, 1, 5, 12, 30, 0, nullptr)->isoStringRepresentation()), "20080105T123000+0000");

    // The list covers each form of the text: eight digits for a day, a T and a time for a floating
    // date, and an offset after that for a zoned one. The shape of the text alone has to bring
    // back the right class.
    const std::vector<Ref<CALDate>> dates = {
        day(2008, 1, 5),
        fl(2008, 1, 5, 12, 30, 0),
        dt(2008, 1, 5, 12, 30, 0, offsetZone(3600)),
        dt(2008, 1, 5, 12, 30, 0, offsetZone(-5 * 3600)),
        dt(2008, 7, 5, 12, 30, 0, named("America/New_York")),
        dt(2008, 1, 5, 12, 30, 0, nullptr),
        dt(1900, 1, 5, 12, 30, 0, named("Europe/Paris")),  // local mean time, +00:09:21
    };
    for (const auto& d : dates) {
        auto iso = d->isoStringRepresentation();
        auto back = CALDate::dateFromIsoString(iso);
        ASSERT_TRUE(back) << str(iso);
        EXPECT_EQ(back->classObject(), d->classObject()) << str(iso);
        // Two zoned dates are compared by instant, so losing the 21 seconds of the 1900 Paris
        // offset in the text would already show here.
        EXPECT_TRUE(back->isEqualToDate(d)) << str(iso) << " read as " << text(back);
        EXPECT_EQ(str(back->isoStringRepresentation()), str(iso));
    }
}

TEST(CALDateTextTest, ZuluAndNegativeOffsetsAreZoned) {
    auto z = CALDate::dateFromIsoString(zo::ZoStr("20080105T123000Z"));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->classObject(), CALDateTime::staticClass());
    EXPECT_EQ(z->offsetFromGMT(), 0);
    EXPECT_EQ(z->timeIntervalSince1970(), 1199536200.0);
    auto minus = CALDate::dateFromIsoString(zo::ZoStr("20080105T123000-0500"));
    ASSERT_TRUE(minus);
    EXPECT_EQ(minus->classObject(), CALDateTime::staticClass());
    EXPECT_EQ(minus->offsetFromGMT(), -18000);
    EXPECT_EQ(local(minus), "2008-01-05 12:30:00");
    EXPECT_EQ(minus->cdate()->hour, 17);
    // The date remembers the format it was read with, which was chosen by the form of the text.
    EXPECT_EQ(str(minus->calendarFormat()), "%Y%m%dT%H%M%S%z");

    auto floating = CALDate::dateFromIsoString(zo::ZoStr("20080105T123000"));
    EXPECT_EQ(floating->classObject(), CALFloatingDateTime::staticClass());
    EXPECT_EQ(local(floating), "2008-01-05 12:30:00");
    auto only = CALDate::dateFromIsoString(zo::ZoStr("20080105"));
    EXPECT_EQ(only->classObject(), CALDateOnly::staticClass());
    EXPECT_EQ(str(only->calendarFormat()), "%Y%m%d");
    EXPECT_FALSE(CALDate::dateFromIsoString(nullptr));
}

TEST(CALDateTextTest, UnreadableTextsGiveTheNeutralDateAndKeepTheFormat) {
    auto fmt = zo::ZoStr("%Y%m%dT%H%M%S%z");
    auto a = CALDateTime::dateWithString(zo::ZoStr("garbage"), fmt);
    // The two kinds have different neutral values: a zoned date falls back to 1 January 2001 in
    // GMT, a floating one to six zero fields. Neither answer is null, so a null check does not
    // find an unreadable text.
    EXPECT_EQ(a->absoluteTimeInterval(), 63113904000.0);
    EXPECT_EQ(a->timeZone(), nullptr);
    EXPECT_EQ(str(a->calendarFormat()), "%Y%m%dT%H%M%S%z");
    auto b = CALFloatingDateTime::dateWithString(zo::ZoStr("2008"), zo::ZoStr("%Y%m%d"));
    EXPECT_EQ(local(b), "0000-00-00 00:00:00");
    EXPECT_EQ(str(b->calendarFormat()), "%Y%m%d");
    auto c = CALDate::dateFromIsoString(zo::ZoStr("2008x105T1230"));
    ASSERT_TRUE(c);
    EXPECT_EQ(local(c), "0000-00-00 00:00:00");

    // A floating date takes the wall clock as written, whatever the zone.
    auto w = CALFloatingDateTime::dateWithString(zo::ZoStr("20080105T123000+0900"), fmt);
    EXPECT_EQ(local(w), "2008-01-05 12:30:00");
    // A date-time keeps the instant and the zone of the text.
    auto i = CALDateTime::dateWithString(zo::ZoStr("20080105T123000+0900"), fmt);
    EXPECT_EQ(i->cdate()->hour, 3);
    EXPECT_EQ(i->offsetFromGMT(), 9 * 3600);
    // Without a format, the platform's default text form.
    auto p = CALDateTime::dateWithString(zo::ZoStr("2008-01-05 12:30:00 +0100"));
    EXPECT_EQ(p->cdate()->hour, 11);
    EXPECT_EQ(p->calendarFormat(), nullptr);
}

TEST(CALDateTextTest, FloatingTextsDoNotDependOnTheComputersZone) {
    // Days and clock times that the computer's zone skips stay as written.
    const Ref<zo::ZoTimeZone> before = zo::ZoTimeZone::defaultTimeZone();
    struct Case {
        const char* zone;
        const char* text;
        const char* shown;
    };
    // Samoa skipped the whole of 30 December 2011, Paris the hour from 2:00 on 30 March 2008, and
    // Sao Paulo the midnight of 4 November 2018. Reading these texts through the computer's zone
    // would move them.
    const Case cases[] = {
        {"Pacific/Apia", "20111230", "2011-12-30 00:00:00"},
        {"Europe/Paris", "20080330T023000", "2008-03-30 02:30:00"},
        {"America/Sao_Paulo", "20181104", "2018-11-04 00:00:00"},
    };
    for (const auto& c : cases) {
        zo::ZoTimeZone::setDefaultTimeZone(named(c.zone));
        auto d = CALDate::dateFromIsoString(zo::ZoStr(c.text));
        EXPECT_EQ(local(d), c.shown) << c.zone;
        EXPECT_EQ(str(d->isoStringRepresentation()), c.text);
    }
    zo::ZoTimeZone::setDefaultTimeZone(before);
}

TEST(CALDateTextTest, DescriptionsOfEachKind) {
    EXPECT_EQ(text(day(2008, 1, 5)), "2008/01/05 - DateOnly");
    // Only the timed kinds show a clock, after two spaces; a zoned date adds its offset in seconds
    // and its zone.
    EXPECT_EQ(text(fl(2008, 1, 5, 9, 5, 3)), "2008/01/05  09:05:03 - FloatingDateTime");
    EXPECT_EQ(text(dt(2008, 1, 5, 9, 5, 3, nullptr)), "2008/01/05  09:05:03 (0) - DateTime |TZ (null)");
    auto zone = offsetZone(3600);
    EXPECT_EQ(text(dt(2008, 1, 5, 9, 5, 3, zone)),
              "2008/01/05  09:05:03 (3600) - DateTime |TZ " + text(zone.get()));
}

TEST(CALDatePlatformTest, CalendarDatesAndPlatformDates) {
    // A day without a time becomes noon GMT, not midnight, so its instant is 43200 seconds past
    // the start of the day. A floating time keeps its clock reading and is labelled GMT.
    auto c = day(2008, 1, 5)->ZoCalendarDate();
    EXPECT_EQ(str(c->descriptionWithCalendarFormat(zo::ZoStr("%Y-%m-%d %H:%M:%S %Z"))), "2008-01-05 12:00:00 GMT");
    c = fl(2008, 1, 5, 12, 30, 0)->ZoCalendarDate();
    EXPECT_EQ(str(c->descriptionWithCalendarFormat(zo::ZoStr("%H:%M:%S %Z"))), "12:30:00 GMT");
    auto paris = named("Europe/Paris");
    auto d = dt(2008, 7, 5, 12, 30, 0, paris);
    c = d->ZoCalendarDate();
    EXPECT_TRUE(c->timeZone()->isEqual(paris));
    EXPECT_EQ(c->hourOfDay(), 12);
    EXPECT_EQ(str(d->descriptionWithCalendarFormat(zo::ZoStr("%H:%M %z"))), "12:30 +0200");
    EXPECT_EQ(d->ZoDate()->timeIntervalSinceReferenceDate(), c->timeIntervalSinceReferenceDate());
    EXPECT_EQ(day(2001, 1, 1)->ZoDate()->timeIntervalSinceReferenceDate(), 43200.0);

    // Back from platform dates.
    auto minus5 = offsetZone(-5 * 3600);
    // The same instant is used in two forms: late carries the zone five hours behind GMT and reads
    // 23:30 on the 5th, while the plain date made from it below carries no zone and reads 04:30 on
    // the 6th.
    auto late = zo::make<zo::ZoCalendarDate>(dt(2008, 1, 5, 23, 30, 0, minus5)->ZoDate()->timeIntervalSinceReferenceDate(),
                                             minus5.get());
    EXPECT_EQ(text(cal::CALDateOnly(late.get())), "2008/01/05 - DateOnly");
    // The pointer's declared type is the plain date, but the conversion goes by the object behind
    // it and still finds the zone.
    const zo::ZoDate* plain = late.get();
    EXPECT_EQ(text(cal::CALDateOnly(plain)), "2008/01/05 - DateOnly");  // still a calendar date
    auto instant = zo::ZoDate::dateWithTimeIntervalSinceReferenceDate(late->timeIntervalSinceReferenceDate());
    EXPECT_EQ(text(cal::CALDateOnly(instant.get())), "2008/01/06 - DateOnly");
    EXPECT_EQ(text(cal::CALFloatingDateTime(instant.get())), "2008/01/06  04:30:00 - FloatingDateTime");
    auto zoned = cal::CALDateTime(late.get());
    EXPECT_EQ(local(zoned), "2008-01-05 23:30:00");
    EXPECT_TRUE(zoned->timeZone()->isEqual(minus5));
    EXPECT_EQ(cal::CALDate(late.get())->classObject(), CALDateTime::staticClass());
    auto gmt = cal::CALDateTime(instant.get());
    EXPECT_EQ(gmt->timeZone(), nullptr);
    EXPECT_EQ(local(gmt), "2008-01-06 04:30:00");
    EXPECT_EQ(cal::CALDateTime(static_cast<const zo::ZoDate*>(nullptr)), nullptr);
    {
        // An interval of exactly 0 still gives a proper date, but it is reported once in the log.
        LogCapture log;
        auto reference = cal::CALDateTime(zo::ZoDate::dateWithTimeIntervalSinceReferenceDate(0).get());
        EXPECT_EQ(local(reference), "2001-01-01 00:00:00");
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find("CALDateTime called on ZoDate being reference date"), std::string::npos);
    }
    // Now, in each kind.
    const double now = zo::ZoDate::timeIntervalSinceReferenceDateNow() + 63113904000.0;
    EXPECT_NEAR(CALDateTime::date()->absoluteTimeInterval(), now, 5);
    EXPECT_NEAR(CALFloatingDateTime::date()->absoluteTimeInterval(), now, 5);
    EXPECT_NEAR(CALDateTime::date()->timeIntervalSinceNow(), 0, 5);
    EXPECT_NEAR(CALFloatingDateTime::date()->timeIntervalSinceNow(), 0, 5);
    EXPECT_TRUE(CALDateOnly::date()->isMidnight());
}

TEST(CALDateCompareTest, CrossKindComparisons) {
    auto plus1 = offsetZone(3600), minus5 = offsetZone(-5 * 3600);
    struct Case {
        Ref<CALDate> a, b;
        int compare;
    };
    // When either side has no zone, the wall clocks are compared; two zoned dates are compared as
    // instants, so 12:00 at +1 and 6:00 at -5 are both 11:00 GMT and equal. This makes equality
    // intransitive: 12:00 floating equals 12:00 at +1 and 12:00 at -5, which are 6 hours apart.
    // Sorting or grouping mixed kinds cannot rely on it.
    const Case cases[] = {
        // A floating time equals every zoned time with that wall clock.
        {dt(2008, 1, 5, 12, 0, 0, plus1), fl(2008, 1, 5, 12), 0},
        {fl(2008, 1, 5, 12), dt(2008, 1, 5, 12, 0, 0, minus5), 0},
        {dt(2008, 1, 5, 12, 0, 0, plus1), fl(2008, 1, 5, 11, 59, 59), 1},
        {fl(2008, 1, 5, 11), dt(2008, 1, 5, 12, 0, 0, plus1), -1},
        // A day equals a zoned time only at local midnight.
        {day(2008, 1, 5), dt(2008, 1, 5, 0, 0, 0, plus1), 0},
        {day(2008, 1, 5), dt(2008, 1, 5, 0, 0, 1, plus1), -1},
        {dt(2008, 1, 5, 0, 0, 0, minus5), day(2008, 1, 5), 0},
        // Zoned against zoned: the instants.
        {dt(2008, 1, 5, 12, 0, 0, plus1), dt(2008, 1, 5, 6, 0, 0, minus5), 0},
        {dt(2008, 1, 5, 12, 0, 0, plus1), dt(2008, 1, 5, 12, 0, 0, minus5), -1},
        {day(2008, 1, 5), fl(2008, 1, 5), 0},
        {day(2008, 1, 6), fl(2008, 1, 5, 23, 59, 59), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a->compare(c.b), c.compare) << text(c.a) << " vs " << text(c.b);
        EXPECT_EQ(c.a->isEqualToDate(c.b), c.compare == 0);
        EXPECT_EQ(c.a->isBefore(c.b), c.compare < 0);
        EXPECT_EQ(c.a->isAfter(c.b), c.compare > 0);
        EXPECT_EQ(c.a->isBeforeOrEqual(c.b), c.compare <= 0);
        EXPECT_EQ(c.a->isAfterOrEqual(c.b), c.compare >= 0);
    }
    auto d = day(2008, 1, 5);
    // Against null, compare answers -1 while equality and isAfter are false, so null needs its own
    // check where the order matters.
    EXPECT_EQ(d->compare(nullptr), -1);
    EXPECT_FALSE(d->isEqualToDate(nullptr));
    EXPECT_FALSE(d->isAfter(nullptr));
    EXPECT_TRUE(d->meetComparisonCondition(CALDateConditionEqual, d));
    EXPECT_FALSE(d->meetComparisonCondition(CALDateConditionBefore, d));
    EXPECT_TRUE(dt(2008, 1, 5, 12, 0, 0, plus1)->isEqualToDateAsLocaltime(fl(2008, 1, 5, 12)));
    // These are the same instant, but the question here is about the wall clock, 12:00 against
    // 6:00.
    EXPECT_FALSE(dt(2008, 1, 5, 12, 0, 0, plus1)->isEqualToDateAsLocaltime(dt(2008, 1, 5, 6, 0, 0, minus5)));
    // Zoned dates are equal here when their local days match, whatever the hour; a floating date
    // asks for more, as the next check shows.
    EXPECT_TRUE(dt(2008, 1, 5, 12, 0, 0, plus1)->isEqualAsDateOnly(dt(2008, 1, 5, 23, 0, 0, plus1)));
    EXPECT_FALSE(fl(2008, 1, 5, 12)->isEqualAsDateOnly(fl(2008, 1, 5, 13)));  // all six components
    EXPECT_TRUE(fl(2008, 1, 5, 12)->isEqualAsDateOnly(fl(2008, 1, 5, 12)));
}

TEST(CALDateCompareTest, CrossKindDifferences) {
    auto plus1 = offsetZone(3600), minus5 = offsetZone(-5 * 3600);
    struct Case {
        Ref<CALDate> a, b;
        double seconds;
    };
    // A date without a zone is read as wall clock in the other side's zone: midnight of the 6th
    // less 18:00 on the 5th is 6 hours, 21600 seconds, with the offset cancelling out. Two zoned
    // dates use their instants, 11:00 GMT less 17:00 GMT being -21600.
    const Case cases[] = {
        // The floating side is wall clock in the zoned side's zone.
        {dt(2008, 1, 5, 12, 0, 0, plus1), fl(2008, 1, 5, 10), 7200},
        {fl(2008, 1, 5, 10), dt(2008, 1, 5, 12, 0, 0, plus1), -7200},
        {dt(2008, 1, 5, 12, 0, 0, plus1), dt(2008, 1, 5, 12, 0, 0, minus5), -21600},
        {dt(2008, 1, 5, 12, 0, 0, minus5), dt(2008, 1, 5, 12, 0, 0, plus1), 21600},
        {day(2008, 1, 6), dt(2008, 1, 5, 18, 0, 0, minus5), 21600},
        {dt(2008, 1, 5, 18, 0, 0, nullptr), day(2008, 1, 5), 64800},
        {day(2008, 3, 1), day(2008, 2, 1), 29 * 86400},
        {fl(2008, 1, 5), fl(2008, 1, 5), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a->timeIntervalSinceDate(c.b), c.seconds) << text(c.a) << " - " << text(c.b);
    }
    // The 9s show whether a pointer was written. Which pointers are given also chooses the units:
    // with only minutes asked for, 46 hours 30 minutes come back as 2790 and the 15 seconds are
    // dropped.
    std::int32_t years = 9, months = 9, days = 9, hours = 9, minutes = 9, seconds = 9;
    day(2010, 2, 1)->years(&years, &months, &days, nullptr, nullptr, nullptr, day(2008, 3, 15));
    EXPECT_EQ(std::vector<int>({years, months, days}), std::vector<int>({1, 10, 17}));
    dt(2008, 3, 1, 10, 30, 15, plus1)->years(nullptr, nullptr, nullptr, nullptr, &minutes, nullptr, fl(2008, 2, 28, 12));
    EXPECT_EQ(minutes, 2790);
    fl(2008, 1, 1)->years(&years, &months, &days, &hours, &minutes, &seconds, nullptr);  // nothing written
    EXPECT_EQ(minutes, 2790);
    EXPECT_EQ(fl(2008, 1, 1)->timeIntervalSinceDate(nullptr), 0.0);
}

TEST(CALDateArithmeticTest, DateOnlyKeepsWholeDaysOrBecomesFloating) {
    struct Case {
        // A function, so each case builds its own date when the loop reaches it, and the cases
        // that change a copy do not disturb the shared d.
        std::function<Ref<CALDate>()> make;
        const char* expected;
    };
    auto d = day(2008, 1, 5);
    // Methods that return a new date choose its kind from the amounts: hours, minutes and seconds
    // must each be whole days on their own. 24 hours keep a DateOnly, and so do 1440 minutes with
    // 86400 seconds, but 12 hours with 720 minutes give a floating date although they also end at
    // midnight.
    const Case cases[] = {
        {[&] { return d->dateByAddingYears(0, 0, 0, 12, 720, 0); }, "2008/01/06  00:00:00 - FloatingDateTime"},
        {[&] { return d->dateByAddingYears(0, 0, 0, 24, 0, 0); }, "2008/01/06 - DateOnly"},
        {[&] { return d->dateByAddingYears(0, 1, 0, 0, 1440, 86400); }, "2008/02/07 - DateOnly"},
        {[&] { return d->dateByAddingRawInterval(86400); }, "2008/01/06 - DateOnly"},
        {[&] { return d->dateByAddingRawInterval(3600); }, "2008/01/05  01:00:00 - FloatingDateTime"},
        {[&] { return d->dateByAddingRawInterval(-86400.9); }, "2008/01/04 - DateOnly"},
        {[&] { return d->dateByAddingDuration(CALDuration::durationWithDays(2)); }, "2008/01/07 - DateOnly"},
        {[&] { return d->dateBySubstractingDuration(CALWeekDuration::durationWithWeeks(1)); }, "2007/12/29 - DateOnly"},
        {[&] {
             auto c = d->dateCopy();
             c->addYears(0, 0, 0, 25, 0, 0);
             return c;
         },
         "2008/01/06 - DateOnly"},
        {[&] {
             // A change in place cannot alter the object's class, so the time is dropped instead:
             // midnight less one hour is 23:00 on the 4th, which leaves the 4th.
             auto c = d->dateCopy();
             c->addYears(0, 0, 0, -1, 0, 0);
             return c;
         },
         "2008/01/04 - DateOnly"},
        {[&] {
             // 86399 seconds end at 23:59:59, one second short of the next day, so the day stays
             // the 5th.
             auto c = d->dateCopy();
             c->addSecondsInGMT(86399);
             return c;
         },
         "2008/01/05 - DateOnly"},
        {[&] {
             auto c = d->dateCopy();
             c->takeValueFrom(dt(2008, 3, 1, 23, 30, 0, offsetZone(3600)));
             return c;
         },
         "2008/03/01 - DateOnly"},
        {[&] { return Ref<CALDate>(CALDateOnly::dateOnlyFromDate(dt(2008, 3, 1, 23, 30, 0, offsetZone(3600)))); },
         "2008/03/01 - DateOnly"},
        {[&] { return Ref<CALDate>(CALDateOnly::dateWithYear(2008, 3, 1, 13, 14, 15)); }, "2008/03/01 - DateOnly"},
        {[&] { return Ref<CALDate>(CALDateOnly::initWithTimeIntervalSince1970(25 * 3600)); }, "1970/01/02 - DateOnly"},
    };
    // The fraction of a raw interval is cut before the kind is chosen, so -86400.9 seconds still
    // count as one whole day back.
    for (const auto& c : cases) EXPECT_EQ(text(c.make()), c.expected);
    EXPECT_EQ(text(d), "2008/01/05 - DateOnly");  // unchanged throughout
    EXPECT_EQ(CALDateOnly::dateOnlyFromDate(nullptr), nullptr);
}

TEST(CALDateArithmeticTest, RoundingAndDerivedDatesKeepKindAndZone) {
    auto zone = offsetZone(3600);
    auto d = dt(2008, 12, 31, 13, 45, 30, zone);
    // Rounding works on local time and moves down; the next day is counted from the day's start,
    // so two calls in a row advance two days. dateWithDatePartFrom takes the day from its first
    // argument and the clock from the second. Raw intervals lose their fraction, 3600.9 counting
    // as one hour.
    const std::pair<Ref<CALDate>, const char*> cases[] = {
        {d->dateRoundedToMinute(), "2008-12-31 13:45:00"},
        {d->dateRoundedToHour(), "2008-12-31 13:00:00"},
        {d->dateRoundedToDay(), "2008-12-31 00:00:00"},
        {d->dateRoundedToNextDay(), "2009-01-01 00:00:00"},
        {d->dateRoundedToPreviousDay(), "2008-12-30 00:00:00"},
        {d->dateRoundedToMonth(), "2008-12-01 00:00:00"},
        {d->dateRoundedToYear(), "2008-01-01 00:00:00"},
        {d->dateWithHour(7), "2008-12-31 07:45:30"},
        {d->dateWithHour(7, 8, 9), "2008-12-31 07:08:09"},
        {d->dateRoundedToNextDay()->dateRoundedToNextDay(), "2009-01-02 00:00:00"},
        {CALDateTime::dateWithDatePartFrom(d, fl(2000, 1, 1, 6, 7, 8)), "2008-12-31 06:07:08"},
        {CALFloatingDateTime::dateWithDate(d), "2008-12-31 13:45:30"},
        {CALDateTime::initWithTimeInterval(90, d), "2008-12-31 13:47:00"},
        {CALFloatingDateTime::initWithTimeInterval(-1, fl(2008, 1, 1)), "2007-12-31 23:59:59"},
        {d->dateByAddingRawInterval(3600.9), "2008-12-31 14:45:30"},
    };
    for (const auto& [date, expected] : cases) {
        EXPECT_EQ(local(date), expected) << text(date);
        if (date->classObject() == CALDateTime::staticClass()) {
            EXPECT_EQ(date->timeZone(), zone.get());
        }
    }
    // Index 11 is the row made by CALFloatingDateTime::dateWithDate; a row added above it would
    // shift the index.
    EXPECT_EQ(cases[11].first->classObject(), CALFloatingDateTime::staticClass());
    // Midnight's next day is the following day, not the same instant.
    EXPECT_EQ(local(day(2008, 1, 5)->dateRoundedToNextDay()), "2008-01-06 00:00:00");
    EXPECT_EQ(day(2008, 1, 5)->dateRoundedToNextDay()->classObject(), CALDateOnly::staticClass());
    // A missing reference date gives a date with six zero fields here, while the two factories
    // below answer null.
    auto dateOnlyTime = CALDateTime::initWithTimeInterval(5, nullptr);
    EXPECT_EQ(local(dateOnlyTime), "0000-00-00 00:00:00");
    EXPECT_EQ(CALDateTime::dateWithDate(nullptr), nullptr);
    EXPECT_EQ(CALDateTime::dateWithDatePartFrom(nullptr, d), nullptr);
    EXPECT_EQ(local(CALFloatingDateTime::timeOnlyWithHour(7, 8, 9)), "0000-00-00 07:08:09");
    EXPECT_EQ(CALDateTime::timeOnlyWithHour(7, 8, 9, nullptr)->hourOfDay(), 7);
    // 7:00 at one hour ahead is stored as 6:00 GMT; with a null zone the hour stays 7.
    EXPECT_EQ(CALDateTime::timeOnlyWithHour(7, 8, 9, zone)->cdate()->hour, 6);
}

TEST(CALDateValueTest, EqualityHashingAndCopies) {
    LogCapture log;
    auto a = day(2008, 1, 5), b = day(2008, 1, 5);
    auto f = fl(2008, 1, 5);
    // isEqual asks for the same class as well as the same value, and logs a warning when two dates
    // differ in class. isEqualToDate compares across kinds, so it accepts the floating midnight
    // that isEqual turns down.
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(a->isEqual(f));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("WARNING : isEqual ran on two dates of different type"), std::string::npos);
    EXPECT_TRUE(a->isEqualToDate(f));
    EXPECT_FALSE(a->isEqual(nullptr));
    EXPECT_FALSE(a->isEqual(zo::ZoStr("20080105")));
    // hash on the six components, low 32 bits each.
    EXPECT_EQ(a->hash(), (0u << 8) + (0u << 4) + 0u + (5u << 8) + (1u << 4) + 2008u);

    // As set members and dictionary keys, by value.
    auto dict = zo::ZoMutableDictionary::dictionary();
    // A second object with the same value has to find the entry, which needs hash and isEqual to
    // agree.
    dict->setObject(zo::ZoStr("x"), a);
    EXPECT_TRUE(dict->objectForKey(b.get()));

    auto zone = named("Europe/Paris");
    auto d = dt(2008, 7, 5, 12, 0, 0, zone);
    // Set here to show that a copy leaves the format behind while it keeps the zone object.
    d->setCalendarFormat(zo::ZoStr("%Y"));
    EXPECT_EQ(d->offsetFromGMT(), 7200);
    auto c = zo::cast<CALDateTime>(d->copy());
    ASSERT_TRUE(c);
    EXPECT_NE(c.get(), d.get());
    EXPECT_EQ(c->timeZone(), zone.get());
    EXPECT_EQ(c->calendarFormat(), nullptr);
    EXPECT_TRUE(c->isEqual(d));
    EXPECT_EQ(c->offsetFromGMT(), 7200);
    // Six months later Paris is back on winter time. The wall clock stays at 12:00 and the offset
    // drops from 7200 to 3600, so the stored GMT hour moves instead, from 10 to 11.
    c->addYears(0, 6, 0, 0, 0, 0);
    EXPECT_EQ(local(c), "2009-01-05 12:00:00");
    EXPECT_EQ(c->offsetFromGMT(), 3600);
    EXPECT_EQ(local(d), "2008-07-05 12:00:00");
    // The runtime's count: a date held by many links stays alive.
    std::vector<Ref<CALDate>> holders(70000, d);
    // 70000 links are more than a 16-bit counter can hold. After they are dropped just d itself is
    // left, so the count must be back at 1.
    holders.clear();
    EXPECT_EQ(d->retainCount(), 1u);
    EXPECT_EQ(local(d), "2008-07-05 12:00:00");
}

TEST(CALDateZoneTest, SettingZonesKeepsTheInstantOrTheWallClock) {
    auto plus1 = offsetZone(3600), minus5 = offsetZone(-5 * 3600);
    auto kept = dt(2008, 1, 5, 12, 0, 0, plus1);
    // With true the clock reading stays and the instant changes: 12:00 was 11:00 GMT at +1 and is
    // 17:00 GMT at -5.
    kept->setTimeZone(minus5, true);
    EXPECT_EQ(local(kept), "2008-01-05 12:00:00");
    EXPECT_EQ(kept->cdate()->hour, 17);  // the instant moved by 6 hours

    auto moved = dt(2008, 1, 5, 12, 0, 0, plus1);
    // With false the instant stays at 11:00 GMT and the clock follows the zone, to 6:00 at -5.
    // Leaving the flag out, as below, does the same.
    moved->setTimeZoneKeepingLocalDate(minus5, false);
    EXPECT_EQ(local(moved), "2008-01-05 06:00:00");
    EXPECT_EQ(moved->cdate()->hour, 11);
    moved->setTimeZone(nullptr);
    EXPECT_EQ(local(moved), "2008-01-05 11:00:00");
    EXPECT_EQ(moved->offsetFromGMTForTimeZone(plus1), 3600);
    EXPECT_EQ(moved->offsetFromGMTForTimeZone(nullptr), 0);

    auto floating = fl(2008, 1, 5, 12);
    // A floating date has no zone to set, so both forms of the call are accepted and ignored, and
    // its offset is 0 even for a zone at +1.
    floating->setTimeZone(plus1);
    floating->setTimeZone(plus1, true);
    EXPECT_EQ(floating->timeZone(), nullptr);
    EXPECT_EQ(floating->offsetFromGMTForTimeZone(plus1), 0);

    auto r = dt(2008, 1, 5, 0, 30, 0, plus1);
    // The day is cut in local time. Cutting the stored GMT record, 23:30 on the 4th, would land on
    // the wrong day.
    r->roundToDay();
    EXPECT_EQ(local(r), "2008-01-05 00:00:00");
    auto t = dt(2000, 1, 1, 0, 0, 0, nullptr);
    // A zoned date takes over the zone with the value; a floating one, further down, copies just
    // the wall clock.
    t->takeValueFrom(dt(2008, 1, 5, 12, 0, 0, minus5));
    EXPECT_EQ(local(t), "2008-01-05 12:00:00");
    EXPECT_EQ(t->timeZone(), minus5.get());
    auto ft = fl(2000, 1, 1);
    ft->takeValueFrom(dt(2008, 1, 5, 12, 0, 0, minus5));
    EXPECT_EQ(local(ft), "2008-01-05 12:00:00");
    ft->roundToDay();
    EXPECT_EQ(local(ft), "2008-01-05 00:00:00");
}

Ref<zo::ZoObject> roundTrip(zo::ZoObject* o, bool keyed) {
    if (keyed) return zo::ZoKeyedUnarchiver::unarchiveObjectWithData(zo::ZoKeyedArchiver::archivedDataWithRootObject(o));
    return zo::ZoUnarchiver::unarchiveObjectWithData(zo::ZoArchiver::archivedDataWithRootObject(o));
}

TEST(CALDateArchiveTest, KeyedAndNonKeyedRoundTrips) {
    auto zone = named("Europe/Paris");
    const std::vector<Ref<CALDate>> dates = {dt(2008, 7, 5, 12, 30, 15, zone), dt(2008, 1, 5, 12, 0, 0, nullptr),
                                             fl(2008, 1, 5, 9), day(2008, 1, 5), CALDateTime::distantPast()};
    for (const auto& d : dates) {
        auto keyed = zo::cast<CALDate>(roundTrip(d, true));
        ASSERT_TRUE(keyed) << text(d);
        EXPECT_EQ(keyed->classObject(), d->classObject());
        EXPECT_TRUE(CALCDateIsEqual(keyed->cdate(), d->cdate()));
        EXPECT_TRUE(keyed->isEqual(d));
        if (d->timeZone()) {
            ASSERT_TRUE(keyed->timeZone());
            EXPECT_TRUE(keyed->timeZone()->isEqual(d->timeZone()));
            EXPECT_EQ(local(keyed), local(d));
        } else {
            EXPECT_EQ(keyed->timeZone(), nullptr);
        }
        auto plain = zo::cast<CALDate>(roundTrip(d, false));
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->classObject(), d->classObject());
        EXPECT_TRUE(CALCDateIsEqual(plain->cdate(), d->cdate()));
        EXPECT_EQ(plain->timeZone(), nullptr);  // not in the non-keyed form
    }
    // 90061.25 is a day, an hour, a minute and a second plus a quarter, here negated. A quarter is
    // exact in binary, so the sign and the fraction can be compared with plain equality.
    for (const auto& dur : {CALDuration::durationWithRawInterval(-90061.25), Ref<CALDuration>(CALWeekDuration::durationWithWeeks(3))}) {
        for (bool keyed : {true, false}) {
            auto back = zo::cast<CALDuration>(roundTrip(dur, keyed));
            ASSERT_TRUE(back);
            EXPECT_EQ(back->classObject(), dur->classObject());
            EXPECT_EQ(back->rawInterval(), dur->rawInterval());
        }
    }
    // A set of dates, as the recurrence trackers keep them.
    auto set = zo::ZoMutableSet::set();
    set->addObject(day(2008, 1, 5));
    set->addObject(day(2008, 1, 6));
    // The set is rebuilt from decoded members, so it can answer for a newly made date only if
    // their hash and equality still go by value.
    auto setBack = zo::cast<zo::ZoSet>(roundTrip(set, true));
    ASSERT_TRUE(setBack);
    EXPECT_TRUE(setBack->containsObject(day(2008, 1, 6)));
    LogCapture log;  // a floating date of the same day is another value
    EXPECT_FALSE(setBack->containsObject(fl(2008, 1, 6)));
}

TEST(CALDateArchiveTest, KeyedFormReadByPlistlib) {
    teste::PastaTemp dir;
    auto data = zo::ZoKeyedArchiver::archivedDataWithRootObject(dt(2008, 7, 5, 12, 30, 15, named("Europe/Paris")));
    ASSERT_TRUE(data);
    const auto path = dir / "date.archive";
    teste::escreverArquivo(path, std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    // Finds the date by its yearKey instead of a fixed place in the object list, so the order of
    // the archived objects does not matter. Reading with plistlib checks the key names and the
    // format without the archiver's own reader.
    const char* script = R"(
import plistlib, sys
top = plistlib.load(open(sys.stdin.readline().strip(), 'rb'))
for o in top['$objects']:
    if isinstance(o, dict) and 'yearKey' in o:
        print(o['yearKey'], o['monthKey'], o['dayKey'], o['hourKey'], o['minuteKey'], o['secondKey'],
              'timeZoneKey' in o)
)";
    // Hour 10 is 12:30 in Paris summer time taken to GMT: the archive holds the GMT record, and
    // the zone goes under its own key.
    EXPECT_EQ(caltest::runPython(script, teste::caminhoNoHost(path) + "\n"), "2008 7 5 10 30 15 True\n");
}

TEST(CALDateArchiveTest, ArchivedExtremesDecodeAndAnswerWithoutTrapping) {
    // 99999999999 lies beyond 32 bits, so a year narrowed on its way through the archive would not
    // come back equal.
    for (std::int64_t v : {INT64_MIN, INT64_MAX, std::int64_t{-1}, std::int64_t{99999999999}}) {
        auto d = dt(2008, 7, 5, 12, 30, 15, named("Europe/Paris"));
        *d->cdate() = _CALCDate{v, v, v, v, v, v};
        auto back = zo::cast<CALDateTime>(roundTrip(d, true));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->cdate()->year, v);
        (void)back->yearOfCommonEra();
        (void)back->dayOfWeek();
        (void)back->description();
        (void)back->timeIntervalSinceDate(fl(2008, 1, 1));
        (void)back->compare(day(2008, 1, 1));
        (void)back->dateRoundedToNextDay();
        back->addYears(1, 1, 1, 1, 1, 1);
    }
    // An archive that names the abstract class is refused, not obeyed: the
    // class name's length marker (binary property list, ASCII string) is cut
    // from 11 to 7 characters, "CALDateOnly" to "CALDate".
    auto data = zo::ZoKeyedArchiver::archivedDataWithRootObject(day(2008, 1, 5));
    std::string bytes(reinterpret_cast<const char*>(data->bytes()), data->length());
    int renamed = 0;
    // The name stays in the bytes and only the marker before it changes, so the next search starts
    // one character further on to avoid finding it again. The leftover letters do no harm to the
    // layout, because a binary property list reaches its objects through a table of offsets.
    for (auto at = bytes.find("CALDateOnly"); at != std::string::npos; at = bytes.find("CALDateOnly", at + 1)) {
        // 0x5b is type 5, an ASCII string, with length 11 in the low half, and 0x57 is the same
        // type with length 7. A name found inside a longer string would fail this check.
        ASSERT_EQ(bytes[at - 1], '\x5b');
        bytes[at - 1] = '\x57';
        ++renamed;
    }
    // Without at least one change the archive would be intact and the refusal below would prove
    // nothing.
    ASSERT_GT(renamed, 0);
    Ref<zo::ZoError> error;
    auto refused = zo::ZoKeyedUnarchiver::unarchivedObjectWithData(
        zo::ZoData::dataWithBytes(bytes.data(), bytes.size()), &error);
    ASSERT_TRUE(error);
    EXPECT_NE(text(error).find("CALDate"), std::string::npos) << text(error);
    EXPECT_FALSE(refused);
}

// A kind that implements none of the abstract operations.
class BareDate : public CALDate {
public:
    // Declares no overrides, so each call on it ends in the base class's version, which is the one
    // under test.
    BareDate() = default;
};

TEST(CALDateAbstractTest, AbstractOperationsWarnAndRaise) {
    auto bare = zo::make<BareDate>();
    // function is the first part of the exception's reason, and warning is looked for inside the
    // one logged line, so the runs of spaces in those texts count.
    struct Case {
        std::function<void()> call;
        const char* warning;  // null: none
        const char* function;
    };
    // CALDateTime appears for dateOnlyFromDate because the call on that class still ends in the
    // abstract version. meetComparisonCondition is the one case that raises without logging.
    const Case cases[] = {
        {[&] { bare->setYear(1, 1, 1, 0, 0, 0, nullptr); },
         "WARNING : - (void) setYear:(ZoInteger)year month:(ZoUInteger)month day:(ZoUInteger)day "
         "hour:(ZoUInteger)hour minute:(ZoUInteger)minute second:(ZoUInteger)second timeZone:(ZoTimeZone *)aTimeZone  "
         "called on abstract class CALDate",
         "_I_CALDate_Private_setYear_month_day_hour_minute_second_timeZone_"},
        {[&] { bare->meetComparisonCondition(1, day(2008, 1, 1)); }, nullptr,
         "_I_CALDate_meetComparisonCondition_withDate_"},
        {[] { CALDate::date(); }, "WARNING : + (id) date   called on abstract class CALDate", "_C_CALDate_date"},
        {[] { CALDate::dateOnlyFromDate(nullptr); },
         "WARNING : + (id) dateOnlyFromDate:(CALDate*)date   called on abstract class CALDate",
         "_C_CALDate_dateOnlyFromDate_"},
        {[] { CALDateTime::dateOnlyFromDate(day(2008, 1, 1)); },
         "WARNING : + (id) dateOnlyFromDate:(CALDate*)date   called on abstract class CALDate",
         "_C_CALDate_dateOnlyFromDate_"},
        {[&] { bare->_initWithTimeIntervalSinceDate(1, nullptr); },
         "WARNING : - (id) initWithTimeInterval:(ZoTimeInterval)seconds sinceDate:(CALDate *)refDate   called on "
         "abstract class CALDate",
         "_I_CALDate_initWithTimeInterval_sinceDate_"},
        {[&] { bare->_initWithStringCalendarFormat(nullptr, nullptr); },
         "WARNING : - (id) initWithString:(ZoString *)description calendarFormat:(ZoString *)format   called on "
         "abstract class CALDate",
         "_I_CALDate_initWithString_calendarFormat_"},
        {[&] { bare->_initWithString(nullptr); },
         "WARNING : - (id) initWithString:(ZoString *)description   called on abstract class CALDate",
         "_I_CALDate_initWithString_"},
        {[&] { bare->offsetFromGMT(); }, "WARNING : - (SInt64) offsetFromGMT   called on abstract class CALDate",
         "_I_CALDate_offsetFromGMT"},
        {[&] { bare->offsetFromGMTForTimeZone(nullptr); },
         "- (SInt64) offsetFromGMTForTimeZone:(ZoTimeZone *)tz   called on abstract class CALDate",
         "_I_CALDate_offsetFromGMTForTimeZone_"},
        {[&] { bare->compare(nullptr); },
         "WARNING : - (ZoComparisonResult) compare:(CALDate *)anotherDate   called on abstract class CALDate",
         "_I_CALDate_compare_"},
        {[&] { bare->years(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         "WARNING : - (void) years:(ZoInteger *)yearsPointer months:(ZoInteger *)monthsPointer days:(ZoInteger "
         "*)daysPointer hours:(ZoInteger *)hoursPointer minutes:(ZoInteger *)minutesPointer seconds:(ZoInteger "
         "*)secondsPointer sinceDate:(CALDate *)date   called on abstract class CALDate",
         "_I_CALDate_years_months_days_hours_minutes_seconds_sinceDate_"},
        {[&] { bare->setTimeZone(nullptr); },
         "WARNING : - (void) setTimeZone:(ZoTimeZone *)timeZone    called on abstract class CALDate",
         "_I_CALDate_setTimeZone_"},
        {[&] { bare->setTimeZoneKeepingLocalDate(nullptr, true); },
         "WARNING : - (void) setTimeZone:(ZoTimeZone *)timeZone keepingLocalDate:(BOOL)keepLocalDate   called on "
         "abstract class CALDate",
         "_I_CALDate_setTimeZone_keepingLocalDate_"},
        {[&] { bare->roundToDay(); }, "WARNING : - (void) roundToDay   called on abstract class CALDate",
         "_I_CALDate_roundToDay"},
        {[&] { bare->addSecondsInGMT(1); },
         "WARNING : - (void) addSecondsInGMT:(SInt64) seconds   called on abstract class CALDate",
         "_I_CALDate_addSecondsInGMT_"},
        {[&] { bare->addYears(0, 0, 0, 0, 0, 1); },
         "WARNING : - (void) addYears:(ZoInteger)year months:(ZoInteger)month days:(ZoInteger)day "
         "hours:(ZoInteger)hour minutes:(ZoInteger)minute seconds:(long long)second   called on abstract class CALDate",
         "_I_CALDate_addYears_months_days_hours_minutes_seconds_"},
        {[&] { bare->takeValueFrom(nullptr); },
         "WARNING : - (void) takeValueFrom:(CALDate *)otherDate   called on abstract class CALDate",
         "_I_CALDate_takeValueFrom_"},
        {[&] { bare->isEqualAsDateOnly(nullptr); },
         "WARNING : - (BOOL) isEqualAsDateOnly:(CALDate*)otherDate   called on abstract class CALDate",
         "_I_CALDate_isEqualAsDateOnly_"},
        {[&] { bare->timeIntervalSinceNow(); },
         "WARNING : - (ZoTimeInterval) timeIntervalSinceNow  called on abstract class CALDate",
         "_I_CALDate_timeIntervalSinceNow"},
        {[&] { bare->description(); }, "WARNING : - (ZoString *) description called on abstract class CALDate",
         "_I_CALDate_description"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::string name;
        EXPECT_EQ(raisedReason(c.call, &name), std::string(c.function) + " method called on abstract class");
        EXPECT_EQ(name, "ZoInternalInconsistencyException");
        if (c.warning) {
            ASSERT_EQ(log.lines.size(), 1u) << c.function;
            EXPECT_NE(log.lines[0].find(c.warning), std::string::npos) << log.lines[0];
        } else {
            EXPECT_TRUE(log.lines.empty()) << c.function;
        }
    }
    // The abstract class itself is never made.
    std::string name;
    // These factories fail at another point than the operations above: the class cannot be
    // allocated, so the exception carries a different reason and no date exists.
    EXPECT_EQ(raisedReason([] { CALDate::dateWithYear(2008, 1, 1, 0, 0, 0, nullptr); }, &name),
              "Trying to alloc CALDate abstract class");
    EXPECT_EQ(name, "ZoInternalInconsistencyException");
    EXPECT_EQ(raisedReason([] { CALDate::distantFuture(); }), "Trying to alloc CALDate abstract class");
    EXPECT_FALSE(CALDate::staticClass()->canCreateInstances());
    // CALDateOnly derives from the floating class, so code that tests for a floating date by class
    // also accepts a day.
    EXPECT_TRUE(zo::ZoClass::classNamed("CALDateOnly")->isSubclassOfClass(CALFloatingDateTime::staticClass()));
    EXPECT_TRUE(zo::ZoClass::classNamed("CALDateTime")->isSubclassOfClass(CALDate::staticClass()));
}

}  // namespace
