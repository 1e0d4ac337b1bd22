// The file-conduit copier against the simulated handset's mover and
// file-conduit service (tests/sim/handset/crash_conduit.py), real TLS 1.3
// processes with an openssl-made pairing, serving a real folder as the
// handset's tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "CrashReportCopier.hpp"
#include "CrashReportCopierOFC.hpp"
#include "handset_process.hpp"
#include "report_root.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

// POSIX leaves this declaration to the program. Passing it to posix_spawn hands children the
// environment as it is at that moment, including earlier setenv calls.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zo;
using namespace crashcopy;

// The simulated handset is started with this identifier and copiers target it, so both sides must
// use the same one.
const char* const kUDID = "feedc0de0123456789abcdef0123456789abcdef";

// A file that can't be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void spit(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The argument pointers refer to the strings in args, which outlive the call. There is no PATH
// search, so the first argument must be a path to the program. A failed start gives -1, the
// fixture's value for no handset.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Directories are listed as well as files, so an expected set must name each folder that should
// remain.
std::set<std::string> treeListing(const std::string& dir) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        out.insert(fs::relative(e.path(), dir).string() + (fs::is_symlink(e.symlink_status()) ? "@" : ""));
    return out;
}

// SetUp makes the folders and certificates, a test fills the tree with spit, and start writes the
// state and launches the handset that serves it. Copiers then run in the test's own process, and
// results are read from the report folder on one side and the tree on the other.
class OFCCopier : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PARVEX_APPDATA_DIR", box.path("appdata").c_str(), 1);
        ::setenv("CRASHCOPY_TIME_SCALE", "0.2", 1);
        ::unsetenv("PARVEX_FAIL_CALL");  // an earlier case's fault
        // The report root is emptied first, so a report found there later came from this test. A
        // fatal failure in SetUp makes gtest skip the test body.
        root = crashcopytest::emptiedReportRoot();
        ASSERT_FALSE(root.empty());
        // The last part must equal the Name that start puts in the handset's state, because
        // reports land in a folder named after the device.
        folder = root + "/Field Quillo";
        tree = box.path("tree");
        fs::create_directories(tree);
        pairing = box.path("pairing");
        fs::create_directories(pairing);
        const std::string p = pairing;
        // The keys are P-256 and unencrypted, so no openssl command stops to ask for a passphrase.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ASSERT_EQ(run("cd '" + p + "' && openssl req -x509" + ec +
                      "-keyout ca.key -out ca.pem -days 2 -subj /CN=PairingRoot 2>/dev/null"), 0);
        // Both ends get a certificate signed by the same root. Each command first changes to the
        // pairing folder, so the serial file made by -CAcreateserial lands there too.
        for (const char* who : {"host", "device"}) {
            const std::string w = who;
            ASSERT_EQ(run("cd '" + p + "' && openssl req" + ec + "-keyout " + w + ".key -out " + w + ".csr -subj /CN=" +
                          w + " 2>/dev/null && openssl x509 -req -in " + w + ".csr -CA ca.pem -CAkey ca.key " +
                          "-CAcreateserial -out " + w + ".pem -days 2 2>/dev/null"),
                      0);
        }
        state = box.path("state.plist");
        journal = box.path("journal.txt");
    }
    // The handset is stopped before the report folder is removed, so it isn't left running when an
    // assertion ends a test early.
    void TearDown() override {
        stop();
        crashcopytest::removeReportRootFolder(root);
    }
    // The handset's product and the services' script, before it starts.
    void start(const char* productName, const char* version, const std::function<void(ZoMutableDictionary*)>& more = {},
               bool otaSubmit = false) {
        auto s = ZoMutableDictionary::dictionary();
        auto entry = ZoMutableDictionary::dictionary();
        auto values = ZoMutableDictionary::dictionary();
        values->setObject(ZoStr(productName), "ProductName");
        values->setObject(ZoStr(version), "ProductVersion");
        entry->setObject(values, "Values");
        entry->setObject(ZoStr("Field Quillo"), "Name");
        auto domains = ZoMutableDictionary::dictionary();
        auto copy = ZoMutableDictionary::dictionary();
        // Without over-the-air submission the key is left out altogether, not set to false.
        if (otaSubmit) copy->setObject(ZoNumber::numberWithBool(true), "ShouldSubmit");
        domains->setObject(copy, "com.ostrel.ParvexCrashCopy");
        entry->setObject(domains, "Domains");
        s->setObject(entry, "Entry");
        // The test's own changes come last, on a complete Entry, so they can add sections such as
        // Conduit or Mover or replace what was set above.
        if (more) more(s);
        ASSERT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(s, ZoStr(state), ZoPropertyListXMLFormat_v1_0,
                                                                         true, nullptr));
        const std::string ready = box.path("ready");
        // A test may start the handset twice. A ready file left by the first run would end the
        // wait below before the second handset is up.
        fs::remove(ready);
        handset = spawn({"/usr/bin/python3", std::string(QUIRAL_SOURCE_DIR) + "/tests/sim/handset/handset.py",
                         "--device-dir", box.deviceDir(), "--udid", kUDID, "--state", state, "--journal", journal,
                         "--ready-file", ready, "--unix", box.path("h.sock"), "--crash-tree", tree, "--pairing",
                         pairing});
        ASSERT_GT(handset, 0);
        // Waits up to 400 times 50 ms, about 20 s. A failed assertion here returns from start
        // only; the calling test goes on.
        for (int i = 0; i < 400 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(ready));
    }
    void stop() {
        // The guard makes stop harmless before a start and when repeated, as when TearDown follows
        // a test's own call. It also keeps kill from getting -1, which would signal every process
        // the user may signal.
        if (handset > 0) {
            ::kill(handset, SIGTERM);
            int st = 0;
            ::waitpid(handset, &st, 0);
            handset = -1;
        }
    }
    // The copier comes back initialised but not connected, so each test decides whether to
    // connect, count or copy first.
    Ref<CrashReportCopierOFC> copier(const char* target = kUDID, CrashReportStatusCallback cb = nullptr,
                                     void* ctx = nullptr) {
        auto c = make<CrashReportCopierOFC>();
        EXPECT_TRUE(c->initWithTarget(ZoStr(target), cb, ctx));
        return c;
    }
    // Probes with a second copier that takes the same device's lock and gives it back at once, so
    // the check leaves nothing held.
    bool lockIsFree() {
        auto other = copier();
        // The name is set by hand because this copier never connects and so can't learn it from
        // the handset.
        other->_setDeviceName(ZoStr("Field Quillo"));
        const bool got = other->_lockDevice();
        other->_unlockDevice();
        return got;
    }
    // Builds Conduit = {Faults: [{Do, Name}]}, which ties one fault to one file name. It replaces
    // any Conduit section already in the state.
    static void conduitFault(ZoMutableDictionary* s, const char* what, const char* name) {
        auto cfg = ZoMutableDictionary::dictionary();
        auto f = ZoMutableDictionary::dictionary();
        f->setObject(ZoStr(what), "Do");
        f->setObject(ZoStr(name), "Name");
        auto list = ZoMutableArray::array();
        list->addObject(f);
        cfg->setObject(list, "Faults");
        s->setObject(cfg, "Conduit");
    }
    wrtest::Sandbox box;
    std::string root, folder, tree, pairing, state, journal;
    pid_t handset = -1;
};

