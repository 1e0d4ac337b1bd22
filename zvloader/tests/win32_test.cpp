// The loader under Wine, as a Windows parent starts it: Probe.exe (a copy of
// ZVLoader.exe) beside Probe_main.dll in a staged folder, the support DLLs
// staged or left out, the install folders in the real registry (seeded
// through the registry editor from the same fixture form the Linux store
// reads), and the full 32-bit exit code. Runs that need the debugger output
// are started under this program as their debugger; crashes run without one,
// so the loader's filter sees them.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "loader.hpp"
#include "filho.hpp"
#include "pasta_temp.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zvloader;

// The reference stays good for the whole process, because a std::map does not move its nodes when
// others are inserted. A relative path is resolved against the folder current at the first call
// for it.
const fs::path& Built(const char* path) {
    // Resolved once, before any run changes folders.
    static std::map<std::string, fs::path> cache;
    auto it = cache.find(path);
    if (it == cache.end()) it = cache.emplace(path, fs::absolute(path)).first;
    return it->second;
}

// Writes the byte order mark FF FE, then each unit with its low byte first, so L"A" becomes FF FE
// 41 00. On Windows a wchar_t is one 16-bit unit, so surrogate pairs pass through as two units.
std::string Utf16le(const std::wstring& s) {
    std::string r = "\xFF\xFE";
    for (wchar_t c : s) r += static_cast<char>(c & 0xFF), r += static_cast<char>((c >> 8) & 0xFF);
    return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What one run left behind. debug is filled only when the run was debugged, and it joins the
// messages in order of arrival with nothing put between them.
struct Result {
    DWORD code = 0;
    std::string out, err, debug;
};

// Imports a file in the registry editor's form into the real registry.
void ImportRegistry(const fs::path& file) {
    // The command line is kept in a string of its own because CreateProcessW may write into the
    // buffer it is given.
    std::wstring cmd = L"regedit.exe /S " + teste::citado(file.wstring());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The import happens in another process, and callers go on to start a loader that reads these
    // keys, so its end is awaited first.
    WaitForSingleObject(pi.hProcess, 60000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// Removes the key with everything below it. The result is ignored because the key is often not
// there, which is fine here.
void ForgetInstallKeys() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Ostrel Inc."); }

// Each test gets a new object, so the folder and env start fresh. A test stages files, edits env
// and then calls Run, which hands env to the child as its whole environment: nothing set only in
// this process reaches the loader.
struct Launch : testing::Test {
    teste::PastaTemp tmp;
    fs::path app, launcher;
    std::map<std::wstring, std::wstring> env;

    static void SetUpTestSuite() {
        // Wine's crash debugger stays out: the crash debugger named is a
        // program that does not exist, so an unhandled exception ends the
        // process with its code, as on a machine without a debugger.
        HKEY k = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug", 0,
                            nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) == ERROR_SUCCESS) {
            const wchar_t none[] = L"no-crash-debugger.exe %ld %ld";
            // A REG_SZ size counts bytes and includes the terminator, which sizeof on the array
            // gives.
            RegSetValueExW(k, L"Debugger", 0, REG_SZ, reinterpret_cast<const BYTE*>(none), sizeof none);
            const wchar_t automatic[] = L"1";
            RegSetValueExW(k, L"Auto", 0, REG_SZ, reinterpret_cast<const BYTE*>(automatic), sizeof automatic);
            RegCloseKey(k);
        }
    }

    void SetUp() override {
        // The registry outlives a test process that ended midway, so the keys are cleared before
        // each test as well as after it.
        ForgetInstallKeys();
        app = tmp.caminho() / "app";
        fs::create_directories(app);
        launcher = app / "Probe.exe";
        fs::copy_file(Built(ZV_LOADER), launcher);
        fs::copy_file(Built(ZV_PROBE_BODY), app / "Probe_main.dll");
        wchar_t root[MAX_PATH];
        GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
        // Other members depend on these values: Capture reads the JORV_CAPTURE_FILE path, Ran
        // looks for the PROBE_MARKER path, and the tests take exit code 3 from PROBE_EXIT as the
        // sign of a normal run.
        env = {
            {L"SystemRoot", root},
            {L"PATH", std::wstring(root) + L"\\system32;" + root},
            {L"TEMP", tmp.caminho().wstring()},
            {L"LOCALAPPDATA", (tmp.caminho() / "local").wstring()},
            {L"JORV_CAPTURE_FILE", (tmp.caminho() / "jorv.log").wstring()},
            {L"RARAREDARIR_DUMP_DIR", (tmp.caminho() / "dumps").wstring()},
            {L"logZVLoader", L"yes"},
            {L"PROBE_MARKER", (tmp.caminho() / "marker").wstring()},
            {L"PROBE_EXIT", L"3"},
        };
    }
    void TearDown() override { ForgetInstallKeys(); }

    // A flag set to false only skips the copy; a DLL already in the folder stays, so a test that
    // needs it gone must remove it. Existing files are overwritten, so the same folder can be
    // staged repeatedly.
    void StageSupport(const fs::path& dir, bool verdal = true, bool crashDumps = true, bool jorv = true) {
        fs::create_directories(dir);
        const auto over = fs::copy_options::overwrite_existing;
        if (verdal) fs::copy_file(Built(ZV_VERDAL), dir / "Verdal.dll", over);
        if (crashDumps) fs::copy_file(Built(ZV_RARAREDARIR), dir / "RARaredArir.dll", over);
        if (jorv) fs::copy_file(Built(ZV_JORV), dir / "Jorv.dll", over);
    }

    // keys holds the sections after the header, with backslashes in values already doubled.
    // Importing merges into what is there, so a test wanting only its own keys calls
    // ForgetInstallKeys first.
    void SeedRegistry(const std::wstring& keys) {
        const fs::path file = tmp.caminho() / "fixture.reg";
        teste::escreverArquivo(file, Utf16le(L"Windows Registry Editor Version 5.00\r\n\r\n" + keys));
        ImportRegistry(file);
    }

    // Starts the program with env and quoted arguments, waits for its end and gathers its code and
    // output. A problem is recorded with ADD_FAILURE, since the ASSERT macros need a void
    // function; if the start fails, the caller gets an empty Result with code 0.
    Result Run(const std::vector<std::wstring>& args = {}, bool debugged = false, fs::path program = {}) {
        if (program.empty()) program = launcher;
        std::wstring cmd = teste::citado(program.wstring());
        for (const auto& a : args) cmd += L" " + teste::citado(a);
        // The block is a run of NAME=value strings, each ended by a null, with one more null to
        // close it: A=1 and B=2 give "A=1\0B=2\0\0". Being wide, it needs
        // CREATE_UNICODE_ENVIRONMENT below.
        std::wstring block;
        for (const auto& [k, v] : env) block += k + L"=" + v + L'\0';
        block += L'\0';
        // The TRUE makes the two file handles inheritable; CreateProcessW must also be told to
        // inherit, or the child would have no valid output handles. CREATE_ALWAYS empties the
        // files, so a second Run in one test sees only its own output.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        const fs::path outPath = tmp.caminho() / "stdout", errPath = tmp.caminho() / "stderr";
        HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
        HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = out;
        si.hStdError = err;
        PROCESS_INFORMATION pi{};
        // With DEBUG_ONLY_THIS_PROCESS, events come from the launcher alone and not from processes
        // it starts. They must be awaited on the thread that created the process, so the loop
        // below cannot move to another thread.
        DWORD flags = CREATE_UNICODE_ENVIRONMENT | (debugged ? DEBUG_ONLY_THIS_PROCESS : 0);
        Result r;
        BOOL started = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, block.data(),
                                      tmp.caminho().c_str(), &si, &pi);
        // The child has its own inherited copies, so these can be closed whether or not it
        // started.
        CloseHandle(out);
        CloseHandle(err);
        if (!started) {
            ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
            return r;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        if (debugged) {
            for (bool done = false; !done;) {
                DEBUG_EVENT ev{};
                // The short wait lets the deadline be checked while the launcher is silent. After
                // the kill the loop still goes on, because the exit event has yet to arrive and be
                // continued.
                if (!WaitForDebugEvent(&ev, 200)) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        TerminateProcess(pi.hProcess, 1);
                        ADD_FAILURE() << "the launcher did not end";
                    }
                    continue;
                }
                DWORD status = DBG_CONTINUE;
                switch (ev.dwDebugEventCode) {
                    case OUTPUT_DEBUG_STRING_EVENT: {
                        const auto& o = ev.u.DebugString;
                        // The length is in characters, so it is doubled for wide text: 10 wide
                        // characters take 20 bytes. The string lives in the child's memory and
                        // must be copied before ContinueDebugEvent lets the child run on. The
                        // count can include the terminator, hence the trimming of nulls below.
                        std::string text(o.nDebugStringLength * (o.fUnicode ? 2 : 1), '\0');
                        SIZE_T got = 0;
                        ReadProcessMemory(pi.hProcess, o.lpDebugStringData, text.data(), text.size(), &got);
                        text.resize(got);
                        while (!text.empty() && text.back() == '\0') text.pop_back();
                        r.debug += text;
                        break;
                    }
                    case EXCEPTION_DEBUG_EVENT:
                        // Only a first-chance breakpoint is swallowed, such as the one the system
                        // raises when a debugged process starts. Anything else goes back to the
                        // process, so a C++ throw reaches its catch and a crash its filter. A test
                        // about a breakpoint must therefore run without the debugger.
                        if (ev.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT ||
                            !ev.u.Exception.dwFirstChance)
                            status = DBG_EXCEPTION_NOT_HANDLED;
                        break;
                    case CREATE_PROCESS_DEBUG_EVENT:
                        // The file handle in this event and in the DLL one belongs to the
                        // debugger. Left open, it would keep the staged files in use while later
                        // cases remove them. The process and thread handles of the event are
                        // closed by the system.
                        if (ev.u.CreateProcessInfo.hFile) CloseHandle(ev.u.CreateProcessInfo.hFile);
                        break;
                    case LOAD_DLL_DEBUG_EVENT:
                        if (ev.u.LoadDll.hFile) CloseHandle(ev.u.LoadDll.hFile);
                        break;
                    case EXIT_PROCESS_DEBUG_EVENT:
                        // Only marks the end: the event is still continued after the switch, and
                        // without that the process could not finish exiting.
                        done = true;
                        break;
                    default:
                        break;
                }
                ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
            }
        }
        // For a run without the debugger this is the only time limit. A debugged one has already
        // reported its exit, so the wait is brief.
        if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 1);
            ADD_FAILURE() << "the launcher did not end";
        }
        GetExitCodeProcess(pi.hProcess, &r.code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        r.out = teste::lerArquivo(outPath);
        r.err = teste::lerArquivo(errPath);
        return r;
    }

    // A missing log reads as empty, so this cannot tell "nothing logged" from "no file"; a test
    // that cares checks the file itself.
    std::string Capture() {
        const fs::path p = tmp.caminho() / "jorv.log";
        return fs::exists(p) ? teste::lerArquivo(p) : std::string();
    }
    // Nothing here removes the marker, so it tells about all runs since the test began unless the
    // test deletes it in between.
    bool Ran() { return fs::exists(tmp.caminho() / "marker"); }
    std::string Path(const fs::path& p) { return p.string(); }
};

