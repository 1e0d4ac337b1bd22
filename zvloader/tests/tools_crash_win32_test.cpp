// The four tools as shipped (each launcher copy beside its real body, the
// body's runtime DLLs and the loader's support libraries in a staged folder)
// crash while their body runs, and the launcher turns the crash into its
// report: the exception's text, the crash banner naming the crashing thread,
// a minidump of the process and a copy of the system-log capture. The fault
// comes from outside, on a thread the test starts in the running tool at the
// null address, so no tool carries a way to crash itself. The dump is read
// here with a reader of its own.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filho.hpp"
#include "handset_process.hpp"
#include "os/pipe_nomeado.hpp"
#include "os/sistema.hpp"

namespace {

namespace fs = std::filesystem;

struct Tool {
    std::string name;  // the launcher's name without ".exe"
    fs::path launcher, body;
    std::vector<fs::path> dlls;  // the body's runtime DLLs and the loader's support libraries
};

std::vector<std::string> split(const std::string& s, char at) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(s);
    while (std::getline(in, piece, at))
        if (!piece.empty()) out.push_back(piece);
    return out;
}

// Written by the build: "name|launcher|body|dll;dll..." a line.
std::vector<Tool> shippedTools() {
    std::vector<Tool> tools;
    std::ifstream in(ZV_TOOLS_LIST);
    for (std::string line; std::getline(in, line);) {
        const auto f = split(line, '|');
        if (f.size() < 3) continue;
        Tool t{f[0], f[1], f[2], {}};
        if (f.size() > 3)
            for (const auto& d : split(f[3], ';')) t.dlls.emplace_back(d);
        tools.push_back(t);
    }
    return tools;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool waitUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the minidump, read by its published layout ----

std::uint32_t u32(const std::string& d, std::size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= d.size()) std::memcpy(&v, d.data() + at, 4);
    return v;
}

struct Dump {
    std::string bytes;
    // The stream of that type: its offset and size, or none.
    bool stream(std::uint32_t type, std::size_t* at, std::size_t* size) const {
        const std::uint32_t count = u32(bytes, 8), dir = u32(bytes, 12);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t e = dir + 12u * i;
            if (u32(bytes, e) == type) {
                *size = u32(bytes, e + 4);
                *at = u32(bytes, e + 8);
                return *at + *size <= bytes.size();
            }
        }
        return false;
    }
    // The exception stream: the crashing thread and the code.
    bool exception(std::uint32_t* thread, std::uint32_t* code) const {
        std::size_t at = 0, size = 0;
        if (!stream(6, &at, &size) || size < 12) return false;
        *thread = u32(bytes, at);
        *code = u32(bytes, at + 8);
        return true;
    }
    // The size of the stack kept for that thread (0: no such thread).
    std::uint32_t stackOf(std::uint32_t thread) const {
        std::size_t at = 0, size = 0;
        if (!stream(3, &at, &size)) return 0;
        const std::uint32_t n = u32(bytes, at);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::size_t t = at + 4 + 48u * i;
            if (u32(bytes, t) == thread) return u32(bytes, t + 32);
        }
        return 0;
    }
    std::uint32_t threads() const {
        std::size_t at = 0, size = 0;
        return stream(3, &at, &size) ? u32(bytes, at) : 0;
    }
    // The file names of the modules it lists.
    std::vector<std::string> modules() const {
        std::vector<std::string> out;
        std::size_t at = 0, size = 0;
        if (!stream(4, &at, &size)) return out;
        const std::uint32_t n = u32(bytes, at);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::size_t name = u32(bytes, at + 4 + 108u * i + 20);
            const std::uint32_t length = u32(bytes, name);
            std::string narrow;
            for (std::size_t c = 0; c + 1 < length && name + 4 + c + 1 < bytes.size(); c += 2)
                narrow += bytes[name + 4 + c];
            out.push_back(fs::path(narrow).filename().string());
        }
        return out;
    }
};

// ---- the fixture ----

const wchar_t* const kAeDebug = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";

// A registry value as it was.
struct Saved {
    const wchar_t* name;
    bool had = false;
    DWORD type = 0, size = 0;
    BYTE data[1024] = {};
};

