// VestraneDll as its caller drives it: loaded by path, exports found by
// name, with the simulated host (tests/sim/vestrane) installed where the
// registry says, and the per-user mutex names formed here from scratch.
// Linux: over the registry, shell-folder and mutex stand-ins in folders of
// the test's own. Windows (Wine): the prefix's registry, its common files
// folder and the system's named mutexes.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define RW(s) L##s
#else
#include <dlfcn.h>
#define RW(s) u##s
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VestraneDll.h"
#include "filho.hpp"
#include "os/mutex_nomeado.hpp"
#include "os/shell.hpp"
#include "pasta_temp.hpp"
#include "registry/registry.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoUser.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifdef _WIN32
const char* const kScale = "0.1";
constexpr double kWait = 3.0;  // the scaled 30 s
#else
const char* const kScale = "0.02";
constexpr double kWait = 0.6;
#endif

struct Dll {
    int (*launch)() = nullptr;
    bool (*exists)(zo::ZoString*) = nullptr;
    bool (*create)(zo::ZoString*, VestraneMutexHandle*) = nullptr;
    bool (*release)(VestraneMutexHandle) = nullptr;
    zo::ZoString* launched = nullptr;
    zo::ZoString* initialized = nullptr;
};

#ifdef _WIN32
// Beside the test program, where Windows looks.
void* openLibrary() { return LoadLibraryW(L"VestraneDll.dll"); }
void* find(void* h, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(h), name));
}
#else
// Kept loaded: a started host is reaped by a thread of the library.
void* openLibrary() { return dlopen(VESTRANE_DLL, RTLD_NOW | RTLD_NODELETE); }
void* find(void* h, const char* name) { return dlsym(h, name); }
#endif

// A host by the id its start line gave: only while that id is still a host's.
void killProcess(int pid) { teste::ProcessoRegistrado(pid, {"Vestrane"}).matar(); }

const Dll& dll() {
    static Dll d = [] {
        Dll r;
        void* h = openLibrary();
        if (!h) return r;
        r.launch = reinterpret_cast<int (*)()>(find(h, "launchUIHandler"));
        r.exists = reinterpret_cast<bool (*)(zo::ZoString*)>(find(h, "_checkExistenceOfSharedMutexWithName"));
        r.create = reinterpret_cast<bool (*)(zo::ZoString*, VestraneMutexHandle*)>(
            find(h, "_createSharedMutexWithName"));
        r.release = reinterpret_cast<bool (*)(VestraneMutexHandle)>(find(h, "_releaseSharedMutex"));
        if (auto** l = static_cast<zo::ZoString**>(find(h, "kUIHandlerLaunched"))) r.launched = *l;
        if (auto** i = static_cast<zo::ZoString**>(find(h, "kUIHandlerInitialized"))) r.initialized = *i;
        return r;
    }();
    return d;
}

// The per-user name, formed as every party must: the base, ".", and the low
// 32 bits of the 64-bit FNV-1a hash over the user name's UTF-16 units.
std::u16string perUser(const std::u16string& base, const std::u16string& user) {
    std::uint64_t h = 1469598103934665603ull;
    for (char16_t c : user) {
        h ^= c;
        h *= 1099511628211ull;
    }
    std::string n = "." + std::to_string(static_cast<std::uint32_t>(h));
    return base + std::u16string(n.begin(), n.end());
}
std::u16string perUser(const std::string& base, const std::u16string& user) {
    return perUser(std::u16string(base.begin(), base.end()), user);
}

bool mutexExists(const std::u16string& name) {
    os::MutexNomeado* m = os::abrirMutex(name);
    if (m) os::fecharMutex(m);
    return m != nullptr;
}

struct Launcher : testing::Test {
    teste::PastaTemp tmp;
    std::vector<std::string> logLines;
    std::mutex logLock;

