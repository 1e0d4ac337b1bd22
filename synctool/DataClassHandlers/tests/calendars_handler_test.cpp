// The calendars handler: versions, both record conversions (instants checked
// against Python's zoneinfo, in a fixed local zone), the date window of older
// devices, colours, organizers, the calendar filter with its day limit, the
// default calendar, deletions, and the filter refresh.
#include <gtest/gtest.h>

#include <cstdio>

#include "pasta_temp.hpp"
#include "session_support.hpp"
#include "synctool/CalendarsDataClassHandler.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoColor.hpp"
#include "zo/ZoURL.hpp"
#include "zo/ZoUserDefaults.hpp"

using namespace synctool;
using zo::cast;
using zo::ZoCalendarDate;
using zo::ZoColor;
using zo::ZoDate;
using zo::ZoMutableArray;
using zo::ZoMutableDictionary;
using zo::ZoStr;
using zo::ZoTimeZone;
namespace t = tressel;

namespace {

// SetUp and pythonOffset both use this name; the expected offsets fit the handler's results only
// while the two agree.
const char* const kLocalZone = "Europe/Berlin";

// The user defaults of this program live in a folder of the test's own.
struct PreferencesFolder {
    teste::PastaTemp folder;
    // The one object of this type is built during static initialization, before main runs a test,
    // so the variable is in place before any test reads user defaults. The final 1 replaces a
    // value inherited from the environment.
    PreferencesFolder() { setenv("ZO_PREFERENCES_DIR", folder.caminho().c_str(), 1); }
} const gPreferences;

// Gives each test a known local zone and a fixed clock, because date conversions depend on the
// first and day limits on the second.
class CalendarsHandler : public ::testing::Test {
protected:
    void SetUp() override {
        ZoTimeZone::setDefaultTimeZone(ZoTimeZone::timeZoneWithName(std::string_view(kLocalZone)));
        CalendarsDataClassHandler::setNowForTesting(1700000000);  // 2023-11-14 22:13:20 GMT
    }
    void TearDown() override { CalendarsDataClassHandler::setNowForTesting(0); }
};

// The version call is more than a check: the handler behaves differently for older devices after
// it, as supportsOldEvents shows. Its result is ignored here, so tests about acceptance build
// their handler themselves.
Ref<CalendarsDataClassHandler> handler(int version = 110) {
    auto h = zo::make<CalendarsDataClassHandler>();
    h->initWithDataClassName(t::HarloDataClass_Calendars, nullptr);
    h->canSyncWithVersion(ZoNumber::numberWithInt(version));
    return h;
}

// Null values are skipped, so a table row can express a missing field by giving nullptr.
Ref<ZoMutableDictionary> rec(const zo::ZoConstantString& entity,
                             std::initializer_list<std::pair<const char*, Ref<ZoObject>>> values = {}) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), t::HarloRecordEntityNameKey.get());
    for (auto& [k, v] : values)
        if (v) r->setObject(v, ZoStr(k));
    return r;
}
// Serves for relations, which are arrays of record identifiers even for a single target, and also
// for lists of calendar titles in filter criteria.
Ref<ZoArray> ids(std::initializer_list<const char*> list) {
    auto a = ZoMutableArray::array();
    for (auto* s : list) a->addObject(ZoStr(s));
    return a;
}
// Makes a date that carries the GMT zone, in contrast to at1970, whose date has an instant but no
// zone.
Ref<ZoObject> gmt(int y, int mo, int d, int h, int mi, int s) {
    return ZoCalendarDate::dateWithYear(y, mo, d, h, mi, s, ZoTimeZone::timeZoneForSecondsFromGMT(0));
}
Ref<ZoObject> at1970(double seconds) { return ZoDate::dateWithTimeIntervalSince1970(seconds); }
// The argument must be a date, since the cast result is used unchecked. Dates with a zone work
// too, so instants can be compared whatever zone they carry.
double secs(const ZoObject* d) { return cast<ZoDate>(const_cast<ZoObject*>(d))->timeIntervalSince1970(); }
// Tells whether a conversion left a zone on the date: a date without one gives "<plain>".
std::string zoneOf(const ZoObject* d) {
    auto* c = cast<ZoCalendarDate>(const_cast<ZoObject*>(d));
    return c ? c->timeZone()->name()->utf8() : "<plain>";
}
// Maps identifiers to records; the handler looks up owners, calendars and recurrences of other
// records by these identifiers.
Ref<t::HarloRecordSnapshot> snapshotOf(std::initializer_list<std::pair<const char*, Ref<ZoMutableDictionary>>> records) {
    auto all = ZoMutableDictionary::dictionary();
    for (auto& [id, r] : records) all->setObject(r, ZoStr(id));
    auto s = t::HarloRecordSnapshot::snapshotWithRecords(all);
    return s;
}
// The local zone's offset at an instant, from Python's zoneinfo.
long pythonOffset(double seconds1970) {
    // Asks a separate implementation, so that the expected values don't come from the date code
    // under test. In Berlin the result is 3600 in winter and 7200 in summer.
    char cmd[256];
    std::snprintf(cmd, sizeof cmd,
                  "/usr/bin/python3 -c 'import datetime,zoneinfo;print(int(datetime.datetime.fromtimestamp(%.0f,"
                  "zoneinfo.ZoneInfo(\"%s\")).utcoffset().total_seconds()))'",
                  seconds1970, kLocalZone);
    FILE* p = popen(cmd, "r");
    // No zone has such an offset, so it marks failure, whether the pipe didn't open or Python
    // printed no number.
    long off = -999999;
    if (p) {
        if (std::fscanf(p, "%ld", &off) != 1) off = -999999;
        pclose(p);
    }
    return off;
}
const char* kStart = "start date";
const char* kEnd = "end date";

}  // namespace

