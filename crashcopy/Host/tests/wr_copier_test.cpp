// The device-link copier against the simulated handset's crash-report
// service (tests/sim/handset), a real process on a socket: system info and
// count, pieces written as 0600 files, confirmations with relative paths,
// and every fault the service can play.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "CrashReportCopier.hpp"
#include "CrashReportCopierWR.hpp"
#include "handset_process.hpp"
#include "report_root.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

// Drives the copier end to end and judges each run from several sides: the files under the
// device's folder, the journal the handset writes, the Sent marks in the handset's state file and
// the copier's own answers. A case calls start() to launch the handset, then script() to put logs
// and faults into its state, and then runs a new copier. The order matters, because script() needs
// the handset's state path and the checks need the folder that start() sets. lockIsFree() then
// shows whether the copier has let go of the device.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zo;
using namespace crashcopy;

// Given both to the handset and to the copier, so that the copier's target is the simulated
// device.
const char* const kUDID = "0123456789abcdef0123456789abcdef01234567";

// A file that cannot be opened reads as an empty text, so a comparison with content that is not
// empty also proves that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The length is passed along, so zero bytes inside a log survive.
Ref<ZoData> bytes(const std::string& s) { return ZoData::dataWithBytes(s.data(), s.size()); }

// Builds a small XML report. The description is the part the copy case looks for again in the
// .crash file beside the plist.
std::string reportPlist(const char* description) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr("App"), "name");
    d->setObject(ZoStr("109"), "bug_type");
    d->setObject(ZoStr(description), "description");
    Ref<ZoData> data = ZoPropertyListSerialization::dataWithPropertyList(d, ZoPropertyListXMLFormat_v1_0, 0, nullptr);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

// One scripted log. Two texts are enough to fill it, and a third sets the destination.
struct Log {
    std::string name;
    std::string data;
    std::string dest = {};  // given to the computer as it is, when set
};