    void SetUp() override {
        ASSERT_TRUE(dll().launch && dll().exists && dll().create && dll().release && dll().launched &&
                    dll().initialized);
        setenv("REGISTRY_DIR", (tmp / "registry").string().c_str(), 1);
        setenv("OS_MACHINE_ROOT", (tmp / "C").string().c_str(), 1);
        setenv("OS_MUTEX_DIR", (tmp / "mutexes").string().c_str(), 1);
        setenv("VESTRANE_SIM_LOG", (tmp / "host.log").string().c_str(), 1);
        setenv("VESTRANE_SIM_INIT_MS", "0", 1);
        setenv("VESTRANE_SIM_LIFE_MS", "60000", 1);
        // 30 s of waiting become 0.6 s (3 s under Wine, whose process
        // starts are slow on a loaded machine).
        setenv("VESTRANE_TIME_SCALE", kScale, 1);
        forgetInstallDir();
        unsetenv("ZO_USER_NAME");
        zo::ZoLogSetSink([this](const zo::ZoString* line) {
            std::lock_guard<std::mutex> l(logLock);
            logLines.push_back(line->utf8());
        });
    }

    void TearDown() override {
        // What the launcher logged (a start's error among it) goes with a
        // failure.
        if (HasFailure())
            for (const std::string& l : lines()) std::fprintf(stderr, "launcher log: %s\n", l.c_str());
        for (int pid : startedHosts()) killProcess(pid);
        forgetInstallDir();
#ifdef _WIN32
        // The copies in the prefix's common files folder.
        std::error_code ec;
        fs::remove_all(commonFiles() / "ostrel" / "selvane", ec);
        fs::remove_all(fixedPath().parent_path(), ec);
#endif
        zo::ZoLogSetSink(nullptr);
        for (const char* v : {"REGISTRY_DIR", "OS_MACHINE_ROOT", "OS_MUTEX_DIR", "VESTRANE_SIM_LOG",
                              "VESTRANE_SIM_INIT_MS", "VESTRANE_SIM_LIFE_MS", "VESTRANE_TIME_SCALE", "ZO_USER_NAME"})
            unsetenv(v);
    }

    // The simulated host copied to a folder (Windows form below the machine
    // root when it starts with "C:").
    fs::path install(const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy_file(VESTRANE_SIM, folder / "Vestrane.exe", fs::copy_options::overwrite_existing);
#ifdef _WIN32
        // The DLLs of ours it needs go with it.
        std::string dlls = VESTRANE_SIM_DLLS;
        for (std::size_t at = 0; at < dlls.size();) {
            std::size_t end = dlls.find(';', at);
            if (end == std::string::npos) end = dlls.size();
            const fs::path dll = dlls.substr(at, end - at);
            if (!dll.empty()) fs::copy_file(dll, folder / dll.filename(), fs::copy_options::overwrite_existing);
            at = end + 1;
        }
#endif
        return folder / "Vestrane.exe";
    }
#ifdef _WIN32
    fs::path commonFiles() const { return os::pastaShell(os::kPastaProgramasComuns).first; }
#else
    fs::path commonFiles() const { return tmp / "C" / "Program Files" / "Common Files"; }
#endif
    fs::path fixedPath() const { return commonFiles() / "Ostrel" / "Selvane" / "Vestrane.exe"; }

    static void installDir(std::uint32_t type, const std::string& bytes) {
        registry::Key k = nullptr;
        ASSERT_EQ(registry::createKey(registry::localMachine(), RW("SOFTWARE\\Ostrel Inc.\\Selvane"), &k),
                  registry::kSuccess);
        ASSERT_EQ(registry::setValue(k, RW("InstallDir"), type, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                  registry::kSuccess);
        registry::closeKey(k);
    }
    // No Selvane key (the stand-in's folder goes with the test's own).
    static void forgetInstallDir() { registry::deleteKey(registry::localMachine(), RW("SOFTWARE\\Ostrel Inc.\\Selvane")); }
    static std::string le(const std::u16string& s) {
        std::string b;
        for (char16_t c : s) b += static_cast<char>(c & 0xFF), b += static_cast<char>(c >> 8);
        return b;
    }
    static void installDirText(const std::string& folder, bool terminated = true) {
        std::u16string u(folder.begin(), folder.end());
        if (terminated) u.push_back(0);
        installDir(registry::kTypeString, le(u));
    }

    // "start <pid> <folder>" lines of the host log.
    struct Start {
        int pid;
        std::string folder;
    };
    std::vector<Start> starts() const {
        std::vector<Start> r;
        std::ifstream in(tmp / "host.log");
        std::string word;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            ls >> word;
            if (word != "start") continue;
            Start s{};
            ls >> s.pid;
            std::getline(ls >> std::ws, s.folder);
            r.push_back(s);
        }
        return r;
    }
    std::vector<int> startedHosts() const {
        std::vector<int> r;
        for (const Start& s : starts()) r.push_back(s.pid);
        return r;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(logLock);
        return logLines;
    }