// Syncing starts at version 103 and old events at 109, so the rows cover both sides of each
// boundary.
TEST_F(CalendarsHandler, VersionsAndEntities) {
    struct Row {
        int version;
        bool syncs, oldEvents;
    } rows[] = {{102, false, false}, {103, true, false}, {107, true, false}, {108, true, false}, {109, true, true}};
    for (auto& r : rows) {
        // Built by hand because the handler() helper discards the result of canSyncWithVersion,
        // which is what this row checks.
        auto h = zo::make<CalendarsDataClassHandler>();
        h->initWithDataClassName(t::HarloDataClass_Calendars, nullptr);
        EXPECT_EQ(h->canSyncWithVersion(ZoNumber::numberWithInt(r.version)), r.syncs) << r.version;
        EXPECT_EQ(h->supportsOldEvents(), r.oldEvents) << r.version;
    }
    auto h = handler();
    EXPECT_EQ(h->getVersion()->intValue(), 110);
    EXPECT_FALSE(h->refreshIfSlowSync());
    EXPECT_EQ(h->entityNamesToSync()->count(), 5u);  // a client without attendees, order or tasks
    EXPECT_EQ(h->entityNamesInOrderToPull()->count(), 4u);
    EXPECT_FALSE(h->entityNamesToIgnorePullTruth());
    EXPECT_EQ(h->entityNamesOfRecordsToMutate()->count(), 8u);
    EXPECT_EQ(h->filterForceDayInterval(), 30);
    EXPECT_EQ(h->defaultCalendarName()->utf8(), "Home");
}