class WRCopier : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PARVEX_APPDATA_DIR", box.path("appdata").c_str(), 1);
        // 5 s of idle budget become 1 s, the 10 s connect wait 2 s.
        ::setenv("CRASHCOPY_TIME_SCALE", "0.2", 1);
        // The case's folder paths are built by appending to this root, so an empty answer stops
        // the case before its body runs.
        root = crashcopytest::emptiedReportRoot();
        ASSERT_FALSE(root.empty());
    }
    // Runs after a failed assertion in the body as well. The handset still exists here, since it
    // goes only with the fixture itself.
    void TearDown() override {
        crashcopytest::removeReportRootFolder(root);
    }
    // The device name is also the last part of the report folder and of the lock's name, so folder
    // here, lockIsFree() and the lock-holder case must all use the same text.
    void start(bool unpaired = false) {
        wrtest::HandsetOptions o;
        o.udid = kUDID;
        o.name = "Office Quillo";
        // sandboxFiles() skips the socket by this name.
        o.unixPath = box.path("handset.sock");
        o.unpaired = unpaired;
        handset = std::make_unique<wrtest::Handset>(box, o);
        folder = root + "/Office Quillo";
    }
    // Replaces the whole CrashReports entry, so a second call also drops the earlier faults and
    // Sent marks. The disconnect case relies on this to offer its log again without the fault.
    void script(const std::vector<Log>& logs, const std::function<void(ZoMutableDictionary*)>& more = nullptr) {
        wrtest::editState(handset->statePath(), [&](ZoMutableDictionary* state) {
            auto cr = ZoMutableDictionary::dictionary();
            auto list = ZoMutableArray::array();
            for (auto& l : logs) {
                auto d = ZoMutableDictionary::dictionary();
                d->setObject(ZoStr(l.name), "Name");
                d->setObject(bytes(l.data), "Data");
                // The key is left out unless a case names a destination of its own.
                if (!l.dest.empty()) d->setObject(ZoStr(l.dest), "Dest");
                list->addObject(d);
            }
            cr->setObject(list, "Logs");
            cr->setObject(ZoDictionary::dictionaryWithPairs({{ZoStr("SysInfoMachineConfigKey").get(), ZoStr("Simulated,7").get()}}),
                          "SystemInfo");
            // Runs after the standard keys are in place, so a case can add to them or replace
            // them.
            if (more) more(cr);
            state->setObject(cr, "CrashReports");
        });
    }
    // Sets a list holding just this fault, so a second call on the same dictionary replaces the
    // first. Without a positive time the Seconds key is left out.
    static void fault(ZoMutableDictionary* cr, const char* what, double seconds = 0) {
        auto f = ZoMutableDictionary::dictionary();
        f->setObject(ZoStr(what), "Do");
        if (seconds > 0) f->setObject(ZoNumber::numberWithDouble(seconds), "Seconds");
        auto list = ZoMutableArray::array();
        list->addObject(f);
        cr->setObject(list, "Faults");
    }
    // The copier is only initialised here, and the case decides when it connects. EXPECT is used
    // because ASSERT cannot return from a function that gives a value.
    Ref<CrashReportCopierWR> copier() {
        auto c = make<CrashReportCopierWR>();
        EXPECT_TRUE(c->initWithTarget(ZoStr(kUDID), nullptr, nullptr));
        return c;
    }
    // Local files below the sandbox, but for the simulator's own.
    std::set<std::string> sandboxFiles() const {
        // Names are kept relative, so that sets taken before and after a copy can be compared
        // directly.
        std::set<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(box.path(""))) {
            const std::string rel = fs::relative(e.path(), box.path("")).string();
            // rfind with position 0 tests for a prefix, so "logs" hides everything whose relative
            // path begins that way, not just one folder. A new case must not look for its files
            // under these names.
            if (rel.rfind("handset-", 0) == 0 || rel.rfind("prefs", 0) == 0 || rel.rfind("logs", 0) == 0 ||
                rel.rfind("devices", 0) == 0 || rel.rfind("runtime", 0) == 0 || rel.rfind("notes", 0) == 0 ||
                rel.rfind("locks", 0) == 0 || rel.rfind("state", 0) == 0 || rel == "handset.sock")
                continue;
            // Folders are not listed, so one created during a copy makes no difference between two
            // snapshots.
            if (e.is_regular_file()) out.insert(rel);
        }
        // The kept root lies below an earlier case's sandbox after the first
        // case: its application-data folder is listed as this one's.
        const fs::path appdata = fs::path(root).parent_path().parent_path().parent_path();
        // From appdata/Logs/CrashReporter/Parvex three parents lead back to appdata. If that is
        // this sandbox's own folder, the first loop has listed it already; otherwise the prefix
        // gives its files the same names they would have there.
        if (appdata != fs::path(box.path("appdata")))
            for (auto& e : fs::recursive_directory_iterator(appdata))
                if (e.is_regular_file()) out.insert("appdata/" + fs::relative(e.path(), appdata).string());
        return out;
    }
    // Tries the lock with a second copier under the same device name and releases it again. The
    // case's own copier is still alive at this point, so a free lock means that it let go, not
    // that it was destroyed.
    bool lockIsFree() {
        auto other = copier();
        other->_setDeviceName(ZoStr("Office Quillo"));
        const bool got = other->_lockDevice();
        other->_unlockDevice();
        return got;
    }
    // The simulator notes a goodbye once it has read it.
    bool journalGets(const std::string& text) {
        // 200 tries 50 ms apart give the handset about ten seconds.
        for (int i = 0; i < 200; ++i) {
            if (handset->journal().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Reads the state file anew at each call. A missing CrashReports or Logs entry counts as 0.
    int sentCount() {
        int n = 0;
        auto state = wrtest::readState(handset->statePath());
        auto* cr = cast<ZoDictionary>(state->objectForKey("CrashReports"));
        auto* logs = cr ? cast<ZoArray>(cr->objectForKey("Logs")) : nullptr;
        for (ZoUInteger i = 0; logs && i < logs->count(); ++i) {
            // script() writes no Sent key, so a log without one counts as not confirmed.
            auto* sent = cast<ZoNumber>(cast<ZoDictionary>(logs->objectAtIndex(i))->objectForKey("Sent"));
            if (sent && sent->boolValue()) ++n;
        }
        return n;
    }
    // Declared before handset and therefore destroyed after it: the handset is built from this
    // sandbox and must be gone first.
    wrtest::Sandbox box;
    // Empty until start(), so script(), sentCount() and journalGets() cannot be used earlier.
    std::unique_ptr<wrtest::Handset> handset;
    std::string root, folder;
};

// Connects without copying. The state is 3 here, where the cases that end a copy expect 1.
TEST_F(WRCopier, SystemInfoAndCount) {
    start();
    script({{"A.plist", reportPlist("a")}, {"B.ips", "b"}});
    auto c = copier();
    EXPECT_EQ(c->connectToCrashReportCopyTarget(), 0);
    EXPECT_EQ(c->state(), 3);
    EXPECT_EQ(c->getNumberOfCrashReportsToCopy(), 2);
    ASSERT_TRUE(c->systemInfo());
    EXPECT_EQ(cast<ZoString>(c->systemInfo()->objectForKey("SysInfoMachineConfigKey"))->utf8(), "Simulated,7");
    EXPECT_EQ(c->localCrashLogPath()->utf8(), folder);
    // Shows that the information was asked of the service during this connection.
    EXPECT_NE(handset->journal().find("crash request GetSysInfo"), std::string::npos);
}

TEST_F(WRCopier, LogsComeHomeAndAreConfirmedByRelativePath) {
    start();
    // 131089 bytes in pieces of 4096 make 32 full pieces and a last one of 17, so the short final
    // piece is covered too.
    std::string big(65536 * 2 + 17, '\0');
    // The low byte of i * 7 + 3 runs through all 256 values (3, 10, 17 and so on), zero included,
    // so a text-like treatment of the data would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    script({{"App-1.plist", reportPlist("Thread 0 crashed")}, {"Panics/x.ips", big}},
           [](ZoMutableDictionary* cr) { cr->setObject(ZoNumber::numberWithInt(4096), "PieceSize"); });
    std::atomic<int> notes{0};
    std::string noted;
    // Only its address counts: it names the observer when it is added and again when it is
    // removed.
    int token = 0;
    // Added before the copy starts, so a notification posted at its end has someone to receive it.
    ZoDistributedNotificationCenter::defaultCenter()->addObserver(
        &token,
        ZoNotificationCallback([&](ZoNotification* n) {
            ++notes;
            // A notification without the name leaves an empty text, which fails the comparison
            // below instead of crashing here.
            auto* name = n->userInfo() ? cast<ZoString>(n->userInfo()->objectForKey("deviceName")) : nullptr;
            noted = name ? name->utf8() : "";
        }),
        ZoStr("PXCrashReporterDidFinishCopying"), nullptr);
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(c->state(), 1);
    EXPECT_EQ(slurp(folder + "/Panics/x.ips"), big);
    struct stat st{};
    // App-1.crash was not scripted. It appears beside the plist, holds the plist's description and
    // must have the same narrow mode, yet it does not count as a third log below.
    for (const char* name : {"Panics/x.ips", "App-1.plist", "App-1.crash"}) {
        ASSERT_EQ(::stat((folder + "/" + name).c_str(), &st), 0) << name;
        // The mask drops the file-type bits: 0100600 & 0777 is 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(slurp(folder + "/App-1.crash"), "Thread 0 crashed");
    const std::string journal = handset->journal();
    // The text before the name and the line end after it pin the whole path, so an absolute path
    // or a longer name would not match.
    EXPECT_NE(journal.find("crash mark App-1.plist\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("crash mark Panics/x.ips\n"), std::string::npos) << journal;
    EXPECT_TRUE(journalGets("crash goodbye Thanks for the crash logs from CrashReportCopierWR!"));
    EXPECT_EQ(sentCount(), 2);
    EXPECT_EQ(c->copiedLogs()->count(), 2u);
    // The notification is handled while this thread's run loop runs. The first run leaves room for
    // an unwanted second one, and the loop after it waits up to about five seconds more if none
    // has come.
    ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.5, false);
    for (int i = 0; i < 50 && notes == 0; ++i) ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.1, false);
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(noted, "Office Quillo");
    EXPECT_TRUE(lockIsFree());
    // The callback holds references to this function's locals, so it must be removed before they
    // go.
    ZoDistributedNotificationCenter::defaultCenter()->removeObserver(&token);
    // Nothing is left to bring: the next copy asks and gets 0 logs.
    auto again = copier();
    EXPECT_EQ(again->getNumberOfCrashReportsToCopy(), 0);
}

// The service ends before any log has come. That is still a 0, so a 0 alone does not mean that
// files arrived.
TEST_F(WRCopier, DoneAtOnce) {
    start();
    script({{"A.plist", reportPlist("a")}}, [](ZoMutableDictionary* cr) { fault(cr, "done-at-once"); });
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(c->state(), 1);
    EXPECT_FALSE(fs::exists(folder + "/A.plist"));
    EXPECT_TRUE(lockIsFree());
}

// An error told by the service also ends in 0 and state 1. The farewell text is what sets it apart
// from a good copy.
TEST_F(WRCopier, AServiceErrorDisconnects) {
    start();
    script({{"A.plist", reportPlist("a")}}, [](ZoMutableDictionary* cr) { fault(cr, "error"); });
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(c->state(), 1);
    EXPECT_TRUE(journalGets("crash goodbye On behalf of everyone involved, I apologize for the error"));
    EXPECT_TRUE(lockIsFree());
}

// The 20 s pause is far beyond the scaled 1 s budget. Unlike an error or a disconnect told by the
// service, silence gives -1, but the state, the lock and the partial file are cleared up just the
// same.
TEST_F(WRCopier, AStallEndsInMinusOneAndLeavesNothing) {
    start();
    script({{"A.ips", std::string(10000, 'a')}}, [](ZoMutableDictionary* cr) {
        cr->setObject(ZoNumber::numberWithInt(1000), "PieceSize");
        fault(cr, "stall", 20);
    });
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), -1);
    EXPECT_FALSE(fs::exists(folder + "/A.ips"));
    EXPECT_EQ(c->state(), 1);
    EXPECT_TRUE(lockIsFree());
    // Without a confirmation the log stays unsent on the handset.
    EXPECT_EQ(sentCount(), 0);
}

