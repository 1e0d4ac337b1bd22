// The copier's shared state: folder naming and the sanitiser, the copying
// lock, the post-processing of copied logs (read back with Python's
// plistlib) and the clean-up of old aggregated logs.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "CrashReportCopier.hpp"
#include "CrashReportCopierWR.hpp"
#include "handset_process.hpp"
#include "report_root.hpp"
#include "zo/TQHostInfo.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoUserDefaults.hpp"

// Drives copiers in-process against a real report folder and judges them by the files, return
// values and preferences they leave. The base fixture points the application data folder into a
// sandbox, asks for an emptied report root and hands out copiers already initialised with a
// target. A test then gives the copier a device name, from which its log folder and its lock name
// follow, so the name has to be set before either is used. Settings travel through the preferences
// store, and the clean-up cases move the clock through an environment variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zo;
using namespace crashcopy;

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PARVEX_APPDATA_DIR", box.path("appdata").c_str(), 1);
        root = crashcopytest::emptiedReportRoot();
        // The tests build paths as root + "/" + name, so an empty root would point them at the top
        // of the file system. A fatal failure here makes gtest skip the test body.
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override {
        // gtest calls this even when SetUp failed, so root can be empty here.
        crashcopytest::removeReportRootFolder(root);
    }
    Ref<CrashReportCopierWR> copier(const char* target) {
        auto c = make<CrashReportCopierWR>();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns one. The temporary string lives until the whole expression ends,
        // so the raw pointer holds during the call.
        EXPECT_TRUE(c->initWithTarget(target ? ZoStr(target).get() : nullptr, nullptr, nullptr));
        return c;
    }
    static void setReporterPreference(const char* key, ZoObject* value) {
        ZoPreferences::setAppValue(ZoStr(key), value, ZoStr("com.ostrel.MirraneCrashReporter"));
        ZoPreferences::appSynchronize(ZoStr("com.ostrel.MirraneCrashReporter"));
    }
    // gtest makes a new fixture object for each test, so no two tests share a box, and it exists
    // before SetUp asks it for a path.
    wrtest::Sandbox box;
    std::string root;
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the caller goes on. Existing content is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// Runs Python's plistlib over a file: the expression's value, printed.
std::string plistlibSays(const std::string& path, const std::string& expression) {
    // Path and expression each go to the shell inside single quotes, so neither may hold a single
    // quote; the expressions below use double quotes for that reason. The expression sees the
    // loaded plist as d.
    const std::string cmd = "/usr/bin/python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
                            "print(eval(sys.argv[2]))' '" + path + "' '" + expression + "'";
    // A failed start gives an empty string, and so does a Python error, whose message goes to
    // stderr and is not captured. Either way the caller's comparison fails.
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(Sanitize, KeepsWhatTheFolderMayHold) {
    struct Case {
        const char* in;
        // Chooses the separator and the fate of a drive colon: "D:\a:b" keeps its first colon and
        // becomes "D:\ab" when true, while "C:\x:y" loses both and becomes "C/xy" when false.
        bool windows;
        const char* out;
    } cases[] = {
        {"Quillo (2)'s", false, "Quillo (2)'s"},
        {"Quillo: work", false, "Quillo work"},
        {"a/b", false, "a/b"},
        {"a\\b", false, "a/b"},
        {"a*b?c\"d<e>f|g", false, "abcdefg"},
        {"Ünïcødé 名前", false, "Ünïcødé 名前"},
        {"tab\there", false, "tabhere"},
        {"$%'`-@{}~!#()&_^.", false, "$%'`-@{}~!#()&_^."},
        {"C:\\x:y", false, "C/xy"},
        {"a/b", true, "a\\b"},
        {"\\\\?\\D:\\Temp\\x:y", true, "\\\\?\\D:\\Temp\\xy"},
        {"\\\\server\\share:x", true, "\\\\server\\sharex"},
        {"D:\\a:b", true, "D:\\ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizePathForm(ZoStr(c.in), c.windows)->utf8(), c.out) << c.in;
    }
    // No path in, none out. The one-argument form gives forward slashes here, like the table's
    // rows with the flag false.
    EXPECT_FALSE(sanitizePath(nullptr));
    EXPECT_EQ(sanitizePath(ZoStr("a\\b"))->utf8(), "a/b");
}

// The path must lie strictly below the folder, compared by components and not by text. "/r/dx/y"
// shares the prefix "/r/d" but is a sibling, "/r/d/../e/x" resolves to "/r/e/x", and "/r/d/./." is
// the folder itself. A trailing slash on the folder changes nothing.
TEST(Sanitize, PathLiesUnder) {
    struct Case {
        const char* path;
        const char* folder;
        bool under;
    } cases[] = {
        {"/r/d/x", "/r/d", true},   {"/r/d/a/b", "/r/d/", true}, {"/r/d", "/r/d", false},
        {"/r/d/", "/r/d", false},   {"/r/d/..", "/r/d", false},  {"/r/d/../e/x", "/r/d", false},
        {"/r/dx/y", "/r/d", false}, {"x", "/r/d", false},        {"/r/d/./.", "/r/d", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pathLiesUnder(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

// The suffix is the first eight characters of the target, so "Quillo" with "0123456789abcdef"
// gives "Quillo-01234567". A target that is only eight characters long adds none, and neither does
// a name such as "Office Quillo". A slash inside a name survives as a subfolder.
TEST_F(CoreTest, FolderNames) {
    struct Case {
        const char* target;
        const char* name;
        const char* folder;  // below the root
    } cases[] = {
        {"0123456789abcdef", "Quillo", "Quillo-01234567"},
        {"01234567", "Quillo", "Quillo"},
        {"0123456789abcdef", "Office Quillo", "Office Quillo"},
        {"0123456789abcdef", "Pellin touch", "Pellin touch-01234567"},
        {"0123456789abcdef", "Daskel", "Daskel-01234567"},
        {"0123456789abcdef", "Quillo: work", "Quillo work"},
        {"0123456789abcdef", "a/b", "a/b"},
        // Names that would leave the root count as none.
        {"0123456789abcdef", "..", "Avelo-01234567"},
        {"0123456789abcdef", "../../elsewhere", "Avelo-01234567"},
        {"0123456789abcdef", "a/../..", "Avelo-01234567"},
        {"0123456789abcdef", "/", "Avelo-01234567"},
        {"0123456789abcdef", ".", "Avelo-01234567"},
    };
    for (const auto& c : cases) {
        auto cp = copier(c.target);
        cp->_setDeviceName(ZoStr(c.name));
        EXPECT_EQ(cp->localCrashLogPath()->utf8(), root + "/" + c.folder) << c.name;
    }
    auto none = copier("0123456789abcdef");
    // A copier that was never named gets the same folder as one whose name was rejected.
    EXPECT_EQ(none->localCrashLogPath()->utf8(), root + "/Avelo-01234567");
}

TEST_F(CoreTest, MervossBadIdeaAddsTheTimeOfDay) {
    // Without this preference the same target and name give plain "Office Quillo", as the folder
    // table shows.
    setReporterPreference("MervossBadIdea", ZoNumber::numberWithBool(true));
    auto cp = copier("0123456789abcdef");
    cp->_setDeviceName(ZoStr("Office Quillo"));
    const std::string folder = cp->localCrashLogPath()->utf8();
    // The suffix has the shape of hours, minutes and seconds, for example "Office
    // Quillo-14-05-09". The pattern checks the shape only, since the actual time cannot be known
    // beforehand.
    EXPECT_TRUE(std::regex_match(folder, std::regex(".*/Office Quillo-[0-2][0-9]-[0-5][0-9]-[0-5][0-9]"))) << folder;
}

// A slash becomes %2F, so a name cannot lead out of the lock folder, and the dots may stay. The
// percent sign is escaped too, which keeps names apart: "a/b" gives "a%2Fb", while a literal
// "a%2Fb" would give "a%252Fb".
TEST_F(CoreTest, LockNamesAreBareNames) {
    struct Case {
        const char* name;
        const char* lock;
    } cases[] = {
        {"Office Quillo", "CrashReportCopyLock-Office Quillo"},
        {"a/b", "CrashReportCopyLock-a%2Fb"},
        {"../../x", "CrashReportCopyLock-..%2F..%2Fx"},
        {"50%", "CrashReportCopyLock-50%25"},
    };
    for (const auto& c : cases) {
        auto cp = copier("0123456789abcdef");
        cp->_setDeviceName(ZoStr(c.name));
        EXPECT_EQ(cp->_lockNameForCurrentDevice()->utf8(), c.lock);
        // Taking the lock for real shows that the escaped name also works on disk. ASSERT keeps a
        // failed attempt from reaching the unlock.
        ASSERT_TRUE(cp->_lockDevice());
        cp->_unlockDevice();
    }
    // Nothing was made outside the lock folder.
    EXPECT_FALSE(fs::exists(box.path("x")));
}

TEST_F(CoreTest, TheCopyingLockKeepsASecondCopierOut) {
    auto first = copier("0123456789abcdef");
    auto second = copier("0123456789abcdef");
    first->_setDeviceName(ZoStr("Quillo"));
    second->_setDeviceName(ZoStr("Quillo"));
    ASSERT_TRUE(first->_lockDevice());
    // Both copiers carry the same device name and so contend for one lock. The refusal holds even
    // though they live in the same process.
    EXPECT_FALSE(second->_lockDeviceWithErrorMessage(ZoStr("busy")));
    first->_unlockDevice();
    EXPECT_TRUE(second->_lockDevice());
    second->_unlockDevice();
}

TEST_F(CoreTest, PostProcessing) {
    auto cp = copier("0123456789abcdef");
    cp->_setDeviceName(ZoStr("Office Quillo"));
    // "name" is also in the report written below, while the machine key is not, so the pair shows
    // both merging cases.
    cp->setDeviceSystemInfo(ZoDictionary::dictionaryWithPairs(
        {{ZoStr("SysInfoMachineConfigKey").get(), ZoStr("Simulated,1").get()},
         {ZoStr("name").get(), ZoStr("from the device").get()}}));
    const std::string dir = cp->localCrashLogPath()->utf8();
    fs::create_directories(dir);
    auto report = ZoMutableDictionary::dictionary();
    report->setObject(ZoStr("App"), "name");
    report->setObject(ZoStr("109"), "bug_type");
    report->setObject(ZoStr("Thread 0 crashed — Ünïcødé"), "description");
    // Written as a binary plist, so the processing has to parse that format and not just XML.
    ASSERT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(report, ZoStr(dir + "/App-1.plist"),
                                                                     ZoPropertyListBinaryFormat_v1_0, true, nullptr));
    // Each of these files takes another path: one is picked out by its name, one fails to parse,
    // one sits in a ".Vespel" folder and one is no plist at all.
    spit(dir + "/ResetCounter-2020.plist", "not even a plist");
    spit(dir + "/Broken-1.plist", "<plist><dict><key>x");
    spit(dir + "/x.Vespel/Hidden.plist", "whatever");
    spit(dir + "/Plain.ips", "{\"bug_type\":\"109\"}\nbody");

    // Each call gets the local path first and then the same log's name relative to the folder,
    // such as "./App-1.plist".
    for (const char* name : {"App-1.plist", "ResetCounter-2020.plist", "Broken-1.plist", "x.Vespel/Hidden.plist",
                             "Plain.ips"})
        cp->processAndAddCopiedLog(ZoStr(dir + "/" + name), ZoStr(std::string("./") + name));

    // The special log renamed without being parsed.
    EXPECT_TRUE(fs::exists(dir + "/ResetCounter-2020.log"));
    EXPECT_FALSE(fs::exists(dir + "/ResetCounter-2020.plist"));
    // The description as its own ".crash" file at 0600.
    EXPECT_EQ(slurp(dir + "/App-1.crash"), "Thread 0 crashed — Ünïcødé");
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/App-1.crash").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The plist enriched: the device's keys it lacked and the host.
    EXPECT_EQ(plistlibSays(dir + "/App-1.plist", "\" \".join([d[k] for k in (\"SysInfoMachineConfigKey\", \"name\", \"bug_type\")])"),
              "Simulated,1 App 109");
    EXPECT_TRUE(std::regex_match(plistlibSays(dir + "/App-1.plist", "d[\"host_os_version\"]"),
                                 std::regex("OS:Windows;OSBuild:[0-9]+;OSMajorVersion:[0-9]+;OSMinorVersion:[0-9]+;")));
    // An unparsable plist kept as ".crash".
    EXPECT_EQ(slurp(dir + "/Broken-1.crash"), "<plist><dict><key>x");
    EXPECT_FALSE(fs::exists(dir + "/Broken-1.plist"));
    // ".Vespel" skipped altogether, the rest recorded as copied.
    EXPECT_TRUE(fs::exists(dir + "/x.Vespel/Hidden.plist"));
    // A set, so the comparison does not depend on the order in which the dictionary lists its
    // keys.
    std::set<std::string> recorded;
    Ref<ZoArray> keys = cp->copiedLogs()->allKeys();
    for (ZoUInteger i = 0; i < keys->count(); ++i) recorded.insert(cast<ZoString>(keys->objectAtIndex(i))->utf8());
    // Logs are recorded under the names they were copied with: "ResetCounter-2020.plist" is listed
    // although the file now ends in ".log".
    EXPECT_EQ(recorded, (std::set<std::string>{dir + "/App-1.plist", dir + "/ResetCounter-2020.plist",
                                                dir + "/Broken-1.plist", dir + "/Plain.ips"}));
    EXPECT_EQ(slurp(dir + "/Plain.ips"), "{\"bug_type\":\"109\"}\nbody");
}

TEST_F(CoreTest, TargetPreferences) {
    // For a target with nothing stored, submitting is off and prompting is on.
    EXPECT_FALSE(CrashReportCopier::getShouldSubmitCrashReportsForTarget(ZoStr("T1")));
    EXPECT_TRUE(CrashReportCopier::getShouldPromptBeforeSubmittingFromTarget(ZoStr("T1")));
    CrashReportCopier::setShouldSubmitCrashReportsForTarget(ZoStr("T1"), true);
    CrashReportCopier::setShouldPromptBeforeSubmittingFromTarget(ZoStr("T1"), false);
    CrashReportCopier::setShouldSubmitCrashReportsForTarget(ZoStr("T2"), false);
    // Makes the reads below come from what was stored instead of from values still in memory.
    ZoPreferences::dropCaches();
    EXPECT_TRUE(CrashReportCopier::getShouldSubmitCrashReportsForTarget(ZoStr("T1")));
    EXPECT_FALSE(CrashReportCopier::getShouldPromptBeforeSubmittingFromTarget(ZoStr("T1")));
    EXPECT_FALSE(CrashReportCopier::getShouldSubmitCrashReportsForTarget(ZoStr("T2")));
    // Only T2's submit setting was written, so its prompt setting still has the default.
    EXPECT_TRUE(CrashReportCopier::getShouldPromptBeforeSubmittingFromTarget(ZoStr("T2")));
    // "RestoreLogs" is the target that commandLineMain handles apart, without connecting to a
    // device.
    EXPECT_TRUE(CrashReportCopier::targetWithIDIsSynthetic(ZoStr("RestoreLogs")));
    EXPECT_TRUE(CrashReportCopier::targetWithIDIsSynthetic(ZoStr("localhost")));
    EXPECT_FALSE(CrashReportCopier::targetWithIDIsSynthetic(ZoStr("0123456789abcdef")));
}

TEST_F(CoreTest, RootDefaults) {
    // The plain base class refuses the work: connecting gives 1, and copying and counting give -1.
    CrashReportCopier base;
    EXPECT_EQ(base.connectToCrashReportCopyTarget(), 1);
    EXPECT_EQ(base.copyCrashReports(), -1);
    EXPECT_EQ(base.getNumberOfCrashReportsToCopy(), -1);
    EXPECT_FALSE(base.shouldCopyCrashLogs());
    EXPECT_TRUE(base.shouldDeleteCrashReports());
    EXPECT_FALSE(base.submitRestoreLogAtPath(ZoStr("x"), nullptr));
    auto cp = copier("0123456789abcdef");
    EXPECT_TRUE(cp->shouldCopyCrashLogs());
    EXPECT_TRUE(cp->shouldDeleteCrashReports());
    EXPECT_FALSE(cp->shouldSaveMIMECrashReports());
    // The copier made earlier changes its answers after these writes, so the preferences are
    // looked up at each call and not kept from initialisation. Saving the plists turns deletion
    // off.
    setReporterPreference("CrashCopyEnabled", ZoNumber::numberWithBool(false));
    setReporterPreference("SaveCrashPlists", ZoNumber::numberWithBool(true));
    EXPECT_FALSE(cp->shouldCopyCrashLogs());
    EXPECT_FALSE(cp->shouldDeleteCrashReports());
    EXPECT_EQ(cp->copyCrashReports(), 1);
}

class CleanUp : public CoreTest {
protected:
    void SetUp() override {
        // Runs first because the files below are placed under the root it sets.
        CoreTest::SetUp();
        ::unsetenv("CRASHCOPY_NOW_OFFSET");  // an earlier case's clock
        for (const char* name : {"A/log-aggregated-2020.log", "A/log-aggregated-2021.txt", "A/sub/log-aggregated-x.log",
                                 "B/other.log", "B/App-1.plist", "log-aggregated.log"})
            spit(root + "/" + name, "x");
    }
    std::set<std::string> listing() const {
        std::set<std::string> out;
        // Only regular files are listed, by path relative to the root, so a folder left empty does
        // not show up.
        for (auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
        return out;
    }
};

TEST_F(CleanUp, RemovesOnlyAgedAggregatedLogs) {
    EXPECT_TRUE(CrashReportCopier::shouldDeleteOldNuskLogs());
    const auto before = listing();
    // Nothing is removed, yet the run counts: the clean-up is no longer due afterwards.
    CrashReportCopier::deleteOldNuskLogs();  // every file is new
    EXPECT_EQ(listing(), before);
    EXPECT_FALSE(CrashReportCopier::shouldDeleteOldNuskLogs());
    ::setenv("CRASHCOPY_NOW_OFFSET", std::to_string(31 * 86400).c_str(), 1);
    // The clock now stands 31 days, or 2678400 seconds, ahead. That makes the clean-up due again
    // and the files old enough to go.
    EXPECT_TRUE(CrashReportCopier::shouldDeleteOldNuskLogs());
    CrashReportCopier::deleteOldNuskLogs();
    // Removal needs both the "log-aggregated" start and the ".log" ending, at any of the three
    // depths tried here. The ".txt" file stays although it is just as old.
    EXPECT_EQ(listing(), (std::set<std::string>{"A/log-aggregated-2021.txt", "B/other.log", "B/App-1.plist"}));
    EXPECT_FALSE(CrashReportCopier::shouldDeleteOldNuskLogs());
}

TEST_F(CleanUp, NothingWhileAnotherProcessHoldsItsLock) {
    ::setenv("CRASHCOPY_NOW_OFFSET", std::to_string(31 * 86400).c_str(), 1);
    Ref<ZoString> temp = TQCopyUserTemporaryDirectory();
    ASSERT_TRUE(temp);
    // The name is appended without a separator, so the temporary folder's path has to end in one.
    const std::string lock = temp->utf8() + "CrashCopydeleteOldNuskLogsLock";
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads its standard input from one pipe and writes its standard output to the
    // other.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string holder = std::string(QUIRAL_BUILD_DIR) + "/platform/wendrel/wendrel_lock_holder";
    std::vector<char*> argv = {const_cast<char*>(holder.c_str()), const_cast<char*>(lock.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, holder.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char said[32] = {};
    // Blocks until the child reports, so the clean-up below cannot run before the lock is held.
    // Reading one byte less than the zeroed buffer holds keeps the text terminated.
    ASSERT_GT(::read(fromChild[0], said, sizeof said - 1), 0);
    ASSERT_EQ(std::string(said), "locked\n");
    const auto before = listing();
    CrashReportCopier::deleteOldNuskLogs();
    EXPECT_EQ(listing(), before);
    // A run turned away by the lock does not count as done, so the clean-up stays due.
    EXPECT_TRUE(CrashReportCopier::shouldDeleteOldNuskLogs());
    ::kill(pid, SIGKILL);
    // Waiting for the killed child makes sure it has ended, and its lock with it, before the next
    // attempt.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    CrashReportCopier::deleteOldNuskLogs();
    // The same call now removes the aged log, so it was the lock that held it back before.
    EXPECT_EQ(listing().count("A/log-aggregated-2020.log"), 0u);
}

}  // namespace
