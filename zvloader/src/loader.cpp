/*
 * Starts a program whose real code lives in a library beside the launcher. ZVLoaderMain reads the
 * configuration, chooses the folder of the support libraries, asks the gate library whether this
 * executable may run, then loads the body library and calls its exported main. g_state carries
 * flags, executable name and exit code between startup, exit handler and crash report. The order
 * counts: support libraries load from the folder chosen earlier, and system logging is switched on
 * after that. A failure on the way is thrown, logged and ends with the crash exit code.
 */
#include "loader.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "sys.hpp"

namespace zvloader {

namespace {

LoaderState g_state;
WString g_supportFolder;

// Lengths must match first; then the case of ASCII letters alone is folded, so the answer does not
// depend on the locale.
bool SameText(const WString& a, const WChar* b) {
    std::size_t n = 0;
    while (b[n]) ++n;
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        WChar x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<WChar>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<WChar>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool IsSeparator(WChar c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

std::size_t LastSeparator(const WString& path) {
    for (std::size_t i = path.size(); i-- > 0;)
        if (IsSeparator(path[i])) return i;
    return WString::npos;
}

// What PathRemoveFileSpec does: cut the last component, keeping a root's
// own separator.
bool RemoveFileSpec(WString& path) {
    const std::size_t pos = LastSeparator(path);
    if (pos == WString::npos) return false;
    // A root keeps its separator, without which it would mean something else: "/app" becomes "/"
    // and "C:\app.exe" becomes "C:\", while "/opt/app" becomes "/opt".
    if (pos == 0 || (pos == 2 && path[1] == ':')) path.resize(pos + 1);
    else path.resize(pos);
    return true;
}

// ---- The support libraries, bound by full path at their first use ----------

struct SupportLibrary {
    explicit SupportLibrary(const WChar* n) : name(n) {}
    const WChar* name;
    void* handle = nullptr;
    bool tried = false;
    unsigned long error = 0;
    WString path;
};

SupportLibrary g_verdal(ZVW("Verdal"));
SupportLibrary g_crashDumps(ZVW("RARaredArir"));
SupportLibrary g_jorvLibrary(ZVW("Jorv"));

// Never by bare name: only from the folder AdjustDllSearchPath chose.
void* LoadSupport(SupportLibrary& lib, unsigned long& error) {
    // One attempt per library, with its handle and error kept for later calls. A call made before
    // the folder is chosen records error 2 and stays failed, so AdjustDllSearchPath has to run
    // first.
    if (!lib.tried) {
        lib.tried = true;
        if (g_supportFolder.empty()) {
            lib.error = 2;
        } else {
            lib.path = g_supportFolder;
            if (!IsSeparator(lib.path.back())) lib.path += sys::kPathSeparator;
            lib.path += lib.name;
            lib.path += sys::kLibraryExtension;
            lib.handle = sys::LoadLibraryAt(lib.path, lib.error);
        }
    }
    error = lib.error;
    return lib.handle;
}

using CheckCompatibilityFn = bool (*)(void*, std::intptr_t);
using MiniDumpEnabledFn = bool (*)();
using CreateMiniDumpFn = void (*)(void*);
using CopyJorvLogsFn = void (*)();
using JorvOpenFn = void* (*)(const char*, const char*, std::uint32_t);
using JorvLogFn = int (*)(void*, void*, int, const char*, ...);
using JorvLogSafeFn = int (*)(void*, int, const char*);

// LoadCrashDumpLibrary sets this and g_copyJorvLogs together or leaves both null.
CreateMiniDumpFn g_createMiniDump = nullptr;
CopyJorvLogsFn g_copyJorvLogs = nullptr;

// The system-log binding, filled by OpenJorv. Readers test ready before they use client or log;
// logSafe may be null even when ready is true.
struct Jorv {
    std::once_flag once;
    std::atomic<bool> ready{false};
    void* client = nullptr;
    JorvLogFn log = nullptr;
    JorvLogSafeFn logSafe = nullptr;
};
Jorv* g_jorv = new Jorv;  // never destroyed: the exit handler still logs

// Runs under call_once from LoaderLog, outside the crash path. A missing library, or a missing
// open or log export, leaves ready false, and messages then go to the debugger output without a
// second attempt.
void OpenJorv() {
    unsigned long error = 0;
    void* lib = LoadSupport(g_jorvLibrary, error);
    if (!lib) return;
    auto open = reinterpret_cast<JorvOpenFn>(sys::FindExport(lib, "jorv_open", error));
    auto log = reinterpret_cast<JorvLogFn>(sys::FindExport(lib, "jorv_log", error));
    if (!open || !log) return;
    g_jorv->logSafe = reinterpret_cast<JorvLogSafeFn>(sys::FindExport(lib, "jorv_log_async_safe", error));
    g_jorv->client = open(nullptr, "ZVLoader", 2);
    g_jorv->log = log;
    // Set last, because another thread that sees true uses client, log and logSafe at once.
    g_jorv->ready = true;
}

// Debugger output gets whole lines.
void ToDebugger(const char* message) {
    const std::size_t n = std::strlen(message);
    if (n && message[n - 1] == '\n') {
        sys::DebugOutput(message);
        return;
    }
    // In a crash the heap may be damaged or its lock held, so nothing is allocated and the newline
    // goes out in a second call.
    if (g_state.inCrash) {
        sys::DebugOutput(message);
        sys::DebugOutput("\n");
        return;
    }
    // Message and newline go out in one call, so other output cannot fall between them; n + 2
    // covers the newline and the terminator. Without memory the message is dropped.
    char* copy = new (std::nothrow) char[n + 2];
    if (!copy) return;
    std::memcpy(copy, message, n);
    copy[n] = '\n';
    copy[n + 1] = 0;
    sys::DebugOutput(copy);
    delete[] copy;
}

// The same switch as LoaderLogEnabled, "yes" or "t" in either case, but compared in a stack buffer
// for the crash path. Each character is read only after the one before matched, so the test stops
// at the terminator.
bool LogSwitchSafe() {
    char value[72];
    if (!sys::GetEnvSafe("logZVLoader", value, sizeof value)) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(value[0]) == 't' && !value[1]) return true;
    return lower(value[0]) == 'y' && lower(value[1]) == 'e' && lower(value[2]) == 's' && !value[3];
}

}  // namespace

LoaderState& State() { return g_state; }
const WString& SupportFolder() { return g_supportFolder; }

// Puts flags, name and exit code back to their starting values. The chosen folder, the library
// handles and the log binding are not touched.
void ResetLoaderState() {
    g_state.verbose = true;
    g_state.debugBreakBeforeMain = false;
    g_state.announceParent = g_state.announceMainThread = g_state.announceCommand = g_state.announceEnvironment = false;
    g_state.systemLogReady = false;
    g_state.crashDumpEnabled = false;
    g_state.executableName.clear();
    g_state.exitCode = kCrashedExitCode;
    g_state.inCrash = false;
}

// ---- Logging ----------------------------------------------------------------

bool LoaderLogEnabled() {
    // Happens at each message outside a crash, so code that needs the last error must read it
    // before it logs.
    sys::ClearLastError();
    WString value;
    if (!sys::GetEnv(ZVW("logZVLoader"), value) || value.size() >= 72) return false;
    return SameText(value, ZVW("yes")) || SameText(value, ZVW("T"));
}

// The environment switch is read again for each message, and nothing is written unless it is on,
// whatever g_state.verbose says. systemLogReady and inCrash then choose between the system log and
// the debugger output.
void LoaderLog(const char* message) {
    const bool crash = g_state.inCrash;
    const bool on = crash ? LogSwitchSafe() : LoaderLogEnabled();
    if (!on) return;
    if (!message || !*message) message = "Logging an empty string\r\n";
    if (g_state.systemLogReady) {
        if (crash) {
            // In a crash the binding is used as it stands: opening it now would load a library,
            // and call_once could wait for a thread that no longer runs.
            if (g_jorv->ready && g_jorv->logSafe) g_jorv->logSafe(g_jorv->client, 5, message);
            else ToDebugger(message);
            return;
        }
        std::call_once(g_jorv->once, OpenJorv);
        if (g_jorv->ready) g_jorv->log(g_jorv->client, nullptr, 5, "%s\n", message);
        else ToDebugger(message);  // no system-log library
        return;
    }
    ToDebugger(message);
}

void LoaderLogFormat(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    FormattedText text = FormattedText::FromArgs(format, ap);
    va_end(ap);
    LoaderLog(text.text());
}

// ---- Configuration ----------------------------------------------------------

WString ExecutableFileName() {
    WString path = sys::OwnModulePath();
    const std::size_t pos = LastSeparator(path);
    return pos == WString::npos ? path : path.substr(pos + 1);
}

// For "tool.exe" the variable is "tool.exe.zvLoaderConfig". True means the variable was found,
// even if none of its pairs was understood, and keeps ZVLoaderMain from trying the next source.
bool ReadLoaderConfigVariable(const WChar* name) {
    FormattedWideText variable(ZVW("%s.zvLoaderConfig"), name);
    LoaderLogFormat("ZVLoader checking for parameters in environment variable \"%S\"\n", variable.text());
    WString value;
    if (!variable.text() || !sys::GetEnv(variable.text(), value)) return false;
    ParseLoaderConfig(value.c_str());
    return true;
}

// Reads pairs such as "log=success;Announce=parent,command", matching keys and values in either
// case. Flags are only switched on here, so a text cannot undo an earlier one. A pair that does
// not split in two, or has an unknown key, is logged and skipped, and the rest still counts.
void ParseLoaderConfig(const WChar* text) {
    std::vector<WString> pairs;
    SplitString(text, ZVW(";"), pairs);
    for (const WString& pair : pairs) {
        std::vector<WString> kv;
        SplitString(pair.c_str(), ZVW("="), kv);
        if (kv.size() != 2) {
            LoaderLogFormat("ZVLoader ignoring invalid key/value pair %S\n", pair.c_str());
            continue;
        }
        const WString& key = kv[0];
        const WString& value = kv[1];
        if (SameText(key, ZVW("log"))) {
            if (SameText(value, ZVW("success"))) g_state.verbose = true;
            else LoaderLogFormat("ZVLoader ignoring unknown/unsupported log flag: %S\n", value.c_str());
        } else if (SameText(key, ZVW("DebugBreakBeforeMain"))) {
            if (SameText(value, ZVW("true")) || SameText(value, ZVW("yes"))) g_state.debugBreakBeforeMain = true;
        } else if (SameText(key, ZVW("Announce"))) {
            std::vector<WString> actions;
            SplitString(value.c_str(), ZVW(","), actions);
            for (const WString& a : actions) {
                if (SameText(a, ZVW("environment"))) g_state.announceEnvironment = true;
                else if (SameText(a, ZVW("command"))) g_state.announceCommand = true;
                else if (SameText(a, ZVW("parent"))) g_state.announceParent = true;
                else if (SameText(a, ZVW("main-thread"))) g_state.announceMainThread = true;
                else LoaderLogFormat("ZVLoader ignoring unknown/unsupported Announce action: %S\n", a.c_str());
            }
        } else {
            LoaderLogFormat("ZVLoader ignoring unknown/unsupported key/value pair %S\n", pair.c_str());
        }
    }
}

// ---- The support libraries' folder -------------------------------------------

namespace {

void UseSupportFolder(const WString& dir) {
    // The error is read before anything logs, because logging clears it. The folder is recorded
    // after the system accepted it, so LoadSupport does not use a refused one.
    if (!sys::SetDllSearchDirectory(dir)) ZV_THROW_WIN32_ERROR(sys::LastError());
    g_supportFolder = dir;
    if (g_state.verbose) LoaderLogFormat("called SetDllDirectoryW successfully with path %S", dir.c_str());
}

WString Join(const WString& folder, const WChar* name) {
    WString r = folder;
    if (r.empty() || !IsSeparator(r.back())) r += sys::kPathSeparator;
    return r + name;
}

}  // namespace

// Tries three sources in order: the executable's own folder if the gate library lies there as a
// file, a folder below the SDK path from the environment, and the installation folder from the
// registry. The choice sets both the system's search directory and g_supportFolder. If the last
// source fails too, the exception ends the start.
void AdjustDllSearchPath() {
    WString exeDir = sys::OwnModulePath();
    if (g_state.verbose) LoaderLogFormat("EXE containing current process is %S", exeDir.c_str());
    if (!RemoveFileSpec(exeDir)) throw std::runtime_error("PathRemoveFileSpec failed");
    if (g_state.verbose) LoaderLogFormat("parent of EXE containing current process is %S", exeDir.c_str());

    const WString verdalPath = Join(exeDir, (WString(ZVW("Verdal")) + sys::kLibraryExtension).c_str());
    const WString parvexPath = Join(exeDir, (WString(ZVW("Parvex")) + sys::kLibraryExtension).c_str());
    // This file decides which registry entry is tried first further down; a lookup error counts as
    // absent.
    bool parvexBeside = sys::FileAttributes(parvexPath).error == 0;
    if (g_state.verbose) {
        if (parvexBeside) LoaderLogFormat("found %S", parvexPath.c_str());
        LoaderLogFormat("potential path to Verdal DLL is %S", verdalPath.c_str());
    }

    const sys::Attributes verdal = sys::FileAttributes(verdalPath);
    // Not found means try the next source, but another error throws instead of quietly taking the
    // libraries from elsewhere. A folder that bears the library's name also falls through to the
    // next source.
    if (verdal.error) {
        if (!verdal.missing) ZV_THROW_WIN32_ERROR(verdal.error);
        if (g_state.verbose) LoaderLog("found no file system object along path to Verdal DLL");
    } else if (!verdal.folder) {
        if (g_state.verbose) LoaderLog("found file along path to Verdal DLL");
        UseSupportFolder(exeDir);
        return;
    }

    WString sdk;
    if (sys::GetEnv(ZVW("TarnwickSDK"), sdk)) {
        if (sdk.size() >= 260) ZV_THROW_WIN32_ERROR(sys::kPathTooLong);
        if (g_state.verbose) LoaderLog("environment variable TarnwickSDK is defined");
#ifdef _WIN32
        const WChar* tail = ZVW("Program Files\\Common Files\\Ostrel\\Tarnwick");
#else
        const WChar* tail = ZVW("Program Files/Common Files/Ostrel/Tarnwick");
#endif
        FormattedWideText dir(ZVW("%s%c%s"), sdk.c_str(), static_cast<int>(sys::kPathSeparator), tail);
        UseSupportFolder(dir.text() ? WString(dir.text()) : WString());
        return;
    }

    if (g_state.verbose) LoaderLog("environment variable TarnwickSDK NOT defined; falling back to customer installation");
    WString dir;
    if (parvexBeside) {
        // A failure to read this entry is not fatal: it clears parvexBeside, so the other entry is
        // read below. An empty value leads there too. That second read is not guarded, and its
        // error ends the start.
        try {
            dir = ReadInstallDir(ZVW("Selvane"), ZVW("TWKInstallDir"));
        } catch (...) {
            parvexBeside = false;
        }
    }
    if (!parvexBeside || dir.empty()) dir = ReadInstallDir(ZVW("Tarnwick"), ZVW("InstallDir"));
    if (g_state.verbose) LoaderLogFormat("TWK path is %S", dir.c_str());
    UseSupportFolder(dir);
}

WString ReadInstallDir(const WChar* product, const WChar* valueName) {
    // Only read: looking for the install folders creates no key.
    RegistryKey base(registry::localMachine(), ZVW("Software\\Ostrel Inc."), RegistryKey::Access::Read);
    WChar buffer[260];
    std::uint32_t size = sizeof buffer;
    const long answer = ReadRegistryString(base.handle(), product, valueName, kRegistryStringsOnly, nullptr, buffer, &size);
    if (answer != 0) ZV_THROW_WIN32_ERROR(static_cast<unsigned long>(answer));
    base.close();
    return WString(buffer);
}

// Binds the crash-dump functions at startup, so a crash finds them loaded. The library is
// optional: a missing file or export gives false and the program still runs. With all three
// exports present, the library's own answer decides.
bool LoadCrashDumpLibrary() {
    unsigned long error = 0;
    void* lib = LoadSupport(g_crashDumps, error);
    MiniDumpEnabledFn enabled = nullptr;
    if (lib) {
        enabled = reinterpret_cast<MiniDumpEnabledFn>(sys::FindExport(lib, "MiniDumpEnabled", error));
        g_createMiniDump = reinterpret_cast<CreateMiniDumpFn>(sys::FindExport(lib, "CreateMiniDump", error));
        g_copyJorvLogs = reinterpret_cast<CopyJorvLogsFn>(sys::FindExport(lib, "CopyJorvLogs", error));
    }
    if (!enabled || !g_createMiniDump || !g_copyJorvLogs) {
        g_createMiniDump = nullptr;
        g_copyJorvLogs = nullptr;
        LoaderLogFormat("failed to load %S", ZVW("RARaredArir"));
        return false;
    }
    return enabled();
}

// ---- Announcements ------------------------------------------------------------

void AnnounceProcess(const WChar* executableName, const char* text) {
    // Composed on the stack: the crash path comes here too.
    const StackText<1024> line(" %S %s", executableName, text);
    char rule[1024];
    // The rule is one longer than the line: " a.exe ends" has 11 characters and gets 12 signs. The
    // cap of 1023 leaves room for the terminator.
    std::size_t n = std::strlen(line.text) + 1;
    if (n > sizeof rule - 1) n = sizeof rule - 1;
    std::memset(rule, '=', n);
    rule[n] = 0;
    // Three parts of at most 1023 characters plus six breaks and tabs make 3075, so the banner
    // fits without being cut.
    const StackText<3100> banner("\n\t%s\n\t%s\n\t%s", rule, line.text, rule);
    LoaderLog(banner.text);
}

// Called in ZVLoaderMain's try block before the body loads, so an exception here keeps the body
// from starting.
void AnnounceStartDetails() {
    if (g_state.announceParent) {
        SnapshotHandle snapshot(2, 0);
        const unsigned long parent = sys::ParentProcessId(snapshot.handle(), sys::CurrentProcessId());
        const WString name = sys::ProcessExeName(snapshot.handle(), parent);
        Utf8Text utf8(name.c_str());
        LoaderLogFormat("parent process: %lu \"%s\"", parent, utf8.text());
    }
    if (g_state.announceMainThread) LoaderLogFormat("main thread %lu", sys::CurrentThreadId());
    if (g_state.announceCommand) {
        WString line;
        if (!sys::CommandLine(line)) throw Exception("GetCommandLineW failed");
        Utf8Text utf8(line.c_str());
        LoaderLogFormat("command line: %s", utf8.text());
    }
    if (g_state.announceEnvironment) {
        const WChar* block = sys::GetEnvironmentBlock();
        if (!block) throw Exception("GetEnvironmentStringsW failed");
        try {
            // The block is a run of zero-terminated entries closed by an empty one; n + 1 steps
            // over an entry and its terminator.
            for (const WChar* entry = block; *entry;) {
                std::size_t n = 0;
                while (entry[n]) ++n;
                // Windows keeps per-drive folders in entries that start with "="; they have no
                // ordinary name and are left out. "PATH=/bin" is logged as "PATH=".
                if (entry[0] != '=') {
                    // Values hold credentials and the log travels into crash
                    // reports: only the name is announced.
                    std::size_t nameEnd = 0;
                    while (nameEnd < n && entry[nameEnd] != '=') ++nameEnd;
                    WString shown(entry, nameEnd);
                    shown += '=';
                    Utf8Text utf8(shown.c_str());
                    LoaderLog(utf8.text());
                }
                entry += n + 1;
            }
        } catch (...) {
            // The block is a raw pointer, so it is freed here before the exception goes on; if
            // freeing fails, that error takes its place.
            if (!sys::FreeEnvironmentBlock(block)) throw Exception("FreeEnvironmentStringsW failed");
            throw;
        }
        if (!sys::FreeEnvironmentBlock(block)) throw Exception("FreeEnvironmentStringsW failed");
    }
}

// Logs the partner of the "begins" banner at process exit. No exception may leave an exit handler,
// so a failure is logged and, if logging throws as well, a fixed text goes straight to the
// debugger output.
int OnExit() {
    try {
        AnnounceProcess(g_state.executableName.c_str(), "ends");
    } catch (const std::exception& e) {
        try {
            LoaderLogFormat("OnExit caught exception: %s\n", e.what());
        } catch (...) {
            sys::DebugOutput("OnExit caught std::exception but was unable to properly log it\n");
        }
    } catch (...) {
        try {
            LoaderLog("OnExit caught unknown exception\n");
        } catch (...) {
            sys::DebugOutput("OnExit caught unknown exception but was unable to properly log it\n");
        }
    }
    return 0;
}

// ---- The body ---------------------------------------------------------------

WString MainDllPathFor(const WString& modulePath) {
    std::size_t nameStart = LastSeparator(modulePath);
    nameStart = nameStart == WString::npos ? 0 : nameStart + 1;
    const std::size_t dot = modulePath.rfind('.');
    // A dot ahead of the name belongs to a folder: in "/opt/v1.2/tool" the last dot lies before
    // nameStart, so the name has no extension.
    if (dot == WString::npos || dot < nameStart) {
        throw Exception(FormattedText("pathname has no extension?! %S", modulePath.c_str()).text());
    }
    if (!SameText(modulePath.substr(dot), ZVW(".exe")))
        throw Exception(FormattedText("pathname has wrong extension?! %S", modulePath.c_str()).text());
    // "/opt/tool.exe" gives "/opt/tool" followed by the body suffix, so the body is looked for in
    // the executable's folder.
    return modulePath.substr(0, dot) + sys::kBodySuffix;
}

WString MainDllPathForExe() { return MainDllPathFor(sys::OwnModulePath()); }

using BodyMain = int (*)(int, char**);

// Runs the start in order and returns the process exit code. Exceptions end here: they are logged
// and exitCode is returned, which is the crash code unless the body has already returned its own.
int ZVLoaderMain(int argc, char** argv) {
    LoaderState& st = g_state;
    try {
        st.exitCode = kCrashedExitCode;
        st.executableName = ExecutableFileName();
        if (st.verbose) LoaderLogFormat("ZVLoader starting as %S", st.executableName.c_str());
        // Uses the first source that exists: the variable for this executable, then the shared
        // one, then a built-in text that switches on all four announcements. A found variable
        // replaces the built-in text and does not add to it.
        if (!ReadLoaderConfigVariable(st.executableName.c_str()) && !ReadLoaderConfigVariable(ZVW("com.ostrel.global")))
            ParseLoaderConfig(ZVW("announce=parent,command,environment,main-thread"));
        AdjustDllSearchPath();

        unsigned long error = 0;
        void* verdal = LoadSupport(g_verdal, error);
        if (!verdal) {
            // Without the gate nothing runs.
            LoaderLogFormat("failed to load %S", g_verdal.path.empty() ? g_verdal.name : g_verdal.path.c_str());
            ZV_THROW_WIN32_ERROR(error);
        }
        // A missing export stops the start just as a refusal does; the gate must answer true
        // before the body is loaded.
        auto check = reinterpret_cast<CheckCompatibilityFn>(sys::FindExport(verdal, "CheckCompatibilityOfApplication", error));
        if (!check) ZV_THROW_WIN32_ERROR(error);
        if (!check(nullptr, -1)) throw std::runtime_error("this version of this EXE has been blacklisted by Verdal");
        if (st.verbose) LoaderLog("adjusted loader search path");
        // From here on LoaderLog may open the system log. Before the folder was chosen the attempt
        // would fail, and LoadSupport would keep that failure for the whole run.
        st.systemLogReady = true;

        st.crashDumpEnabled = LoadCrashDumpLibrary();
        AnnounceProcess(st.executableName.c_str(), "begins");
        int onExitError = 0;
        // Registered before the body loads, so an exit() called inside the body still logs the
        // end.
        if (!sys::RegisterOnExit(&OnExit, onExitError))
            throw Exception::Formatted("_onexit failed with error %d", onExitError);
        AnnounceStartDetails();

        const WString path = MainDllPathForExe();
        void* body = sys::LoadLibraryAt(path, error);
        if (!body) {
            LoaderLogFormat("failed to load DLL at %S", path.c_str());
            ZV_THROW_WIN32_ERROR(error);
        }
        if (st.verbose) LoaderLog("loaded _main DLL");
        auto bodyMain = reinterpret_cast<BodyMain>(sys::FindExport(body, "main", error));
        if (!bodyMain) ZV_THROW_WIN32_ERROR(error);
        if (st.verbose) LoaderLog("got main function from DLL");
        if (st.debugBreakBeforeMain) sys::DebugBreakNow();
        // Stored before the next log line: if that line throws, the handlers below still return
        // the body's code.
        st.exitCode = bodyMain(argc, argv);
        if (st.verbose) LoaderLogFormat("called main from DLL; it returned %d", st.exitCode);
        return st.exitCode;
    } catch (const std::exception& e) {
        try {
            LoaderLogFormat("caught C++ exception: %s", e.what());
        } catch (...) {
            sys::DebugOutput("catastrophic error in ZVLoader main");
        }
    } catch (...) {
        try {
            LoaderLog("caught unknown C++ exception");
        } catch (...) {
            sys::DebugOutput("catastrophic error in ZVLoader main");
        }
    }
    return st.exitCode;
}

// ---- Crashes ----------------------------------------------------------------

namespace {

struct ExceptionText {
    std::uint32_t code;
    const char* name;
    const char* description;
};

// FindExceptionText searches this from the front; the codes are distinct, so their order does not
// matter. An unlisted code gives null, and the crash report prints its number instead.
const ExceptionText kExceptionTexts[] = {
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION",
     "The thread tried to read from or write to a virtual address for which it does not have the appropriate access."},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED",
     "The thread tried to access an array element that is out of bounds and the underlying hardware supports bounds "
     "checking."},
    {0x80000003, "EXCEPTION_BREAKPOINT", "A breakpoint was encountered."},
    {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT",
     "The thread tried to read or write data that is misaligned on hardware that does not provide alignment. For "
     "example, 16-bit values must be aligned on 2-byte boundaries; 32-bit values on 4-byte boundaries, and so on."},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND",
     "One of the operands in a floating-point operation is denormal. A denormal value is one that is too small to "
     "represent as a standard floating-point value."},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO",
     "The thread tried to divide a floating-point value by a floating-point divisor of zero."},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT",
     "The result of a floating-point operation cannot be represented exactly as a decimal fraction."},
    {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION",
     "This exception represents any floating-point exception not included in this list."},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW",
     "The exponent of a floating-point operation is greater than the magnitude allowed by the corresponding type."},
    {0xC0000092, "EXCEPTION_FLT_STACK_CHECK",
     "The stack overflowed or underflowed as the result of a floating-point operation."},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW",
     "The exponent of a floating-point operation is less than the magnitude allowed by the corresponding type."},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION", "The thread tried to execute an invalid instruction."},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR",
     "The thread tried to access a page that was not present, and the system was unable to load the page. For "
     "example, this exception might occur if a network connection is lost while running a program over the network."},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO",
     "The thread tried to divide an integer value by an integer divisor of zero."},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW",
     "The result of an integer operation caused a carry out of the most significant bit of the result."},
    {0xC0000026, "EXCEPTION_INVALID_DISPOSITION",
     "An exception handler returned an invalid disposition to the exception dispatcher. Programmers using a "
     "high-level language such as C should never encounter this exception."},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION",
     "The thread tried to continue execution after a noncontinuable exception occurred."},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION",
     "The thread tried to execute an instruction whose operation is not allowed in the current machine mode."},
    {0x80000004, "EXCEPTION_SINGLE_STEP",
     "A trace trap or other single-instruction mechanism signaled that one instruction has been executed."},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW", "The thread used up its stack."},
};

