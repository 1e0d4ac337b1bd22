// A whole sync of events to a simulated phone (SimShapedCalendars'
// "window" model, which syncs no event before 2008) for a client whose
// archived filters are a date window and the old-event filter the event
// transformer offers for that phone, installed as a host would. The phone's
// vCalendar text is read with libical's vCalendar converter.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shaping/QLOSyncEventTransformer.hpp"
#include "shaping/QLOSyncFilters.hpp"
#include "simphone/SimShapedCalendars.hpp"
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

const char* const kModel = "window";
const std::string kPhoneClient = std::string("com.ostrel.simphone.") + kModel;

const LibIcal& libical() {
    static LibIcal l;
    return l;
}

// The VEVENTs of an iCalendar text: SUMMARY -> property name (with its
// parameters) -> value.
using Events = std::map<std::string, std::map<std::string, std::string>>;
void eventsOf(const std::string& ical, Events& out) {
    std::istringstream in(ical);
    std::string line;
    std::map<std::string, std::string> props;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "BEGIN:VEVENT") {
            inside = true;
            props.clear();
        } else if (line == "END:VEVENT") {
            inside = false;
            out[props["SUMMARY"]] = props;
        } else if (auto colon = line.find(':'); inside && colon != std::string::npos) {
            props[line.substr(0, colon)] = line.substr(colon + 1);
        }
    }
}

// What the device holds of Calendars, read by libical.
Events phoneEvents(const std::filesystem::path& file) {
    Events out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        if (tab == std::string::npos || line.compare(0, tab, "reset") == 0 || line[0] == '+') continue;
        eventsOf(libical().read(unescape(line.substr(tab + 1))), out);
    }
    return out;
}

Ref<ZoCalendarDate> at(int y, int mo, int d, int h, int mi, const char* zone) {
    return ZoCalendarDate::dateWithYear(y, mo, d, h, mi, 0, ZoTimeZone::timeZoneWithName(std::string_view(zone)));
}

const std::map<std::string, std::vector<std::string>> kHeld = {{HarloEntity_Calendars_Event.utf8(), {}},
                                                                {HarloEntity_Calendars_Task.utf8(), {}},
                                                                {HarloEntity_Calendars_Calendar.utf8(), {}},
                                                                {HarloEntity_Calendars_Recurrence.utf8(), {}},
                                                                {HarloEntity_Calendars_DisplayAlarm.utf8(), {}}};

class CalendarFilterSync : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        ASSERT_TRUE(libical().ok) << "libical's vCalendar converter (libicalvcal) is needed";
        other = registerClient("client.other", kHeld);
        ASSERT_TRUE(other);
    }
    std::filesystem::path folder() const { return root.path() / kModel; }
    HostOutcome host() {
        return runHost(root.path(), folder(), plistOf("<key>dataClasses</key><array><string>Calendars</string></array>"), 0,
                       {"--calendars", kModel, "--zone", "Europe/Paris", "--client", kPhoneClient});
    }

    // Another client's events: a yearly birthday series begun in 1990, a
    // monthly series begun in 2007, a single event in 2007, one inside the
    // window and one after it.
    void seed() {
        auto entities = ZoMutableArray::array();
        for (auto& [e, keys] : kHeld) entities->addObject(ZoStr(e));
        auto session = beginSession(other, entities);
        ASSERT_TRUE(session);
        auto cal = tressel::testing::record(HarloEntity_Calendars_Calendar, {});
        cal->setObject(ZoStr("Home"), HarloAttribute_Calendars_Calendar_Title.get());
        session->pushChangesFromRecord(cal, ZoStr("home"));
        auto event = [&](const char* id, const char* summary, Ref<ZoCalendarDate> start, Ref<ZoCalendarDate> end,
                         const char* rule, const char* frequency) {
            auto r = tressel::testing::record(HarloEntity_Calendars_Event, {});
            r->setObject(ZoStr(summary), HarloAttribute_Calendars_Event_Summary.get());
            r->setObject(start, HarloAttribute_Calendars_Event_StartDate.get());
            r->setObject(end, HarloAttribute_Calendars_Event_EndDate.get());
            r->setObject(ZoNumber::no(), HarloAttribute_Calendars_Event_AllDay.get());
            r->setObject(ZoArray::arrayWithObject(ZoStr("home")), HarloRelationship_Calendars_Event_Calendar.get());
            if (rule) {
                tressel::testing::setList(r, HarloRelationship_Calendars_Event_Recurrences.utf8(), {rule});
                auto rr = tressel::testing::record(HarloEntity_Calendars_Recurrence,
                                                   {{HarloAttribute_Calendars_Recurrence_Frequency.utf8(), frequency}});
                tressel::testing::setList(rr, HarloRelationship_Calendars_Recurrence_Owner.utf8(), {id});
                session->pushChangesFromRecord(rr, ZoStr(rule));
            }
            session->pushChangesFromRecord(r, ZoStr(id));
        };
        event("e.birthday", "Birthday", at(1990, 5, 4, 10, 0, "Europe/Paris"), at(1990, 5, 4, 11, 0, "Europe/Paris"), "r.birthday",
              "yearly");
        event("e.rent", "Rent", at(2007, 2, 1, 9, 0, "Europe/Paris"), at(2007, 2, 1, 9, 30, "Europe/Paris"), "r.rent", "monthly");
        event("e.dentist", "Dentist", at(2007, 6, 1, 9, 0, "Europe/Paris"), at(2007, 6, 1, 10, 0, "Europe/Paris"), nullptr, nullptr);
        event("e.meeting", "Meeting", at(2008, 3, 10, 9, 0, "Europe/Paris"), at(2008, 3, 10, 10, 0, "Europe/Paris"), nullptr,
              nullptr);
        event("e.fair", "Fair", at(2010, 9, 1, 9, 0, "Europe/Paris"), at(2010, 9, 1, 18, 0, "Europe/Paris"), nullptr, nullptr);
        ASSERT_TRUE(tressel::testing::preparePull(session, entities));
        tressel::testing::acceptAll(session, tressel::testing::pullAll(session, entities));
        session->clientCommittedAcceptedChanges();
        session->finishSyncing();
    }

    TruthRoot root;
    Ref<HarloClient> other;
};

}  // namespace

