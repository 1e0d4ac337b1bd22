// The real tool with its four handlers against the simulated handset, per
// data class: a slow first run, changes on both sides, a fast second run;
// the truth and the handset's store, read by Python, are compared with
// expected files.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <ctime>
#include <set>
#include <fstream>
#include <random>
#include <thread>

#include "dataclass_runs_support.hpp"
#include "os/processo.hpp"
#include "pasta_temp.hpp"
#include "sync_support.hpp"
#include "synctool/DataClassFilter.hpp"
#include "synctool/SyncTool.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoData.hpp"

using namespace synctest;
using zo::ZoMutableDictionary;
using zo::ZoStr;

namespace {

// The tool the runs start: on Windows the shipped one (the loader under the
// tool's name beside its body), elsewhere the test's build of the entry.
std::string toolProgram() {
#ifdef SYNCTOOL_PROGRAM
    return SYNCTOOL_PROGRAM;
#else
    return teste::programa("synctool/Tool/sorrindel_test_tool").string();
#endif
}

// Returns -1 when the process could not be started, 0 when the wait reports no error and 1 when it
// does. What the program prints is appended to output as it arrives.
int runTool(const std::vector<std::string>& args, std::string* output) {
    os::Comando cmd;
    cmd.programa = toolProgram();
    cmd.args = args;
    cmd.saida = os::Saida::capturar();
    // The zone that events without a known zone take.
    cmd.ambienteExtra = {{"TZ", "Europe/Berlin"}};
    auto [process, error] = os::Processo::iniciar(cmd);
    if (!process) return -1;
    // The wait is bounded to 120 seconds, so a hung tool fails its test instead of blocking the
    // rest.
    auto [ctx, cancel] = os::Contexto::comLimite(os::Contexto::fundo(), std::chrono::seconds(120));
    auto outcome = process->esperar(ctx, [&](std::string_view piece) { output->append(piece); });
    return outcome ? 1 : 0;
}

// A failed run marks the test as failed and shows the tool's output, but lets the test go on.
// SorrindelMain also returns 0 after logging an exception, so this check alone doesn't show that
// records moved; the later comparisons do.
int syncOnce(World& world, const char* dataClass) {
    std::string out;
    int code = runTool({"--device", "1", "--target", world.udid(), "--dataclassnames", dataClass}, &out);
    EXPECT_EQ(code, 0) << out;
    return code;
}

}  // namespace

// The first run carries the accounts chosen by the filter to a device that already has one of its
// own. The second carries an addition and a deletion from the device and a deletion from the
// framework.
TEST(DataClassRuns, MailAccountsThroughAFilter) {
    const char* kMail = "com.ostrel.MailAccounts";
    World world({}, {"com.ostrel.mail.Account"});
    // The device's own account: a slow sync refreshes the framework instead of taking it.
    world.deviceEdit(kMail, "dm1", account({{"AccountType", S("IMAPAccount")}, {"Hostname", S("old.example")},
                                            {"Username", S("me")}, {"SSLEnabled", S("YES")}}));
    // A null host or user drops out in account(), so the SMTP account has neither field and the
    // Tobrisk one has no hostname.
    auto acct = [](const char* type, const char* host, const char* user) {
        return account({{"accountType", S(type)}, {"hostname", host ? S(host) : nullptr}, {"username", user ? S(user) : nullptr},
                        {"accountName", S(type)}, {"password", S("secret")}, {"isSSLEnabled", N(1)},
                        {"numberOfDaysToKeepJunk", N(7)}, {"shouldPreventPartialDownloads", N(1)}});
    };
    // The two IMAP accounts at mail.example.org differ in id and user name alone, so telling them
    // apart takes the user part of the filter entry.
    world.frameworkEdit({
        {"imap", acct("IMAPAccount", "mail.example.org", "joe")},
        {"imap2", acct("IMAPAccount", "mail.example.org", "ann")},  // not chosen
        {"pop", acct("POPAccount", "pop.example.org", "kim")},
        {"smtp", acct("SMTPAccount", nullptr, nullptr)},
        {"ews", acct("EWSAccount", "ews.example.org", "x")},
        {"http", acct("HTTPMailAccount", "http.example.org", "y")},
        {"yahoo", acct("POPAccount", "pop.mail.yahoo.example", "yu")},
        {"gmail", acct("IMAPAccount", "imap.gmail.example", "gee")},
        {"tobrisk", acct("TobriskAccount", nullptr, "bob")},
    });
    auto chosen = L({"IMAP:joe@mail.example.org", "POP:kim@pop.example.org", "POP:yu@pop.mail.yahoo.example",
                     "IMAP:gee@imap.gmail.example", "EWS:x@ews.example.org", "HTTPMail:y@http.example.org",
                     "Purvel:bob@purvel.example"});
    auto filter = DataClassFilter::createFilterWithDataClassName(ZoStr(kMail), cast<ZoArray>(L({"com.ostrel.mail.Account"})),
                                                                 chosen);
    world.client()->setFilters(ZoArray::arrayWithObject(filter));
    syncOnce(world, kMail);
    // Device: a new account and a deletion; framework: a deletion.
    world.deviceEdit(kMail, "dm2", account({{"AccountType", S("POPAccount")}, {"Hostname", S("new.example")},
                                            {"Username", S("neu")}, {"NumberOfDaysToKeepTrash", S("30")},
                                            {"Autofetch", S("NO")}, {"uniqueId", S("dm2")}, {"Password", S("pw")}}));
    auto records = world.deviceRecords(kMail);
    // The account came from the framework, so its id on the device is looked up by user name
    // instead of being assumed.
    std::string imapOnDevice;
    for (auto& [id, r] : records)
        if (auto* u = cast<ZoString>(r->objectForKey("Username")); u && u->isEqualToString(std::string_view("joe")))
            imapOnDevice = id;
    // Stops the test if joe's account didn't arrive, before a deletion with an empty id.
    ASSERT_FALSE(imapOnDevice.empty());
    world.deviceDelete(kMail, imapOnDevice);
    // A different account from the one deleted on the device, so both directions of deletion show
    // in one dump.
    world.frameworkEdit({}, {"pop"});
    syncOnce(world, kMail);
    compareWithExpected("mail_accounts", dump(world, kMail, {"com.ostrel.mail.Account"}));
}