// Rows sit on both sides of each change: Quillo OS gives 0 at 4.9, 1 at 5.0 and 18.99, and 2 at
// 19.0. The versions 10.2 and 100 would come out too low if compared as text. An unlisted product
// gets 2.
TEST(OFCGeneration, Table) {
    wrtest::Sandbox box;
    struct Case {
        const char* name;
        const char* version;
        uint32_t generation;
    } cases[] = {
        {"Quillo OS", "4.9", 0},        {"Quillo OS", "5.0", 1},        {"Quillo OS", "10.2", 1},
        {"Quillo OS", "18.99", 1},      {"Quillo OS", "19.0", 2},       {"Quillo OS", "100", 2},
        {"Ostrel TarrowOS", "1.0", 1},  {"Ostrel TarrowOS", "19.1", 2}, {"Hollet OS", "11.9", 1},
        {"Hollet OS", "12.0", 2},       {"Zembra", "2.10", 1},          {"Zembra", "3.0", 2},
        {"Other", "1.0", 2},
    };
    for (const auto& c : cases) {
        auto cp = make<CrashReportCopierOFC>();
        ASSERT_TRUE(cp->initWithTarget(ZoStr("x"), nullptr, nullptr));
        // The version comes first and the product name second, the reverse of the table's columns.
        cp->setDeviceGeneration(ZoStr(c.version), ZoStr(c.name));
        EXPECT_EQ(cp->generation(), c.generation) << c.name << " " << c.version;
        EXPECT_EQ(cp->supportsOTALogSubmission(), c.generation != 0);
    }
    auto cp = make<CrashReportCopierOFC>();
    ASSERT_TRUE(cp->initWithTarget(ZoStr("x"), nullptr, nullptr));
    // Without a version the newest generation is assumed, even for a product whose old versions
    // give 0.
    cp->setDeviceGeneration(nullptr, ZoStr("Quillo OS"));
    EXPECT_EQ(cp->generation(), 2u);
    // Parts compare as numbers: 9 is below 10 although "5.9" sorts after "5.10" as text, and 01
    // equals 1.
    EXPECT_LT(compareVersionText("5.9", "5.10"), 0);
    EXPECT_EQ(compareVersionText("5.01", "5.1"), 0);
}

