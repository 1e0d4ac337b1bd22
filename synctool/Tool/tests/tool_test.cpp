// The sync tool as a process: its command line and exit codes, the run's
// notifications, the per-target lock and a whole sync with the simulated
// handset; and the driver's small helpers in this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/processo.hpp"
#include "pasta_temp.hpp"
#include "rede_privada.hpp"
#include "sync_support.hpp"
#include "synctool/SyncTool.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoUserDefaults.hpp"

using namespace synctest;
using zo::ZoStr;

namespace {

struct Run {
    // Stays -1 when the process could not be started, is -2 when the wait ended with a message
    // that holds no exit code, and is otherwise the tool's own code.
    int exitCode = -1;
    std::string output;  // standard output and error
};

std::string toolPath() { return teste::programa("synctool/Tool/sorrindel_test_tool").string(); }

// Runs the tool to its end, for at most 120 seconds, and collects what it prints. The variables in
// env are added for that one process, so a test can shorten the waits or turn on a test switch
// without changing its own environment.
Run runTool(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    os::Comando cmd;
    cmd.programa = toolPath();
    cmd.args = args;
    cmd.saida = os::Saida::capturar();
    cmd.ambienteExtra = std::move(env);
    auto [process, error] = os::Processo::iniciar(cmd);
    EXPECT_FALSE(error);
    Run run;
    // EXPECT_FALSE records a failure and goes on, so a missing process has to be caught here
    // before it is dereferenced.
    if (!process) return run;
    auto [ctx, cancel] = os::Contexto::comLimite(os::Contexto::fundo(), std::chrono::seconds(120));
    auto outcome = process->esperar(ctx,
                                    [&](std::string_view piece) { run.output.append(piece); });
    // An empty error is exit code 0. Another code is found only in the error's text: from "código
    // de saída 1" the digits after the phrase are read and give 1. The phrase must match the
    // process library's wording, or each failing run would read as -2.
    if (!outcome) {
        run.exitCode = 0;
    } else {
        auto text = outcome.mensagem();
        auto at = text.find("código de saída ");
        run.exitCode = at == std::string::npos ? -2 : std::stoi(text.substr(at + std::string("código de saída ").size()));
    }
    return run;
}

// Every line the tool's log files hold.
std::string logText(const wrtest::Sandbox& box) {
    std::string all;
    std::error_code ec;
    // With ec given, a log directory that does not exist yet makes an empty range instead of an
    // exception, so the caller gets an empty text.
    for (auto& entry : std::filesystem::recursive_directory_iterator(box.path("logs"), ec))
        if (entry.is_regular_file()) all += teste::lerArquivo(entry.path());
    return all;
}

// Picks the status notifications out of the observer's lines, oldest first. A line counts when it
// starts with the notification's name, and what follows its last bar is the status, so a line
// ending in "|Starting" gives "Starting".
std::vector<std::string> statusLines(const NoteObserver& notes) {
    std::vector<std::string> out;
    for (auto& l : notes.lines())
        if (l.rfind(SyncStatusChangedNotification.utf8(), 0) == 0) out.push_back(l.substr(l.rfind('|') + 1));
    return out;
}

class ToolTest : public ::testing::Test {
protected:
    ToolTest() : world(), notes(world.box().path("notes.txt")) {}
    // Has to stay declared before notes, whose file lies in this world's sandbox: members are
    // built in the order of their declaration and destroyed in reverse.
    World world;
    NoteObserver notes;
};

}  // namespace

// ---- The driver's helpers ----