TEST_F(Launch, TheManifestAsksToRunAsTheInvoker) {
    // Mapped as data, the program's resources can be read without running any of its code.
    HMODULE exe = LoadLibraryExW(Built(ZV_LOADER).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(exe, nullptr);
    HRSRC res = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(res, nullptr);
    const char* data = static_cast<const char*>(LockResource(LoadResource(exe, res)));
    // The resource has no terminator, so its size bounds the text. The copy must be made before
    // FreeLibrary, which ends the life of data.
    std::string manifest(data, SizeofResource(exe, res));
    EXPECT_TRUE(Has(manifest, "requestedExecutionLevel level=\"asInvoker\"")) << manifest;
    FreeLibrary(exe);
}

TEST_F(Launch, TheBodysCodeIsTheExitCodeAndArgumentsArriveUnchanged) {
    StageSupport(app);
    // These are the arguments that quoting easily spoils: an empty one, an inner quote, and a
    // trailing backslash that would otherwise escape the closing quote. The expected output is
    // each argument followed by a null, so the empty one shows as a lone null.
    Result r = Run({L"plain", L"with blank", L"", L"quote\"inside", L"back\\slash\\", L"--pipe"});
    EXPECT_EQ(r.code, 3u);
    EXPECT_TRUE(Ran());
    std::string expected = Path(launcher) + '\0';
    for (const char* a : {"plain", "with blank", "", "quote\"inside", "back\\slash\\", "--pipe"}) expected += std::string(a) + '\0';
    EXPECT_EQ(r.out, expected);
    const std::string log = Capture();
    const auto begins = log.find("Probe.exe begins");
    const auto returned = log.find("|called main from DLL; it returned 3\n");
    const auto ends = log.find("Probe.exe ends");
    // Checked before the order, because npos is the largest value: a missing "ends" would still
    // pass as later than "returned".
    ASSERT_NE(begins, std::string::npos) << log;
    ASSERT_NE(returned, std::string::npos) << log;
    ASSERT_NE(ends, std::string::npos) << log;
    EXPECT_LT(begins, returned);
    EXPECT_LT(returned, ends);
}

TEST_F(Launch, WithoutConfigurationEverythingIsAnnouncedButNoValue) {
    StageSupport(app);
    env[L"ZV_SECRET"] = L"hunter2";
    Result r = Run({L"one"});
    EXPECT_EQ(r.code, 3u);
    const std::string log = Capture();
    EXPECT_TRUE(Has(log, "|parent process: " + std::to_string(GetCurrentProcessId()) + " \"zvloader_win32_test.exe\"\n"))
        << log;
    EXPECT_TRUE(Has(log, "|main thread "));
    EXPECT_TRUE(Has(log, "|command line: "));
    // The name is expected with nothing after the equals sign, and the search for the value makes
    // sure it does not appear elsewhere in the log.
    EXPECT_TRUE(Has(log, "|ZV_SECRET=\n"));
    EXPECT_FALSE(Has(log, "hunter2"));
}

TEST_F(Launch, ThePerToolVariableKeepsTheGlobalOneUnread) {
    StageSupport(app);
    env[L"Probe.exe.zvLoaderConfig"] = L"log=success";
    // If this were applied, the log would hold "parent process". The debugger output is searched
    // as well, to show that the variable was not even mentioned as a source.
    env[L"com.ostrel.global.zvLoaderConfig"] = L"Announce=parent";
    Result r = Run({}, true);
    EXPECT_EQ(r.code, 3u);
    EXPECT_FALSE(Has(Capture(), "parent process"));
    EXPECT_TRUE(Has(r.debug, "environment variable \"Probe.exe.zvLoaderConfig\"\n")) << r.debug;
    EXPECT_FALSE(Has(r.debug, "com.ostrel.global"));
}

TEST_F(Launch, EarlyMessagesGoToTheDebuggerOutputLaterOnesToTheSystemLog) {
    StageSupport(app);
    env[L"logZVLoader"] = L"t";
    Result r = Run({}, true);
    EXPECT_EQ(r.code, 3u);
    // One search string spans both messages, so it also proves that nothing was written between
    // them.
    EXPECT_TRUE(Has(r.debug, "ZVLoader starting as Probe.exe\nZVLoader checking for parameters")) << r.debug;
    EXPECT_FALSE(Has(r.debug, "begins"));
    EXPECT_TRUE(Has(Capture(), "Probe.exe begins"));
    EXPECT_FALSE(Has(Capture(), "starting as"));

    // Unset: nothing anywhere.
    env.erase(L"logZVLoader");
    // Removed so that the check after the second run is about that run and not the first.
    fs::remove(tmp.caminho() / "jorv.log");
    r = Run({}, true);
    EXPECT_EQ(r.code, 3u);
    EXPECT_EQ(r.debug, "");
    EXPECT_FALSE(fs::exists(tmp.caminho() / "jorv.log"));
}

TEST_F(Launch, WithoutTheSystemLogLibraryMessagesGoToTheDebuggerOutput) {
    StageSupport(app, true, true, false);
    Result r = Run({}, true);
    EXPECT_EQ(r.code, 3u);
    EXPECT_TRUE(Has(r.debug, " Probe.exe begins\n")) << r.debug;
}

TEST_F(Launch, TheSupportFolderIsChosenInOrder) {
    const fs::path sdk = tmp.caminho() / "sdk";
    // The variable TarnwickSDK is set to the sdk folder itself, while the DLLs lie in this
    // subfolder, so the case passes only if the loader adds the rest of the path.
    const fs::path sdkLibs = sdk / "Program Files" / "Common Files" / "Ostrel" / "Tarnwick";
    const fs::path twk = tmp.caminho() / "twk", install = tmp.caminho() / "install";
    StageSupport(sdkLibs);
    StageSupport(twk);
    StageSupport(install);
    // Values in the registry editor's form double each backslash, and forward slashes are turned
    // into backslashes too: C:\a/b becomes C:\\a\\b.
    auto escaped = [](const fs::path& p) {
        std::wstring r;
        for (wchar_t c : p.wstring()) {
            if (c == L'\\') r += L"\\\\";
            else if (c == L'/') r += L"\\\\";
            else r += c;
        }
        return r;
    };
    const std::wstring tarnwick = L"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Tarnwick]\r\n\"InstallDir\"=\"" +
                                  escaped(install) + L"\"\r\n\r\n";
    const std::wstring selvane = L"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Selvane]\r\n\"TWKInstallDir\"=\"" +
                                 escaped(twk) + L"\"\r\n\r\n";
    // Each case sets rivals beside the expected winner: the first has every source at once and
    // must pick app. In the second a folder named Verdal.dll must not count as the file, and the
    // SDK beats InstallDir. An empty chosen means the run must fail with the failure text.
    struct Case {
        const char* what;
        bool verdalFile, verdalFolder, sdkSet, parvex;
        std::wstring registry;
        fs::path chosen;
        std::string failure;
    } cases[] = {
        {"Verdal beside as a file", true, false, true, true, tarnwick + selvane, app, ""},
        {"a folder named Verdal.dll, the SDK", false, true, true, false, tarnwick, sdkLibs, ""},
        {"Parvex beside with TWKInstallDir", false, false, false, true, tarnwick + selvane, twk, ""},
        {"Parvex beside without TWKInstallDir", false, false, false, true, tarnwick, install, ""},
        {"InstallDir missing", false, false, false, true, L"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Tarnwick]\r\n",
         {}, "caught C++ exception: Win32 error 2 occurred on line "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all takes a file, a folder or nothing at all, and an earlier case may have left
        // either kind under this name.
        fs::remove_all(app / "Verdal.dll");
        fs::remove_all(app / "Parvex.dll");
        fs::remove(tmp.caminho() / "marker");
        ForgetInstallKeys();
        if (c.verdalFile) StageSupport(app);
        if (c.verdalFolder) fs::create_directories(app / "Verdal.dll");
        if (c.parvex) teste::escreverArquivo(app / "Parvex.dll", "");
        if (!c.registry.empty()) SeedRegistry(c.registry);
        if (c.sdkSet) env[L"TarnwickSDK"] = sdk.wstring();
        else env.erase(L"TarnwickSDK");
        Result r = Run({}, true);
        if (c.chosen.empty()) {
            EXPECT_EQ(r.code, 2147483647u);
            EXPECT_TRUE(Has(r.debug, c.failure)) << r.debug;
            EXPECT_FALSE(Ran());
        } else {
            EXPECT_EQ(r.code, 3u) << r.debug;
            // The staged paths can mix both slashes, so the expected text is brought to
            // backslashes first.
            EXPECT_TRUE(Has(r.debug, "called SetDllDirectoryW successfully with path " + fs::path(c.chosen).make_preferred().string() + "\n"))
                << r.debug;
            EXPECT_TRUE(Ran());
        }
    }
}

TEST_F(Launch, RefusalsAndBodiesThatCannotRun) {
    StageSupport(app);
    // The entry differs from Probe.exe in case, so the refusal also shows that names are matched
    // without regard to case.
    teste::escreverArquivo(app / "Verdal.denylist", "PROBE.exe\n");
    Result r = Run({}, true);
    EXPECT_EQ(r.code, 2147483647u);
    EXPECT_TRUE(Has(r.debug, "caught C++ exception: this version of this EXE has been blacklisted by Verdal\n")) << r.debug;
    EXPECT_FALSE(Ran());
    fs::remove(app / "Verdal.denylist");

    // A null body stages no DLL at all. The wrong-extension case has a good body, so that only the
    // name Probe.com can be the cause. Error 127 is what Windows gives for a procedure not found.
    struct Case {
        const char* what;
        std::string launcherName;
        const char* body;
        std::string message;
    } cases[] = {
        {"no body", "Probe.exe", nullptr, "failed to load DLL at " + Path(app / "Probe_main.dll")},
        {"no main", "Probe.exe", ZV_NO_MAIN_BODY, "caught C++ exception: Win32 error 127 occurred on line "},
        {"wrong extension", "Probe.com", ZV_PROBE_BODY, "pathname has wrong extension?! "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(app / "Probe_main.dll");
        if (c.body) fs::copy_file(Built(c.body), app / "Probe_main.dll");
        const fs::path program = app / c.launcherName;
        if (!fs::exists(program)) fs::copy_file(Built(ZV_LOADER), program);
        fs::remove(tmp.caminho() / "jorv.log");
        r = Run({}, true, program);
        EXPECT_EQ(r.code, 2147483647u);
        // How far the loader gets decides where the message lands, so the log and the debugger
        // output are searched together.
        EXPECT_TRUE(Has(Capture() + r.debug, c.message)) << Capture() << r.debug;
        EXPECT_FALSE(Ran());
    }

    // The gate missing from the chosen folder.
    fs::remove(app / "Verdal.dll");
    // copy_file without the overwrite option fails on an existing file, so the body left by the
    // last case goes first.
    fs::remove(app / "Probe_main.dll");
    fs::copy_file(Built(ZV_PROBE_BODY), app / "Probe_main.dll");
    const fs::path install = tmp.caminho() / "install";
    // With no Verdal.dll in app and no SDK variable, InstallDir decides the folder, and that
    // folder holds the other two DLLs only.
    StageSupport(install, false, true, true);
    std::wstring dir;
    for (wchar_t ch : install.wstring()) dir += (ch == L'\\' || ch == L'/') ? std::wstring(L"\\\\") : std::wstring(1, ch);
    SeedRegistry(L"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Tarnwick]\r\n\"InstallDir\"=\"" + dir + L"\"\r\n");
    r = Run({}, true);
    EXPECT_EQ(r.code, 2147483647u);
    EXPECT_TRUE(Has(r.debug, "failed to load ")) << r.debug;
    EXPECT_TRUE(Has(r.debug, "Verdal.dll\n")) << r.debug;
    EXPECT_FALSE(Ran());
}

TEST_F(Launch, AMainThatThrowsIsCaughtAndLogged) {
    StageSupport(app);
    env[L"PROBE_ACTION"] = L"throw";
    Result r = Run();
    EXPECT_EQ(r.code, 2147483647u);
    EXPECT_TRUE(Has(Capture(), "|caught C++ exception: probe threw\n")) << Capture();
}

TEST_F(Launch, CrashesAreReportedThenTheSystemsOwnHandlingFollows) {
    StageSupport(app);
    // An unhandled exception ends a process with the exception's own code, so the exit code shows
    // that the loader's filter passed the crash on to the system.
    struct Case {
        const wchar_t* action;
        DWORD code;
        std::string line;
    } cases[] = {
        {L"null", 0xC0000005, "EXCEPTION_ACCESS_VIOLATION: The thread tried to read from or write to a virtual address"},
        {L"divide", 0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO: The thread tried to divide an integer value"},
    };
    env[L"RARAREDARIR_MINIDUMPS"] = L"yes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        fs::remove(tmp.caminho() / "jorv.log");
        // Cleared so that any dump or log copy found below comes from this case.
        fs::remove_all(tmp.caminho() / "dumps");
        env[L"PROBE_ACTION"] = c.action;
        Result r = Run();
        EXPECT_EQ(r.code, c.code);
        const std::string log = Capture();
        EXPECT_TRUE(Has(log, "|" + c.line)) << log;
        // The escaped backslash makes this a literal backslash and the letter n, followed by a
        // real tab.
        EXPECT_TRUE(Has(log, " crashes\\n\t")) << log;
        EXPECT_TRUE(Has(log, "|Creating Crash Dump.\n"));
        EXPECT_TRUE(Has(log, "|Copying Jorv Logs.\n"));
        std::string dump, copy;
        // directory_iterator throws on a missing folder; with this test the strings stay empty and
        // the expectations below fail instead.
        if (fs::exists(tmp.caminho() / "dumps"))
            for (const auto& e : fs::directory_iterator(tmp.caminho() / "dumps")) {
                if (e.path().extension() == ".dmp") dump = teste::lerArquivo(e.path());
                if (e.path().extension() == ".log") copy = teste::lerArquivo(e.path());
            }
        // A minidump file begins with the four letters MDMP. On an empty string, substr(0, 4)
        // gives an empty string.
        EXPECT_EQ(dump.substr(0, 4), "MDMP");
        EXPECT_TRUE(Has(copy, "Probe.exe begins"));
    }
}

TEST_F(Launch, ABreakBeforeMainOnlyWhenAskedFor) {
    StageSupport(app);
    env[L"Probe.exe.zvLoaderConfig"] = L"DebugBreakBeforeMain=YES";
    // Run without the debugger, because the debug loop in Run would swallow the breakpoint and let
    // the body go on to exit with 3.
    Result r = Run();
    EXPECT_EQ(r.code, 0x80000003u);
    EXPECT_FALSE(Ran());
    EXPECT_TRUE(Has(Capture(), "|EXCEPTION_BREAKPOINT: A breakpoint was encountered.\n")) << Capture();
    // The value 1 does not switch the break on, unlike YES above.
    env[L"Probe.exe.zvLoaderConfig"] = L"DebugBreakBeforeMain=1";
    r = Run();
    EXPECT_EQ(r.code, 3u);
    EXPECT_TRUE(Ran());
}

// The same string-value table as on Linux, against the real registry seeded
// from the registry editor's file form.
TEST_F(Launch, ReadRegistryStringAgainstTheRealRegistry) {
    SeedRegistry(
        L"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Tarnwick]\r\n"
        L"\"InstallDir\"=\"C:\\\\Tarnwick\"\r\n"
        L"\"Count\"=dword:00000001\r\n"
        L"\"Long\"=\"0123456789012345678901234567890123456789\"\r\n");
    // Strings the registry editor cannot stage as they are (it terminates
    // them) go in through the stand-in, which keeps the bytes. A one-byte
    // string is left out: Wine's own RegSetValueExW reads before it.
    {
        registry::Key w = nullptr;
        ASSERT_EQ(registry::createKey(registry::localMachine(), L"Software\\Ostrel Inc.\\Tarnwick", &w), 0);
        // The bytes 61 00 62 00 are L"ab" in UTF-16 with no terminator; the length 4 leaves out
        // the null that the literal adds.
        ASSERT_EQ(registry::setValue(w, L"Unterminated", registry::kTypeString, "a\0b\0", 4), 0);
        ASSERT_EQ(registry::setValue(w, L"Zero", registry::kTypeString, "", 0), 0);
        registry::closeKey(w);
    }
    // Sizes are in bytes: 520 is the 260 characters of the buffer, while Long needs 82, its 40
    // characters and a terminator, against 20. The answers are Windows error codes: 87 invalid
    // parameter, 1630 unsupported type, 234 more data, 2 not found. Of the flags tried, only 2 is
    // accepted.
    struct Case {
        const char* what;
        const wchar_t* value;
        std::uint32_t flags, size;
        bool withSize;
        long answer;
    } cases[] = {
        {"a string", L"InstallDir", 2, 520, true, 0},   {"flags 0", L"InstallDir", 0, 520, true, 87},
        {"flags 3", L"InstallDir", 3, 520, true, 87},   {"no size", L"InstallDir", 2, 520, false, 87},
        {"a DWORD", L"Count", 2, 520, true, 1630},      {"unterminated", L"Unterminated", 2, 520, true, 234},
        {"zero bytes", L"Zero", 2, 520, true, 234},
        {"missing value", L"Missing", 2, 520, true, 2}, {"small buffer", L"Long", 2, 20, true, 234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wchar_t buffer[260] = {};
        std::uint32_t size = c.size;
        EXPECT_EQ(ReadRegistryString(registry::localMachine(), L"Software\\Ostrel Inc.\\Tarnwick", c.value, c.flags,
                                     nullptr, buffer, c.withSize ? &size : nullptr),
                  c.answer);
        if (c.answer == 0) {
            EXPECT_EQ(std::wstring(buffer), L"C:\\Tarnwick");
        }
    }
    wchar_t buffer[260];
    std::uint32_t size = sizeof buffer;
    // A missing key throws, whereas the missing value in the table above is answered with 2. The
    // RegOpenKeyExW call after it confirms that the key is absent and that the read did not create
    // it.
    EXPECT_THROW(ReadRegistryString(registry::localMachine(), L"Software\\Ostrel Inc.\\Selvane", L"TWKInstallDir", 2,
                                    nullptr, buffer, &size),
                 Exception);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Ostrel Inc.\\Selvane", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);

    // The stand-in's own calls keep the bytes exactly.
    registry::Key w = nullptr;
    ASSERT_EQ(registry::createKey(registry::localMachine(), L"Software\\Ostrel Inc.\\Staged", &w), 0);
    ASSERT_EQ(registry::setValue(w, L"u", registry::kTypeString, "a\0b\0", 4), 0);
    char back[8] = {};
    std::uint32_t n = sizeof back, type = 0;
    // The value was stored as "u" and is asked for as "U", so names match without regard to case.
    // n goes in as the room in back and comes out as the bytes stored.
    EXPECT_EQ(registry::queryValue(w, L"U", &type, back, &n), 0);
    EXPECT_EQ(std::string(back, n), std::string("a\0b\0", 4));
    EXPECT_EQ(type, registry::kTypeString);
    registry::closeKey(w);
    // A key from openKey refuses writes, while the one from createKey took them above.
    ASSERT_EQ(registry::openKey(registry::localMachine(), L"Software\\Ostrel Inc.\\Staged", &w), 0);
    EXPECT_EQ(registry::setValue(w, L"u", registry::kTypeBinary, "x", 1), registry::kAccessDenied);
    registry::closeKey(w);
}

}  // namespace