TEST_F(CalendarFilterSync, OnlyWhatTheWindowAndTheOldEventFilterPassReachesThePhoneAndTheOldBirthdayMovesIntoTheWindow) {
    seed();
    // The phone client, registered with the filters a host installs: the
    // ones the event transformer offers for this phone, and a window over
    // 2008.
    auto client = registerClient(kPhoneClient, kHeld);
    ASSERT_TRUE(client);
    auto description = simphone::simShapedCalendarsDescription(kModel);
    ASSERT_TRUE(description);
    auto* calendars = cast<ZoDictionary>(
        cast<ZoDictionary>(description->objectForKey(ZoStr("SyncDataClasses")))->objectForKey(ZoStr("Calendars")));
    ASSERT_TRUE(calendars);
    auto transformer = make<shaping::QLOSyncEventTransformer>();
    transformer->initWithProperties(calendars);
    auto filters = ZoMutableArray::arrayWithArray(transformer->extraFiltersForClientIdentifier(client->clientIdentifier()));
    ASSERT_EQ(filters->count(), 1u) << "the phone syncs no event before 2008";
    ASSERT_TRUE(cast<shaping::QLOSynctFilterOldEvent>(filters->objectAtIndex(0)));
    filters->addObject(shaping::QLOSyncEventFilterWindow::initWithStartDateEndDate(at(2008, 1, 1, 0, 0, "GMT"),
                                                                                  at(2009, 1, 1, 0, 0, "GMT")));
    client->setFilters(filters);

    HostOutcome outcome = host();
    ASSERT_TRUE(outcome.ok()) << outcome.output;
    Events events = phoneEvents(folder() / "device" / "Calendars.records");
    std::vector<std::string> summaries;
    for (auto& [s, props] : events) summaries.push_back(s);
    // The monthly series and the single event of 2007 are older than the
    // phone takes; the fair is after the window.
    EXPECT_EQ(summaries, (std::vector<std::string>{"Birthday", "Meeting"}));
    // The yearly series begun in 1990 reaches the phone as a yearly rule,
    // its first occurrence moved into 2008.
    auto& birthday = events["Birthday"];
    EXPECT_EQ(birthday["DTSTART"], "20080504T080000Z");
    EXPECT_EQ(birthday["DTEND"], "20080504T090000Z");
    EXPECT_NE(birthday["RRULE"].find("FREQ=YEARLY"), std::string::npos) << birthday["RRULE"];
    EXPECT_EQ(events["Meeting"]["DTSTART"], "20080310T080000Z");

    // A second sync sends nothing more.
    HostOutcome again = host();
    ASSERT_TRUE(again.ok()) << again.output;
    EXPECT_EQ(again.count("sendAdditions Calendars"), 0);
}