// The device holds an all-day event as midnight to one second before the next midnight, the
// framework as noon to noon, both in GMT.
TEST_F(CalendarsHandler, AllDayEventsBothWays) {
    auto h = handler();
    auto device = rec(t::HarloEntity_Calendars_Event, {{kStart, gmt(2009, 3, 2, 0, 0, 0)}, {kEnd, gmt(2009, 3, 2, 23, 59, 59)},
                                                       {"all day", ZoNumber::numberWithInt(1)},
                                                       {"calendar", ids({"c1"})},
                                                       {"exception dates", ZoArray::arrayWithObject(gmt(2009, 3, 9, 0, 0, 0))}});
    auto fw = h->mutateRecordFromTargetForTressel(device, ZoStr("e1"));
    ASSERT_TRUE(fw);
    EXPECT_EQ(secs(fw->objectForKey(kStart)), secs(gmt(2009, 3, 2, 12, 0, 0)));
    // The end gains one second and twelve hours: 23:59:59 on 2 March becomes midnight, then noon
    // on 3 March.
    EXPECT_EQ(secs(fw->objectForKey(kEnd)), secs(gmt(2009, 3, 3, 12, 0, 0)));
    // Compares with the zone name of another GMT date, so the test needn't know how that name is
    // spelled.
    EXPECT_EQ(zoneOf(fw->objectForKey(kStart)), zoneOf(gmt(2009, 1, 1, 0, 0, 0)));
    auto* ex = cast<ZoArray>(fw->objectForKey("exception dates"));
    ASSERT_TRUE(ex && ex->count() == 1);
    // Exception dates must move by the same twelve hours as the start, or they would no longer
    // match the days they exclude.
    EXPECT_EQ(secs(ex->objectAtIndex(0)), secs(gmt(2009, 3, 9, 12, 0, 0)));
    // And back unchanged.
    auto back = h->mutateRecordFromTresselForTarget(cast<ZoDictionary>(fw->mutableCopy()), nullptr, ZoStr("e1"), nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(secs(back->objectForKey(kStart)), secs(device->objectForKey(kStart)));
    EXPECT_EQ(secs(back->objectForKey(kEnd)), secs(device->objectForKey(kEnd)));
    // The device gets a date without a zone and, as the next check shows, no zone key either: an
    // all-day event belongs to a day, not to a place.
    EXPECT_EQ(zoneOf(back->objectForKey(kStart)), "<plain>");
    EXPECT_FALSE(back->objectForKey("start date.timezone"));
    EXPECT_EQ(secs(cast<ZoArray>(back->objectForKey("exception dates"))->objectAtIndex(0)), secs(gmt(2009, 3, 9, 0, 0, 0)));

    // A framework all-day event starting at midnight keeps its start, loses a second at its end.
    auto midnight = rec(t::HarloEntity_Calendars_Event, {{kStart, gmt(2010, 5, 1, 0, 0, 0)}, {kEnd, gmt(2010, 5, 2, 0, 0, 0)},
                                                         {"all day", ZoNumber::numberWithInt(1)}});
    auto out = h->mutateRecordFromTresselForTarget(midnight, nullptr, ZoStr("e2"), nullptr);
    ASSERT_TRUE(out);
    // The start is already midnight, so the twelve hours are not taken off, which would have moved
    // the event to 30 April.
    EXPECT_EQ(secs(out->objectForKey(kStart)), secs(gmt(2010, 5, 1, 0, 0, 0)));
    EXPECT_EQ(secs(out->objectForKey(kEnd)), secs(gmt(2010, 5, 1, 23, 59, 59)));
}

// The device sends a zone name beside the dates, while the framework keeps the zone inside them.
// The conversion moves it from one place to the other and must leave the instants alone.
TEST_F(CalendarsHandler, TimedEventsAndTheirZones) {
    auto h = handler();
    struct Row {
        const char* zoneKey;  // under "start date.timezone"; nullptr: none
        const char* zone;     // the zone the framework's dates take
    } rows[] = {{"America/New_York", "America/New_York"}, {"Nowhere/Atlantis", kLocalZone}, {nullptr, kLocalZone}};
    // A known zone is used as given; an unknown name and a missing one both fall back to the local
    // zone.
    for (auto& r : rows) {
        SCOPED_TRACE(r.zoneKey ? r.zoneKey : "no zone");
        auto device = rec(t::HarloEntity_Calendars_Event,
                          {{kStart, gmt(2012, 7, 4, 15, 0, 0)}, {kEnd, gmt(2012, 7, 4, 16, 30, 0)},
                           {"calendar", ids({"c1"})}});
        if (r.zoneKey) device->setObject(ZoStr(r.zoneKey), "start date.timezone");
        auto fw = h->mutateRecordFromTargetForTressel(device, ZoStr("e1"));
        ASSERT_TRUE(fw);
        // The key is used up by the conversion, because the dates themselves now carry the zone.
        EXPECT_FALSE(fw->objectForKey("start date.timezone"));
        EXPECT_EQ(secs(fw->objectForKey(kStart)), secs(device->objectForKey(kStart)));
        EXPECT_EQ(secs(fw->objectForKey(kEnd)), secs(device->objectForKey(kEnd)));
        EXPECT_EQ(zoneOf(fw->objectForKey(kStart)), r.zone);
        EXPECT_EQ(zoneOf(fw->objectForKey(kEnd)), r.zone);
        // Back: the zone's name goes under the key, the instants stay.
        auto back = h->mutateRecordFromTresselForTarget(fw, nullptr, ZoStr("e1"), nullptr);
        ASSERT_TRUE(back);
        EXPECT_EQ(secs(back->objectForKey(kStart)), secs(device->objectForKey(kStart)));
        auto* name = cast<ZoString>(back->objectForKey("start date.timezone"));
        // For the rows that fell back, the device receives the local zone's name, which differs
        // from what it sent or is new to it.
        EXPECT_EQ(name ? name->utf8() : "<none>", r.zone);
    }
    // A floating event carries no zone to the device.
    auto floating = rec(t::HarloEntity_Calendars_Event,
                        {{kStart, gmt(2012, 7, 4, 15, 0, 0)}, {"floatingGMTDate", gmt(2012, 7, 4, 15, 0, 0)}});
    auto out = h->mutateRecordFromTresselForTarget(floating, nullptr, ZoStr("e3"), nullptr);
    ASSERT_TRUE(out);
    // The floating date marks an event that is not tied to a zone, so naming the local one would
    // pin it down.
    EXPECT_FALSE(out->objectForKey("start date.timezone"));
    // An event without a start is dropped both ways.
    auto noStart = rec(t::HarloEntity_Calendars_Event, {{kEnd, gmt(2012, 7, 4, 16, 0, 0)}, {"calendar", ids({"c1"})}});
    // Without a start there is nothing to place the event by, and an end alone doesn't save it.
    EXPECT_FALSE(h->mutateRecordFromTargetForTressel(noStart, ZoStr("e4")));
    EXPECT_FALSE(h->mutateRecordFromTresselForTarget(noStart, nullptr, ZoStr("e4"), nullptr));
}

TEST_F(CalendarsHandler, TaskAndRecurrenceDatesAgainstZoneinfo) {
    // Winter and summer instants of the local zone.
    for (double instant : {1231581600.0, 1246960800.0}) {  // 2009-01-10 10:00 GMT, 2009-07-07 10:00 GMT
        SCOPED_TRACE(instant);
        long off = pythonOffset(instant);
        // Stops here if Python gave no answer, so the failure marker is not used as an offset in
        // the sums below.
        ASSERT_NE(off, -999999);
        struct Row {
            int version;
            bool allDayOwner;
            double until;  // expected, seconds since 1970
        } rows[] = {{106, false, instant - off}, {107, false, instant + off}, {110, true, instant - 43199}};
        // The January instant with an offset of 3600 gives 1231578000 for version 106 and
        // 1231585200 for 107, as the sign turns between them. With an all-day owner it is
        // 1231538401, twelve hours less one second earlier.
        for (auto& r : rows) {
            auto h = handler(r.version);
            if (r.allDayOwner) {
                // The owner must be converted before its recurrence. This handler has no snapshot,
                // so this call is its only way to learn that the owner lasts all day.
                h->mutateRecordFromTargetForTressel(
                    rec(t::HarloEntity_Calendars_Event,
                        {{kStart, gmt(2009, 1, 1, 0, 0, 0)}, {"all day", ZoNumber::numberWithInt(1)}, {"calendar", ids({"c"})}}),
                    ZoStr("owner"));
            }
            auto recurrence = rec(t::HarloEntity_Calendars_Recurrence, {{"until", at1970(instant)}, {"owner", ids({"owner"})}});
            auto fw = h->mutateRecordFromTargetForTressel(recurrence, ZoStr("r1"));
            ASSERT_TRUE(fw);
            EXPECT_EQ(secs(fw->objectForKey("until")), r.until) << r.version;
        }
        auto h = handler();
        // Due dates are days: midnight GMT on the device.
        double midnight = instant - 36000;
        // Both instants are at 10:00 GMT, so taking off 36000 seconds gives the midnight that a
        // due date needs.
        auto task = rec(t::HarloEntity_Calendars_Task, {{"due date", at1970(midnight)}, {"completion date", at1970(instant)},
                                                        {"calendar", ids({"c"})}});
        auto fw = h->mutateRecordFromTargetForTressel(task, ZoStr("t1"));
        ASSERT_TRUE(fw);
        // Due dates get the same noon as all-day events: midnight plus 43200 seconds, together
        // with the flag for a date without a time.
        EXPECT_EQ(secs(fw->objectForKey("due date")), midnight + 43200);
        EXPECT_EQ(fw->objectForKey("due date is date only")->description()->utf8(), "1");
        // The completion date moves by the local offset, to 09:00 GMT in January and 08:00 GMT in
        // July. The way back has to undo exactly this.
        EXPECT_EQ(secs(fw->objectForKey("completion date")), instant - off);
        // The completion date goes back to its instant.
        auto back = h->mutateRecordFromTresselForTarget(fw, nullptr, ZoStr("t1"), nullptr);
        ASSERT_TRUE(back);
        EXPECT_EQ(secs(back->objectForKey("completion date")), instant);
        EXPECT_EQ(secs(back->objectForKey("due date")), midnight);
    }
}

// Device colours are lists of numbers from 0 to 255, framework colours are objects with parts from
// 0 to 1. Unreadable lists give no colour, but the calendar itself is still converted.
TEST_F(CalendarsHandler, Colours) {
    auto h = handler();
    // Gives calendar c9 a blue of its own, which the row with a negative component must bring
    // back.
    h->setSnapshot(snapshotOf({{"c9", rec(t::HarloEntity_Calendars_Calendar,
                                          {{"color", ZoColor::colorWithCalibratedRed(0, 0, 1, 1)}})}}));
    // Takes plain pointers to numbers that are temporaries in the rows, so the array has to be
    // built within the same expression.
    auto n = [](std::initializer_list<ZoObject*> parts) { return ZoArray::arrayWithObjects(parts); };
    // Makes every component a double, so the row with 0.5 can be written; 255.0 must still count
    // as a whole number.
    auto i = [](double v) { return ZoNumber::numberWithDouble(v); };
    struct Row {
        const char* what;
        const char* id;
        Ref<ZoObject> components;
        const char* colour;  // "r g b a", or "<none>"
    } rows[] = {
        {"red with alpha 128", "c1", n({i(255).get(), i(0).get(), i(0).get(), i(128).get()}), "1 0 0 1"},
        {"two components", "c2", n({i(255).get(), i(0).get()}), "<none>"},
        {"not integers", "c3", n({ZoStr("red").get(), i(0).get(), i(0).get()}), "<none>"},
        {"a fraction", "c4", n({i(0.5).get(), i(0).get(), i(0).get()}), "<none>"},
        {"no list", "c5", ZoStr("255,0,0"), "<none>"},
        {"clamped", "c6", n({i(300).get(), i(0).get(), i(51).get()}), "1 0 0.2 1"},
        {"negative: the snapshot's colour", "c9", n({i(-1).get(), i(0).get(), i(0).get()}), "0 0 1 1"},
    };
    // Values are clamped and then divided by 255: 300 becomes 1 and 51 becomes 0.2. The fourth
    // component is ignored, so alpha 128 still gives 1.
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto cal = rec(t::HarloEntity_Calendars_Calendar, {{"title", ZoStr("Work")}, {"colorComponents", r.components}});
        auto fw = h->mutateRecordFromTargetForTressel(cal, ZoStr(r.id));
        ASSERT_TRUE(fw);
        // The device's key must go in every row, even when no colour could be made from it.
        EXPECT_FALSE(fw->objectForKey("colorComponents"));
        auto* c = cast<ZoColor>(fw->objectForKey("color"));
        // Keeps this text when there is no colour, so both outcomes go through the same
        // comparison.
        char text[64] = "<none>";
        if (c)
            std::snprintf(text, sizeof text, "%g %g %g %g", c->redComponent(), c->greenComponent(), c->blueComponent(),
                          c->alphaComponent());
        EXPECT_STREQ(text, r.colour);
    }
    auto cal = rec(t::HarloEntity_Calendars_Calendar, {{"color", ZoColor::colorWithCalibratedRed(0.5, 1, 0, 0.25)},
                                                       {"subscription_url", zo::ZoURL::URLWithString(std::string_view("http://a.example/f.ics"))}});
    auto out = h->mutateRecordFromTresselForTarget(cal, nullptr, ZoStr("c7"), nullptr);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->objectForKey("color"));
    // The way back cuts off fractions: 0.5 times 255 is 127.5 and becomes 127, 0.25 gives 63.75
    // and becomes 63. Alpha is sent here, though it is ignored coming in.
    EXPECT_EQ(out->objectForKey("colorComponents")->description()->utf8(),
              ZoArray::arrayWithObjects({ZoNumber::numberWithInt(127).get(), ZoNumber::numberWithInt(255).get(),
                                         ZoNumber::numberWithInt(0).get(), ZoNumber::numberWithInt(63).get()})
                  ->description()
                  ->utf8());
    EXPECT_EQ(out->objectForKey("subscription_url")->description()->utf8(), "http://a.example/f.ics");
    // A device URL that reads as none drops the record.
    auto bogus = rec(t::HarloEntity_Calendars_Calendar, {{"subscription_url", ZoStr("http://a b/%zz")}});
    EXPECT_FALSE(h->mutateRecordFromTargetForTressel(bogus, ZoStr("c8")));
}