TEST(DriverHelpers, LockNamesKeepPlainTargetsAndDigestTheRest) {
    struct Row {
        const char* target;
        bool plain;
    } rows[] = {
        {"SIM0000000000000000000000000000000000001", true},
        {"handset.local", true},
        {"127.0.0.2", true},
        {"a-b_c", true},
        {"../../etc/passwd", false},
        {".hidden", false},
        {"a/b", false},
        {"a b", false},
        {"", false},
        {"x\\y", false},
    };
    for (auto& row : rows) {
        auto name = lockNameForTarget(ZoStr(row.target))->utf8();
        SCOPED_TRACE(row.target);
        ASSERT_EQ(name.rfind("Sorrindel.lock.", 0), 0u);
        auto tail = name.substr(strlen("Sorrindel.lock."));
        if (row.plain) {
            EXPECT_EQ(tail, row.target);
        } else {
            // The other targets are replaced by 32 lower-case hex digits, so a slash, a backslash,
            // a blank or a leading dot does not reach the file name.
            EXPECT_EQ(tail.size(), 32u);
            EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_EQ(name.find('/'), std::string::npos);
        }
    }
    // These two differ only after the slash and still need different names. With a shared one,
    // runs for unrelated devices would wait for each other.
    EXPECT_NE(lockNameForTarget(ZoStr("a/b"))->utf8(), lockNameForTarget(ZoStr("a/c"))->utf8());
}

// The prefix is dropped only when something follows it: "com.ostrel.tressel:ABC-1" gives "ABC-1",
// while the bare prefix and a text that stops short of it come back unchanged.
TEST(DriverHelpers, CleanUuid) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"com.ostrel.tressel:ABC-1", "ABC-1"},
        {"ABC-1", "ABC-1"},
        {"com.ostrel.tressel:", "com.ostrel.tressel:"},
        {"com.ostrel.tresse", "com.ostrel.tresse"},
    };
    for (auto& row : rows) EXPECT_EQ(CreateCleanUuid(ZoStr(row.in))->utf8(), row.out) << row.in;
}

// A value that is not a dictionary with entries counts as no answer from the device and gives all
// four classes. Null, a string and an empty dictionary stand for that case.
TEST(DriverHelpers, SupportedDataClassesFromTheDeviceValue) {
    auto names = [](const ZoSet* set) {
        std::set<std::string> out;
        auto all = set->allObjects();
        for (zo::ZoUInteger i = 0; i < all->count(); ++i) out.insert(all->objectAtIndex(i)->description()->utf8());
        return out;
    };
    std::set<std::string> four = {"com.ostrel.Bookmarks", "com.ostrel.Calendars", "com.ostrel.Contacts",
                                  "com.ostrel.MailAccounts"};
    EXPECT_EQ(names(supportedDataClassNamesFromDeviceValue(nullptr)), four);
    EXPECT_EQ(names(supportedDataClassNamesFromDeviceValue(ZoStr("Bookmarks"))), four);
    EXPECT_EQ(names(supportedDataClassNamesFromDeviceValue(zo::ZoMutableDictionary::dictionary())), four);
    // Once there are entries, the keys decide and the values do not: Bookmarks counts even with
    // the value false, and the key Unknown is dropped. Calendars and mail accounts have no key
    // here and are left out.
    auto value = zo::ZoMutableDictionary::dictionary();
    value->setObject(ZoNumber::numberWithBool(false), "Bookmarks");
    value->setObject(ZoStr("x"), "Contacts");
    value->setObject(ZoStr("x"), "Unknown");
    EXPECT_EQ(names(supportedDataClassNamesFromDeviceValue(value)),
              (std::set<std::string>{"com.ostrel.Bookmarks", "com.ostrel.Contacts"}));
}

TEST(DriverHelpers, NetworkConnectionInfo) {
    auto info = createNetworkConnectionInfo(ZoStr("127.0.0.2"), wendrel::WRInfoHostnameKey);
    // The count shows that host, port and stream type are the whole dictionary. The address is
    // stored under the key the caller passes, here the host name key.
    EXPECT_EQ(info->count(), 3u);
    EXPECT_EQ(info->objectForKey(wendrel::WRInfoHostnameKey)->description()->utf8(), "127.0.0.2");
    EXPECT_EQ(zo::cast<ZoNumber>(info->objectForKey(wendrel::WRInfoPortKey))->intValue(), 6666);
    EXPECT_TRUE(info->objectForKey(wendrel::WRInfoStreamTypeKey)->isEqual(wendrel::WRInfoStreamTypeTCP));
}

// ---- The command line ----

