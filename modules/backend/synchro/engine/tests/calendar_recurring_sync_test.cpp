// Recurring events synced end to end by the SimPhone host program: a phone
// that holds recurrence rules ("rules") and one that takes single
// occurrences inside the expansion window ("norules"). Each phone's
// vCalendar text is read with libical's vCalendar converter; the expected
// occurrences are python3-dateutil's expansion of the framework's rules in
// each event's zone.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ZoMutableDictionary+QLOSettings.hpp"
#include "simphone/SimPhone.hpp"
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

const std::string kEvent = HarloEntity_Calendars_Event.utf8();
const std::string kTask = HarloEntity_Calendars_Task.utf8();
const std::string kCalendar = HarloEntity_Calendars_Calendar.utf8();
const std::string kRecurrence = HarloEntity_Calendars_Recurrence.utf8();
const std::string kAlarm = HarloEntity_Calendars_DisplayAlarm.utf8();

// One VEVENT as libical tells it: property name (with its parameters) ->
// values (EXDATE may come more than once).
struct Item {
    // Keys keep their parameters, so one property can stand under several keys, such as EXDATE and
    // EXDATE;VALUE=DATE.
    std::map<std::string, std::vector<std::string>> props;
    // Matches the bare name or the name followed by a semicolon, so a longer property name with
    // the same beginning does not match. A missing property gives an empty string. front() needs a
    // nonempty list, which holds because itemsOf creates an entry by pushing a value into it.
    std::string get(const std::string& name) const {
        for (auto& [k, v] : props)
            if (k == name || k.rfind(name + ";", 0) == 0) return v.front();
        return "";
    }
    // Splits at commas as well, so two EXDATE lines with one date each and one line with both
    // dates give the same list.
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> out;
        for (auto& [k, v] : props)
            if (k == name || k.rfind(name + ";", 0) == 0)
                for (auto& value : v) {
                    std::stringstream parts(value);
                    std::string one;
                    while (std::getline(parts, one, ',')) out.push_back(one);
                }
        return out;
    }
};

// Reads line by line and collects properties while inside a VEVENT or VTODO; lines outside, such
// as the calendar's own header, are dropped. The BEGIN and END comparisons are exact, so the text
// must have bare newlines.
std::vector<Item> itemsOf(const std::string& ical) {
    std::vector<Item> out;
    std::istringstream in(ical);
    std::string line;
    Item* current = nullptr;
    while (std::getline(in, line)) {
        if (line == "BEGIN:VEVENT" || line == "BEGIN:VTODO") {
            out.emplace_back();
            // The pointer leads into the vector, and growth can move its elements. It is set anew
            // after each emplace_back, so an outdated one is not used.
            current = &out.back();
            continue;
        }
        if (line == "END:VEVENT" || line == "END:VTODO") {
            current = nullptr;
            continue;
        }
        auto colon = line.find(':');
        // Splits at the first colon, which leaves later colons in the value.
        if (current && colon != std::string::npos) current->props[line.substr(0, colon)].push_back(line.substr(colon + 1));
    }
    return out;
}

// Takes the year, month and day that dayOf shows in its own zone and puts the given clock time on
// that day in another zone. It does not convert an instant: a day from left, with 9, 0 and New
// York, is 09:00 in New York on that same date.
Ref<ZoCalendarDate> at(const ZoCalendarDate* dayOf, int h, int mi, const char* zone) {
    return ZoCalendarDate::dateWithYear(dayOf->yearOfCommonEra(), dayOf->monthOfYear(), dayOf->dayOfMonth(), h, mi, 0,
                                        ZoTimeZone::timeZoneWithName(std::string_view(zone)));
}
// Date-only values are days at 12:00 GMT.
Ref<ZoCalendarDate> day(const ZoCalendarDate* dayOf) { return at(dayOf, 12, 0, "GMT"); }
// Gives 8 characters for a day and 15 for a day with time, such as 20080310T090000. The zone is
// not in the text, so callers append it or compare only times of one zone. The tests rely on these
// lengths when they cut or measure start texts.
std::string wall(const ZoCalendarDate* d, bool dayOnly) {
    char text[32];
    if (dayOnly)
        std::snprintf(text, sizeof text, "%04d%02d%02d", int(d->yearOfCommonEra()), int(d->monthOfYear()), int(d->dayOfMonth()));
    else
        std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", int(d->yearOfCommonEra()), int(d->monthOfYear()),
                      int(d->dayOfMonth()), int(d->hourOfDay()), int(d->minuteOfHour()), int(d->secondOfMinute()));
    return text;
}
// left is a Sunday, so the remainder of an offset from it by 7 is the weekday: 17 is 2 * 7 + 3, a
// Wednesday, and 12 is 7 + 5, a Friday.
Ref<ZoCalendarDate> plusDays(const ZoCalendarDate* d, int days) { return d->dateByAddingYears(0, 0, days, 0, 0, 0); }

// A series of the framework and what the oracle needs of it.
struct Series {
    std::string summary;
    std::string rule;  // iCalendar RRULE value
    // The first occurrence; the rule repeats from this start.
    Ref<ZoCalendarDate> start, end;
    // The zone in which the rule is expanded, so a weekly 09:00 series keeps its local time when
    // the clocks change.
    const char* zone;
    bool allDay = false;
    // Starts of occurrences the series leaves out. Each must fall on a real occurrence to have an
    // effect.
    std::vector<Ref<ZoCalendarDate>> exceptions;
};