// Devices below version 109 can't take dates far in the past or future. Events outside the window
// are dropped with what they own, while single dates outside it are adjusted.
TEST_F(CalendarsHandler, TheDateWindowOfOlderDevices) {
    auto event = [] {
        return rec(t::HarloEntity_Calendars_Event,
                   {{kStart, gmt(1932, 12, 31, 10, 0, 0)}, {kEnd, gmt(1932, 12, 31, 11, 0, 0)}});
    };
    auto inRange = [] {
        return rec(t::HarloEntity_Calendars_Event, {{kStart, gmt(2020, 1, 1, 10, 0, 0)}, {kEnd, gmt(2020, 1, 1, 11, 0, 0)}});
    };
    auto alarmOf = [](const char* owner, Ref<ZoObject> trigger) {
        return rec(t::HarloEntity_Calendars_AudioAlarm, {{"owner", ids({owner})}, {"triggerdate", trigger}});
    };
    // The two versions on either side of the boundary, so each expectation below turns on this one
    // step.
    for (int version : {108, 109}) {
        SCOPED_TRACE(version);
        auto h = handler(version);
        // Alarms and recurrences name only their owner's identifier, so both events must be in the
        // snapshot to be judged.
        h->setSnapshot(snapshotOf({{"old", event()}, {"new", inRange()}}));
        bool old = version < 109;
        auto e = h->mutateRecordFromTresselForTarget(event(), nullptr, ZoStr("old"), nullptr);
        EXPECT_EQ(e == nullptr, old);
        EXPECT_EQ(h->mutateRecordFromTresselForTarget(alarmOf("old", gmt(1932, 12, 31, 9, 0, 0)), nullptr, ZoStr("a1"), nullptr) ==
                      nullptr,
                  old);
        auto recurrence = rec(t::HarloEntity_Calendars_Recurrence, {{"owner", ids({"old"})}});
        // The recurrence has no date of its own; it is dropped for version 108 only because its
        // owner is.
        EXPECT_EQ(h->mutateRecordFromTresselForTarget(recurrence, nullptr, ZoStr("r1"), nullptr) == nullptr, old);
        auto late = h->mutateRecordFromTresselForTarget(alarmOf("new", gmt(2070, 1, 1, 0, 0, 0)), nullptr, ZoStr("a2"), nullptr);
        ASSERT_TRUE(late);
        // An alarm date that is too late is replaced by the start of its event, so 2070 becomes 1
        // January 2020 at 10:00 and the alarm is still sent.
        EXPECT_EQ(secs(late->objectForKey("triggerdate")), old ? secs(gmt(2020, 1, 1, 10, 0, 0)) : secs(gmt(2070, 1, 1, 0, 0, 0)));
        auto until = rec(t::HarloEntity_Calendars_Recurrence, {{"owner", ids({"new"})}, {"until", gmt(2080, 1, 1, 0, 0, 0)}});
        auto u = h->mutateRecordFromTresselForTarget(until, nullptr, ZoStr("r2"), nullptr);
        ASSERT_TRUE(u);
        // An end in 2080 is removed instead of moved, which leaves a recurrence without end for
        // the older device.
        EXPECT_EQ(u->objectForKey("until") == nullptr, old);
    }
}