const ExceptionText* FindExceptionText(std::uint32_t code) {
    for (const ExceptionText& t : kExceptionTexts)
        if (t.code == code) return &t;
    return nullptr;
}

}  // namespace

const char* ExceptionName(std::uint32_t code) {
    const ExceptionText* t = FindExceptionText(code);
    return t ? t->name : nullptr;
}

const char* ExceptionDescription(std::uint32_t code) {
    const ExceptionText* t = FindExceptionText(code);
    return t ? t->description : nullptr;
}

// Recurses into the chained record before logging its own, so the exception at the far end of the
// chain comes first and the one passed in comes last. Null ends the walk. Each level has its own
// try block, so an exception while logging one record does not silence the others.
void DescribeStructuredException(const CrashRecord* record) {
    if (!record) return;
    try {
        DescribeStructuredException(record->chained);
        if (const ExceptionText* t = FindExceptionText(record->code)) {
            // 512 bytes hold the longest name and description in the table, and the stack buffer
            // keeps the heap out of the crash path.
            const StackText<512> line("%s: %s", t->name, t->description);
            LoaderLog(line.text);
        } else {
            const StackText<64> line("unknown structured exception 0x%08X", static_cast<unsigned>(record->code));
            LoaderLog(line.text);
        }
    } catch (...) {
        sys::DebugOutput("catastrophic error in ZVLoader structured exception reporting");
    }
}

// Logs the exception chain, then a banner such as "tool.exe thread 7 crashes", then has the dump
// written and the logs copied. It relies on what startup left behind: the executable name,
// crashDumpEnabled and the two bound functions. C++ exceptions stop here.
void ReportCrash(const CrashRecord& record, void* pointers) {
    DescribeStructuredException(&record);
    try {
        const StackText<64> text("thread %lu crashes", sys::CurrentThreadId());
        AnnounceProcess(g_state.executableName.c_str(), text.text);
        // The flag can be false with both pointers set, when the library loaded but answered that
        // dumps are not enabled.
        if (g_state.crashDumpEnabled && g_createMiniDump && g_copyJorvLogs) {
            LoaderLog("Creating Crash Dump.");
            g_createMiniDump(pointers);
            LoaderLog("Copying Jorv Logs.");
            g_copyJorvLogs();
        }
    } catch (...) {
        sys::DebugOutput("catastrophic error in ZVLoader unhandled structured exception filter");
    }
}

}  // namespace zvloader