// Sets up one framework store with a client that supplies the events, and runs the host program
// against it for one phone model at a time. The usual order is makeSeries, seed, then host; phone
// reads back what the device holds, oracle says which occurrences it should show, and truthEvents
// tells what the framework holds.
class RecurringCalendarSync : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        other = registerClient("client.other",
                               {{kEvent, {}}, {kTask, {}}, {kCalendar, {}}, {kRecurrence, {}}, {kAlarm, {}}});
        ASSERT_TRUE(other);
        ASSERT_TRUE(libical().ok) << "libical's vCalendar converter (libicalvcal) is needed";
        // Empty settings give the default window: left is this week's Sunday at 00:00 and right is
        // 63 days later. The host gets no window settings in its plist either.
        auto settings = ZoMutableDictionary::dictionary();
        left = engine::qlo_leftExpansionWindow(settings);
        right = engine::qlo_rightExpansionWindow(settings);
    }
    static const LibIcal& libical() {
        static LibIcal l;
        return l;
    }
    // The window the host worked with is this test's unless a week began
    // meanwhile.
    bool sameWindow() const {
        // Needs a new dictionary but no check of the right side, since both sides are counted from
        // the same anchor and move together.
        auto settings = ZoMutableDictionary::dictionary();
        return engine::qlo_leftExpansionWindow(settings)->isEqual(left.get());
    }
    // Each model has its own folder, while all of them work on the one framework store under root.
    // That is how a change on one phone can reach the other.
    std::filesystem::path folder(const std::string& model) const { return root.path() / model; }
    // killAt is the step at which the host is to be killed; the default 0 is used for runs that
    // should end normally. The client identifier contains the model, so the two phones are
    // separate clients to the framework.
    HostOutcome host(const std::string& model, int killAt = 0) {
        return runHost(root.path(), folder(model), plistOf("<key>dataClasses</key><array><string>Calendars</string></array>"), killAt,
                       {"--calendars", model, "--zone", "Europe/Paris", "--client", "com.ostrel.simphone." + model});
    }
    // Converts each device record by itself and expects exactly one event in it. The check does
    // not stop the loop, so a bad record is reported with its text and the remaining ones are
    // still returned.
    std::vector<Item> phone(const std::string& model) {
        std::vector<Item> out;
        for (auto& [index, text] : deviceRecords(folder(model) / "device" / "Calendars.records")) {
            std::string ical = libical().read(text);
            if (std::getenv("SIMPHONE_DEBUG")) std::printf("---- %s %s\n%s\n%s\n", model.c_str(), index.c_str(), text.c_str(), ical.c_str());
            auto items = itemsOf(ical);
            EXPECT_EQ(items.size(), 1u) << text << "\n" << ical;
            for (auto& i : items) out.push_back(i);
        }
        return out;
    }

    // The framework's records, committed by another client.
    void seed() {
        // makeSeries must have run before, because the detached event below is built from
        // detachedOriginal and detachedSeries.
        auto entities = names({kEvent, kTask, kCalendar, kRecurrence, kAlarm});
        auto session = beginSession(other, entities);
        ASSERT_TRUE(session);
        auto calendar = tressel::testing::record(HarloEntity_Calendars_Calendar, {});
        calendar->setObject(ZoStr("Home"), HarloAttribute_Calendars_Calendar_Title.get());
        calendar->setObject(ZoNumber::no(), HarloAttribute_Calendars_Calendar_ReadOnly.get());
        session->pushChangesFromRecord(calendar, ZoStr("home"));
        // Builds the part that all events share and returns the record unpushed, so the caller can
        // add rules, exception dates or alarms before pushing it.
        auto event = [&](const std::string& summary, const ZoCalendarDate* start,
                         const ZoCalendarDate* end, bool allDay) {
            auto r = tressel::testing::record(HarloEntity_Calendars_Event, {});
            r->setObject(ZoStr(summary), HarloAttribute_Calendars_Event_Summary.get());
            r->setObject(const_cast<ZoCalendarDate*>(start), HarloAttribute_Calendars_Event_StartDate.get());
            r->setObject(const_cast<ZoCalendarDate*>(end), HarloAttribute_Calendars_Event_EndDate.get());
            r->setObject(allDay ? ZoNumber::yes() : ZoNumber::no(), HarloAttribute_Calendars_Event_AllDay.get());
            r->setObject(ZoArray::arrayWithObject(ZoStr("home")), HarloRelationship_Calendars_Event_Calendar.get());
            return r;
        };
        int n = 0;
        for (auto& s : series) {
            // Identifiers follow the position in series: the first is s0 with rule r0, the fifth
            // s4 with rule r4. detachedSeries names its series by this scheme.
            const std::string id = "s" + std::to_string(n), ruleId = "r" + std::to_string(n);
            ++n;
            auto r = event(s.summary, s.start, s.end, s.allDay);
            // The link is written on both records: the event lists its rule here, and ruleRecord
            // gives the rule its owner.
            tressel::testing::setList(r, HarloRelationship_Calendars_Event_Recurrences.utf8(), {ruleId.c_str()});
            if (!s.exceptions.empty()) {
                auto ex = ZoMutableArray::array();
                for (auto& d : s.exceptions) ex->addObject(d);
                r->setObject(ex, HarloAttribute_Calendars_Event_ExceptionDates.get());
            }
            session->pushChangesFromRecord(r, ZoStr(id));
            session->pushChangesFromRecord(ruleRecord(s.rule, id), ZoStr(ruleId));
        }
        // The detached event of the lunch series: its occurrence moved three
        // hours later.
        auto moved = event("Lunch moved", plusDays(detachedOriginal, 0)->dateByAddingYears(0, 0, 0, 3, 0, 0),
                           detachedOriginal->dateByAddingYears(0, 0, 0, 4, 0, 0), false);
        // The original date says which occurrence of the main event this one replaces. It keeps
        // 12:00 although the event itself now runs from 15:00 to 16:00.
        moved->setObject(detachedOriginal, HarloAttribute_Calendars_Event_OriginalDate.get());
        tressel::testing::setList(moved, HarloRelationship_Calendars_Event_MainEvent.utf8(), {detachedSeries.c_str()});
        session->pushChangesFromRecord(moved, ZoStr("moved"));
        // A plain event with a display alarm 15 minutes before.
        auto plain = event("Dentist", at(plusDays(left, 9), 10, 0, "Europe/Paris"),
                           at(plusDays(left, 9), 11, 0, "Europe/Paris"), false);
        tressel::testing::setList(plain, HarloRelationship_Calendars_Event_DisplayAlarms.utf8(), {"alarm"});
        session->pushChangesFromRecord(plain, ZoStr("plain"));
        auto alarm = tressel::testing::record(HarloEntity_Calendars_DisplayAlarm, {});
        // The trigger is in seconds relative to the start: 15 * 60 = 900, negative because it
        // comes before.
        alarm->setObject(ZoNumber::numberWithInt(-900), HarloAttribute_Calendars_AudioAlarm_Triggerduration.get());
        tressel::testing::setList(alarm, HarloRelationship_Calendars_DisplayAlarm_Owner.utf8(), {"plain"});
        session->pushChangesFromRecord(alarm, ZoStr("alarm"));
        // The pushed records are followed by a full pull phase in which everything offered is
        // accepted and committed. Finishing the session ends this client's part before a host
        // runs.
        ASSERT_TRUE(tressel::testing::preparePull(session, entities));
        tressel::testing::acceptAll(session, tressel::testing::pullAll(session, entities));
        session->clientCommittedAcceptedChanges();
        session->finishSyncing();
    }
    // A recurrence record of the framework from an iCalendar RRULE value.
    static Ref<ZoMutableDictionary> ruleRecord(const std::string& rule, const std::string& owner) {
        // FREQ=MONTHLY;BYDAY=2TU becomes frequency monthly, interval 1, day tuesday and position
        // 2. FREQ is required: at() throws when it is missing or not in the table, which shows a
        // mistyped rule at once.
        auto r = tressel::testing::record(HarloEntity_Calendars_Recurrence, {});
        std::map<std::string, std::string> parts;
        std::stringstream in(rule);
        std::string part;
        while (std::getline(in, part, ';')) parts[part.substr(0, part.find('='))] = part.substr(part.find('=') + 1);
        std::map<std::string, std::string> freq = {
            {"DAILY", "daily"}, {"WEEKLY", "weekly"}, {"MONTHLY", "monthly"}, {"YEARLY", "yearly"}};
        std::map<std::string, std::string> days = {{"MO", "monday"}, {"TU", "tuesday"}, {"WE", "wednesday"},
                                                   {"TH", "thursday"}, {"FR", "friday"}, {"SA", "saturday"},
                                                   {"SU", "sunday"}};
        r->setObject(ZoStr(freq.at(parts.at("FREQ"))), HarloAttribute_Calendars_Recurrence_Frequency.get());
        // A rule without INTERVAL repeats at every step of its frequency, so 1 is written out.
        r->setObject(ZoNumber::numberWithInt(parts.count("INTERVAL") ? std::stoi(parts["INTERVAL"]) : 1),
                     HarloAttribute_Calendars_Recurrence_Interval.get());
        // Without COUNT the attribute is left unset and the series has no end.
        if (parts.count("COUNT")) r->setObject(ZoNumber::numberWithInt(std::stoi(parts["COUNT"])),
                                               HarloAttribute_Calendars_Recurrence_Count.get());
        if (parts.count("BYDAY")) {
            // One day, with its position in the month when given ("2TU").
            std::string byday = parts["BYDAY"];
            // The last two characters are the weekday and what precedes them is the position: 2TU
            // gives 2, while TU alone gives 0 for every such day.
            int position = byday.size() > 2 ? std::stoi(byday.substr(0, byday.size() - 2)) : 0;
            // Days and positions are parallel lists, so each gets exactly one entry here.
            r->setObject(ZoArray::arrayWithObject(ZoStr(days.at(byday.substr(byday.size() - 2)))),
                         HarloAttribute_Calendars_Recurrence_Bydaydays.get());
            r->setObject(ZoArray::arrayWithObject(ZoNumber::numberWithInt(position)),
                         HarloAttribute_Calendars_Recurrence_Bydayfreq.get());
        }
        tressel::testing::setList(r, HarloRelationship_Calendars_Recurrence_Owner.utf8(), {owner.c_str()});
        return r;
    }

    // The series of the test, placed around this week's window: a weekly
    // New York series with an exception date, a monthly series on the
    // second Tuesday, a yearly all-day birthday, a daily all-day series and
    // a weekly Paris series with a detached event.
    void makeSeries() {
        // left is a Sunday at 00:00.
        auto wed = plusDays(left, 3 - 21);
        // Starts on the Wednesday 18 days before left, so the series is already running when the
        // window opens. The exception at left + 10 is 28 days later, exactly four weeks, and
        // therefore removes a real occurrence.
        series.push_back({"Standup", "FREQ=WEEKLY", at(wed, 9, 0, "America/New_York"), at(wed, 9, 30, "America/New_York"),
                          "America/New_York", false, {at(plusDays(left, 10), 9, 0, "America/New_York")}});
        auto tue = plusDays(left, 2 - 70);
        // The start, 68 days before left, is a Tuesday but not necessarily the second of its
        // month; it lies outside the window, so this does not matter. Second Tuesdays are at most
        // 35 days apart, so the 63 days of the window hold at least one, which the tests that
        // delete a Board occurrence need.
        series.push_back({"Board", "FREQ=MONTHLY;BYDAY=2TU", at(tue, 18, 0, "Europe/Paris"), at(tue, 19, 0, "Europe/Paris"),
                          "Europe/Paris", false, {}});
        // Going back four years from left + 17 makes an anniversary, not the first birthday, fall
        // into the window.
        auto birthday = plusDays(left, 17)->dateByAddingYears(-4, 0, 0, 0, 0, 0);
        // The end of an all-day event is the following day, so a single day has start and end one
        // day apart.
        series.push_back({"Birthday", "FREQ=YEARLY", day(birthday), day(plusDays(birthday, 1)), "GMT", true, {}});
        auto first = plusDays(left, 24);  // a Wednesday
        // Five days from left + 24 to left + 28, all inside the window, so the count ends the
        // series before the window does.
        series.push_back({"Camp", "FREQ=DAILY;COUNT=5", day(first), day(plusDays(first, 1)), "GMT", true, {}});
        auto fri = plusDays(left, 5 - 14);
        // Begins on the Friday nine days before left.
        series.push_back({"Lunch", "FREQ=WEEKLY", at(fri, 12, 0, "Europe/Paris"), at(fri, 13, 0, "Europe/Paris"),
                          "Europe/Paris", false, {}});
        // Lunch is the fifth series pushed, and seed numbers from 0. Inserting a series before it
        // changes this identifier and the fixed series indexes in the tests.
        detachedSeries = "s4";
        // Friday of the second week, 21 days after the first lunch, so it is an occurrence the
        // rule produces.
        detachedOriginal = at(plusDays(left, 12), 12, 0, "Europe/Paris");
    }

    // dateutil's occurrences of the series in the window, less exception
    // dates and the detached original: "summary<TAB>start" lines.
    std::string oracle(const std::string& shown) {
        // The JSON is put together without escaping, so summaries, zones and rules must contain no
        // quotes or backslashes.
        std::string json = "{\"left\": " + std::to_string(left->timeIntervalSince1970()) +
                           ", \"right\": " + std::to_string(right->timeIntervalSince1970()) + ", \"shown\": \"" + shown +
                           "\", \"series\": [";
        for (std::size_t i = 0; i < series.size(); ++i) {
            auto& s = series[i];
            auto shownStart = s.start;
            std::vector<std::string> except;
            // Exceptions use the same form as the start: a bare date for all-day series, date and
            // time for the others.
            for (auto& d : s.exceptions) except.push_back(wall(d, s.allDay));
            // The rule still produces the detached occurrence at its old time, so it has to be
            // left out here; the moved event is checked separately.
            if ("s" + std::to_string(i) == detachedSeries) except.push_back(wall(detachedOriginal, false));
            json += std::string(i ? ", " : "") + "{\"summary\": \"" + s.summary + "\", \"start\": \"" +
                    wall(shownStart, s.allDay) + "\", \"zone\": \"" + s.zone + "\", \"rule\": \"" + s.rule +
                    "\", \"except\": [";
            for (std::size_t j = 0; j < except.size(); ++j) json += std::string(j ? ", " : "") + "\"" + except[j] + "\"";
            json += "]}";
        }
        json += "]}";
        std::filesystem::path input = root.path() / "series.json";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the script below reads it.
        std::ofstream(input) << json;
        return run("/usr/bin/python3 " + quoted(std::string(ENGINE_ORACLES) + "/expand_series.py") + " < " +
                   quoted(input.string()));
    }

    // The framework's events, one line each (see truth_events.py).
    std::string truthEvents() {
        return run("/usr/bin/python3 " + quoted(std::string(ENGINE_ORACLES) + "/truth_events.py") + " " +
                   quoted(root.file().string()));
    }

    // Counts in the store's file itself, so leftover records that truthEvents does not print as a
    // line of their own are noticed too.
    int truthRecordsOf(const std::string& entity) {
        int n = 0;
        for (auto& [id, r] : pythonRecords(root.file()))
            if (r[HarloRecordEntityNameKey.utf8()] == entity) ++n;
        return n;
    }

    // Declared first and therefore destroyed last, after the client that was registered while it
    // existed.
    TruthRoot root;
    Ref<HarloClient> other;
    Ref<ZoCalendarDate> left, right;
    // The order is fixed and the tests index into it: 0 Standup, 1 Board, 2 Birthday, 3 Camp, 4
    // Lunch.
    std::vector<Series> series;
    std::string detachedSeries;
    Ref<ZoCalendarDate> detachedOriginal;
};