// Syncs oddly typed addresses from the device and a bookmark inside a folder from the framework,
// then adds one bookmark on each side for the second run. What becomes of them is held in the
// expected file.
TEST(DataClassRuns, BookmarksFoldersFirstAndTypedAddresses) {
    World world;
    // Three typed addresses: one without a scheme and with blanks around it, one with a blank
    // inside the path, and one with two '#' signs.
    world.deviceEdit(kBookmarks, "db1", bookmark("bare", "  www.example.com  "));
    world.deviceEdit(kBookmarks, "db2", bookmark("blank", "http://example.com/a b"));
    world.deviceEdit(kBookmarks, "db3", bookmark("unreadable", "http://x.example/a#b#c"));
    auto folder = rec(tressel::HarloEntity_Bookmarks_Folder, {{"name", S("Folder")}});
    auto inFolder = bookmark("in folder", "http://example.org/");
    // The parent is the id the folder gets in the frameworkEdit call below, so the two must match.
    inFolder->setObject(L({"ff"}), "parent");
    world.frameworkEdit({{"ff", folder}, {"fb", inFolder}});
    syncOnce(world, kBookmarks);
    world.deviceEdit(kBookmarks, "db4", bookmark("second run", "http://bücher.example/"));
    world.frameworkEdit({{"fb2", bookmark("from the computer", "http://example.net/x")}});
    syncOnce(world, kBookmarks);
    compareWithExpected("bookmarks", dump(world, kBookmarks,
                                          {tressel::HarloEntity_Bookmarks_Folder.utf8(), tressel::HarloEntity_Bookmarks_Bookmark.utf8()}));
}

// Runs the same seed and the same two syncs at two device versions, with a fresh World and an
// expected file for each.
TEST(DataClassRuns, ContactsPicturesBatchesURLsAndTheGroupFilter) {
    struct Row {
        const char* name;
        int version;
    } rows[] = {{"contacts", 106}, {"contacts_104", 104}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto entities = contactEntities();
        World world({}, entities);
        entities.push_back(tressel::HarloEntity_Contacts_Contact.utf8());
        seedContacts(world, r.version);
        contactsRuns(world, [&] { syncOnce(world, kContacts); });
        compareWithExpected(r.name, dump(world, kContacts, entities));
    }
}