TEST_F(WRCopier, ASlowSteadyTransferCompletes) {
    start();
    // Each piece comes well inside the (scaled) 1 s budget; the whole takes
    // far longer than it.
    const std::string data(24 * 100, 'z');
    script({{"Slow.ips", data}}, [](ZoMutableDictionary* cr) {
        // 24 pieces at 0.15 s come to about 3.6 s. A budget counted over the whole transfer would
        // end it, while one that starts again with each piece does not.
        cr->setObject(ZoNumber::numberWithInt(100), "PieceSize");
        cr->setObject(ZoNumber::numberWithDouble(0.15), "PieceDelay");
    });
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(slurp(folder + "/Slow.ips"), data);
    EXPECT_EQ(sentCount(), 1);
}

TEST_F(WRCopier, ACancelFromAnotherThreadRemovesThePartialFile) {
    start();
    // 200 pieces at 0.05 s take about ten seconds, which leaves the other thread time to see the
    // file while it grows.
    script({{"Long.ips", std::string(100 * 200, 'q')}}, [](ZoMutableDictionary* cr) {
        cr->setObject(ZoNumber::numberWithInt(100), "PieceSize");
        cr->setObject(ZoNumber::numberWithDouble(0.05), "PieceDelay");
    });
    auto c = copier();
    std::atomic<bool> sawPartial{false};
    std::thread canceller([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // The form with an error code does not throw; an exception leaving this thread would
            // end the whole test process.
            std::error_code ec;
            if (fs::exists(folder + "/Long.ips", ec)) {
                sawPartial = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Reached after the deadline as well, so the copy is cancelled even if the file never
        // showed.
        c->cancelCopySubmitCrashReports();
    });
    // A cancelled copy also gives 0, so isCopyCanceled() is what tells it from a finished one.
    EXPECT_EQ(c->copyCrashReports(), 0);
    // The thread uses the copier and this function's locals, so it must end before they are
    // checked and destroyed.
    canceller.join();
    EXPECT_TRUE(sawPartial);
    EXPECT_TRUE(c->isCopyCanceled());
    EXPECT_EQ(c->state(), 1);
    EXPECT_FALSE(fs::exists(folder + "/Long.ips"));
    EXPECT_TRUE(lockIsFree());
    EXPECT_EQ(sentCount(), 0);
}

TEST_F(WRCopier, MetricLogsAreNeitherWrittenNorConfirmed) {
    start();
    // The metric log stands first, so the arrival of B.ips shows that skipping it does not end the
    // copy.
    script({{"usage.metriclog", "m"}, {"B.ips", "b"}});
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_FALSE(fs::exists(folder + "/usage.metriclog"));
    EXPECT_EQ(slurp(folder + "/B.ips"), "b");
    const std::string journal = handset->journal();
    EXPECT_EQ(journal.find("crash mark usage.metriclog"), std::string::npos);
    EXPECT_NE(journal.find("crash mark B.ips\n"), std::string::npos);
}

// The connection itself is refused, so no logs are scripted. The failed attempt must not keep the
// lock.
TEST_F(WRCopier, AnUnpairedDeviceGivesMinus23) {
    start(true);
    auto c = copier();
    EXPECT_EQ(c->connectToCrashReportCopyTarget(), -23);
    EXPECT_TRUE(lockIsFree());
}

TEST_F(WRCopier, DestinationsOutsideTheDeviceFolderAreRefused) {
    start();
    const std::string outside = box.path("outside");
    // The folder exists beforehand, so a refusal cannot come merely from a missing parent.
    fs::create_directories(outside);
    const auto before = sandboxFiles();
    // The bad ones are an absolute path elsewhere, a step up into the report root, four steps up
    // to appdata/escaped.plist, a relative path, and a backslash that separates folders on Windows
    // but is an ordinary character on Linux.
    script({{"a.plist", "x", outside + "/evil.plist"},
            {"b.plist", "x", root + "/Office Quillo/../stolen.plist"},
            {"c.plist", "x", root + "/Office Quillo/../../../../escaped.plist"},
            {"d.plist", "x", "relative.plist"},
            {"e.plist", "x", root + "/Office Quillo/..\\sideways.plist"},
            {"Good.ips", "fine"}});
    auto c = copier();
    // Refusals do not end the copy, so the good log at the end of the list still comes.
    EXPECT_EQ(c->copyCrashReports(), 0);
    auto after = sandboxFiles();
    // The one new file that is allowed. Erasing an absent name does nothing, so the single
    // confirmation counted below is what shows that it came.
    after.erase("appdata/Logs/CrashReporter/Parvex/Office Quillo/Good.ips");
    EXPECT_EQ(after, before);
    const std::string journal = handset->journal();
    // The service must have been told of each refusal; leaving the file unwritten in silence is
    // not enough.
    for (const char* name : {"/evil.plist", "/stolen.plist", "/escaped.plist", "relative.plist", "sideways.plist"})
        EXPECT_NE(journal.find(std::string(name) + " error=CouldntSaveFile"), std::string::npos) << name << journal;
    EXPECT_EQ(sentCount(), 1);
}

TEST_F(WRCopier, ADisconnectMidFileRemovesThePartialFileAndTheNextCopyBringsItWhole) {
    start();
    const std::string data(5000, 'd');
    script({{"Cut.ips", data}}, [](ZoMutableDictionary* cr) {
        cr->setObject(ZoNumber::numberWithInt(1000), "PieceSize");
        fault(cr, "disconnect-mid-file");
    });
    {
        auto c = copier();
        // The cut connection still gives 0. The missing file and the missing confirmation are what
        // tell the caller's side that the log did not come.
        EXPECT_EQ(c->copyCrashReports(), 0);
        EXPECT_EQ(c->state(), 1);
        EXPECT_FALSE(fs::exists(folder + "/Cut.ips"));
        EXPECT_TRUE(lockIsFree());
    }
    EXPECT_EQ(sentCount(), 0);
    // Scripting again removes the fault and offers the same log as unsent.
    script({{"Cut.ips", data}}, [](ZoMutableDictionary* cr) { cr->setObject(ZoNumber::numberWithInt(1000), "PieceSize"); });
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(slurp(folder + "/Cut.ips"), data);
    EXPECT_EQ(sentCount(), 1);
}

TEST_F(WRCopier, AnotherProcessHoldingTheDeviceGivesMinus24UntilItDies) {
    start();
    script({{"A.ips", "a"}});
    // A separate program holds the lock, so the case tests exclusion between processes and not
    // just between two copiers in this one.
    const std::string holder = std::string(QUIRAL_BUILD_DIR) + "/platform/wendrel/wendrel_lock_holder";
    // Must equal the name the copier forms for this device, or the two would not meet on the same
    // lock.
    const std::string lock = "CrashReportCopyLock-Office Quillo";
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets one pipe as its input and the other as its output.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char*> argv = {const_cast<char*>(holder.c_str()), const_cast<char*>(lock.c_str()), nullptr};
    pid_t pid = -1;
    // Passing on environ gives the child the variables that SetUp() set.
    ASSERT_EQ(::posix_spawn(&pid, holder.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char said[32] = {};
    // Blocks until the child has written, so the copier does not try before the lock is held. One
    // byte is left over, which keeps the text zero-terminated.
    ASSERT_GT(::read(fromChild[0], said, sizeof said - 1), 0);
    ASSERT_EQ(std::string(said), "locked\n");
    auto c = copier();
    EXPECT_EQ(c->connectToCrashReportCopyTarget(), -24);
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so the holder has no chance to release anything itself. Waiting
    // for it makes sure that it is gone before the next try.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    // The same copier is used again, so a refused connection must leave it fit for another
    // attempt.
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(slurp(folder + "/A.ips"), "a");
}

}  // namespace