TEST_F(ToolTest, CommandLineTable) {
    // Forty characters make the --sync row's target pass for the id of an attached device, which
    // gives device -1. The shorter target in the next test gives device 0.
    std::string longTarget(40, 'A');
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        bool usage;
        std::string logLine;   // empty: none asked
        bool status;           // "Starting" and "Finished" posted
    } rows[] = {
        {{}, 0, true, "", false},
        {{"--target", "abc"}, 1, true, "You must specify a device id to sync", false},
        {{"--device", "5"}, 1, true, "You must specify a target id to sync", false},
        {{"--device", "5", "--target", "abc", "--clear"}, 1, true,
         "You must specify data classes when you specify remove", false},
        {{"--help"}, 0, true, "", false},
        {{"-h", "--device", "5"}, 0, true, "", false},
        // Not attached: the run is made (exit 0) and reported.
        {{"--device", "5", "--target", "abc"}, 0, false, "*** Syncing with device 5, target abc, dataclasses (null)",
         true},
        {{"--device", "5x", "--target", "abc", "--dataclassnames", "a,b"}, 0, false,
         "with device 5, target abc, dataclasses a,b", true},
        {{"--device", "-3", "--target", "abc", "-q"}, 0, false, "*** Syncing quietly with device -3", false},
        {{"--dataclassnames", "a,b", "--entitynames", "com.ostrel.bookmarks.Bookmark,nonsense", "-d", "7", "-t", "abc"},
         0, false, "dataclasses com.ostrel.Bookmarks", true},
        {{"--unknown", "-d", "7", "-t", "abc", "--clear", "-D", "x"}, 0, false,
         "*** Clearing data classes quietly with device 7, target abc, dataclasses x", false},
        {{"--sync", "com.ostrel.Sorrindel." + longTarget}, 0, false,
         "Alert tool invoked for client com.ostrel.Sorrindel." + longTarget + ", target id " + longTarget +
             ", device id set to -1",
         false},
    };
    // Device numbers are read by their leading integer, so "5x" is device 5, and "-3" is taken as
    // a value and not as an option. Entity names win over data classes: with both given, the log
    // has com.ostrel.Bookmarks in place of "a,b". A quiet run, a clearing run and an alert tool
    // run post no status.
    for (auto& row : rows) {
        std::string joined;
        for (auto& a : row.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // The notes file grows from row to row, so only the lines after this count belong to the
        // row's own run. The log grows in the same way, so a row's logLine has to be one that no
        // earlier row wrote.
        auto before = statusLines(notes).size();
        auto run = runTool(row.args);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.output;
        EXPECT_EQ(run.output.find("Usage:\n") != std::string::npos, row.usage) << run.output;
        if (row.usage) {
            EXPECT_NE(run.output.find("sorrindel_test_tool --device device_identifier"), std::string::npos);
        }
        if (!row.logLine.empty()) {
            EXPECT_NE(logText(world.box()).find(row.logLine), std::string::npos) << row.logLine;
        }
        if (row.status) {
            EXPECT_TRUE(notes.waitFor("|Finished", 5));
        }
        // Gives a late notification time to reach the file. For the rows that expect none, an
        // empty list read at once would prove nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto after = statusLines(notes);
        std::vector<std::string> fresh(after.begin() + before, after.end());
        if (row.status) {
            EXPECT_EQ(fresh, (std::vector<std::string>{"Starting", "Finished"}));
        } else {
            EXPECT_TRUE(fresh.empty());
        }
    }
}

// The target is the last part of the client identifier, here the word "invalid", so the log text
// "target id invalid" names the target and is not a complaint. With 7 characters instead of 40 it
// is taken for a network host, device 0. The run posts no status and exits with 0 although there
// is no such host.
TEST_F(ToolTest, AlertToolWithAShortTargetGoesToTheNetwork) {
    auto run = runTool({"--sync", "com.ostrel.Sorrindel.nohost.invalid"});
    EXPECT_EQ(run.exitCode, 0);
    auto log = logText(world.box());
    EXPECT_NE(log.find("target id invalid, device id set to 0"), std::string::npos) << log;
    EXPECT_TRUE(statusLines(notes).empty());
}