TEST_F(OFCCopier, GenerationTwoKeepsEverythingAsSynced) {
    std::string big(65536, '\0');
    // The pattern repeats every 251 bytes, a prime, so blocks of a power-of-two size never line up
    // with it and a swapped or repeated block changes the content. It also includes zero bytes.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    spit(tree + "/A.ips", "alpha");
    spit(tree + "/Panics/x.ips", big);
    spit(tree + "/Retired/old.ips", "old");
    start("Quillo OS", "19.2");
    auto c = copier();
    ASSERT_EQ(c->connectToCrashReportCopyTarget(), 0);
    // State 3 is the connected state; after a disconnect or a failed connection the tests expect
    // 1.
    EXPECT_EQ(c->state(), 3);
    EXPECT_EQ(cast<ZoString>(c->systemInfo()->objectForKey("SysInfoMachineConfigKey"))->utf8(), "Simulated,7");
    EXPECT_EQ(c->getNumberOfCrashReportsToCopy(), 3);
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(slurp(folder + "/Panics/x.ips"), big);
    EXPECT_EQ(slurp(folder + "/A.ips"), "alpha");
    // On this generation nothing is deleted from the handset: each copied file gains the suffix
    // .synced and the folders stay.
    EXPECT_EQ(treeListing(tree), (std::set<std::string>{"A.ips.synced", "Panics", "Panics/x.ips.synced", "Retired",
                                                         "Retired/old.ips.synced"}));
    EXPECT_TRUE(fs::exists(folder + "/Retired/old.ips"));
    // The next copy skips what was synced.
    c = nullptr;
    auto again = copier();
    // A new copier has no memory of the first copy, so the .synced names alone must make the count
    // 0.
    EXPECT_EQ(again->getNumberOfCrashReportsToCopy(), 0);
    EXPECT_EQ(again->copyCrashReports(), 0);
    EXPECT_EQ(again->copiedLogs()->count(), 0u);
}