    std::u16string userName() const { return zo::ZoUserName()->u16(); }
};

const std::string kInside = "I'm inside the launchUIHandler() function.  About to launch Vestrane.exe...";
const std::string kRunning = "The mutex has already been created (meaning, the helper process is already running...)";
const std::string kTimedOut = "Max wait for kUIHandlerInitialized mutex creation exceeded... bailing...";
std::string about(const fs::path& p) { return "About to launch Vestrane.exe at path: '" + p.string() + "'"; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }


TEST_F(Launcher, OneLaunchStartsOneHostAndWaitsUntilItIsReady) {
    fs::path host = install(tmp / "Selvane");
    installDirText((tmp / "Selvane").string());
    setenv("VESTRANE_SIM_INIT_MS", "300", 1);

    auto t0 = Clock::now();
    EXPECT_EQ(dll().launch(), kUIHandlerReady);
    EXPECT_GE(seconds(Clock::now() - t0), 0.3) << "returned before the host was ready";
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(starts()[0].folder, (tmp / "Selvane").string());
    EXPECT_EQ(lines(), (std::vector<std::string>{kInside, about(host)}));

    // The host's mutexes, under names formed here.
    EXPECT_TRUE(mutexExists(perUser("com.ostrel.Vestrane.launched", userName())));
    EXPECT_TRUE(mutexExists(perUser("com.ostrel.Vestrane.initialized", userName())));

    // A second launch starts nothing and returns at once.
    logLines.clear();
    t0 = Clock::now();
    EXPECT_EQ(dll().launch(), kUIHandlerReady);
    EXPECT_LT(seconds(Clock::now() - t0), kWait / 3);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(lines(), (std::vector<std::string>{kInside, kRunning}));
}

TEST_F(Launcher, AHostThatNeverGetsReadyEndsTheWaitWithTheTimeOutCode) {
    install(tmp / "Selvane");
    installDirText((tmp / "Selvane").string());
    setenv("VESTRANE_SIM_INIT_MS", "never", 1);
    auto t0 = Clock::now();
    EXPECT_EQ(dll().launch(), kUIHandlerTimedOut);
    double took = seconds(Clock::now() - t0);
    EXPECT_GE(took, kWait);
    EXPECT_LT(took, kWait + 10.0);
    ASSERT_EQ(lines().size(), 3u);
    EXPECT_EQ(lines().back(), kTimedOut);
    EXPECT_EQ(starts().size(), 1u);
    // It runs, so the next launch leaves it be.
    EXPECT_EQ(dll().launch(), kUIHandlerReady);
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Launcher, NoHostAnywhereGivesTheStartFailureCode) {
    installDirText((tmp / "Selvane").string());
    auto t0 = Clock::now();
    EXPECT_EQ(dll().launch(), kUIHandlerNotStarted);
    EXPECT_LT(seconds(Clock::now() - t0), kWait * 0.8) << "no wait for a host that never started";
    // The start's error is logged after the usual lines.
    auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 2),
              (std::vector<std::string>{kInside, about(fixedPath())}));
    EXPECT_EQ(l[2].rfind("Could not launch Vestrane.exe: ", 0), 0u) << l[2];
    EXPECT_NE(l[2].find(fixedPath().string()), std::string::npos) << l[2];
}