class ToolCrash : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("logZVLoader", "yes", 1);
        ::setenv("RARAREDARIR_MINIDUMPS", "yes", 1);
        ::setenv("RARAREDARIR_DUMP_DIR", box.path("dumps").c_str(), 1);
        ::setenv("JORV_CAPTURE_FILE", box.path("jorv.log").c_str(), 1);
        ::setenv("PARVEX_APPDATA_DIR", box.path("appdata").c_str(), 1);
    }

    // The system's crash debugger stays out: the one named is a program
    // that does not exist, started at once, so a crash the launcher passed
    // on ends the process with its code, as on a machine without a
    // debugger. What was set before comes back afterwards.
    static void SetUpTestSuite() {
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAeDebug, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                            &aeDebug, nullptr) != ERROR_SUCCESS)
            return;
        for (Saved& v : saved) {
            v.size = sizeof v.data;
            v.had = RegQueryValueExW(aeDebug, v.name, nullptr, &v.type, v.data, &v.size) == ERROR_SUCCESS;
        }
        const wchar_t none[] = L"no-crash-debugger.exe %ld %ld";
        RegSetValueExW(aeDebug, L"Debugger", 0, REG_SZ, reinterpret_cast<const BYTE*>(none), sizeof none);
        const wchar_t automatic[] = L"1";
        RegSetValueExW(aeDebug, L"Auto", 0, REG_SZ, reinterpret_cast<const BYTE*>(automatic), sizeof automatic);
    }
    static void TearDownTestSuite() {
        if (!aeDebug) return;
        for (const Saved& v : saved) {
            if (v.had) RegSetValueExW(aeDebug, v.name, 0, v.type, v.data, v.size);
            else RegDeleteValueW(aeDebug, v.name);
        }
        RegCloseKey(aeDebug);
        aeDebug = nullptr;
    }

    fs::path stage(const Tool& t) {
        const fs::path app = fs::path(box.path("app-" + t.name));
        fs::create_directories(app);
        const auto over = fs::copy_options::overwrite_existing;
        fs::copy_file(t.launcher, app / t.launcher.filename(), over);
        fs::copy_file(t.body, app / t.body.filename(), over);
        for (const auto& d : t.dlls) fs::copy_file(d, app / d.filename(), over);
        return app / t.launcher.filename();
    }

    // A thread of the running tool that starts at the null address: an
    // access violation nobody handles. Its id.
    DWORD crash(std::int64_t pid) {
        HANDLE p = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                   PROCESS_VM_WRITE | PROCESS_VM_READ,
                               FALSE, static_cast<DWORD>(pid));
        EXPECT_NE(p, nullptr) << GetLastError();
        if (!p) return 0;
        DWORD tid = 0;
        HANDLE t = CreateRemoteThread(p, nullptr, 0, nullptr, nullptr, 0, &tid);
        EXPECT_NE(t, nullptr) << GetLastError();
        if (t) CloseHandle(t);
        CloseHandle(p);
        return tid;
    }

    // What the launcher reported for the crash of thread `tid` in `pid`.
    void expectReport(const Tool& t, std::int64_t pid, DWORD tid) {
        const std::string exe = t.name + ".exe";
        const std::string log = slurp(box.path("jorv.log"));
        const auto violation = log.find(
            "|EXCEPTION_ACCESS_VIOLATION: The thread tried to read from or write to a virtual address for which it "
            "does not have the appropriate access.\n");
        const auto banner = log.find(" " + exe + " thread " + std::to_string(tid) + " crashes\\n\t");
        const auto dumping = log.find("|Creating Crash Dump.\n");
        const auto copying = log.find("|Copying Jorv Logs.\n");
        ASSERT_NE(violation, std::string::npos) << log;
        ASSERT_NE(banner, std::string::npos) << log;
        ASSERT_NE(dumping, std::string::npos) << log;
        ASSERT_NE(copying, std::string::npos) << log;
        EXPECT_LT(violation, banner);
        EXPECT_LT(banner, dumping);
        EXPECT_LT(dumping, copying);
        EXPECT_FALSE(has(log, exe + " ends")) << log;

        const std::string stem = box.path("dumps") + "\\" + exe + "-" + std::to_string(pid);
        Dump dump{slurp(stem + "-" + std::to_string(tid) + ".dmp")};
        ASSERT_EQ(dump.bytes.substr(0, 4), "MDMP");
        std::uint32_t thread = 0, code = 0;
        ASSERT_TRUE(dump.exception(&thread, &code));
        EXPECT_EQ(thread, tid);
        EXPECT_EQ(code, 0xC0000005u);
        // The stacks of the process's threads, the crashing one among them,
        // and the body among its modules.
        EXPECT_GT(dump.stackOf(tid), 0u);
        EXPECT_GE(dump.threads(), 2u);
        const auto modules = dump.modules();
        EXPECT_NE(std::find(modules.begin(), modules.end(), t.body.filename().string()), modules.end())
            << testing::PrintToString(modules);
        // The log copy: what the capture held up to the dump.
        const std::string copy = slurp(stem + ".jorv.log");
        EXPECT_TRUE(has(copy, " " + exe + " begins")) << copy;
        EXPECT_TRUE(has(copy, "|Creating Crash Dump.\n")) << copy;
    }

    static inline HKEY aeDebug = nullptr;
    static inline Saved saved[2] = {{L"Debugger"}, {L"Auto"}};

    wrtest::Sandbox box;
};