// Records that belong to an event or task go to the device only with one known owner of a kind
// that is synced.
TEST_F(CalendarsHandler, OwnedRecordsAndOrganizers) {
    auto h = handler();
    auto withOrganizer = [](const char* organizer) {
        return rec(t::HarloEntity_Calendars_Event, {{kStart, gmt(2020, 1, 1, 10, 0, 0)}, {"organizer", ids({organizer})}});
    };
    // Here e1 names o1 as its organizer and e2 names o9; e7 is left out on purpose, so rows that
    // refer to it have an unknown owner.
    h->setSnapshot(snapshotOf({{"e1", withOrganizer("o1")}, {"e2", withOrganizer("o9")}, {"t1", rec(t::HarloEntity_Calendars_Task)}}));
    struct Row {
        const char* what;
        Ref<ZoMutableDictionary> record;
        const char* id;
        bool sent;
    } rows[] = {
        {"organizer of its event", rec(t::HarloEntity_Calendars_Organizer, {{"owner", ids({"e1"})}}), "o1", true},
        {"organizer whose event names another", rec(t::HarloEntity_Calendars_Organizer, {{"owner", ids({"e2"})}}), "o1", false},
        {"organizer without event", rec(t::HarloEntity_Calendars_Organizer, {{"owner", ids({"e7"})}}), "o1", false},
        {"alarm of two owners", rec(t::HarloEntity_Calendars_DisplayAlarm, {{"owner", ids({"e1", "e2"})}}), "a1", false},
        {"alarm of an unknown owner", rec(t::HarloEntity_Calendars_DisplayAlarm, {{"owner", ids({"e7"})}}), "a2", false},
        {"alarm of a task, without tasks", rec(t::HarloEntity_Calendars_DisplayAlarm, {{"owner", ids({"t1"})}}), "a3", false},
        {"alarm of an event", rec(t::HarloEntity_Calendars_DisplayAlarm, {{"owner", ids({"e1"})}}), "a4", true},
    };
    // An organizer needs the link in both directions: o1 is sent with owner e1, but not with e2,
    // which names another organizer.
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(h->mutateRecordFromTresselForTarget(r.record, nullptr, ZoStr(r.id), nullptr) != nullptr, r.sent);
    }
    // Organizers and attendees of a client without attendees are dropped from the device.
    EXPECT_FALSE(h->mutateRecordFromTargetForTressel(rec(t::HarloEntity_Calendars_Attendee), ZoStr("x")));
}

