// Named locks between processes, the lock and log folders, the log gate.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "handset_process.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoUserDefaults.hpp"

#ifndef _WIN32
// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the
// folders that Sandbox put in the environment, so both processes look for a lock in the same
// place.
extern char** environ;
#endif

using namespace wendrel;
using namespace wrtest;
using namespace zo;

namespace {

// wendrel_lock_holder, talking over its standard streams.
#ifdef _WIN32
class Holder {
public:
    explicit Holder(const std::string& name, double seconds = 0) {
        // The child can use only handles marked inheritable, so both pipes are created that way
        // and this program's two ends are taken out again below. If the child inherited the write
        // end of its own input, it would never see that input close.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE inRead, inWrite, outRead, outWrite;
        if (!CreatePipe(&inRead, &inWrite, &inherit, 0) || !CreatePipe(&outRead, &outWrite, &inherit, 0))
            throw std::runtime_error("pipe");
        SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        // Built beside this program.
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        const std::wstring program = std::filesystem::path(self).parent_path() / L"wendrel_lock_holder.exe";
        // CreateProcessW may write into the command line buffer, so this string is not const. The
        // quotes keep a program path or lock name with spaces in one argument.
        std::wstring line = L"\"" + program + L"\" \"" + std::filesystem::path(name).wstring() + L"\" " +
                            std::to_wstring(seconds);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = inRead;
        si.hStdOutput = outWrite;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION pi{};
        const BOOL ok =
            CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        // Read before the handles are closed, since those calls may replace the last error.
        const DWORD error = GetLastError();
        // The child has its own copies by now. While this process kept the write end of the output
        // open, line() would block after the child's death instead of seeing the end of the pipe.
        CloseHandle(inRead);
        CloseHandle(outWrite);
        if (!ok) {
            CloseHandle(inWrite);
            CloseHandle(outRead);
            throw std::runtime_error("cannot start the lock holder: error " + std::to_string(error));
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        toChild_ = inWrite;
        fromChild_ = outRead;
    }
    // The input is closed first, then the process is ended and waited for, and the output is
    // closed last.
    ~Holder() {
        if (toChild_) CloseHandle(toChild_);
        kill();
        if (fromChild_) CloseHandle(fromChild_);
    }
    // Reads one byte at a time, so nothing after the newline is taken from the pipe and lost to
    // the next call. If the child ends, the result is what came before, possibly an empty string.
    std::string line() {
        std::string s;
        char c;
        DWORD n = 0;
        while (ReadFile(fromChild_, &c, 1, &n, nullptr) && n == 1 && c != '\n') s += c;
        // Text-mode output on Windows ends lines with a carriage return and a newline, and the
        // comparisons expect the bare word.
        if (!s.empty() && s.back() == '\r') s.pop_back();
        return s;
    }
    void release() {
        DWORD n = 0;
        WriteFile(toChild_, "release\n", 8, &n, nullptr);
    }
    // Waits until the process has really ended, because the caller expects its lock to be free on
    // return. A second call finds no process and does nothing, which lets the destructor call it
    // every time.
    void kill() {
        if (!process_) return;
        TerminateProcess(process_, 9);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
        process_ = nullptr;
    }

private:
    HANDLE process_ = nullptr;
    HANDLE toChild_ = nullptr;
    HANDLE fromChild_ = nullptr;
};
#else
class Holder {
public:
    explicit Holder(const std::string& name, double seconds = 0) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's ends become its standard input and output, and this program's ends are
        // closed in the child. If it kept in[1], it would never see its own input close.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string program = teste::programa("platform/wendrel/wendrel_lock_holder").string();
        std::string secs = std::to_string(seconds);
        std::string n = name;
        // posix_spawn wants pointers to non-const characters, ended by a null. The strings are
        // locals that live past the call.
        char* argv[] = {const_cast<char*>(program.c_str()), n.data(), secs.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        // The stream takes over the descriptor, so fclose in the destructor closes it and no
        // separate close is needed.
        fromChild_ = ::fdopen(out[0], "r");
    }
    ~Holder() {
        if (toChild_ >= 0) ::close(toChild_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fromChild_) std::fclose(fromChild_);
    }
    std::string line() {
        // One call takes at most 63 characters, so a longer line would come back in pieces. An
        // ended child gives an empty string.
        char buf[64] = {};
        if (!std::fgets(buf, sizeof buf, fromChild_)) return "";
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // The negation uses the result, because GCC still warns about an ignored write when it is
    // merely cast to void.
    void release() { (void)!::write(toChild_, "release\n", 8); }
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // The process has been reaped and its number may be given to another one, so the
        // destructor must not signal it again.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    FILE* fromChild_ = nullptr;
};
#endif

// The steady clock keeps the measurement right if the wall clock is set meanwhile.
double secondsOf(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Locks : public testing::Test {
protected:
    Sandbox box;
};

struct Ending {
    const char* name;
    bool kill;
};
// Lets the test framework show the case by its name instead of its raw bytes.
void PrintTo(const Ending& v, std::ostream* os) { *os << v.name; }

class LockHandover : public Locks, public testing::WithParamInterface<Ending> {};

TEST_P(LockHandover, TheSecondGetsItWhenTheFirstLetsGo) {
    Holder first("Sorrindel.lock.target-1");
    ASSERT_EQ(first.line(), "locked");
    EXPECT_FALSE(WRGetFlockForFile(ZoStr("Sorrindel.lock.target-1"), 0.2));
    // Let go while this process waits.
    ZoRunLoop::currentRunLoop()->performBlock([&] {
        // Runs on this thread from inside the wait below, so the lock is held when the wait starts
        // and let go while it lasts.
        if (GetParam().kill) first.kill();
        else first.release();
    });
    bool got = false;
    const double took = secondsOf([&] { got = WRGetFlockForFile(ZoStr("Sorrindel.lock.target-1"), 10); });
    EXPECT_TRUE(got);
    // The limit is half of the ten seconds allowed, so a wait that noticed the free lock only at
    // its deadline would fail here.
    EXPECT_LT(took, 5.0);
    // Now the other way round: a new process cannot have it.
    Holder third("Sorrindel.lock.target-1");
    // Started with zero seconds to wait while this process holds the lock, so the holder reports a
    // refusal instead of waiting.
    EXPECT_EQ(third.line(), "refused");
    WRReleaseFlockForFile(ZoStr("Sorrindel.lock.target-1"));
}

INSTANTIATE_TEST_SUITE_P(Endings, LockHandover, testing::Values(Ending{"Released", false}, Ending{"Killed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Locks, TheCancelCallbackEndsTheWait) {
    Holder first("CrashReportCopyLock-Quillo");
    ASSERT_EQ(first.line(), "locked");
    struct Ctx {
        int asked = 0;
    } ctx;
    bool got = true;
    const double took = secondsOf([&] {
        // The callback answers false at counts 1 and 2 and true at 3. The wait must end there, far
        // short of its 300 seconds, and not ask again.
        got = WRGetFlockForFileWithCancel(ZoStr("CrashReportCopyLock-Quillo"), 300,
                                          [](void* c) { return ++static_cast<Ctx*>(c)->asked >= 3; }, &ctx);
    });
    EXPECT_FALSE(got);
    EXPECT_EQ(ctx.asked, 3);
    EXPECT_LT(took, 2.0);
}

TEST_F(Locks, AWaitTurnsTheRunLoopSoNotificationsArrive) {
    Holder first("busy");
    ASSERT_EQ(first.line(), "locked");
    bool cancelled = false;
    // What a cancel notification would do, arriving through the run loop.
    Ref<ZoTimer> t = ZoTimer::scheduledTimerWithTimeInterval(0.3, false, [&](ZoTimer*) { cancelled = true; });
    // The callback only reads the flag, and only the timer sets it after 0.3 seconds. A wait that
    // slept without turning the run loop would never see it change and would last the full 30
    // seconds.
    const bool got = WRGetFlockForFileWithCancel(ZoStr("busy"), 30, [](void* c) { return *static_cast<bool*>(c); },
                                                 &cancelled);
    EXPECT_FALSE(got);
    EXPECT_TRUE(cancelled);
}

TEST_F(Locks, AnAbsolutePathIsLockedWhereItIs) {
    const std::string path = box.path("CrashCopydeleteOldNuskLogsLock");
    Holder first(path);
    ASSERT_EQ(first.line(), "locked");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(WRGetFlockForFile(ZoStr(path), 0));
    first.release();
    // Reading this line makes sure the holder has let go before the next attempt, which allows no
    // time to wait.
    ASSERT_EQ(first.line(), "released");
    EXPECT_TRUE(WRGetFlockForFile(ZoStr(path), 0));
    WRReleaseFlockForFile(ZoStr(path));
}

TEST_F(Locks, TheTimeScaleShortensTheWait) {
    Holder first("scaled");
    ASSERT_EQ(first.line(), "locked");
    ::setenv("WENDREL_TIME_SCALE", "0.01", 1);
    // 100 seconds times 0.01 is a wait of one second, which the bounds 0.8 and 5.0 enclose. The
    // variable is set after the holder has started, so the child does not see it.
    const double took = secondsOf([] { EXPECT_FALSE(WRGetFlockForFile(ZoStr("scaled"), 100)); });
    ::unsetenv("WENDREL_TIME_SCALE");
    EXPECT_GT(took, 0.8);
    EXPECT_LT(took, 5.0);
}

TEST_F(Locks, NamesThatAreNeitherBareNorAbsoluteAreRefused) {
    // Empty, containing a separator, or one of the two dot names: each is refused even though
    // nobody holds such a lock.
    for (const char* bad : {"", "a/b", "..", "."}) {
        EXPECT_FALSE(WRGetFlockForFile(ZoStr(bad), 0)) << bad;
    }
    EXPECT_TRUE(WRGetFlockForFile(ZoStr("fine"), 0));
    // Taken once per process: a second take waits like any other.
    EXPECT_FALSE(WRGetFlockForFile(ZoStr("fine"), 0));
    WRReleaseFlockForFile(ZoStr("fine"));
    EXPECT_TRUE(WRGetFlockForFile(ZoStr("fine"), 0));
    WRReleaseFlockForFile(ZoStr("fine"));
}

#ifndef _WIN32
// Modes and owners of POSIX folders (on Windows the profile's access list
// keeps them to the user).
struct FolderCase {
    const char* name;
    mode_t mode;
    bool otherOwner;
};
void PrintTo(const FolderCase& v, std::ostream* os) { *os << v.name; }

class LockFolder : public Locks, public testing::WithParamInterface<FolderCase> {};

TEST_P(LockFolder, AFolderOthersCanReachIsRefused) {
    // Giving a folder to another owner takes root, so this case is skipped for ordinary users.
    if (GetParam().otherOwner && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    const std::string dir = box.path("locks");
    // The umask can narrow the mode given to mkdir, so the chmod that follows sets the exact mode
    // of the case.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ::chmod(dir.c_str(), GetParam().mode);
    if (GetParam().otherOwner) {
        // Any owner other than the running user would do; here the user is root, and 65534 is not
        // root's number.
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    EXPECT_FALSE(WRGetFlockForFile(ZoStr("x"), 0));
    EXPECT_EQ(WRCopyLockDirectory(), nullptr);
    // The refusal must come before anything is created, so no lock file may be left in the folder.
    EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
}

// Each case breaks one condition: 0750 lets the group in, 0701 gives others nothing but entry, and
// the last keeps the private mode 0700 but belongs to someone else.
INSTANTIATE_TEST_SUITE_P(Folders, LockFolder,
                         testing::Values(FolderCase{"GroupCanEnter", 0750, false},
                                         FolderCase{"OthersCanEnter", 0701, false},
                                         FolderCase{"AnotherOwner", 0700, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Locks, TheDefaultLockFolderIsPrivate) {
    ::unsetenv("WENDREL_LOCK_DIR");
    ASSERT_TRUE(WRGetFlockForFile(ZoStr("default-place"), 0));
    // With the lock variable unset the folder is found through XDG_RUNTIME_DIR, which Sandbox has
    // pointed at its own runtime folder.
    const std::string dir = box.path("runtime") + "/wendrel/locks";
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask keeps the nine permission bits and drops the file type, which stat returns in the
    // same field.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(dir + "/default-place"));
    WRReleaseFlockForFile(ZoStr("default-place"));
}
#endif

// A file that cannot be opened gives an empty string, so a missing log shows up as text not found.
std::string readAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Log : public testing::Test {
protected:
    Sandbox box;
};

class LogGate : public Log, public testing::WithParamInterface<int> {};

TEST_F(Log, TheDefaultGateIsNoticeAndLinesGoToTheNamedFolder) {
    // Done first, so the gate is worked out from this test's preferences and not from a level an
    // earlier test left in the process.
    WRResetLogLevelForTesting();
    EXPECT_TRUE(WRShouldLog(3));
    EXPECT_TRUE(WRShouldLog(5));
    EXPECT_FALSE(WRShouldLog(6));
    EXPECT_FALSE(WRShouldLog(7));
    WRSetProcessName(ZoStr("OstrelSorrindel"));
    WRSetLogDirectoryName(ZoStr("Sorrindel"));
    // %@ takes an object and %d a plain int. Level 5 passes the default gate, while the level 6
    // line after it must leave no trace in the file.
    _WRLog("SyncDriver", "ConnectAndSyncDevice", 5, "Syncing %@ with %d data classes", ZoStr("target-1"), 2);
    _WRLog("SyncDriver", "ConnectAndSyncDevice", 6, "a record: %@", ZoStr("secret"));
    const std::string path = box.path("logs") + "/Sorrindel/OstrelSorrindel.log";
    EXPECT_EQ(WRCopyLogFilePath()->utf8(), path);
    const std::string text = readAll(path);
    EXPECT_NE(text.find("<notice> SyncDriver ConnectAndSyncDevice: Syncing target-1 with 2 data classes\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat((box.path("logs") + "/Sorrindel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST_P(LogGate, TheGateComesFromThePreferenceDomain) {
    // The order matters: the value is set, then synchronized, and only then is the gate reset so
    // that it reads the new value. With 4, levels 3 and 4 pass and 5 to 7 do not.
    ZoPreferences::setAppValue(ZoStr("LogLevel"), ZoNumber::numberWithInt(GetParam()), ZoStr("com.ostrel.Wendrel"));
    ZoPreferences::appSynchronize(ZoStr("com.ostrel.Wendrel"));
    WRResetLogLevelForTesting();
    for (int level = 3; level <= 7; ++level) EXPECT_EQ(WRShouldLog(level), level <= GetParam()) << level;
}

INSTANTIATE_TEST_SUITE_P(Levels, LogGate, testing::Values(3, 4, 7));

#ifndef _WIN32
TEST_F(Log, ALogFolderOthersCanEnterGetsNoLines) {
    WRResetLogLevelForTesting();
    const std::string dir = box.path("logs");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ::chmod(dir.c_str(), 0755);
    WRSetLogDirectoryName(ZoStr("Sorrindel"));
    // Level 3 passes the default gate, so the missing subfolder comes from the refused log folder
    // and not from the level.
    _WRLog("f", "g", 3, "hello");
    EXPECT_FALSE(std::filesystem::exists(dir + "/Sorrindel"));
    EXPECT_EQ(WRCopyLogFilePath(), nullptr);
}
#endif

TEST_F(Log, NamesThatWouldLeaveTheFolderAreNotTaken) {
    WRResetLogLevelForTesting();
    WRSetProcessName(ZoStr("../escape"));
    WRSetLogDirectoryName(ZoStr("../../elsewhere"));
    _WRLog("f", "g", 3, "hello");
    const std::string path = WRCopyLogFilePath()->utf8();
    // rfind with position 0 can match only at the start, so this tests for a prefix: the refused
    // directory name leaves the lines under Wendrel.
    EXPECT_EQ(path.rfind(box.path("logs") + "/Wendrel/", 0), 0u) << path;
    EXPECT_EQ(path.find(".."), std::string::npos);
}

TEST(WendrelFiles, SmallHelpers) {
    Sandbox box;
    const std::string deep = box.path("a/b/c");
    EXPECT_EQ(WREnsureDirectoryExists(ZoStr(deep)), 0);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(WREnsureDirectoryExists(ZoStr(deep)), 0);
    Ref<ZoString> a = WRCreateUUID(), b = WRCreateUUID();
    // 32 hexadecimal digits and four hyphens make 36 characters.
    EXPECT_EQ(a->length(), 36u);
    EXPECT_FALSE(a->isEqual(b));
    // The first escape is a character beyond 16 bits, which takes two units where wchar_t is 16
    // bits wide and one where it is 32. The wide literal below follows the platform in the same
    // way.
    wchar_t* wide = WRCreateWideCStringFromTQString(ZoStr("Quillo \xF0\x9F\x98\x80 \xC3\xA9"));
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::wstring(wide), std::wstring(L"Quillo \U0001F600 \u00e9"));
    // The caller owns the returned string and releases it with free, not delete.
    std::free(wide);
    EXPECT_EQ(WRStatusFromOSStatus(0), kWRSuccess);
    EXPECT_NE(WRStatusFromOSStatus(EIO), kWRSuccess);
    Ref<ZoString> reason;
    // Stores the reason and hands the status back unchanged, so a caller can do both in one return
    // statement.
    EXPECT_EQ(WRSetStatus(&reason, -4, ZoStr("SDGetChangesFromDevice: Device cannot call this method")), -4);
    EXPECT_EQ(reason->utf8(), "SDGetChangesFromDevice: Device cannot call this method");
}

}  // namespace