TEST_F(ToolTest, DisableAlertToolEndsBeforeAnyConnection) {
    zo::ZoPreferences::setAppValue(ZoStr("DisableAlertTool"), ZoNumber::numberWithBool(true),
                                   ZoStr("sorrindel_test_tool"));
    // The tool is another process and reads the setting from the domain named after its program,
    // so the value has to be written out before the launch.
    ASSERT_TRUE(zo::ZoPreferences::appSynchronize(ZoStr("sorrindel_test_tool")));
    auto run = runTool({"--sync", "com.ostrel.Sorrindel." + world.udid()});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(logText(world.box()).find("Alert tool syncs disabled for com.ostrel.Sorrindel." + world.udid()),
              std::string::npos);
    // The handset's journal has no SDMessage of any kind, so the tool stopped before it spoke to
    // the handset and not just before the sync.
    EXPECT_EQ(world.handset().journal().find("SDMessage"), std::string::npos);
}

// ---- Runs ----

TEST_F(ToolTest, SyncsTheAttachedHandset) {
    // One record exists only on the handset and one only in the framework. A sync that worked in
    // one direction alone would leave one of the sides with a single record.
    world.deviceEdit(kBookmarks, "dev-1", bookmark("from the handset"));
    world.frameworkEdit({{"fw-1", bookmark("from the computer")}});
    auto run = runTool({"--device", "1", "--target", world.udid(), "--dataclassnames", kBookmarks});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(notes.waitFor("|Finished", 10));
    auto progress = notes.progress();
    ASSERT_FALSE(progress.empty());
    // A progress line holds the state, a code and the data class; the code is 0 when the class was
    // synced without an error.
    EXPECT_EQ(progress.back(), std::string("Finished 0 ") + kBookmarks);
    std::set<std::string> device;
    for (auto& [id, record] : world.deviceRecords(kBookmarks)) device.insert(nameOf(record));
    EXPECT_EQ(device, (std::set<std::string>{"from the handset", "from the computer"}));
    EXPECT_EQ(world.truthNames().size(), 2u);
    // The lock was given back.
    EXPECT_TRUE(wendrel::WRGetFlockForFile(lockNameForTarget(world.target()), 0));
    wendrel::WRReleaseFlockForFile(lockNameForTarget(world.target()));
}

TEST_F(ToolTest, ADeviceWithoutMailAccountsSkipsThatClass) {
    auto* device = wendrel::WRDeviceGetWithUDID(world.target());
    ASSERT_NE(device, nullptr);
    // The null value takes the key out of the handset's list of classes. The handset's key has a
    // blank, "Mail Accounts", where the class name is com.ostrel.MailAccounts. Other keys have to
    // remain in the list, since an empty one stands for all four classes.
    ASSERT_EQ(wendrel::WRDeviceSetOMDValue(device, ZoStr("com.ostrel.mobile.sync_data_class"), ZoStr("Mail Accounts"),
                                           nullptr),
              0);
    auto run = runTool(
        {"--device", "1", "--target", world.udid(), "--dataclassnames", std::string("com.ostrel.MailAccounts,") + kBookmarks});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(notes.waitFor("|Finished", 10));
    // A skipped class is not reported as cancelled or failed: no progress line names it, and the
    // run goes on to the bookmarks.
    for (auto& line : notes.progress()) EXPECT_EQ(line.find("MailAccounts"), std::string::npos) << line;
    EXPECT_NE(logText(world.box()).find("doesn't support data class com.ostrel.MailAccounts, skipping"),
              std::string::npos);
    EXPECT_EQ(notes.progress().back(), std::string("Finished 0 ") + kBookmarks);
}

TEST_F(ToolTest, NoAttachedHandsetPostsNoProgressAndGivesTheLockBack) {
    auto run = runTool({"--device", "1", "--target", "NOTATTACHED", "--dataclassnames", kBookmarks});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(logText(world.box()).find("Could not find an attached device with the id NOTATTACHED"), std::string::npos);
    // There is no line to wait for when none is expected, so the pause lets a stray notification
    // arrive before the list is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(notes.progress().empty());
    // The test takes the lock itself to find out whether it is free, and so has to release it
    // again.
    EXPECT_TRUE(wendrel::WRGetFlockForFile(lockNameForTarget(ZoStr("NOTATTACHED")), 0));
    wendrel::WRReleaseFlockForFile(lockNameForTarget(ZoStr("NOTATTACHED")));
}