// An event passes if its calendar is among the chosen ones and it is recent enough, or if a main
// event or a recurrence keeps it alive. Alarms follow their owner, and tasks follow their
// calendar.
TEST_F(CalendarsHandler, TheCalendarFilter) {
    // Must equal the instant fixed in SetUp, since the rows count their days back from it.
    const double now = 1700000000, day = 86400;
    // The start lies 40 days back, outside the limit of 30, so only the end or an extra field can
    // let the event pass. Extra fields are set last and may replace the start.
    auto ev = [&](const char* cal, Ref<ZoObject> end, std::initializer_list<std::pair<const char*, Ref<ZoObject>>> more = {}) {
        auto e = rec(t::HarloEntity_Calendars_Event, {{kStart, at1970(now - 40 * day)}, {"calendar", ids({cal})}});
        if (end) e->setObject(end, ZoStr(kEnd));
        for (auto& [k, v] : more) e->setObject(v, ZoStr(k));
        return e;
    };
    auto criteria = ZoMutableDictionary::dictionary();
    criteria->setObject(ZoNumber::numberWithInt(30), CalendarFilterDayLimitKey.get());
    criteria->setObject(ids({"Work", "Birthdays"}), CalendarFilterCalendarsKey.get());
    criteria->setObject(ZoNumber::numberWithBool(true), CalendarFilterBirthdayCalendarKey.get());
    auto h = handler();
    // Holds what the rows refer to: "main" ended two days ago, rNo has no end, rOld ended 35 days
    // ago, and e29 is the owner that the kept alarm looks up.
    h->setSnapshot(snapshotOf({
        {"cW", rec(t::HarloEntity_Calendars_Calendar, {{"title", ZoStr("Work")}})},
        {"cH", rec(t::HarloEntity_Calendars_Calendar, {{"title", ZoStr("Home")}})},
        {"cB", rec(t::HarloEntity_Calendars_Calendar, {{"title", ZoStr("Birthdays")}, {"com.ostrel.nodrel.type", ZoStr("birthday")}})},
        {"main", ev("cW", at1970(now - 2 * day))},
        {"rNo", rec(t::HarloEntity_Calendars_Recurrence)},
        {"rOld", rec(t::HarloEntity_Calendars_Recurrence, {{"until", at1970(now - 35 * day)}})},
        {"e29", ev("cW", at1970(now - 29 * day))},
    }));
    h->setFilteringCriteria(criteria);
    // Thirty days are 2592000 seconds, so the limit is 1697408000. An end 29 days ago lies after
    // it, one 31 days ago before it.
    EXPECT_EQ(h->dayLimit(), 1700000000 - 30 * 86400);
    struct Row {
        const char* what;
        Ref<ZoMutableDictionary> record;
        const char* id;
        bool applies;
    } rows[] = {
        {"ended 29 days ago", ev("cW", at1970(now - 29 * day)), "e29", true},
        {"ended 31 days ago", ev("cW", at1970(now - 31 * day)), "e31", false},
        {"ended 31 days ago, main event in range", ev("cW", at1970(now - 31 * day), {{"main event", ids({"main"})}}), "d31", true},
        {"ended 31 days ago, a recurrence without end", ev("cW", at1970(now - 31 * day), {{"recurrences", ids({"rOld", "rNo"})}}), "p31", true},
        {"ended 31 days ago, a recurrence that ended", ev("cW", at1970(now - 31 * day), {{"recurrences", ids({"rOld"})}}), "q31", false},
        {"no end, started 40 days ago: judged by its start", ev("cW", nullptr), "n40", false},
        {"no end, started yesterday", ev("cW", nullptr, {{kStart, at1970(now - day)}}), "n1", true},
        {"in a calendar not synced", ev("cH", at1970(now)), "eH", false},
        {"in no calendar", rec(t::HarloEntity_Calendars_Event, {{kStart, at1970(now)}}), "e0", false},
        {"the chosen calendar", rec(t::HarloEntity_Calendars_Calendar, {{"title", ZoStr("Work")}}), "cW", true},
        {"another calendar", rec(t::HarloEntity_Calendars_Calendar, {{"title", ZoStr("Home")}}), "cH", false},
        {"the birthday calendar, though chosen", rec(t::HarloEntity_Calendars_Calendar, {{"title", ZoStr("Birthdays")}, {"com.ostrel.nodrel.type", ZoStr("birthday")}}), "cB", false},
        {"an alarm of a kept event", rec(t::HarloEntity_Calendars_DisplayAlarm, {{"owner", ids({"e29"})}}), "a1", true},
        {"an alarm of a dropped event", rec(t::HarloEntity_Calendars_DisplayAlarm, {{"owner", ids({"e31"})}}), "a2", false},
        {"an alarm of none", rec(t::HarloEntity_Calendars_DisplayAlarm), "a3", false},
        {"a task in a synced calendar", rec(t::HarloEntity_Calendars_Task, {{"calendar", ids({"cW"})}}), "t1", true},
        {"a task elsewhere", rec(t::HarloEntity_Calendars_Task, {{"calendar", ids({"cH"})}}), "t2", false},
    };
    // The birthday calendar is refused even though its title is on the chosen list, because the
    // birthday key in the criteria outweighs the list.
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(h->shouldApplyRecord(r.record, ZoStr(r.id)), r.applies);
    }

    // Only the birthday key: no filter at all, the birthday calendar passes.
    auto birthday = handler();
    birthday->setFilteringCriteria(ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithBool(true),
                                                                            CalendarFilterBirthdayCalendarKey.get()));
    EXPECT_TRUE(birthday->shouldApplyRecord(rec(t::HarloEntity_Calendars_Calendar, {{"com.ostrel.nodrel.type", ZoStr("birthday")}}),
                                            ZoStr("cB")));
    // Day limits that are bogus or reach before 1970.
    struct Limit {
        Ref<ZoObject> days;
        std::int64_t limit;
    } limits[] = {{ZoNumber::numberWithInt(0), 0},
                  {ZoNumber::numberWithInt(-5), 0},
                  {ZoNumber::numberWithInt(19675), 1700000000 - 19675LL * 86400},
                  {ZoNumber::numberWithInt(19676), 0},
                  {ZoNumber::numberWithLongLong(1LL << 62), 0},
                  {ZoStr("30"), 0}};
    // 19675 days are 1699920000 seconds and leave a limit of 80000; one day more would give -6400,
    // before 1970, so the limit is 0. Multiplying 2 to the 62nd days by 86400 would not fit 64
    // bits, and this too must end as 0.
    for (auto& l : limits) {
        auto x = handler();
        x->setFilteringCriteria(ZoDictionary::dictionaryWithObjectForKey(l.days, CalendarFilterDayLimitKey.get()));
        EXPECT_EQ(x->dayLimit(), l.limit) << l.days->description()->utf8();
    }
    // Criteria of the wrong kind: no filter.
    auto wrong = handler();
    wrong->setFilteringCriteria(ids({"Work"}));
    EXPECT_TRUE(wrong->shouldApplyRecord(rec(t::HarloEntity_Calendars_Calendar, {{"title", ZoStr("Home")}}), ZoStr("c")));
}