// An interrupted first sync must leave nothing behind that changes later ones: after the kill the
// regular two runs are made and held against the same expected text as the uninterrupted test.
TEST(DataClassRuns, AContactsRunKilledDuringThePullLeavesTheNextRunsAsIfItHadNotBeen) {
    // The first run sends nine batches; the tool is killed while the
    // handset holds back its answer to one of them.
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("seed %u\n", seed);
    // The remainder is 0 to 8, so the batch is 1 to 9; a remainder of 4 picks the fifth.
    int batch = 1 + static_cast<int>(std::mt19937(seed)() % 9);
    SCOPED_TRACE("killed at batch " + std::to_string(batch));
    auto entities = contactEntities();
    World world({}, entities);
    entities.push_back(tressel::HarloEntity_Contacts_Contact.utf8());
    seedContacts(world, 106);
    world.editDevice([&](ZoMutableDictionary* state) {
        // Has the handset pause for 60 seconds at the given count of this message, which leaves
        // time to find the tool waiting and kill it.
        auto fault = ZoDictionary::dictionaryWithPairs({{ZoStr("Message"), ZoStr("SDMessageRemapRecordIdentifiers")},
                                                        {ZoStr("Count"), ZoNumber::numberWithInt(batch)},
                                                        {ZoStr("Do"), ZoStr("pause")},
                                                        {ZoStr("Seconds"), ZoNumber::numberWithInt(60)}});
        auto* script = cast<ZoMutableDictionary>(state->objectForKey("Script"));
        // The state may have no script yet. The new dictionary is put into the state before fresh
        // goes out of scope, so the pointer kept in script stays valid.
        if (!script) {
            auto fresh = ZoMutableDictionary::dictionary();
            state->setObject(fresh, "Script");
            script = fresh.get();
        }
        script->setObject(ZoArray::arrayWithObject(fault), "Faults");
    });
    os::Comando cmd;
    cmd.programa = toolProgram();
    cmd.args = {"--device", "1", "--target", world.udid(), "--dataclassnames", kContacts};
    cmd.saida = os::Saida::capturar();
    auto [process, error] = os::Processo::iniciar(cmd);
    ASSERT_TRUE(process);
    bool paused = false;
    // Looks up to 600 times, 100 ms apart, so for about 60 seconds. The journal entry shows that
    // the handset is holding its answer; killing sooner could hit a different point of the sync.
    for (int i = 0; i < 600 && !paused; ++i) {
        paused = world.handset().journal().find("fault pause at") != std::string::npos;
        if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(paused) << world.handset().journal();
    process->matar();
    auto [ctx, cancel] = os::Contexto::comLimite(os::Contexto::fundo(), std::chrono::seconds(60));
    // Waits for the killed process to be gone before the state is edited. Its outcome is ignored,
    // since it was killed.
    process->esperar(ctx, [](std::string_view) {});
    // The handset's answer is still held back: a new handset session
    // starts with the next connection.
    world.editDevice([&](ZoMutableDictionary* state) {
        // With the fault still in the script, the runs below could be held up again.
        if (auto* script = cast<ZoMutableDictionary>(state->objectForKey("Script"))) script->removeObjectForKey(ZoStr("Faults"));
    });
    contactsRuns(world, [&] { syncOnce(world, kContacts); });
    // The expected file is shared with the version 106 row of the contacts test, so in write mode
    // both tests write it.
    compareWithExpected("contacts", dump(world, kContacts, entities));
}

// The device has a contact to offer, so an empty truth shows that none was taken. The tool still
// exits with 0, as syncOnce expects.
TEST(DataClassRuns, ContactsVersion103IsRefused) {
    World world;
    setVersion(world, kContacts, 103);
    world.deviceEdit(kContacts, "dc1", contact("Mine"));
    syncOnce(world, kContacts);
    EXPECT_TRUE(world.truthNames().empty());
}

namespace {

Ref<ZoObject> gmtDate(int y, int mo, int d, int h, int mi, int s) {
    return zo::ZoCalendarDate::dateWithYear(y, mo, d, h, mi, s, zo::ZoTimeZone::timeZoneForSecondsFromGMT(0));
}

std::vector<std::string> calendarEntities() {
    return {tressel::HarloEntity_Calendars_Calendar.utf8(), tressel::HarloEntity_Calendars_Event.utf8(),
            tressel::HarloEntity_Calendars_AudioAlarm.utf8(), tressel::HarloEntity_Calendars_DisplayAlarm.utf8(),
            tressel::HarloEntity_Calendars_Recurrence.utf8()};
}

}  // namespace

// Both versions get the same records but their own expected file, so differences in how dates,
// colours and the window are treated show up there.
TEST(DataClassRuns, CalendarsDatesZonesColoursAndTheWindow) {
    const char* kCalendars = "com.ostrel.Calendars";
    for (int version : {108, 109}) {
        SCOPED_TRACE(version);
        World world({}, calendarEntities());
        setVersion(world, kCalendars, version);
        // The colour is an array of four integers; a lambda builds it in place because L takes
        // strings alone.
        world.deviceEdit(kCalendars, "dcal", rec(tressel::HarloEntity_Calendars_Calendar,
                                                 {{"title", S("Home")}, {"colorComponents", [] {
                                                       auto a = zo::ZoMutableArray::array();
                                                       for (int c : {255, 0, 0, 128}) a->addObject(ZoNumber::numberWithInt(c));
                                                       return Ref<ZoObject>(a);
                                                   }()}}));
        world.deviceEdit(kCalendars, "dallday",
                         rec(tressel::HarloEntity_Calendars_Event,
                             {{"summary", S("All day")}, {"start date", gmtDate(2009, 3, 2, 0, 0, 0)},
                              {"end date", gmtDate(2009, 3, 2, 23, 59, 59)}, {"all day", N(1)}, {"calendar", L({"dcal"})}}));
        // The dates are given in GMT and the zone in a field of its own. 15:00 GMT on 4 July is
        // 11:00 in New York.
        world.deviceEdit(kCalendars, "dny",
                         rec(tressel::HarloEntity_Calendars_Event,
                             {{"summary", S("New York")}, {"start date", gmtDate(2012, 7, 4, 15, 0, 0)},
                              {"end date", gmtDate(2012, 7, 4, 16, 0, 0)}, {"start date.timezone", S("America/New_York")},
                              {"calendar", L({"dcal"})}}));
        // The zone name is not a real one; the TZ that runTool sets keeps the result the same on
        // different machines. There is no end date either.
        world.deviceEdit(kCalendars, "dnowhere",
                         rec(tressel::HarloEntity_Calendars_Event,
                             {{"summary", S("Nowhere")}, {"start date", gmtDate(2012, 7, 5, 15, 0, 0)},
                              {"start date.timezone", S("Nowhere/Atlantis")}}));  // no calendar: the default one
        // The framework: an event before the window of older devices with
        // an alarm, and an alarm after it.
        auto fwcal = rec(tressel::HarloEntity_Calendars_Calendar, {{"title", S("Work")}});
        auto early = rec(tressel::HarloEntity_Calendars_Event,
                         {{"summary", S("1932")}, {"start date", gmtDate(1932, 12, 31, 10, 0, 0)},
                          {"end date", gmtDate(1932, 12, 31, 11, 0, 0)}, {"calendar", L({"fcal"})},
                          {"display alarms", L({"fa1"})}});
        // The event is in 2030 but its alarm in 2070, so the alarm can fall outside the window
        // while its owner is inside.
        auto lateOwner = rec(tressel::HarloEntity_Calendars_Event,
                             {{"summary", S("2030")}, {"start date", gmtDate(2030, 1, 1, 10, 0, 0)},
                              {"end date", gmtDate(2030, 1, 1, 11, 0, 0)}, {"calendar", L({"fcal"})},
                              {"display alarms", L({"fa2"})}});
        // Alarms and events point at one another, fa1 with fearly and fa2 with flate, so the ids
        // on both sides have to match.
        world.frameworkEdit({{"fcal", fwcal},
                             {"fearly", early},
                             {"fa1", rec(tressel::HarloEntity_Calendars_DisplayAlarm,
                                         {{"triggerdate", gmtDate(1932, 12, 31, 9, 0, 0)}, {"owner", L({"fearly"})}})},
                             {"flate", lateOwner},
                             {"fa2", rec(tressel::HarloEntity_Calendars_DisplayAlarm,
                                         {{"triggerdate", gmtDate(2070, 1, 1, 0, 0, 0)}, {"owner", L({"flate"})}})}});
        syncOnce(world, kCalendars);
        // Nothing is edited in between, so the dump also shows whether a repeated run disturbs
        // what the first one stored.
        syncOnce(world, kCalendars);
        auto entities = calendarEntities();
        compareWithExpected("calendars_" + std::to_string(version), dump(world, kCalendars, entities));
    }
}

// The day limit is tested against the present, so the dates move with the clock and the results
// are checked here by title and summary instead of against an expected file.
TEST(DataClassRuns, CalendarsThroughTheDayLimitAndTheCalendarFilter) {
    const char* kCalendars = "com.ostrel.Calendars";
    World world({}, calendarEntities());
    const double day = 86400, now = static_cast<double>(std::time(nullptr));
    // at(29) is 29 days back and at(-1) is tomorrow.
    auto at = [&](double daysAgo) { return Ref<ZoObject>(zo::ZoDate::dateWithTimeIntervalSince1970(now - daysAgo * day)); };
    auto criteria = ZoMutableDictionary::dictionary();
    criteria->setObject(ZoNumber::numberWithInt(30), CalendarFilterDayLimitKey.get());
    criteria->setObject(L({"Work"}), CalendarFilterCalendarsKey.get());
    auto entities = zo::ZoMutableArray::array();
    for (auto& e : calendarEntities()) entities->addObject(ZoStr(e));
    world.client()->setFilters(ZoArray::arrayWithObject(
        DataClassFilter::createFilterWithDataClassName(ZoStr(kCalendars), entities, criteria)));
    world.client()->setObject(ZoStr("Work"), PellinSyncNewRecordCalendarKey.get());
    // The end lies the given number of days back and the start 0.1 day, or 2.4 hours, earlier.
    auto event = [&](const char* summary, const char* calendar, double endedDaysAgo) {
        return rec(tressel::HarloEntity_Calendars_Event, {{"summary", S(summary)}, {"start date", at(endedDaysAgo + 0.1)},
                                                          {"end date", at(endedDaysAgo)}, {"calendar", L({calendar})}});
    };
    // Has the same age and calendar as "31 days"; the recurrence is what sets it apart for the day
    // limit.
    auto repeating = event("31 days, repeating", "cW", 31);
    repeating->setObject(L({"r1"}), "recurrences");
    world.frameworkEdit({
        {"cW", rec(tressel::HarloEntity_Calendars_Calendar, {{"title", S("Work")}})},
        {"cH", rec(tressel::HarloEntity_Calendars_Calendar, {{"title", S("Home")}})},
        {"cB", rec(tressel::HarloEntity_Calendars_Calendar, {{"title", S("Birthdays")}})},
        {"eB", event("birthday, today", "cB", 0)},
        {"e29", event("29 days", "cW", 29)},
        {"e31", event("31 days", "cW", 31)},
        {"eR", repeating},
        {"r1", rec(tressel::HarloEntity_Calendars_Recurrence, {{"frequency", S("weekly")}, {"owner", L({"eR"})}})},
        {"eH", event("home, today", "cH", 0)},
    });
    // The device's "Work" is read-only: its new event goes to a "Home" made for it.
    world.deviceEdit(kCalendars, "dW", rec(tressel::HarloEntity_Calendars_Calendar,
                                           {{"title", S("Work")}, {"read only", N(1)}}));
    // Starts tomorrow and names no calendar, so the tool has to choose one.
    world.deviceEdit(kCalendars, "dnew", rec(tressel::HarloEntity_Calendars_Event,
                                             {{"summary", S("made on the device")}, {"start date", at(-1)}}));
    syncOnce(world, kCalendars);
    std::set<std::string> summaries, titles;
    std::map<std::string, std::string> titleOf;
    for (auto& [id, r] : world.deviceRecords(kCalendars)) {
        if (auto* s = cast<ZoString>(r->objectForKey("summary"))) summaries.insert(s->utf8());
        if (auto* t = cast<ZoString>(r->objectForKey("title"))) {
            titles.insert(t->utf8());
            titleOf[id] = t->utf8();
        }
    }
    // The calendar made for the device's event is titled "Home" and joins the
    // filter, so the framework's "Home" and its event go to the device too.
    EXPECT_EQ(summaries, (std::set<std::string>{"29 days", "31 days, repeating", "home, today", "made on the device"}));
    // Missing from the two sets are "31 days", which ended beyond the 30-day limit and has no
    // recurrence, and "birthday, today" with its calendar "Birthdays", which the filter doesn't
    // name.
    EXPECT_EQ(titles, (std::set<std::string>{"Work", "Home"}));
    // The device's event was given a calendar, not its read-only "Work".
    for (auto& [id, r] : world.deviceRecords(kCalendars)) {
        auto* s = cast<ZoString>(r->objectForKey("summary"));
        // Finds the event by its summary; that it is on the device at all was checked through the
        // summaries above.
        if (!s || !s->isEqualToString(std::string_view("made on the device"))) continue;
        auto* cal = cast<ZoArray>(r->objectForKey("calendar"));
        ASSERT_TRUE(cal && cal->count() == 1);
        EXPECT_NE(cal->objectAtIndex(0)->description()->utf8(), "dW");
    }
}
