// Crash dumps on Windows: a minidump of the crashing process and a copy of
// the system-log capture, in the dump folder.
#include "rararedarir/rararedarir.h"

#include <dbghelp.h>

#include <string>

namespace {

std::wstring env(const wchar_t* name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    // When the value does not fit, the call returns the size needed instead of a length. An unset,
    // empty or too long variable gives an empty string alike.
    return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

std::wstring dumpFolder() {
    std::wstring dir = env(L"RARAREDARIR_DUMP_DIR");
    if (!dir.empty()) return dir;
    const std::wstring local = env(L"LOCALAPPDATA");
    return local.empty() ? std::wstring() : local + L"\\Ostrel\\CrashDumps";
}

// Makes each parent in turn: for C:\a\b the separator after the colon is skipped, then C:\a and
// finally the whole path are created. Failures on parents are ignored, as the last call decides.
bool makeFolders(const std::wstring& path) {
    for (std::size_t i = 0; i < path.size(); ++i)
        if ((path[i] == L'\\' || path[i] == L'/') && i > 0 && path[i - 1] != L':') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::wstring exeName() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    // A result equal to the buffer size means the path was cut, and it is then treated as empty.
    std::wstring p(buf, n < 32768 ? n : 0);
    std::size_t cut = p.find_last_of(L"\\/");
    return cut == std::wstring::npos ? p : p.substr(cut + 1);
}

// <folder>\<executable>-<pid>[-<thread>]<suffix>
std::wstring fileFor(const wchar_t* suffix, bool withThread) {
    const std::wstring dir = dumpFolder();
    // An empty result means there is nowhere to write, and both callers check for it.
    if (dir.empty() || !makeFolders(dir)) return std::wstring();
    // The extension stays in the name, as in app.exe-12-15.dmp for process 12 and thread 15.
    std::wstring name = dir + L"\\" + exeName() + L"-" + std::to_wstring(GetCurrentProcessId());
    if (withThread) name += L"-" + std::to_wstring(GetCurrentThreadId());
    return name + suffix;
}

}  // namespace

extern "C" {

bool MiniDumpEnabled(void) {
    const std::wstring v = env(L"RARAREDARIR_MINIDUMPS");
    // The words match in any case, and an unset variable is empty and matches none of them.
    return !_wcsicmp(v.c_str(), L"yes") || !_wcsicmp(v.c_str(), L"true") || v == L"1";
}

void CreateMiniDump(RARExceptionPointers* pointers) {
    const std::wstring path = fileFor(L".dmp", true);
    if (path.empty()) return;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    // The process known to the Debug Help library without its modules'
    // symbols: the dump needs none, and loading them first can take seconds.
    SymSetOptions(SymGetOptions() | SYMOPT_DEFERRED_LOADS);
    const bool symbols = SymInitializeW(GetCurrentProcess(), nullptr, FALSE);
    MINIDUMP_EXCEPTION_INFORMATION info{};
    // The exception is tied to the calling thread, so this has to be called on the thread that
    // crashed.
    info.ThreadId = GetCurrentThreadId();
    info.ExceptionPointers = pointers;
    // The pointers are addresses in this very process, not in a separate client.
    info.ClientPointers = FALSE;
    // Without exception pointers the dump is still written, just with no exception in it.
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, pointers ? &info : nullptr,
                      nullptr, nullptr);
    // Cleans up only what this call set up: if SymInitializeW failed, for instance because the
    // program already uses the library, that state is left alone.
    if (symbols) SymCleanup(GetCurrentProcess());
    CloseHandle(file);
}

void CopyJorvLogs(void) {
    const std::wstring capture = env(L"JORV_CAPTURE_FILE");
    if (capture.empty()) return;
    const std::wstring path = fileFor(L".jorv.log", false);
    // FALSE lets the copy replace an earlier one from the same process.
    if (!path.empty()) CopyFileW(capture.c_str(), path.c_str(), FALSE);
}

}  // extern "C"