// New criteria are due once the last refresh is at least the interval old: 29 days is too soon for
// the usual 30, and exactly 30 is enough. An interval of -1 turns refreshing off even when there
// was none before.
TEST_F(CalendarsHandler, TheFilterRefresh) {
    const double now = 1700000000, day = 86400;
    struct Row {
        int forceInterval;   // the user default; 0: none
        Ref<ZoObject> last;  // the last refresh
        bool refreshed;
    } rows[] = {{0, nullptr, true},
                {0, at1970(now - 29 * day), false},
                {0, at1970(now - 30 * day), true},
                {-1, nullptr, false},
                {5, at1970(now - 6 * day), true}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.forceInterval);
        auto* defaults = zo::ZoUserDefaults::standardUserDefaults();
        // User defaults outlive the row, so a row without an interval has to remove what an
        // earlier one stored.
        if (r.forceInterval)
            defaults->setObject(ZoNumber::numberWithInt(r.forceInterval), CalendarDefaultFilterForceDayIntervalKey.get());
        else
            defaults->removeObjectForKey(CalendarDefaultFilterForceDayIntervalKey.utf8());
        auto h = handler();
        auto criteria = ZoMutableDictionary::dictionary();
        criteria->setObject(ZoNumber::numberWithInt(30), CalendarFilterDayLimitKey.get());
        if (r.last) criteria->setObject(r.last, CalendarFilterLastCalendarFilterDateKey.get());
        h->setFilteringCriteria(criteria);
        auto fresh = cast<ZoDictionary>(h->updateFilterCriteriaAfterPushing());
        // Null means that the criteria still hold and nothing needs to be stored.
        EXPECT_EQ(fresh != nullptr, r.refreshed);
        if (fresh) {
            // The refresh date is the fixed clock's instant, and the other criteria must be
            // carried over, as the day limit shows.
            EXPECT_EQ(secs(fresh->objectForKey(CalendarFilterLastCalendarFilterDateKey.get())), now);
            EXPECT_EQ(fresh->objectForKey(CalendarFilterDayLimitKey.get())->description()->utf8(), "30");
        }
    }
    // Removed at the end too, because VersionsAndEntities expects the built-in interval of 30 in
    // the same program.
    zo::ZoUserDefaults::standardUserDefaults()->removeObjectForKey(CalendarDefaultFilterForceDayIntervalKey.utf8());
}

TEST_F(CalendarsHandler, DeletionsThatGetANewIdentifier) {
    auto h = handler();
    struct Row {
        const char* id;
        bool renamed;
    } rows[] = {{"8/12", true}, {"08/3", true}, {"9/12", false}, {"812", false}, {"8/1/2", false}, {"x/8", false}};
    // A new identifier is given only when one slash separates two parts and the first reads as the
    // number 8, with a leading zero allowed. A second slash, another number or swapped parts give
    // null.
    for (auto& r : rows) EXPECT_EQ(h->noteDeletedRecordFromTressel(ZoStr(r.id)) != nullptr, r.renamed) << r.id;
}

