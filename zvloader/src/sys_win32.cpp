// The loader's system calls on Windows, as the start-up road names them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "loader.hpp"
#include "sys.hpp"

namespace zvloader::sys {

// Maps the loader's platform functions onto Win32 calls, most of them one to one. The system's
// last error is the shared state: LastError and ClearLastError reach it directly, and functions
// with an error argument copy it at once on failure. A snapshot handle travels as an integer from
// CreateSnapshot through the process lookups to CloseSnapshot. InstallExceptionFilter registers
// LoaderExceptionFilter, which rebuilds the system's exception records as CrashRecords and passes
// them to ReportCrash.
const WChar kPathSeparator = L'\\';
const WChar* const kBodySuffix = L"_main.dll";
const WChar* const kLibraryExtension = L".dll";
const unsigned long kPathTooLong = ERROR_INSUFFICIENT_BUFFER;
// The value CreateToolhelp32Snapshot returns on failure, so the result of CreateSnapshot can be
// compared with it directly.
const std::intptr_t kInvalidSnapshot = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

WString OwnModulePath() {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    if (n == 0) ZV_THROW_WIN32_ERROR(GetLastError());
    // A path that fills the buffer was cut: never use a cut path.
    if (n >= MAX_PATH) ZV_THROW_WIN32_ERROR(kPathTooLong);
    return WString(buf, n);
}

// Asks for the size first, then reads. The size includes the terminator and the length after a
// successful read does not: "yes" gives n = 4, then got = 3.
bool GetEnv(const WChar* name, WString& value) {
    // Cleared so that a zero result can be told from an error left by an earlier call.
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        value.clear();
        return true;
    }
    for (;;) {
        value.assign(n, L'\0');
        DWORD got = GetEnvironmentVariableW(name, value.data(), n);
        if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        // When the buffer is too small the call returns the size it needs, which is at least n, so
        // only a smaller result is a finished read.
        if (got < n) {
            value.resize(got);
            return true;
        }
        n = got;  // it grew meanwhile
    }
}

// A value that does not fit returns the size needed, which fails the n < capacity test. An unset
// or empty variable returns 0, so both give false.
bool GetEnvSafe(const char* name, char* value, std::size_t capacity) {
    const DWORD n = GetEnvironmentVariableA(name, value, static_cast<DWORD>(capacity));
    return n > 0 && n < capacity;
}

Attributes FileAttributes(const WString& path) {
    Attributes a;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        a.error = GetLastError();
        a.missing = a.error == ERROR_FILE_NOT_FOUND || a.error == ERROR_PATH_NOT_FOUND;
        return a;
    }
    a.folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return a;
}

// The setting is process-wide, and each call replaces the directory set before.
bool SetDllSearchDirectory(const WString& directory) { return SetDllDirectoryW(directory.c_str()) != 0; }

unsigned long LastError() { return GetLastError(); }
void ClearLastError() { SetLastError(0); }

void* LoadLibraryAt(const WString& path, unsigned long& error) {
    // With this flag the library's own dependencies are looked for beginning in its folder instead
    // of the launcher's. The flag calls for an absolute path.
    HMODULE h = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) error = GetLastError();
    return reinterpret_cast<void*>(h);
}

void* FindExport(void* library, const char* name, unsigned long& error) {
    FARPROC f = GetProcAddress(static_cast<HMODULE>(library), name);
    if (!f) error = GetLastError();
    return reinterpret_cast<void*>(f);
}

void DebugOutput(const char* text) { OutputDebugStringA(text); }
void DebugBreakNow() { DebugBreak(); }

unsigned long CurrentThreadId() { return GetCurrentThreadId(); }
unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

// _onexit takes a handler that returns int, so it is registered directly, and a null result means
// failure.
bool RegisterOnExit(int (*handler)(), int& error) {
    if (_onexit(handler) == nullptr) {
        error = errno;
        return false;
    }
    return true;
}

std::intptr_t CreateSnapshot(std::uint32_t flags, std::uint32_t processId) {
    return reinterpret_cast<std::intptr_t>(CreateToolhelp32Snapshot(flags, processId));
}

void CloseSnapshot(std::intptr_t snapshot) { CloseHandle(reinterpret_cast<HANDLE>(snapshot)); }

unsigned long ParentProcessId(std::intptr_t snapshot, unsigned long processId) {
    HANDLE h = reinterpret_cast<HANDLE>(snapshot);
    PROCESSENTRY32 entry{};
    // Process32First fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(h, &entry); more; more = Process32Next(h, &entry))
        if (entry.th32ProcessID == processId) return entry.th32ParentProcessID;
    // Reached when the walk ends without a match or could not start, for instance on an invalid
    // snapshot; the last error is that of the call that ended it.
    throw Exception::Formatted("Win32 error %u attempting to find parent process", static_cast<unsigned>(GetLastError()));
}

// Unlike ParentProcessId, a process that is not found gives an empty name and no exception.
WString ProcessExeName(std::intptr_t snapshot, unsigned long processId) {
    HANDLE h = reinterpret_cast<HANDLE>(snapshot);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(h, &entry); more; more = Process32NextW(h, &entry))
        if (entry.th32ProcessID == processId) return WString(entry.szExeFile);
    return WString();
}

bool CommandLine(WString& line) {
    const wchar_t* l = GetCommandLineW();
    if (!l) return false;
    line = l;
    return true;
}

const WChar* GetEnvironmentBlock() { return GetEnvironmentStringsW(); }
// The block belongs to the system and must go back through its own call, not delete[].
bool FreeEnvironmentBlock(const WChar* block) { return FreeEnvironmentStringsW(const_cast<LPWCH>(block)) != 0; }

// An output size of 0 makes the call return the bytes needed and write nothing. The last two
// arguments must be null for CP_UTF8.
int Utf8Bytes(const WChar* text, int count) { return WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr); }

int ToUtf8(const WChar* text, int count, char* out, int outSize) {
    return WideCharToMultiByte(CP_UTF8, 0, text, count, out, outSize, nullptr, nullptr);
}

namespace {

LONG WINAPI LoaderExceptionFilter(EXCEPTION_POINTERS* pointers) {
    // The record chain, nested exceptions last, as a chain of our own.
    CrashRecord chain[16];
    // Records beyond the sixteenth are dropped, which also bounds the walk if the chain is
    // damaged. A null pointer leaves n at 0 and nothing is reported.
    int n = 0;
    for (const EXCEPTION_RECORD* r = pointers ? pointers->ExceptionRecord : nullptr; r && n < 16; r = r->ExceptionRecord)
        chain[n++] = CrashRecord{static_cast<std::uint32_t>(r->ExceptionCode), nullptr};
    // Links each record to the next, and the last keeps its null: with n = 2 only chain[0] gets a
    // link. The array is on this stack, so the chain is valid only during ReportCrash.
    for (int i = 0; i + 1 < n; ++i) chain[i].chained = &chain[i + 1];
    if (n) ReportCrash(chain[0], pointers);
    // Lets the system go on with its usual handling of the crash after the report.
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void InstallExceptionFilter() { SetUnhandledExceptionFilter(LoaderExceptionFilter); }

}  // namespace zvloader::sys