TEST_F(ToolTest, ASecondToolForTheTargetWaitsThenCancelsWithMinus16) {
    auto lock = lockNameForTarget(world.target());
    // This process plays the first tool. It holds the target's lock for the whole run, so the tool
    // started below cannot get past its wait.
    ASSERT_TRUE(wendrel::WRGetFlockForFile(lock, 0));
    // 300 s scaled to 3 s.
    auto run = runTool({"--device", "1", "--target", world.udid(), "--dataclassnames", kBookmarks},
                       {{"WENDREL_TIME_SCALE", "0.01"}});
    wendrel::WRReleaseFlockForFile(lock);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(notes.waitFor("|-16", 5));
    // The timeout shows as a cancelled line with -16 for the requested class and not in the exit
    // code, which stays 0. The journal shows that no sync message reached the handset.
    EXPECT_EQ(notes.progress(), (std::vector<std::string>{std::string("Cancelled -16 ") + kBookmarks}));
    EXPECT_EQ(world.handset().journal().find("SDMessageSyncDataClass"), std::string::npos);
}

TEST_F(ToolTest, ResetIsSetForTheRunAndClearedAfterIt) {
    // The replace request is kept per entity, and the one data class synced here stands for two of
    // them, folders and bookmarks. Both have to be back to false at the end.
    auto bookmarkEntities = tressel::testing::names({tressel::HarloEntity_Bookmarks_Folder.utf8(),
                                                     tressel::HarloEntity_Bookmarks_Bookmark.utf8()});
    world.client()->setEnabled(true, World::allEntities());
    // Not attached: the run fails early, the request must still go.
    auto run = runTool({"--device", "1", "--target", world.udid(), "--reset", "-q", "--dataclassnames", kBookmarks},
                       {{"WENDREL_DEVICE_DIR", world.box().path("nodevices")}});
    EXPECT_EQ(run.exitCode, 0);
    auto log = logText(world.box());
    EXPECT_NE(log.find("shouldReplaceClientRecords:YES forEntityNames:"), std::string::npos) << log;
    EXPECT_NE(log.find("shouldReplaceClientRecords:NO forEntityNames:"), std::string::npos) << log;
    // A client fetched in this process reads the state the tool's process left behind, so the
    // result does not rest on the log's text alone.
    auto client = SyncClient::getSyncClient(world.target());
    ASSERT_TRUE(client);
    for (zo::ZoUInteger i = 0; i < bookmarkEntities->count(); ++i)
        EXPECT_FALSE(client->shouldReplaceClientRecordsForEntityName(zo::cast<ZoString>(bookmarkEntities->objectAtIndex(i))));
    EXPECT_TRUE(statusLines(notes).empty());
}

TEST_F(ToolTest, ACancelDuringTheLockWaitEndsItWithoutMinus16) {
    auto lock = lockNameForTarget(world.target());
    ASSERT_TRUE(wendrel::WRGetFlockForFile(lock, 0));
    // Posts the cancel 1.5 seconds after it starts, when the tool is expected to be waiting for
    // the lock. No ASSERT may stand between here and the join: leaving the test with the thread
    // still joinable would end the whole test program.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        auto info = zo::ZoMutableDictionary::dictionary();
        info->setObject(world.target(), SyncCancelTargetKey);
        zo::ZoDistributedNotificationCenter::defaultCenter()->postNotificationName(SyncCancelNotification, nullptr,
                                                                                   info);
    });
    auto started = std::chrono::steady_clock::now();
    // 300 s scaled to 15 s: the cancel must end the wait well before.
    auto run = runTool({"--device", "1", "--target", world.udid(), "--dataclassnames", kBookmarks},
                       {{"WENDREL_TIME_SCALE", "0.05"}});
    auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    wendrel::WRReleaseFlockForFile(lock);
    EXPECT_EQ(run.exitCode, 0);
    // The limit lies between the cancel at 1.5 seconds and the full wait of 15, so a tool that sat
    // out the wait fails here.
    EXPECT_LT(took, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Progress lines as such are allowed after a cancel, but not -16, which is kept for a wait
    // that ran out.
    for (auto& line : notes.progress()) EXPECT_EQ(line.find("-16"), std::string::npos) << line;
    EXPECT_EQ(world.handset().journal().find("SDMessageSyncDataClass"), std::string::npos);
}