TEST_F(Launcher, TheHostPathFallsBackAsTheRegistryAndTheFilesSay) {
    const fs::path own = tmp / "Selvane";
    struct Case {
        const char* name;
        std::function<void(Launcher&)> setup;
        fs::path expected;  // the folder the started host ran from
    } cases[] = {
        {"install folder", [&](Launcher& t) { t.installDirText(own.string()); }, own},
        {"install folder with a final separator", [&](Launcher& t) { t.installDirText(own.string() + "/"); }, own},
        {"value without its terminator",
         [&](Launcher& t) { t.installDirText(own.string(), false); }, own},
        {"key missing: the common files' ostrel\\selvane", [](Launcher&) {}, commonFiles() / "ostrel" / "selvane"},
        {"value missing",
         [](Launcher&) {
             registry::Key k = nullptr;
             registry::createKey(registry::localMachine(), RW("SOFTWARE\\Ostrel Inc.\\Selvane"), &k);
             registry::closeKey(k);
         },
         fixedPath().parent_path()},
        {"value a number", [](Launcher& t) { t.installDir(registry::kTypeDword, std::string("\1\0\0\0", 4)); },
         fixedPath().parent_path()},
        {"value filling the buffer with no terminator",
         [](Launcher& t) { t.installDir(registry::kTypeString, le(std::u16string(260, u'a'))); },
         fixedPath().parent_path()},
        {"value longer than the buffer",
         [](Launcher& t) { t.installDir(registry::kTypeString, le(std::u16string(300, u'a') + u'\0')); },
         fixedPath().parent_path()},
        {"file missing in the install folder",
         [&](Launcher& t) { t.installDirText((tmp / "Empty").string()); }, fixedPath().parent_path()},
        {"a relative install folder",
         [&](Launcher& t) { t.installDirText("Selvane"); }, fixedPath().parent_path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetInstallDir();
        fs::remove(tmp / "host.log");
        install(own);
        install(commonFiles() / "ostrel" / "selvane");
        install(fixedPath().parent_path());
        fs::create_directories(tmp / "Empty");
        c.setup(*this);
        {
            std::lock_guard<std::mutex> l(logLock);
            logLines.clear();
        }
        EXPECT_EQ(dll().launch(), kUIHandlerReady);
        auto s = starts();
        ASSERT_EQ(s.size(), 1u);
#ifdef _WIN32
        // Names differing only in case are one folder on Windows: the
        // launcher's line tells the two fall-backs apart.
        EXPECT_EQ(CompareStringOrdinal(fs::path(s[0].folder).c_str(), -1, c.expected.c_str(), -1, TRUE), CSTR_EQUAL)
            << s[0].folder;
        if (c.expected.string().rfind(commonFiles().string(), 0) == 0) {
            EXPECT_EQ(lines().back(), about(c.expected / "Vestrane.exe"));
        }
#else
        EXPECT_EQ(s[0].folder, c.expected.string());
#endif
        killProcess(s[0].pid);
        auto until = Clock::now() + 5s;
        while (dll().exists(dll().launched) && Clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(dll().exists(dll().launched));
    }
}

TEST_F(Launcher, AfterTheHostIsKilledTheNextLaunchStartsANewOne) {
    install(tmp / "Selvane");
    installDirText((tmp / "Selvane").string());
    ASSERT_EQ(dll().launch(), kUIHandlerReady);
    ASSERT_EQ(starts().size(), 1u);
    killProcess(starts()[0].pid);
    const std::u16string launched = perUser("com.ostrel.Vestrane.launched", userName());
    auto until = Clock::now() + 5s;
    while (mutexExists(launched) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(mutexExists(launched)) << "the dead host's mutex stayed";
    EXPECT_EQ(dll().launch(), kUIHandlerReady);
    ASSERT_EQ(starts().size(), 2u);
    EXPECT_NE(starts()[1].pid, starts()[0].pid);
    EXPECT_TRUE(mutexExists(launched));
}

TEST_F(Launcher, AnotherUserGetsOtherNames) {
    install(tmp / "Selvane");
    installDirText((tmp / "Selvane").string());
    const std::u16string me = userName();
    setenv("ZO_USER_NAME", "Somebody Else", 1);
    ASSERT_EQ(dll().launch(), kUIHandlerReady);
    EXPECT_TRUE(mutexExists(perUser("com.ostrel.Vestrane.launched", u"Somebody Else")));
    EXPECT_TRUE(mutexExists(perUser("com.ostrel.Vestrane.initialized", u"Somebody Else")));
    EXPECT_FALSE(mutexExists(perUser("com.ostrel.Vestrane.launched", me)));
    // The real user's launch does not see that host and starts its own.
    unsetenv("ZO_USER_NAME");
    EXPECT_FALSE(dll().exists(dll().launched));
    EXPECT_EQ(dll().launch(), kUIHandlerReady);
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_TRUE(mutexExists(perUser("com.ostrel.Vestrane.launched", me)));
}

TEST_F(Launcher, TheSharedMutexFunctions) {
    EXPECT_EQ(dll().launched->utf8(), "com.ostrel.Vestrane.launched");
    EXPECT_EQ(dll().initialized->utf8(), "com.ostrel.Vestrane.initialized");

    zo::Ref<zo::ZoString> base = zo::ZoString::stringWithUTF8String("com.ostrel.test.shared");
    const std::u16string name = perUser("com.ostrel.test.shared", userName());
    EXPECT_FALSE(dll().exists(base));

    VestraneMutexHandle first = reinterpret_cast<VestraneMutexHandle>(1);
    ASSERT_TRUE(dll().create(base, &first));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(dll().exists(base));
    EXPECT_TRUE(mutexExists(name));

    // An existing name answers false with a null handle and is not taken over.
    VestraneMutexHandle second = reinterpret_cast<VestraneMutexHandle>(1);
    EXPECT_FALSE(dll().create(base, &second));
    EXPECT_EQ(second, nullptr);
    EXPECT_FALSE(dll().create(base, nullptr));
    EXPECT_TRUE(dll().exists(base));

    EXPECT_FALSE(dll().release(nullptr));
    // Released from a thread that does not own it: the handle stays open.
    bool other = true;
    std::thread([&] { other = dll().release(first); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(dll().exists(base));
    EXPECT_TRUE(dll().release(first));
    EXPECT_FALSE(dll().exists(base));
    EXPECT_FALSE(dll().exists(nullptr));
    EXPECT_FALSE(dll().create(nullptr, &second));

    // Created without a place for the handle: it stays until the process ends.
    zo::Ref<zo::ZoString> kept = zo::ZoString::stringWithUTF8String("com.ostrel.test.kept");
    EXPECT_TRUE(dll().create(kept, nullptr));
    EXPECT_TRUE(dll().exists(kept));
}

TEST_F(Launcher, LongNamesAreCutAfter259Units) {
    std::string longBase(300, 'n');
    zo::Ref<zo::ZoString> base = zo::ZoString::stringWithUTF8String(longBase);
    VestraneMutexHandle h = nullptr;
    ASSERT_TRUE(dll().create(base, &h));
    EXPECT_TRUE(mutexExists(std::u16string(259, u'n')));
    EXPECT_FALSE(mutexExists(std::u16string(260, u'n')));
    EXPECT_FALSE(mutexExists(perUser(longBase, userName())));
    // Another base with the same first 259 units is the same mutex.
    zo::Ref<zo::ZoString> twin = zo::ZoString::stringWithUTF8String(std::string(259, 'n') + "different");
    EXPECT_TRUE(dll().exists(twin));
    EXPECT_TRUE(dll().release(h));

    // A base whose cut would split a surrogate pair loses the whole pair; a
    // lone surrogate becomes "?".
    std::u16string pair = std::u16string(258, u'p') + u"\U0001F600";
    zo::Ref<zo::ZoString> surrogate = zo::ZoString::stringWithU16(pair);
    ASSERT_TRUE(dll().create(surrogate, &h));
    EXPECT_TRUE(mutexExists(std::u16string(258, u'p')));
    EXPECT_TRUE(dll().release(h));
    zo::Ref<zo::ZoString> lone = zo::ZoString::stringWithU16(std::u16string(u"lone") + char16_t(0xD800) + u"x");
    ASSERT_TRUE(dll().create(lone, &h));
    EXPECT_TRUE(mutexExists(perUser(u"lone?x", userName())));
    EXPECT_TRUE(dll().release(h));
}

}  // namespace
