// Whole syncs of events and tasks of two framework calendars to two phone
// models unlike each other (SimShapedCalendars: "zones" keeps zones and
// all-day events; "plain" has neither), each run by the SimPhone host
// program against the framework stand-in's truth. Each phone's vCalendar
// text is read with libical's vCalendar converter, the device's
// "CalendarsList" with Python's plistlib.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device_records.hpp"
#include "libical_reader.hpp"
#include "sync_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoTimeZone.hpp"

using namespace zo;
using namespace tressel;
using namespace engine_teste;

namespace {

// Runs whole calendar syncs from a seeded truth to two simulated phones and compares what each
// phone ends up holding with tables worked out by hand. seed() pushes calendars, events and tasks
// through a second client and pulls until they are committed; host() then runs the phone program
// on that truth. phone() reads the resulting records back through libical into Items keyed by
// summary, and check() compares these with Expected rows. seed() has to come before the first
// host() call, because the phones get their data from the truth. Both models share one truth root
// but have a folder and a client identifier each.
const std::string kEvent = HarloEntity_Calendars_Event.utf8();
const std::string kTask = HarloEntity_Calendars_Task.utf8();
const std::string kCalendar = HarloEntity_Calendars_Calendar.utf8();

// One VEVENT or VTODO as libical tells it: property name (with its
// parameters, e.g. "DTSTART;VALUE=DATE") -> value.
struct Item {
    // The text after "BEGIN:", so either VEVENT or VTODO.
    std::string kind;
    // A property that occurs twice under the same key keeps its last value.
    std::map<std::string, std::string> props;
    // Matches the bare name or the name followed by ";", so "DTSTART" finds the key
    // "DTSTART;VALUE=DATE" but not a longer name that merely starts alike. An absent property and
    // an empty one both give "".
    std::string get(const std::string& name) const {
        for (auto& [k, v] : props)
            if (k == name || k.rfind(name + ";", 0) == 0) return v;
        return "";
    }
    std::string param(const std::string& name) const {
        for (auto& [k, v] : props)
            if (k.rfind(name + ";", 0) == 0) return k.substr(name.size() + 1);
        return "";
    }
};

// Keeps a pointer to the open item while walking the lines; it is null outside an item, so the
// enclosing calendar's own properties are passed over. The begin lines are compared whole, which
// needs text whose lines end in a bare newline.
std::vector<Item> itemsOf(const std::string& ical) {
    std::vector<Item> out;
    std::istringstream in(ical);
    std::string line;
    Item* current = nullptr;
    while (std::getline(in, line)) {
        if (line == "BEGIN:VEVENT" || line == "BEGIN:VTODO") {
            // Six characters are "BEGIN:", which leaves the kind.
            out.push_back({line.substr(6), {}});
            // Taken anew after each push_back, since growing the vector may move its elements and
            // leave an earlier pointer dangling.
            current = &out.back();
            continue;
        }
        // Any END line closes the open item, whatever component it names.
        if (line.rfind("END:", 0) == 0) {
            current = nullptr;
            continue;
        }
        auto colon = line.find(':');
        // Splits at the first colon, so colons within the value survive:
        // "DTSTART;VALUE=DATE:20270312" becomes the key "DTSTART;VALUE=DATE" and the value
        // "20270312".
        if (current && colon != std::string::npos) current->props[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return out;
}

// A wall clock in the named zone with seconds at 0; the zone decides which instant it is.
Ref<ZoCalendarDate> at(int y, int mo, int d, int h, int mi, const char* zone) {
    return ZoCalendarDate::dateWithYear(y, mo, d, h, mi, 0, ZoTimeZone::timeZoneWithName(std::string_view(zone)));
}
// Uses localTimeZone() in place of a named zone, which marks the value as a wall clock to be kept:
// 07:00 here is expected at 07:00 in the phone's zone.
Ref<ZoCalendarDate> floating(int y, int mo, int d, int h, int mi) {
    return ZoCalendarDate::dateWithYear(y, mo, d, h, mi, 0, ZoTimeZone::localTimeZone());
}
// Date-only values are days at 12:00 GMT.
Ref<ZoCalendarDate> day(int y, int mo, int d) { return at(y, mo, d, 12, 0, "GMT"); }

class CalendarSync : public ::testing::Test {
protected:
    void SetUp() override {
        // A static setting that belongs to no single session, so it is made before the client and
        // the first session exist.
        HarloSession::setCallsBackFromFrameworkThread(false);
        // The client needs all three entities, since seed() pushes records of each in one session.
        other = registerClient("client.other", {{kEvent, {}}, {kTask, {}}, {kCalendar, {}}});
        ASSERT_TRUE(other);
        // A fatal failure in SetUp() keeps the test body from running; without the converter no
        // phone record could be read.
        ASSERT_TRUE(libical().ok) << "libical's vCalendar converter (libicalvcal) is needed";
    }
    // A function-local static, so the library is set up at the first use and shared by later
    // calls.
    static const LibIcal& libical() {
        static LibIcal l;
        return l;
    }
    std::filesystem::path folder(const std::string& model) const { return root.path() / model; }
    HostOutcome host(const std::string& model) {
        // The client identifier ends in the model's name, so the two phones are two clients to the
        // framework and one phone's sync does not stand for the other's. Both phones live in
        // Paris, which the expected times rely on.
        return runHost(root.path(), folder(model), plistOf("<key>dataClasses</key><array><string>Calendars</string></array>"), 0,
                       {"--calendars", model, "--zone", "Europe/Paris", "--client", "com.ostrel.simphone." + model});
    }
    // summary -> what libical read of the phone's record.
    std::map<std::string, Item> phone(const std::string& model) {
        std::map<std::string, Item> out;
        for (auto& [index, text] : deviceRecords(folder(model) / "device" / "Calendars.records")) {
            std::string ical = libical().read(text);
            // Setting SIMPHONE_DEBUG prints the phone's own text beside libical's reading of it,
            // which shows on which side a difference arises.
            if (std::getenv("SIMPHONE_DEBUG")) std::printf("---- %s %s\n%s\n%s\n", model.c_str(), index.c_str(), text.c_str(), ical.c_str());
            auto items = itemsOf(ical);
            // EXPECT and not ASSERT, because a function that returns a value cannot use gtest's
            // fatal checks.
            EXPECT_EQ(items.size(), 1u) << text << "\n" << ical;
            // Keyed by summary, so the seeded summaries must differ: two records with the same one
            // would collapse into a single entry and upset the count in check().
            if (items.size() == 1) out[items[0].get("SUMMARY")] = items[0];
        }
        return out;
    }

    // The other client's calendars, events and tasks, committed to the truth.
    void seed() {
        auto entities = names({kEvent, kTask, kCalendar});
        auto session = beginSession(other, entities);
        ASSERT_TRUE(session);
        // The ids passed here are the ones that the events and tasks below name in their calendar
        // relationship.
        auto calendar = [&](const char* id, const char* title, bool readOnly) {
            auto r = tressel::testing::record(HarloEntity_Calendars_Calendar, {});
            r->setObject(ZoStr(title), HarloAttribute_Calendars_Calendar_Title.get());
            r->setObject(readOnly ? ZoNumber::yes() : ZoNumber::no(), HarloAttribute_Calendars_Calendar_ReadOnly.get());
            session->pushChangesFromRecord(r, ZoStr(id));
        };
        calendar("home", "Home", false);
        calendar("work", "Work", true);
        auto event = [&](const char* id, const char* summary, Ref<ZoCalendarDate> start, Ref<ZoCalendarDate> end, bool allDay,
                         const char* cal) {
            auto r = tressel::testing::record(HarloEntity_Calendars_Event, {});
            r->setObject(ZoStr(summary), HarloAttribute_Calendars_Event_Summary.get());
            r->setObject(start, HarloAttribute_Calendars_Event_StartDate.get());
            r->setObject(end, HarloAttribute_Calendars_Event_EndDate.get());
            r->setObject(allDay ? ZoNumber::yes() : ZoNumber::no(), HarloAttribute_Calendars_Event_AllDay.get());
            // The relationship is an array of record ids even when it has a single target.
            r->setObject(ZoArray::arrayWithObject(ZoStr(cal)), HarloRelationship_Calendars_Event_Calendar.get());
            session->pushChangesFromRecord(r, ZoStr(id));
        };
        // New York is still on winter time on 10 March 2027 (UTC-5), so 09:00 is 14:00 UTC and
        // 15:00 in Paris.
        event("e.ny", "New York meeting", at(2027, 3, 10, 9, 0, "America/New_York"), at(2027, 3, 10, 10, 0, "America/New_York"),
              false, "home");
        // Paris is at UTC+1 on this date, so 12:30 is 11:30 UTC.
        event("e.paris", "Paris lunch", at(2027, 3, 11, 12, 30, "Europe/Paris"), at(2027, 3, 11, 13, 30, "Europe/Paris"), false,
              "work");
        event("e.float", "Wake up", floating(2027, 3, 9, 7, 0), floating(2027, 3, 9, 7, 30), false, "home");
        // The end day is exclusive in the framework: 12 to 13 March is a single day.
        event("e.day", "Holiday", day(2027, 3, 12), day(2027, 3, 13), true, "home");
        // Covers 15, 16 and 17 March. The phone with zones therefore gets 17 as its end, the one
        // without gets midnight of the 18th.
        event("e.days", "Trip", day(2027, 3, 15), day(2027, 3, 18), true, "work");
        auto task = [&](const char* id, const char* summary, Ref<ZoCalendarDate> due, bool dateOnly, Ref<ZoCalendarDate> done) {
            auto r = tressel::testing::record(HarloEntity_Calendars_Task, {});
            r->setObject(ZoStr(summary), HarloAttribute_Calendars_Task_Summary.get());
            // A null due date leaves out both the date and its date-only flag, so the record has
            // neither attribute.
            if (due) r->setObject(due, HarloAttribute_Calendars_Task_DueDate.get());
            if (due) r->setObject(dateOnly ? ZoNumber::yes() : ZoNumber::no(), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
            if (done) {
                r->setObject(done, HarloAttribute_Calendars_Task_CompletionDate.get());
                // Only a task with a completion date gets a status; the others are pushed without
                // one.
                r->setObject(ZoStr("completed"), HarloAttribute_Calendars_Task_Status.get());
            }
            r->setObject(ZoArray::arrayWithObject(ZoStr("home")), HarloRelationship_Calendars_Task_Calendar.get());
            session->pushChangesFromRecord(r, ZoStr(id));
        };
        // Stored as 12:00 GMT, which is 13:00 in Paris. The two phones treat it differently: one
        // gets 12:00 Paris time (11:00 UTC), the other 13:00 on its wall clock.
        task("t.day", "Pay rent", day(2027, 3, 20), true, nullptr);
        task("t.timed", "Call Ann", at(2027, 3, 21, 18, 0, "Europe/Paris"), false, nullptr);
        task("t.done", "Buy milk", nullptr, false, at(2027, 3, 5, 10, 0, "Europe/Paris"));
        // The pushed records are committed in this order: pull prepared, changes pulled and
        // accepted, acceptance committed, session finished. The hosts run afterwards, as separate
        // programs, and need the finished truth.
        ASSERT_TRUE(tressel::testing::preparePull(session, entities));
        tressel::testing::acceptAll(session, tressel::testing::pullAll(session, entities));
        session->clientCommittedAcceptedChanges();
        session->finishSyncing();
    }
    // The device's "CalendarsList" as plistlib reads it: "title read-only" lines.
    std::string calendarsList(const std::string& model) {
        auto file = folder(model) / "stores" / "CalendarsList";
        // Sorting by title makes the output independent of the dictionary's order. A calendar
        // without the read-only key prints False, as Python's bool(None) does. With "-c", the file
        // path after the program text arrives as sys.argv[1].
        return run("/usr/bin/python3 -c " +
                   quoted(std::string("import plistlib,sys\n") +
                          "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                          "for k in sorted(d, key=lambda k: d[k].get('" + HarloAttribute_Calendars_Calendar_Title.utf8() + "')):\n"
                          "    r = d[k]\n"
                          "    print(r.get('" + HarloAttribute_Calendars_Calendar_Title.utf8() + "'), bool(r.get('" +
                          HarloAttribute_Calendars_Calendar_ReadOnly.utf8() + "')))\n") +
                   " " + quoted(file.string()));
    }

    // Declared before the client, so it is destroyed after it.
    TruthRoot root;
    Ref<HarloClient> other;
};

// One row per record. Properties not listed are not compared, so a row names just what it is meant
// to prove.
struct Expected {
    const char* summary;
    const char* kind;
    std::map<std::string, std::string> props;  // property name (as libical writes it, parameters included) -> value
};

void check(const std::map<std::string, Item>& items, const std::vector<Expected>& table) {
    EXPECT_EQ(items.size(), table.size());
    for (const auto& e : table) {
        SCOPED_TRACE(e.summary);
        auto it = items.find(e.summary);
        ASSERT_NE(it, items.end());
        EXPECT_EQ(it->second.kind, e.kind);
        for (auto& [name, value] : e.props) EXPECT_EQ(it->second.props.count(name) ? it->second.props.at(name) : "<none>", value)
            << name;
    }
}

}  // namespace

TEST_F(CalendarSync, TwoCalendarsGoToAPhoneWithZonesAndToOneWithout) {
    // Both phones read this one seeding, so the second host run also shows that the first phone's
    // sync left the calendars unchanged for the next client.
    seed();
    // The phone with zones (its own zone Paris): instants in UTC, the
    // floating event at its wall clock in the phone's zone, all-day events
    // as days (vCalendar's end is the last day), a date-only due date at
    // 12:00 in the phone's zone.
    HostOutcome zones = host("zones");
    ASSERT_TRUE(zones.ok()) << zones.output;
    check(phone("zones"),
          {
              {"New York meeting", "VEVENT", {{"DTSTART", "20270310T140000Z"}, {"DTEND", "20270310T150000Z"}}},
              {"Paris lunch", "VEVENT", {{"DTSTART", "20270311T113000Z"}, {"DTEND", "20270311T123000Z"}}},
              {"Wake up", "VEVENT", {{"DTSTART", "20270309T060000Z"}, {"DTEND", "20270309T063000Z"}}},
              {"Holiday", "VEVENT", {{"DTSTART;VALUE=DATE", "20270312"}, {"DTEND;VALUE=DATE", "20270312"}}},
              {"Trip", "VEVENT", {{"DTSTART;VALUE=DATE", "20270315"}, {"DTEND;VALUE=DATE", "20270317"}}},
              {"Pay rent", "VTODO", {{"DUE", "20270320T110000Z"}}},
              {"Call Ann", "VTODO", {{"DUE", "20270321T170000Z"}}},
              {"Buy milk", "VTODO", {{"COMPLETED", "20270305T090000Z"}, {"STATUS", "COMPLETED"}}},
          });
    EXPECT_EQ(calendarsList("zones"), "Home False\nWork True\n");

    // The phone without zones or all-day events: Paris wall clocks; all-day
    // events timed from 00:00 to 00:00 of the day after; due dates as days
    // (12:00 GMT, so 13:00 on Paris' clock); no task status; the default priority 3 (the parser's 1) where none was
    // given. libical reads COMPLETED, which iCalendar keeps in UTC, with a
    // "Z"; the phone's text has the wall clock.
    HostOutcome plain = host("plain");
    ASSERT_TRUE(plain.ok()) << plain.output;
    // "Call Ann" is due at 18:00 in Paris, but this phone keeps just the day, hence 13:00 on the
    // 21st. "Trip" ends at midnight of the 18th, the framework's exclusive end, where the other
    // phone has the 17th.
    check(phone("plain"),
          {
              {"New York meeting", "VEVENT", {{"DTSTART", "20270310T150000"}, {"DTEND", "20270310T160000"}, {"PRIORITY", "1"}}},
              {"Paris lunch", "VEVENT", {{"DTSTART", "20270311T123000"}, {"DTEND", "20270311T133000"}}},
              {"Wake up", "VEVENT", {{"DTSTART", "20270309T070000"}, {"DTEND", "20270309T073000"}}},
              {"Holiday", "VEVENT", {{"DTSTART", "20270312T000000"}, {"DTEND", "20270313T000000"}}},
              {"Trip", "VEVENT", {{"DTSTART", "20270315T000000"}, {"DTEND", "20270318T000000"}}},
              {"Pay rent", "VTODO", {{"DUE", "20270320T130000"}, {"PRIORITY", "1"}, {"STATUS", "<none>"}}},
              {"Call Ann", "VTODO", {{"DUE", "20270321T130000"}}},
              {"Buy milk", "VTODO", {{"COMPLETED", "20270305T100000Z"}, {"STATUS", "<none>"}}},
          });
    EXPECT_EQ(calendarsList("plain"), "Home False\nWork True\n");

    // A second sync of each sends nothing.
    for (const char* model : {"zones", "plain"}) {
        SCOPED_TRACE(model);
        // Taken before the second run, so that the comparison below covers the records' text as
        // well as their number.
        auto before = deviceRecords(folder(model) / "device" / "Calendars.records");
        HostOutcome again = host(model);
        ASSERT_TRUE(again.ok()) << again.output;
        // The count shows that no additions were sent; the comparison after it shows that the
        // records did not change by some other call either.
        EXPECT_EQ(again.count("sendAdditions Calendars"), 0);
        EXPECT_EQ(deviceRecords(folder(model) / "device" / "Calendars.records"), before);
    }
}