// ---- Over the network ----

// Device 0 (here from "--device abc", whose leading integer is none) reaches
// the target's sync service by TCP on port 6666; the private network of the
// test program holds 127.0.0.2.
TEST(ToolOverTcp, SyncsTheServiceAtTheTargetsPort6666) {
    if (!teste::redePrivada()) GTEST_SKIP() << "needs a private network";
    wrtest::HandsetOptions options;
    // The handset takes the address as its id, so the world and the tool name the target by the
    // same text.
    options.udid = "127.0.0.2";
    options.tcp = "127.0.0.2:6666";
    // Built here because the fixture's world is made without options. Again the world comes before
    // the observer, which writes into its sandbox.
    World world(options);
    NoteObserver notes(world.box().path("notes.txt"));
    world.deviceEdit(kBookmarks, "dev-1", bookmark("from the handset"));
    world.frameworkEdit({{"fw-1", bookmark("from the computer")}});
    auto run = runTool({"--device", "abc", "--target", "127.0.0.2", "--dataclassnames", kBookmarks});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(notes.waitFor("|Finished", 10));
    auto log = logText(world.box());
    EXPECT_NE(log.find("with device 0, target 127.0.0.2"), std::string::npos) << log;
    auto progress = notes.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::string("Finished 0 ") + kBookmarks);
    std::set<std::string> device;
    for (auto& [id, record] : world.deviceRecords(kBookmarks)) device.insert(nameOf(record));
    EXPECT_EQ(device, (std::set<std::string>{"from the handset", "from the computer"}));
    EXPECT_EQ(world.truthNames().size(), 2u);
    // The session was also closed properly on the handset, which equal records on both sides would
    // not show.
    EXPECT_NE(world.handset().journal().find("SDMessageFinishSessionOnDevice"), std::string::npos);
}

// ---- The reset request and exceptions ----