// Generation 0 clears the handset completely: copied files, empty folders, a file already marked
// as synced and a link all go. The last two are removed without being copied.
TEST_F(OFCCopier, GenerationZeroIsStrippedBare) {
    spit(tree + "/A.ips", "a");
    spit(tree + "/Deep/er/B.ips", "b");
    spit(tree + "/C.ips.synced", "c");
    fs::create_symlink("A.ips", tree + "/link");
    start("Quillo OS", "4.0");
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), 0);
    // The message is evaluated only when the check fails, so begin() is not taken from an empty
    // listing.
    EXPECT_TRUE(fs::is_empty(tree)) << *treeListing(tree).begin();
    EXPECT_EQ(slurp(folder + "/Deep/er/B.ips"), "b");
    EXPECT_EQ(slurp(folder + "/A.ips"), "a");
    EXPECT_FALSE(fs::exists(folder + "/C.ips.synced"));
    EXPECT_FALSE(fs::exists(folder + "/link"));
}

TEST_F(OFCCopier, GenerationOneWithOverTheAirSubmission) {
    auto report = ZoMutableDictionary::dictionary();
    report->setObject(ZoStr("109"), "bug_type");
    report->setObject(ZoStr("crashed"), "description");
    Ref<ZoData> plist = ZoPropertyListSerialization::dataWithPropertyList(report, ZoPropertyListXMLFormat_v1_0, 0, nullptr);
    // The serialised bytes are copied by length, since they need not end in a zero.
    spit(tree + "/R.plist", std::string(reinterpret_cast<const char*>(plist->bytes()), plist->length()));
    spit(tree + "/a.ips", "a");
    spit(tree + "/b.txt", "b");
    spit(tree + "/Retired/r.beta", "r");
    spit(tree + "/Gone/g.txt", "g");
    // Version 12.0 falls in generation 1, and the last argument puts ShouldSubmit into the state.
    // Both matter to the expected tree.
    start("Quillo OS", "12.0", {}, true);
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_TRUE(c->isUsingOTALogSubmission());
    // The .plist, .ips and .beta files stay under .synced names, while the .txt files are removed,
    // and with them the folder Gone.
    EXPECT_EQ(treeListing(tree),
              (std::set<std::string>{"R.plist.synced", "a.ips.synced", "Retired", "Retired/r.beta.synced"}));
    // Over-the-air handsets keep their own reports: the plist goes, its text stays.
    EXPECT_FALSE(fs::exists(folder + "/R.plist"));
    EXPECT_EQ(slurp(folder + "/R.crash"), "crashed");
}