// Sorts its own copy and ends each line with a newline, as the script's output does. Repeated
// lines stay, so an occurrence sent twice makes a comparison fail.
std::string sortedLines(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

// Both phones are measured against one expected list. The first must hold exactly these
// occurrences as single records; the rules of the second are expanded by the same script and must
// give the same list. Repeated syncs then have to be quiet.
TEST_F(RecurringCalendarSync, SeriesReachAPhoneWithoutRulesAsTheirOccurrencesAndAPhoneWithRulesAsRules) {
    makeSeries();
    seed();

    // The phone without rules (nor zones, nor all-day events): each
    // occurrence in the window as a record of its own, at Paris's wall
    // clock, all-day ones from 00:00.
    HostOutcome plain = host("norules");
    ASSERT_TRUE(plain.ok()) << plain.output;
    // A host that started in the next week would have used a window seven days later, and the
    // comparison with left and right would mean nothing.
    if (!sameWindow()) GTEST_SKIP() << "a week began during the sync";
    std::vector<std::string> occurrences, others;
    // Serves two purposes: it tells all-day series from timed ones, and a summary missing from it
    // marks an event that belongs to no series.
    std::map<std::string, bool> allDay;
    for (auto& s : series) allDay[s.summary] = s.allDay;
    for (auto& item : phone("norules")) {
        EXPECT_EQ(item.get("RRULE"), "") << item.get("SUMMARY");
        std::string start = item.get("DTSTART");
        std::string summary = item.get("SUMMARY");
        if (!allDay.count(summary)) {
            others.push_back(summary + "\t" + start);
            continue;
        }
        // The phone writes an all-day start as midnight, while the script gives a bare date.
        // 20080326T000000 is cut to 20080326; another time of day is left alone and then fails the
        // comparison.
        if (allDay[summary] && start.size() == 15 && start.compare(8, 7, "T000000") == 0) start = start.substr(0, 8);
        occurrences.push_back(summary + "\t" + start);
    }
    std::string expected = oracle("Europe/Paris");
    // Without this, a script that printed nothing would agree with a phone that holds nothing.
    EXPECT_NE(expected.find("Standup"), std::string::npos);
    EXPECT_EQ(sortedLines(occurrences), expected);
    // The moved lunch is at 12:00 plus three hours. Its own occurrence at 12:00 must be absent
    // from the list above.
    EXPECT_EQ(sortedLines(others), "Dentist\t" + wall(at(plusDays(left, 9), 10, 0, "Europe/Paris"), false) + "\n" +
                                       "Lunch moved\t" + wall(at(plusDays(left, 12), 15, 0, "Europe/Paris"), false) + "\n");

    // The alarm 15 minutes before, in the phone's text (libical's
    // converter leaves vCalendar alarms out).
    auto alarmAt = [&](const std::string& model) {
        // Reads the raw device text and returns what follows ALARM: up to the next semicolon or
        // line end. The two placeholder results tell a record without an alarm from a missing
        // record.
        for (auto& [index, text] : deviceRecords(folder(model) / "device" / "Calendars.records"))
            if (text.find("SUMMARY:Dentist") != std::string::npos) {
                auto a = text.find("ALARM:");
                return a == std::string::npos ? std::string("<none>") : text.substr(a + 6, text.find_first_of(";\r\n", a) - a - 6);
            }
        return std::string("<no record>");
    };
    EXPECT_EQ(alarmAt("norules"), wall(at(plusDays(left, 9), 9, 45, "Europe/Paris"), false));

    // The phone with rules: one record per series whose rule, expanded in
    // the event's zone less its exception dates, gives the same
    // occurrences.
    HostOutcome rules = host("rules");
    ASSERT_TRUE(rules.ok()) << rules.output;
    auto items = phone("rules");
    std::map<std::string, Item> bySummary;
    for (auto& item : items) bySummary[item.get("SUMMARY")] = item;
    // Five series, the dentist and the moved lunch make seven records. This count also catches
    // duplicates, which bySummary would hide because a later item replaces an earlier one with the
    // same summary.
    EXPECT_EQ(items.size(), series.size() + 2);
    for (auto& s : series) {
        SCOPED_TRACE(s.summary);
        // Stops here if a series is missing, since the lookups below would otherwise create an
        // empty item for it.
        ASSERT_TRUE(bySummary.count(s.summary));
        EXPECT_NE(bySummary[s.summary].get("RRULE"), "");
    }
    // The same input as in oracle, but start, rule and exceptions come from the phone. Its
    // exceptions go under exceptDays instead of except because they are whole days without a time.
    std::string json = "{\"left\": " + std::to_string(left->timeIntervalSince1970()) +
                       ", \"right\": " + std::to_string(right->timeIntervalSince1970()) +
                       ", \"shown\": \"Europe/Paris\", \"series\": [";
    bool firstOne = true;
    for (auto& s : series) {
        Item& item = bySummary[s.summary];
        std::string start = item.get("DTSTART");
        std::string zone = s.zone;
        // The phone's exception dates are days (their 12:00 GMT).
        std::vector<std::string> exceptDays;
        for (auto& e : item.all("EXDATE")) {
            // Accepts a bare date or noon GMT, as in 20080326T120000Z. Another time would mean
            // that the phone was given an instant where a day is expected, and cutting it to 8
            // characters would conceal that.
            EXPECT_TRUE(e.size() == 8 || e.substr(8) == "T120000Z") << e;
            exceptDays.push_back(e.substr(0, 8));
        }
        // Converts only 16-character texts ending in Z. With New York, 20080109T140000Z becomes
        // 20080109T090000; a bare date or a local time is returned unchanged.
        auto inZone = [&](const std::string& utc) {
            if (utc.size() != 16 || utc.back() != 'Z') return utc;
            // An instant on the phone, shown in the event's zone.
            auto d = ZoCalendarDate::dateWithYear(std::stoi(utc.substr(0, 4)), std::stoi(utc.substr(4, 2)),
                                                  std::stoi(utc.substr(6, 2)), std::stoi(utc.substr(9, 2)),
                                                  std::stoi(utc.substr(11, 2)), std::stoi(utc.substr(13, 2)),
                                                  ZoTimeZone::timeZoneWithName(std::string_view("GMT")));
            d->setTimeZone(ZoTimeZone::timeZoneWithName(std::string_view(s.zone)));
            return wall(d, false);
        };
        // The rule must be expanded from local time: repeated in GMT, a 09:00 series would shift
        // by an hour when the clocks change.
        start = inZone(start);
        json += std::string(firstOne ? "" : ", ") + "{\"summary\": \"" + s.summary + "\", \"start\": \"" + start +
                "\", \"zone\": \"" + zone + "\", \"rule\": \"" + item.get("RRULE") + "\", \"exceptDays\": [";
        firstOne = false;
        for (std::size_t j = 0; j < exceptDays.size(); ++j)
            json += std::string(j ? ", " : "") + "\"" + exceptDays[j] + "\"";
        json += "]}";
    }
    json += "]}";
    std::filesystem::path input = root.path() / "phone-series.json";
    std::ofstream(input) << json;
    // Agreement also requires the original day of the moved lunch to be among the phone's
    // exception dates, because detachedOriginal is not added to this input.
    EXPECT_EQ(run("/usr/bin/python3 " + quoted(std::string(ENGINE_ORACLES) + "/expand_series.py") + " < " +
                  quoted(input.string())),
              expected);

    // This phone gets its alarm as a GMT instant with a trailing Z, while the phone without rules
    // gets the Paris clock time.
    auto alarmUtc = at(plusDays(left, 9), 9, 45, "Europe/Paris");
    alarmUtc->setTimeZone(ZoTimeZone::timeZoneWithName(std::string_view("GMT")));
    EXPECT_EQ(alarmAt("rules"), wall(alarmUtc, false) + "Z");

    // A second sync of each sends nothing and expands nothing.
    for (const char* model : {"norules", "rules"}) {
        SCOPED_TRACE(model);
        // Taken before the run so that texts and record indexes can be compared afterwards. The
        // counters alone would not show a record that was rewritten in place.
        auto before = deviceRecords(folder(model) / "device" / "Calendars.records");
        HostOutcome again = host(model);
        ASSERT_TRUE(again.ok()) << again.output;
        EXPECT_EQ(again.count("sendAdditions Calendars"), 0);
        EXPECT_EQ(again.count("sendModifications Calendars"), 0);
        EXPECT_EQ(again.count("sendDeletions Calendars"), 0);
        EXPECT_EQ(deviceRecords(folder(model) / "device" / "Calendars.records"), before);
    }
}

namespace {

// The device's records and change log as the simulated phone keeps them.
void onDevice(const std::filesystem::path& folder, const std::function<void(simphone::DataClassScript&)>& change) {
    // Loads the device folder, lets change edit Calendars, and writes everything back. A caller
    // must update both the records and the change log, since the log is where modified and deleted
    // records are named. Use it between host runs, not during one.
    auto classes = simphone::SimTransport::loadFolder(folder / "device");
    change(classes["Calendars"]);
    simphone::SimTransport::writeFolder(folder / "device", classes);
}

// Replaces the first match only and returns the text unchanged when there is none. Applied to
// 20080326T150000 with T15 and T16 it gives 20080326T160000.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// Changes made on either phone must arrive in the framework in its own terms: a moved occurrence
// as a detached event, a deleted one as an exception date, a deleted rule record as the end of the
// series. The other phone then has to follow without sending changes back and forth.
TEST_F(RecurringCalendarSync, ChangesOnThePhoneComeBackAsExceptionDatesDetachedEventsAndDeletions) {
    makeSeries();
    seed();
    // Both phones need a finished first sync, so that the edits below count as changes to known
    // records.
    ASSERT_TRUE(host("norules").ok());
    ASSERT_TRUE(host("rules").ok());
    if (!sameWindow()) GTEST_SKIP() << "a week began during the syncs";

    // On the phone without rules: one Standup occurrence moved an hour
    // later, one Board occurrence and the moved lunch deleted.
    const std::string edited = wall(at(plusDays(left, 17), 15, 0, "Europe/Paris"), false);
    std::string deleted;
    const std::string movedLunch = wall(at(plusDays(left, 12), 15, 0, "Europe/Paris"), false);
    std::string editedIndex, deletedIndex, lunchIndex;
    for (auto& [index, text] : deviceRecords(folder("norules") / "device" / "Calendars.records")) {
        if (text.find("SUMMARY:Standup") != std::string::npos && text.find("DTSTART:" + edited) != std::string::npos)
            editedIndex = index;
        // Takes the first Board record found. Its date is not known beforehand, so it is read from
        // the text: 8 is the length of DTSTART: and 15 that of a date with time.
        if (text.find("SUMMARY:Board") != std::string::npos && deletedIndex.empty()) {
            deletedIndex = index;
            deleted = text.substr(text.find("DTSTART:") + 8, 15);
        }
        if (text.find("SUMMARY:Lunch moved") != std::string::npos) lunchIndex = index;
    }
    // An empty index would make the edit below create a new record under an empty key instead of
    // changing one.
    ASSERT_FALSE(editedIndex.empty());
    ASSERT_FALSE(deletedIndex.empty()) << deleted;
    ASSERT_FALSE(lunchIndex.empty());
    onDevice(folder("norules"), [&](simphone::DataClassScript& dc) {
        std::string& text = dc.records[editedIndex];
        text = replaced(text, "DTSTART:" + edited, "DTSTART:" + replaced(edited, "T15", "T16"));
        // The end moves along with the start, from 15:30 to 16:30, so the meeting keeps its 30
        // minutes.
        text = replaced(text, "DTEND:" + replaced(edited, "T1500", "T1530"), "DTEND:" + replaced(edited, "T1500", "T1630"));
        // Names the record in the change log; the edited text is a change of content only.
        dc.modified.insert(editedIndex);
        // Deleting takes both steps: the record leaves the device and its index goes into the log
        // of deletions.
        for (auto& gone : {deletedIndex, lunchIndex}) {
            dc.records.erase(gone);
            dc.deleted.insert(gone);
        }
    });
    HostOutcome back = host("norules");
    ASSERT_TRUE(back.ok()) << back.output;

    // On the phone with rules: the Camp series deleted.
    std::string campIndex;
    for (auto& [index, text] : deviceRecords(folder("rules") / "device" / "Calendars.records"))
        if (text.find("SUMMARY:Camp") != std::string::npos) campIndex = index;
    ASSERT_FALSE(campIndex.empty());
    onDevice(folder("rules"), [&](simphone::DataClassScript& dc) {
        // This phone holds the whole series in one record, so removing that record removes all
        // five days.
        dc.records.erase(campIndex);
        dc.deleted.insert(campIndex);
    });
    HostOutcome ruleGone = host("rules");
    ASSERT_TRUE(ruleGone.ok()) << ruleGone.output;

    // The framework: the deleted occurrence an exception date of Board in
    // its start's zone, the moved one a detached event of Standup (its
    // original date, main event and calendar), the deleted detached lunch
    // an exception date of Lunch, Camp gone.
    auto d = [&](const ZoCalendarDate* date, const char* zone) { return wall(date, false) + " " + zone; };
    
    std::string boardGone = deleted;
    {
        // Only the day comes from the phone's text; 18:00 in Paris is the start time of the Board
        // series, which is how its exception date is stored.
        auto dd = ZoCalendarDate::dateWithYear(std::stoi(deleted.substr(0, 4)), std::stoi(deleted.substr(4, 2)),
                                               std::stoi(deleted.substr(6, 2)), 18, 0, 0,
                                               ZoTimeZone::timeZoneWithName(std::string_view("Europe/Paris")));
        boardGone = d(dd, "Europe/Paris");
    }
    // The original date remains 09:00 although the event now starts at 10:00, because it names the
    // occurrence that was replaced.
    auto movedFrom = at(plusDays(left, 17), 9, 0, "America/New_York");
    // Columns are summary, start, exception dates, original date, main event, calendar, detached
    // events and frequency. Standup appears twice: as the series that lists its detached event,
    // and as that event with its original date and no frequency. Lunch moved has no line, since
    // deleting it turned into an exception date of Lunch.
    const std::string expected =
        "Birthday\t" + wall(series[2].start, false) + " GMT\t\t\t\tHome\t\tyearly\n" +
        "Board\t" + d(series[1].start, "Europe/Paris") + "\t" + boardGone + "\t\t\tHome\t\tmonthly\n" +
        "Dentist\t" + d(at(plusDays(left, 9), 10, 0, "Europe/Paris"), "Europe/Paris") + "\t\t\t\tHome\t\t\n" +
        "Lunch\t" + d(series[4].start, "Europe/Paris") + "\t" + d(detachedOriginal, "Europe/Paris") +
        "\t\t\tHome\t\tweekly\n" +
        "Standup\t" + d(series[0].start, "America/New_York") + "\t" + d(series[0].exceptions[0], "America/New_York") +
        "\t\t\tHome\tStandup\tweekly\n" +
        "Standup\t" + d(at(plusDays(left, 17), 10, 0, "America/New_York"), "America/New_York") + "\t\t" +
        d(movedFrom, "America/New_York") + "\tStandup\tHome\t\t\n";
    EXPECT_EQ(truthEvents(), expected);
    // Five rules were pushed and the one of Camp is gone. A rule left behind without its event
    // would make this 5.
    EXPECT_EQ(truthRecordsOf(kRecurrence), 4);

    // The other phone follows; after that, syncs without changes send
    // nothing and expand nothing, and the truth stays.
    HostOutcome follow = host("norules");
    ASSERT_TRUE(follow.ok()) << follow.output;
    for (auto& item : phone("norules")) EXPECT_NE(item.get("SUMMARY"), "Camp");
    // The phone without rules runs twice, the second time after the other phone, to show that
    // neither sync leaves the other something to send.
    for (const char* model : {"norules", "rules", "norules"}) {
        SCOPED_TRACE(model);
        auto before = deviceRecords(folder(model) / "device" / "Calendars.records");
        HostOutcome again = host(model);
        ASSERT_TRUE(again.ok()) << again.output;
        EXPECT_EQ(again.count("sendAdditions Calendars"), 0);
        EXPECT_EQ(again.count("sendModifications Calendars"), 0);
        EXPECT_EQ(again.count("sendDeletions Calendars"), 0);
        EXPECT_EQ(deviceRecords(folder(model) / "device" / "Calendars.records"), before);
        EXPECT_EQ(truthEvents(), expected);
    }
}

namespace {

// What the phone holds: "summary<TAB>start" per record, sorted, repeats kept.
std::string contentOf(const std::vector<Item>& items) {
    // Takes summary and start alone. Record indexes are left out, so a phone that was filled again
    // with the same events counts as equal.
    std::vector<std::string> lines;
    for (auto& item : items) lines.push_back(item.get("SUMMARY") + "\t" + item.get("DTSTART"));
    return sortedLines(lines);
}

// Adds to the fixture the number of the step at which the host is killed.
class RecurringCalendarKills : public RecurringCalendarSync, public ::testing::WithParamInterface<int> {};

}  // namespace

// The phone without rules moves one occurrence and deletes another and the
// detached lunch; the host that takes these changes back is killed at its
// k-th step, then run until a sync ends well. The end is an uninterrupted
// run's: each occurrence once on the phone, the exception dates and the
// detached event in the framework.
TEST_P(RecurringCalendarKills, AHostKilledAtAStepThenRunAgainEndsAsAnUninterruptedRun) {
    const int k = GetParam();
    makeSeries();
    seed();
    ASSERT_TRUE(host("norules").ok());
    if (!sameWindow()) GTEST_SKIP() << "a week began during the sync";
    // The state after an undisturbed first sync, from which the expected end state is derived
    // below.
    std::vector<Item> before = phone("norules");

    const std::string edited = wall(at(plusDays(left, 17), 15, 0, "Europe/Paris"), false);
    const std::string editedTo = wall(at(plusDays(left, 17), 16, 0, "Europe/Paris"), false);
    std::string editedIndex, deletedIndex, lunchIndex, deleted;
    for (auto& [index, text] : deviceRecords(folder("norules") / "device" / "Calendars.records")) {
        if (text.find("SUMMARY:Standup") != std::string::npos && text.find("DTSTART:" + edited) != std::string::npos)
            editedIndex = index;
        if (text.find("SUMMARY:Board") != std::string::npos && deletedIndex.empty()) {
            deletedIndex = index;
            deleted = text.substr(text.find("DTSTART:") + 8, 15);
        }
        if (text.find("SUMMARY:Lunch moved") != std::string::npos) lunchIndex = index;
    }
    ASSERT_FALSE(editedIndex.empty());
    ASSERT_FALSE(deletedIndex.empty());
    ASSERT_FALSE(lunchIndex.empty());
    onDevice(folder("norules"), [&](simphone::DataClassScript& dc) {
        // The same edits as in the test above, on this phone only, so Camp stays in the framework
        // here.
        std::string& text = dc.records[editedIndex];
        text = replaced(text, "DTSTART:" + edited, "DTSTART:" + editedTo);
        text = replaced(text, "DTEND:" + replaced(edited, "T1500", "T1530"), "DTEND:" + replaced(edited, "T1500", "T1630"));
        dc.modified.insert(editedIndex);
        for (auto& gone : {deletedIndex, lunchIndex}) {
            dc.records.erase(gone);
            dc.deleted.insert(gone);
        }
    });
    // The uninterrupted run's phone: the first sync's records with these
    // changes.
    std::vector<std::string> lines;
    for (auto& item : before) {
        std::string summary = item.get("SUMMARY"), start = item.get("DTSTART");
        // Drops the moved lunch and the one Board occurrence that was deleted. Other Board
        // occurrences in the window have different starts and stay.
        if (summary == "Lunch moved" || (summary == "Board" && start == deleted)) continue;
        // The moved meeting stays in the list at its new time, so a leftover at 15:00 or a second
        // copy at 16:00 makes the comparison fail.
        if (summary == "Standup" && start == edited) start = editedTo;
        lines.push_back(summary + "\t" + start);
    }
    const std::string phoneAfter = sortedLines(lines);

    // The result of this run is not checked; its output is kept for the message below.
    HostOutcome killed = host("norules", k);
    int runs = 0;
    // The first run after a kill may fail while it recovers, so up to five are allowed. The loop
    // leaves with runs below 5 as soon as one ends well; 5 means that none did.
    for (; runs < 5; ++runs) {
        HostOutcome again = host("norules");
        if (again.ok()) break;
    }
    ASSERT_LT(runs, 5) << "no sync ended well after the kill at step " << k << ": " << killed.output;
    if (!sameWindow()) GTEST_SKIP() << "a week began during the syncs";

    // Checks the phone before the framework: an occurrence sent again after the kill would show up
    // as a repeated line.
    EXPECT_EQ(contentOf(phone("norules")), phoneAfter);
    auto d = [&](const ZoCalendarDate* date, const char* zone) { return wall(date, false) + " " + zone; };
    auto boardGone = ZoCalendarDate::dateWithYear(std::stoi(deleted.substr(0, 4)), std::stoi(deleted.substr(4, 2)),
                                                  std::stoi(deleted.substr(6, 2)), 18, 0, 0,
                                                  ZoTimeZone::timeZoneWithName(std::string_view("Europe/Paris")));
    // The columns are those of the test above, and the Camp line is present because that series
    // was not deleted. A change taken back twice would show here as a second exception date or a
    // second detached event.
    const std::string expected =
        "Birthday\t" + wall(series[2].start, false) + " GMT\t\t\t\tHome\t\tyearly\n" +
        "Board\t" + d(series[1].start, "Europe/Paris") + "\t" + d(boardGone, "Europe/Paris") + "\t\t\tHome\t\tmonthly\n" +
        "Camp\t" + wall(series[3].start, false) + " GMT\t\t\t\tHome\t\tdaily\n" +
        "Dentist\t" + d(at(plusDays(left, 9), 10, 0, "Europe/Paris"), "Europe/Paris") + "\t\t\t\tHome\t\t\n" +
        "Lunch\t" + d(series[4].start, "Europe/Paris") + "\t" + d(detachedOriginal, "Europe/Paris") +
        "\t\t\tHome\t\tweekly\n" +
        "Standup\t" + d(series[0].start, "America/New_York") + "\t" + d(series[0].exceptions[0], "America/New_York") +
        "\t\t\tHome\tStandup\tweekly\n" +
        "Standup\t" + d(at(plusDays(left, 17), 10, 0, "America/New_York"), "America/New_York") + "\t\t" +
        d(at(plusDays(left, 17), 9, 0, "America/New_York"), "America/New_York") + "\tStandup\tHome\t\t\n";
    EXPECT_EQ(truthEvents(), expected);

    // And it stays so: the next sync sends nothing.
    HostOutcome quiet = host("norules");
    // One more sync shows that the interrupted run left nothing pending: phone and framework must
    // both stay as they are.
    ASSERT_TRUE(quiet.ok()) << quiet.output;
    EXPECT_EQ(quiet.count("sendAdditions Calendars"), 0);
    EXPECT_EQ(quiet.count("sendDeletions Calendars"), 0);
    EXPECT_EQ(contentOf(phone("norules")), phoneAfter);
    EXPECT_EQ(truthEvents(), expected);
}

// Killed at 7 to 11, the next run finds the phone reset and syncs it
// slowly: the occurrences the phone shows again must match their series.
INSTANTIATE_TEST_SUITE_P(Steps, RecurringCalendarKills,
                         ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 20, 25, 30, 40));