// The test tool's wrapper raises once the driver's run is over: the
// "Finished" status is not posted, and the reset request still goes.
TEST_F(ToolTest, ResetIsClearedAfterARunThatEndsInAnException) {
    world.client()->setEnabled(true, World::allEntities());
    world.deviceEdit(kBookmarks, "dev-1", bookmark("from the handset"));
    world.frameworkEdit({{"fw-1", bookmark("from the computer")}});
    // The variable makes the wrapper raise after the real entry has returned, so the sync is
    // already complete when the exception starts. The exit code is 0 all the same.
    auto run = runTool({"--device", "1", "--target", world.udid(), "--reset", "--dataclassnames", kBookmarks},
                       {{"SORRINDEL_TEST_RAISE_AFTER_RUN", "1"}});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    auto log = logText(world.box());
    // The positions in one log give the order of four events: the request is set, the run ends,
    // the exception is reported, the request is withdrawn.
    auto set = log.find("shouldReplaceClientRecords:YES forEntityNames:");
    auto ran = log.find("Runloop exited");
    auto raised = log.find("configuring sync session: injected after the run of " + world.udid());
    auto cleared = log.find("shouldReplaceClientRecords:NO forEntityNames:");
    // A missing line has to stop the test before the comparisons, because npos is the largest
    // value and would pass as the later position of a pair.
    ASSERT_NE(set, std::string::npos) << log;
    ASSERT_NE(ran, std::string::npos) << log;
    ASSERT_NE(raised, std::string::npos) << log;
    ASSERT_NE(cleared, std::string::npos) << log;
    EXPECT_LT(set, ran);
    EXPECT_LT(ran, raised);
    EXPECT_LT(raised, cleared);
    auto client = SyncClient::getSyncClient(world.target());
    ASSERT_TRUE(client);
    for (auto* entity : {&tressel::HarloEntity_Bookmarks_Folder, &tressel::HarloEntity_Bookmarks_Bookmark})
        EXPECT_FALSE(client->shouldReplaceClientRecordsForEntityName(entity->get())) << entity->utf8();
    // Waiting for "Starting" and then a little longer gives a "Finished" the time to show up, so
    // its absence below means something.
    EXPECT_TRUE(notes.waitFor("|Starting", 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(statusLines(notes), (std::vector<std::string>{"Starting"}));
    // The run itself was made, as a reset: the truth replaced the handset's records.
    std::set<std::string> device;
    for (auto& [id, record] : world.deviceRecords(kBookmarks)) device.insert(nameOf(record));
    EXPECT_EQ(device, (std::set<std::string>{"from the computer"}));
}

// ---- WaitForDebugger ----

// The tool waits, saying how to attach, until a debugger clears its flag;
// then it goes on (here: no arguments, so the usage).
TEST_F(ToolTest, WaitForDebuggerHoldsTheToolUntilADebuggerClearsTheFlag) {
    zo::ZoPreferences::setAppValue(ZoStr("WaitForDebugger"), ZoNumber::numberWithBool(true),
                                   ZoStr("sorrindel_test_tool"));
    ASSERT_TRUE(zo::ZoPreferences::appSynchronize(ZoStr("sorrindel_test_tool")));
    // The output goes to a file because its text is needed while the tool is still waiting;
    // runTool hands the text over only once the process has ended.
    auto outPath = world.box().path("waiting.txt");
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    os::Comando cmd;
    cmd.programa = toolPath();
    cmd.saida = os::Saida::para(fd);
    auto [process, error] = os::Processo::iniciar(cmd);
    ::close(fd);
    ASSERT_FALSE(error);
    auto said = [&](const std::string& text) { return teste::lerArquivo(outPath).find(text) != std::string::npos; };
    // The line break is part of the match, so that process 12 is not found in "attach 123".
    const std::string attach = "attach " + std::to_string(process->pid()) + "\n";
    // Looks up to 400 times at intervals of 50 milliseconds, about 20 seconds in all, and leaves
    // the verdict to the assertion below.
    for (int i = 0; i < 400 && !said(attach); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto text = teste::lerArquivo(outPath);
    ASSERT_TRUE(said(attach)) << text;
    EXPECT_NE(text.find("Waiting for debugger. Start gdb and run these commands to attach:\n"), std::string::npos);
    EXPECT_NE(text.find("\nup 3\nset WaitForDebugger = 0\n"), std::string::npos) << text;
    // It stays there.
    EXPECT_FALSE(process->esperarPor(std::chrono::milliseconds(1500)));
    // The usage is what a tool without arguments prints once it is past the wait, so its absence
    // shows that the flag still holds the tool.
    EXPECT_FALSE(said("Usage:"));

    // Without gdb nothing would clear the flag, so the tool is killed before the test is skipped;
    // otherwise it would wait on after the test.
    if (::access("/usr/bin/gdb", X_OK) != 0) {
        process->matar();
        GTEST_SKIP() << "no debugger to clear the flag";
    }
    // A debugger attaches and clears the flag in the entry's frame.
    os::Comando gdb;
    gdb.programa = "/usr/bin/gdb";
    // Attaching stops the tool wherever it happens to be, so the entry's frame is selected by name
    // before the flag in it can be set. The detach then lets the tool run on.
    gdb.args = {"-nx", "-batch", "-p", std::to_string(process->pid()), "-ex", "frame function synctool::SorrindelMain",
                "-ex", "set var WaitForDebugger = 0", "-ex", "detach"};
    gdb.saida = os::Saida::capturar();
    auto [debugger, gdbError] = os::Processo::iniciar(gdb);
    ASSERT_FALSE(gdbError);
    std::string gdbOutput;
    auto [ctx, cancel] = os::Contexto::comLimite(os::Contexto::fundo(), std::chrono::seconds(120));
    EXPECT_FALSE(debugger->esperar(ctx, [&](std::string_view piece) { gdbOutput.append(piece); })) << gdbOutput;
    // The answer has two levels: the outer value is missing when the tool still runs after 60
    // seconds, and the inner error is empty when it exited with 0.
    auto ended = process->esperarPor(std::chrono::seconds(60));
    ASSERT_TRUE(ended) << gdbOutput;
    EXPECT_FALSE(*ended) << ended->mensagem();
    EXPECT_TRUE(said("Usage:\n")) << teste::lerArquivo(outPath) << gdbOutput;
}