// The client stores a calendar title, but it counts only once a pushed calendar with that title
// proves writable; in the other cases the name stays "Home".
TEST_F(CalendarsHandler, TheDefaultCalendarChoice) {
    struct Row {
        const char* what;
        const char* chosen;  // PellinSyncNewRecordCalendarKey on the client; nullptr: none
        std::vector<std::pair<const char*, Ref<ZoMutableDictionary>>> pushed;
        const char* name;  // defaultCalendarName afterwards
    } rows[] = {
        {"none chosen", nullptr, {}, "Home"},
        {"a writable one", "Work", {{"c1", rec(t::HarloEntity_Calendars_Calendar, {{"title", ZoStr("Work")}})}}, "Work"},
        {"read-only", "Work",
         {{"c1", rec(t::HarloEntity_Calendars_Calendar, {{"title", ZoStr("Work")}, {"read only", ZoNumber::numberWithBool(true)}})}},
         "Home"},
        {"a CalDAV one", "Work",
         {{"c1", rec(t::HarloEntity_Calendars_Calendar,
                     {{"title", ZoStr("Work")}, {"com.ostrel.Sorrindel.calDAVInfo", ZoNumber::numberWithBool(true)}})}},
         "Home"},
    };
    // Declared outside the loop, so it outlives every client registered in the rows.
    tressel::testing::TruthRoot root;
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto client = tressel::testing::registerClient("com.ostrel.Sorrindel.cal", {{t::HarloEntity_Calendars_Calendar.utf8(), {}}});
        // Set in every row, because all of them register the same client identifier and each needs
        // its own choice.
        client->setObject(r.chosen ? ZoStr(r.chosen).get() : nullptr, PellinSyncNewRecordCalendarKey.get());
        auto h = zo::make<CalendarsDataClassHandler>();
        h->initWithDataClassName(t::HarloDataClass_Calendars, client);
        h->setSnapshot(snapshotOf({}));
        // The handler learns about read-only and CalDAV calendars from these calls, so they have
        // to come before the name is asked for.
        for (auto& [id, record] : r.pushed) h->noteTargetPushedRecord(record, ZoStr(id));
        EXPECT_EQ(h->defaultCalendarName()->utf8(), r.name);
    }
}

// Runs a whole session: the device pushes a read-only calendar and an event without one, the
// handler makes a calendar for the event, and the pull brings both back.
TEST_F(CalendarsHandler, ACalendarIsMadeForTheDevicesNewEventsAndSentBackWithThem) {
    using namespace tressel::testing;
    TruthRoot root;
    t::HarloSession::setCallsBackFromFrameworkThread(false);
    // The client starts out holding no records of either entity.
    std::map<std::string, std::vector<std::string>> held = {{t::HarloEntity_Calendars_Calendar.utf8(), {}},
                                                            {t::HarloEntity_Calendars_Event.utf8(), {}}};
    auto client = registerClient("com.ostrel.Sorrindel.cal", held);
    client->setObject(ZoStr("Work"), PellinSyncNewRecordCalendarKey.get());
    auto entities = names({&t::HarloEntity_Calendars_Calendar, &t::HarloEntity_Calendars_Event});
    auto s = beginSession(client, entities);
    ASSERT_TRUE(s);
    auto h = zo::make<CalendarsDataClassHandler>();
    h->initWithDataClassName(t::HarloDataClass_Calendars, client);
    h->setSession(s);
    ASSERT_TRUE(h->canSyncWithVersion(ZoNumber::numberWithInt(109)));
    // The filter names neither Work nor Home, so their presence in the updated criteria further
    // down must come from the handler.
    h->setFilteringCriteria(ZoDictionary::dictionaryWithObjectForKey(ids({"Private"}), CalendarFilterCalendarsKey.get()));
    s->clientWantsToPushAllRecordsForEntityNames(entities);
    h->clientWillStartPushingRecords(2);
    // The chosen calendar is read-only on the device: new events go to a new "Home".
    std::vector<std::pair<const char*, Ref<ZoMutableDictionary>>> pushed = {
        {"c1", rec(t::HarloEntity_Calendars_Calendar, {{"title", ZoStr("Work")}, {"read only", ZoNumber::numberWithBool(true)}})},
        {"e1", rec(t::HarloEntity_Calendars_Event, {{kStart, gmt(2030, 1, 1, 9, 0, 0)}, {kEnd, gmt(2030, 1, 1, 10, 0, 0)}})},
    };
    // Each record is noted before it is converted, and the calendar precedes the event. The
    // handler must know that Work is read-only by the time e1 needs a calendar.
    for (auto& [id, record] : pushed) {
        h->noteTargetPushedRecord(record, ZoStr(id));
        // A null result is a dropped record and must not be pushed.
        if (auto out = h->mutateRecordFromTargetForTressel(record, ZoStr(id))) s->pushChangesFromRecord(out, ZoStr(id));
    }
    EXPECT_EQ(h->defaultCalendarName()->utf8(), "Home");
    h->clientFinishedPushingRecords();
    // Asked for only after pushing has finished, when the calendars used for new events are
    // settled.
    auto criteria = cast<ZoDictionary>(h->updateFilterCriteriaAfterPushing());
    ASSERT_TRUE(criteria);
    // The existing choice stays first, followed by the calendar chosen on the client and the new
    // one; without them the filter would hold back the event just pushed.
    EXPECT_EQ(text(criteria->objectForKey(CalendarFilterCalendarsKey.get())), "Private,Work,Home");
    ASSERT_TRUE(preparePull(s, entities));
    auto changes = pullAll(s, entities);
    // The new calendar's identifier is not known beforehand, so it is found through its title
    // among the pulled changes.
    std::string homeId;
    for (auto& [id, c] : changes)
        if (c->record() && text(c->record()->objectForKey("title")) == "Home") homeId = id;
    ASSERT_FALSE(homeId.empty());
    ASSERT_TRUE(changes.count("e1"));
    // The event was pushed without a calendar and comes back pointing to the new one, so the
    // device learns where its event went.
    EXPECT_EQ(text(changes["e1"]->record()->objectForKey("calendar")), homeId);
    // The checks need nothing beyond the pulled changes, so the session is cancelled rather than
    // completed.
    s->cancelSyncing();
}