// The client's end once it connects; none when it did not in time (a
// client of our own then ends the wait).
os::PipeNomeado* acceptWithin(os::PipeNomeado* listen, const std::string& name, int seconds) {
    std::atomic<bool> done{false};
    os::PipeNomeado* got = nullptr;
    std::thread waiter([&] {
        int e = 0;
        got = os::aceitarPipe(listen, &e);
        done = true;
    });
    waitUntil([&] { return done.load(); }, seconds);
    os::PipeNomeado* unblock = nullptr;
    if (!done) {
        int e = 0;
        unblock = os::abrirPipe(name, &e);
    }
    waiter.join();
    if (!unblock) return got;
    os::fecharPipe(unblock);
    if (got) os::fecharPipe(got);
    return nullptr;
}

TEST_F(ToolCrash, ACrashInEachBodyBecomesTheLaunchersCrashReport) {
    const auto tools = shippedTools();
    ASSERT_EQ(tools.size(), 4u);
    static int serial = 0;
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        std::error_code ec;
        fs::remove(box.path("jorv.log"), ec);
        const fs::path launcher = stage(t);
        os::PipeNomeado* listen = nullptr;
        os::PipeNomeado* link = nullptr;
        std::unique_ptr<teste::Filho> tool;
        const fs::path errors = box.path("stderr-" + t.name);
        if (t.name == "OstrelSorrindel") {
            // The sync tool is started with a device to sync, not a pipe: it
            // is asked to wait for a debugger, and says so on its standard
            // error, a file here.
            fs::create_directories(box.path("prefs"));
            teste::escreverArquivo(fs::path(box.path("prefs")) / (t.name + ".exe.plist"),
                                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                                   "<dict><key>WaitForDebugger</key><true/></dict>\n</plist>\n");
            SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
            HANDLE err = CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                     CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(err, INVALID_HANDLE_VALUE);
            HANDLE mine = GetStdHandle(STD_ERROR_HANDLE);
            SetStdHandle(STD_ERROR_HANDLE, err);
            tool = std::make_unique<teste::Filho>(launcher, std::vector<std::string>{"--device", "-1", "--target",
                                                                                     "SIM0000000000000000000000000000000000C1"});
            SetStdHandle(STD_ERROR_HANDLE, mine);
            CloseHandle(err);
            ASSERT_TRUE(waitUntil([&] { return has(slurp(errors), "Waiting for debugger"); }, 60)) << slurp(errors);
        } else {
            // The others serve a parent over a named pipe: connected, the
            // body is running.
            const std::string name = "toolcrash-" + std::to_string(os::idProcesso()) + "-" + std::to_string(++serial);
            int e = 0;
            listen = os::criarPipe(name, &e);
            ASSERT_NE(listen, nullptr) << e;
            tool = std::make_unique<teste::Filho>(launcher, std::vector<std::string>{"--pipe", name});
            link = acceptWithin(listen, name, 60);
            ASSERT_NE(link, nullptr);
        }
        const std::int64_t pid = tool->pid();
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        const DWORD tid = crash(pid);
        ASSERT_NE(tid, 0u);
        if (WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the crash did not end the tool";
            tool->matar();
        }
        CloseHandle(process);
        EXPECT_EQ(static_cast<DWORD>(tool->esperar()), 0xC0000005u);
        if (link) os::fecharPipe(link);
        if (listen) os::fecharPipe(listen);
        expectReport(t, pid, tid);
    }
}

}  // namespace