TEST_F(OFCCopier, TheNotificationReachesAnotherProcessOnlyAfterACount) {
    spit(tree + "/A.ips", "a");
    start("Quillo OS", "19.0");
    const std::string notes = box.path("observed");
    fs::create_directories(notes);
    // The observer is a separate process, so what it records has really crossed a process
    // boundary. The test waits for its ready file because a notification posted earlier could be
    // missed.
    const pid_t observer = spawn({std::string(QUIRAL_BUILD_DIR) + "/devicehelper/devicehelper_note_observer", notes,
                                  "PXCrashReporterDidFinishCopying"});
    ASSERT_GT(observer, 0);
    for (int i = 0; i < 200 && !fs::exists(notes + "/ready"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(notes + "/ready"));
    {
        auto c = copier();
        // This copy must post nothing. It also marks A.ips as synced, which is why the count below
        // is 1 and not 2.
        EXPECT_EQ(c->copyCrashReports(), 0);  // no count before it
    }
    spit(tree + "/B.ips", "b");
    auto c = copier();
    EXPECT_EQ(c->getNumberOfCrashReportsToCopy(), 1);
    EXPECT_EQ(c->copyCrashReports(), 0);
    for (int i = 0; i < 200 && !fs::exists(notes + "/1.plist"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(notes + "/1.plist"));
    // The pause gives a late second notification time to arrive; without it the next check could
    // pass too soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(notes + "/2.plist"));
    Ref<ZoObject> seen = ZoPropertyListSerialization::propertyListWithContentsOfFile(ZoStr(notes + "/1.plist"),
                                                                                    ZoPropertyListImmutable, nullptr);
    auto* info = cast<ZoDictionary>(cast<ZoDictionary>(seen.get())->objectForKey("userInfo"));
    ASSERT_TRUE(info);
    EXPECT_EQ(cast<ZoString>(info->objectForKey("deviceName"))->utf8(), "Field Quillo");
    ::kill(observer, SIGTERM);
    int st = 0;
    ::waitpid(observer, &st, 0);
}

// The parameter names the call that is made to fail, so each step of the connection gets its own
// run of the test.
class OFCSteps : public OFCCopier, public ::testing::WithParamInterface<const char*> {};

TEST_P(OFCSteps, AFailedStepGivesMinus24WithEverythingClosed) {
    spit(tree + "/A.ips", "a");
    // The handset starts before the variable is set, so its process doesn't inherit the fault and
    // only this process fails the call.
    start("Quillo OS", "19.0");
    ::setenv("PARVEX_FAIL_CALL", GetParam(), 1);
    auto c = copier();
    EXPECT_EQ(c->connectToCrashReportCopyTarget(), -24);
    EXPECT_EQ(c->state(), 1);
    EXPECT_TRUE(lockIsFree());
    // The copy tries to connect by itself, meets the same fault and passes on its code. The count
    // has no error code to give and reports -1.
    EXPECT_EQ(c->copyCrashReports(), -24);
    EXPECT_EQ(c->getNumberOfCrashReportsToCopy(), -1);
    ::unsetenv("PARVEX_FAIL_CALL");
    // The file still has its plain name, so a failed connection marks nothing as synced.
    EXPECT_EQ(treeListing(tree), (std::set<std::string>{"A.ips"}));
    // Nothing stays open: the next connection works.
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(slurp(folder + "/A.ips"), "a");
}

// The start-service call appears once for each service, told apart by the name after the colon.
// The stop and disconnect calls are listed too: their failure must also make the connect return
// -24.
INSTANTIATE_TEST_SUITE_P(Steps, OFCSteps,
                         ::testing::Values("OMDeviceConnect", "OMDeviceValidatePairing", "OMDeviceStartSession",
                                           "OMDeviceSecureStartService:com.ostrel.crashreportmover",
                                           "OMDeviceSecureStartService:com.ostrel.crashreportcopymobile",
                                           "OFCConnectionCreate", "OMDeviceStopSession", "OMDeviceDisconnect"));

class OFCMover : public OFCCopier, public ::testing::WithParamInterface<const char*> {};

TEST_P(OFCMover, ASilentMoverHoldsTheConnectionForTheScaledWaitOnly) {
    spit(tree + "/A.ips", "a");
    start("Quillo OS", "19.0", [](ZoMutableDictionary* s) {
        s->setObject(ZoDictionary::dictionaryWithPairs({{ZoStr("Do").get(), ZoStr(GetParam()).get()}}), "Mover");
    });
    auto c = copier();
    const auto t0 = std::chrono::steady_clock::now();
    // A mover that never answers delays the connection but doesn't fail it.
    EXPECT_EQ(c->connectToCrashReportCopyTarget(), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // SetUp sets the time scale to 0.2, so 5 s becomes 1 s, and 0.9 leaves a little room below
    // that.
    EXPECT_GE(took, 0.9);   // the scaled 5 s
    EXPECT_LT(took, 30.0);  // and no hang
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(slurp(folder + "/A.ips"), "a");
}

INSTANTIATE_TEST_SUITE_P(Mover, OFCMover, ::testing::Values("silent", "handshake-only"));

TEST_F(OFCCopier, TLSClosedMidFileKeepsTheLogOnTheHandset) {
    std::string data(10000, 'x');
    spit(tree + "/Big.ips", data);
    // Version 4.0 is generation 0, where copied files are deleted from the handset. Deleting this
    // one after a broken transfer would lose the only whole copy.
    start("Quillo OS", "4.0", [](ZoMutableDictionary* s) { conduitFault(s, "tls-close-mid-file", "Big.ips"); });
    {
        auto c = copier();
        // One file that fails doesn't fail the run: the result is still 0, no partial file is
        // left, and the log isn't listed as copied.
        EXPECT_EQ(c->copyCrashReports(), 0);
        EXPECT_FALSE(fs::exists(folder + "/Big.ips"));
        EXPECT_EQ(c->copiedLogs()->count(), 0u);
    }
    EXPECT_EQ(treeListing(tree), (std::set<std::string>{"Big.ips"}));
    stop();
    // The second handset gets a fresh state without the fault and serves the same tree, so the log
    // that was kept must now arrive whole.
    start("Quillo OS", "4.0", [](ZoMutableDictionary* s) {
        auto cfg = ZoMutableDictionary::dictionary();
        cfg->setObject(ZoNumber::numberWithBool(true), "ShortReads");
        s->setObject(cfg, "Conduit");
    });
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(slurp(folder + "/Big.ips"), data);
    EXPECT_TRUE(fs::is_empty(tree));
}

TEST_F(OFCCopier, AReadErrorKeepsTheLogOnTheHandset) {
    spit(tree + "/Bad.ips", "bad");
    spit(tree + "/Good.ips", "good");
    start("Quillo OS", "4.0", [](ZoMutableDictionary* s) { conduitFault(s, "read-error", "Bad.ips"); });
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_FALSE(fs::exists(folder + "/Bad.ips"));
    EXPECT_EQ(slurp(folder + "/Good.ips"), "good");
    // Good.ips was copied and removed although Bad.ips failed, so an error on one file doesn't
    // hold up the others.
    EXPECT_EQ(treeListing(tree), (std::set<std::string>{"Bad.ips"}));
}

TEST_F(OFCCopier, HostileNamesAddNothingOutsideTheDeviceFolder) {
    spit(tree + "/Fine.ips", "fine");
    const std::string victim = box.path("victim");
    spit(victim + "/secret.txt", "secret");
    // Both links lead out of the tree, one to a folder and one to a file with an ordinary report
    // name.
    fs::create_symlink(victim, tree + "/away");
    fs::create_symlink(victim + "/secret.txt", tree + "/secret.ips");
    start("Quillo OS", "19.0", [](ZoMutableDictionary* s) {
        auto cfg = ZoMutableDictionary::dictionary();
        auto extra = ZoMutableArray::array();
        // The names climb with forward slashes, with backslashes, from inside a folder, as a bare
        // parent entry and from an absolute path.
        for (const char* name : {"../../../escape1.ips", "..\\..\\..\\escape2.ips", "a/../../../escape3.ips",
                                 "..", "/../../escape4.ips"}) {
            extra->addObject(ZoDictionary::dictionaryWithPairs({{ZoStr("Name").get(), ZoStr(name).get()}}));
        }
        cfg->setObject(extra, "Extra");
        s->setObject(cfg, "Conduit");
    });
    // The snapshot is taken after the handset has started, so files made during its start don't
    // count as added.
    std::set<std::string> before;
    for (auto& e : fs::recursive_directory_iterator(box.path("")))
        if (e.is_regular_file()) before.insert(e.path().string());
    auto c = copier();
    EXPECT_EQ(c->copyCrashReports(), 0);
    std::set<std::string> added;
    for (auto& e : fs::recursive_directory_iterator(box.path(""))) {
        if (!e.is_regular_file() || before.count(e.path().string())) continue;
        const std::string p = e.path().string();
        // New files are accepted in the journal, the device folder and the sandbox's working
        // folders. The slash at the end of each prefix keeps a folder with a merely similar
        // beginning from matching.
        bool ours = p == journal || p.rfind(folder + "/", 0) == 0;
        for (const char* mine : {"prefs", "logs", "locks", "runtime", "state", "notes", "tree", "devices"})
            ours = ours || p.rfind(box.path(mine) + "/", 0) == 0;
        if (ours) continue;
        added.insert(p);
    }
    EXPECT_TRUE(added.empty()) << *added.begin();
    EXPECT_EQ(slurp(folder + "/Fine.ips"), "fine");
    EXPECT_FALSE(fs::exists(folder + "/secret.ips"));
    // The snapshot compares names only, so the content is checked separately to show the file
    // wasn't overwritten.
    EXPECT_EQ(slurp(victim + "/secret.txt"), "secret");
}

TEST_F(OFCCopier, AnUnconnectedCopierConnectsFirstOrFails) {
    // No handset is running yet and the target isn't its identifier, so the connection can't be
    // made and both calls must report failure.
    auto synthetic = copier("localhost");
    EXPECT_EQ(synthetic->getNumberOfCrashReportsToCopy(), -1);
    EXPECT_EQ(synthetic->copyCrashReports(), -24);
    spit(tree + "/A.ips", "a");
    start("Quillo OS", "19.0");
    auto c = copier();
    ASSERT_EQ(c->connectToCrashReportCopyTarget(), 0);
    c->disconnect();
    EXPECT_EQ(c->state(), 1);
    EXPECT_TRUE(lockIsFree());
    // After the disconnect the same copier must connect again on its own for the copy to succeed.
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(slurp(folder + "/A.ips"), "a");
}

void cancelAfterFirst(ZoDictionary* status, void* context) {
    // A status without a log number is ignored. Cancelling at number 1 stops the run after the
    // first file, whatever order the files come in.
    auto* n = cast<ZoNumber>(status->objectForKey("CurrentCrashLogNumber"));
    if (n && n->intValue() == 1) static_cast<CrashReportCopier*>(context)->cancelCopySubmitCrashReports();
}

TEST_F(OFCCopier, ACancelStopsBetweenFilesAndTheNextCopyBringsTheRest) {
    for (const char* n : {"1.ips", "2.ips", "3.ips"}) spit(tree + "/" + n, n);
    start("Quillo OS", "4.0");
    // The copier is made by hand because its own pointer is the callback's context, and the helper
    // has no way to pass that.
    auto c = make<CrashReportCopierOFC>();
    ASSERT_TRUE(c->initWithTarget(ZoStr(kUDID), cancelAfterFirst, c.get()));
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_EQ(c->copiedLogs()->count(), 1u);
    // Generation 0 deletes what it copies, so one copied log leaves two files in the tree.
    EXPECT_EQ(treeListing(tree).size(), 2u);
    // With the callback still set, the next run would be cancelled at its first file too. The copy
    // below also shows that an earlier cancel doesn't carry over.
    c->setCallback(nullptr);
    EXPECT_EQ(c->copyCrashReports(), 0);
    EXPECT_TRUE(fs::is_empty(tree));
    for (const char* n : {"1.ips", "2.ips", "3.ips"}) EXPECT_EQ(slurp(folder + "/" + n), n);
}

TEST_F(OFCCopier, TheFactoryPrefersTheFileConduit) {
    spit(tree + "/A.ips", "a");
    start("Quillo OS", "19.0");
    Ref<CrashReportCopier> c = CrashReportCopier::CrashReportCopierWithTarget(ZoStr(kUDID), nullptr, nullptr);
    ASSERT_TRUE(c);
    EXPECT_TRUE(cast<CrashReportCopierOFC>(c.get()));
    c = nullptr;
    Ref<CrashReportCopier> synthetic = CrashReportCopier::CrashReportCopierWithTarget(ZoStr("RestoreLogs"), nullptr, nullptr);
    EXPECT_TRUE(cast<CrashReportCopierOFC>(synthetic.get()));
    // A null target gets a copier of another kind, while the name RestoreLogs above still gets the
    // file-conduit one.
    Ref<CrashReportCopier> child = CrashReportCopier::CrashReportCopierWithTarget(nullptr, nullptr, nullptr);
    EXPECT_FALSE(cast<CrashReportCopierOFC>(child.get()));
    ::setenv("PARVEX_FAIL_CALL", "OMDeviceStartSession", 1);
    // When the session can't be started, the factory must still return a copier for the same
    // handset, only not the file-conduit kind.
    Ref<CrashReportCopier> fallback = CrashReportCopier::CrashReportCopierWithTarget(ZoStr(kUDID), nullptr, nullptr);
    EXPECT_TRUE(fallback);
    EXPECT_FALSE(cast<CrashReportCopierOFC>(fallback.get()));
}

}  // namespace
