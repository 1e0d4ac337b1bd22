/*
 * Implements the platform calls of zo::sys on Windows. Strings are UTF-8 at the interface, so wide
 * and narrow convert around the system's wide-character calls, and errnoFrom turns system error
 * codes into errno values for the file operations. Atomic writes fill a randomly named temporary
 * file and move it over the target. LoopWaiter holds two events, one set by wake and one signalled
 * by sockets; wait ties the sockets to the second, checks them through pollNow, sleeps on both
 * events if nothing is ready, then unties the sockets again.
 */
#include "zo_sys.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <shlobj.h>

#include <unicode/ucal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace zo::sys {

namespace {

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted. Empty input returns early because the system call treats a length of 0 as an error.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Mirror of wide, with the same measure-then-fill steps. The text needs no terminator, since len
// says where it ends.
std::string narrow(const wchar_t* w, std::size_t len) {
    if (!len) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
    return s;
}

// The system's error codes, as the errno values callers test.
int errnoFrom(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    // A file that someone else holds open or locked looks like a permission failure to callers.
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    // Codes without an entry become EIO, so an unlisted failure is never mistaken for success.
    default: return EIO;
    }
}

// Call this straight after the failing call, since a later system call may replace the stored
// code.
int lastErrno() { return errnoFrom(GetLastError()); }

int writeAll(HANDLE h, const std::uint8_t* bytes, std::size_t size) {
    std::size_t off = 0;
    while (off < size) {
        // WriteFile takes a 32-bit count, so large buffers go out in pieces of at most 1 GiB: 2.5
        // GiB takes pieces of 1, 1 and 0.5. The offset moves by what was actually written.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - off, 1u << 30));
        DWORD wrote = 0;
        if (!WriteFile(h, bytes + off, chunk, &wrote, nullptr)) return lastErrno();
        off += wrote;
    }
    return 0;
}

DWORD attributes(const std::string& path) { return GetFileAttributesW(wide(path).c_str()); }

// The thread that loaded the runtime: the process's main thread when the
// runtime is linked to the program, as it is.
const DWORD gMainThread = GetCurrentThreadId();

}  // namespace

int readFile(const std::string& path, std::vector<std::uint8_t>& out) {
    // Full sharing lets others write, rename or delete the file while it is being read.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastErrno();
    out.clear();
    LARGE_INTEGER size{};
    // Only a hint to save reallocations; the loop below still reads until a read returns 0 bytes.
    if (GetFileSizeEx(h, &size) && size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
    std::uint8_t buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            // Kept before CloseHandle, which may change the last error.
            DWORD code = GetLastError();
            CloseHandle(h);
            // A folder opens but does not read.
            return code == ERROR_INVALID_FUNCTION ? EISDIR : errnoFrom(code);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    CloseHandle(h);
    return 0;
}

// The plain path truncates the target first, so a failure midway leaves it incomplete. The atomic
// path touches the target only in the final move, and removes its temporary file when a step after
// creating it fails.
int writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size, bool atomically) {
    if (!atomically) {
        HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return lastErrno();
        int e = writeAll(h, bytes, size);
        // A failed close can be the first sign of a failed write, so it counts, but it does not
        // replace an earlier error.
        if (!CloseHandle(h) && !e) e = lastErrno();
        return e;
    }
    // Either slash may end the folder part. For "a/b.txt" the folder is "a" and the name "b.txt";
    // without a slash the folder is ".".
    auto cut = path.find_last_of("/\\");
    std::string dir = cut == std::string::npos ? "." : path.substr(0, cut);
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    HANDLE h = INVALID_HANDLE_VALUE;
    std::string tmp;
    // CREATE_NEW fails when the name is taken, and that failure alone leads to another random
    // suffix. Any other error ends the call at once, and after 100 taken names the result is
    // EEXIST.
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        std::uint32_t r = 0;
        randomBytes(&r, sizeof r);
        char suffix[16];
        // Always nine characters and a terminator, so it fits in 16: the value 0x1a2b gives
        // ".00001a2b".
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(r));
        tmp = dir + "/." + name + suffix;
        h = CreateFileW(wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return lastErrno();
    }
    if (h == INVALID_HANDLE_VALUE) return EEXIST;
    int e = writeAll(h, bytes, size);
    // Flushed before the move, so the target's name does not come to stand for data still in the
    // cache.
    if (!e && !FlushFileBuffers(h)) e = lastErrno();
    // The handle is closed even after an error. It was opened without sharing, so neither the move
    // nor the delete below could work while it is open.
    if (!CloseHandle(h) && !e) e = lastErrno();
    if (!e && !MoveFileExW(wide(tmp).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        e = lastErrno();
    if (e) DeleteFileW(wide(tmp).c_str());
    return e;
}

int renameFile(const std::string& from, const std::string& to) {
    // The replace flag gives the overwriting behaviour that rename has on POSIX systems; without
    // it an existing target would make the call fail.
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : lastErrno();
}

int removeFile(const std::string& path) { return DeleteFileW(wide(path).c_str()) ? 0 : lastErrno(); }

int makeFolder(const std::string& path) {
    if (CreateDirectoryW(wide(path).c_str(), nullptr)) return 0;
    DWORD code = GetLastError();
    // A drive root ("C:") cannot be made, but is there.
    if (code == ERROR_ACCESS_DENIED && isFolder(path)) return EEXIST;
    return errnoFrom(code);
}

bool isFolder(const std::string& path) {
    DWORD a = attributes(path);
    // The comparison must come first: the invalid value has all its bits set, so a missing path
    // would otherwise pass the folder test.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool isRegularFile(const std::string& path) {
    DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

FileLock::~FileLock() {
    if (handle_ != -1) {
        HANDLE h = reinterpret_cast<HANDLE>(handle_);
        OVERLAPPED o{};
        // The range must match the one given to LockFileEx, which is why offset and size repeat
        // the values used in lock.
        UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &o);
        CloseHandle(h);
    }
}

// Waits until the lock is free, because no flag asks for an immediate failure. The file is created
// when missing and is left in place afterwards. handle_ is set only once the lock is held, so
// after a failed first call it stays as it was and the destructor skips the release.
int FileLock::lock(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastErrno();
    OVERLAPPED o{};
    // The range starts at offset 0 with both size halves at their maximum, so it covers the whole
    // file, and an empty file can be locked too.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &o)) {
        // Read before CloseHandle, which may change the last error.
        int e = lastErrno();
        CloseHandle(h);
        return e;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return 0;
}

std::string applicationDataFolder() {
    PWSTR path = nullptr;
    std::string out;
    if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &path) == S_OK && path) {
        out = narrow(path, wcslen(path));
        for (char& c : out)
            if (c == '\\') c = '/';
    }
    // The buffer must be released whether or not the lookup worked; freeing a null pointer does
    // nothing.
    CoTaskMemFree(path);
    return out;
}

// Looks beside the module that contains this very function, which may be a DLL rather than the
// program. A module at C:\app\zo.dll gives "C:/app/zoneinfo". If the module or its path cannot be
// found, the relative name "zoneinfo" is the fallback.
std::string defaultZoneFolder() {
    HMODULE self = nullptr;
    std::wstring buf(32768, L'\0');
    // The address of the function picks the module. The reference count stays unchanged, so there
    // is nothing to release afterwards.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&defaultZoneFolder), &self))
        return "zoneinfo";
    DWORD n = GetModuleFileNameW(self, buf.data(), static_cast<DWORD>(buf.size()));
    // A length equal to the buffer size means the path was cut off.
    if (n == 0 || n >= buf.size()) return "zoneinfo";
    std::string path = narrow(buf.data(), n);
    for (char& c : path)
        if (c == '\\') c = '/';
    auto cut = path.rfind('/');
    return (cut == std::string::npos ? std::string(".") : path.substr(0, cut)) + "/zoneinfo";
}

// Translates the Windows zone key into the id ICU uses, for example "Pacific Standard Time" into
// "America/Los_Angeles". An empty result means that no zone is set or that ICU knows no match.
std::string systemZoneName() {
    DYNAMIC_TIME_ZONE_INFORMATION info{};
    if (GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID || !info.TimeZoneKeyName[0]) return {};
    UChar id[128];
    UErrorCode err = U_ZERO_ERROR;
    // UChar and wchar_t are both 16-bit UTF-16 units on Windows, which is what lets the casts here
    // and in the return pass text between the two.
    const auto* key = reinterpret_cast<const UChar*>(info.TimeZoneKeyName);
    // The -1 marks a null-terminated key, and the null region asks for the zone's default id.
    int32_t n = ucal_getTimeZoneIDForWindowsID(key, -1, nullptr, id, 128, &err);
    if (U_FAILURE(err) || n <= 0 || n >= 128) return {};
    return narrow(reinterpret_cast<const wchar_t*>(id), static_cast<std::size_t>(n));
}

std::string errorText(int errnoValue) {
    char buf[256];
    if (strerror_s(buf, sizeof buf, errnoValue) != 0) return "Unknown error " + std::to_string(errnoValue);
    return buf;
}

// The Microsoft localtime_s takes the output first and returns 0 on success, the reverse of
// localtime_r.
bool localTime(std::time_t when, std::tm& out) { return localtime_s(&out, &when) == 0; }

int processId() { return static_cast<int>(GetCurrentProcessId()); }

// The null module stands for the program itself. Backslashes are kept, unlike in the folder
// lookups.
std::string executablePath() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    return narrow(buf.data(), n);
}

std::string hostName() {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
    // On input n counts the terminator, on output it does not, so it can serve directly as the
    // length.
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buf, &n)) return {};
    return narrow(buf, n);
}

std::vector<std::string> arguments() {
    std::vector<std::string> out;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return out;
    for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i], wcslen(argv[i])));
    // The pointer array and its strings are one allocation, so a single free releases them after
    // the copies are made.
    LocalFree(argv);
    return out;
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return out;
    // The block is a run of null-terminated strings ended by an empty one, so each step skips a
    // string and its terminator.
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
        // Entries such as "=C:=C:\\" keep the current folder per drive.
        const wchar_t* eq = wcschr(e + 1, L'=');
        if (*e == L'=' || !eq) continue;
        // Split at the first equals sign after the name, so a value may contain more of them:
        // "A=b=c" becomes "A" and "b=c".
        out.emplace_back(narrow(e, static_cast<std::size_t>(eq - e)), narrow(eq + 1, wcslen(eq + 1)));
    }
    FreeEnvironmentStringsW(block);
    return out;
}

void randomBytes(void* buffer, std::size_t length) {
    auto* p = static_cast<UCHAR*>(buffer);
    while (length) {
        // The system call takes a 32-bit length, so longer requests are filled in pieces of at
        // most 1 GiB.
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(length, 1u << 30));
        if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            std::abort();  // no randomness is not a state to go on in
        p += chunk;
        length -= chunk;
    }
}

// Descriptors of fd sources are sockets here: their readiness is asked with
// WSAPoll, and the sleep waits on the wake-up event and one event that
// WSAEventSelect signals for every socket watched.
LoopWaiter::LoopWaiter() {
    static std::once_flag started;
    // Winsock must be started before any socket call; the flag makes that happen once per process,
    // however many waiters are created.
    std::call_once(started, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    // Resets itself when a wait takes it, so one wake ends one sleep, and several wakes before a
    // wait count as one. A wake sent while nobody waits stays set for the next wait.
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Stays signalled until reset by hand, which wait does before it ties sockets to it.
    HANDLE sockets = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!wake || !sockets) {
        // A destructor does not run for an object whose constructor throws, so whichever event was
        // made is closed here.
        if (wake) CloseHandle(wake);
        if (sockets) CloseHandle(sockets);
        throw std::runtime_error("run loop: CreateEvent failed");
    }
    wake_ = reinterpret_cast<std::intptr_t>(wake);
    sockets_ = reinterpret_cast<std::intptr_t>(sockets);
}

LoopWaiter::~LoopWaiter() {
    CloseHandle(reinterpret_cast<HANDLE>(wake_));
    CloseHandle(reinterpret_cast<HANDLE>(sockets_));
}

void LoopWaiter::wake() { SetEvent(reinterpret_cast<HANDLE>(wake_)); }

namespace {

// Readiness now, without waiting; poll's values in revents.
int pollNow(std::vector<PollFd>& fds) {
    std::vector<WSAPOLLFD> p(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
        p[i].fd = static_cast<SOCKET>(fds[i].fd);
        p[i].events = static_cast<SHORT>(((fds[i].events & kPollIn) ? POLLRDNORM : 0) |
                                         ((fds[i].events & kPollOut) ? POLLWRNORM : 0));
        p[i].revents = 0;
    }
    int n = WSAPoll(p.data(), static_cast<ULONG>(p.size()), 0);
    int ready = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        short r = 0;
        SHORT w = n == SOCKET_ERROR ? 0 : p[i].revents;
        if (w & (POLLRDNORM | POLLRDBAND)) r |= kPollIn;
        if (w & POLLWRNORM) r |= kPollOut;
        if (w & POLLERR) r |= kPollErr;
        if (w & POLLHUP) r |= kPollHup;
        if (w & POLLNVAL) r |= kPollInvalid;
        fds[i].revents = r;
        if (r) ++ready;
    }
    return ready;
}

}  // namespace

// Returns the number of ready entries, 0 for a timeout or a bare wake-up, and -1 with error set to
// EIO when the wait fails. When something is ready before the sleep, a pending wake is not
// consumed and ends a later wait instead.
int LoopWaiter::wait(std::vector<PollFd>& fds, std::int64_t timeoutNanoseconds, int& error) {
    HANDLE wake = reinterpret_cast<HANDLE>(wake_);
    HANDLE sockets = reinterpret_cast<HANDLE>(sockets_);
    // Whole milliseconds, rounded up: the caller waits again when early.
    std::int64_t ms64 = (timeoutNanoseconds + 999999) / 1000000;
    // 1500000 ns is rounded up to 2 ms. INFINITE would mean sleeping forever, so longer timeouts
    // are capped one below it.
    DWORD ms = ms64 >= static_cast<std::int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms64);
    for (auto& f : fds) f.revents = 0;
    if (fds.empty()) {
        // With no sockets the wake event is the sole thing to wait for. A wake-up and a timeout
        // both return 0.
        DWORD r = WaitForSingleObject(wake, ms);
        if (r == WAIT_FAILED) {
            error = EIO;
            return -1;
        }
        return 0;
    }
    // Clears signals left from an earlier wait. It has to precede the selection below, which may
    // signal the event at once for a socket that is already ready.
    ResetEvent(sockets);
    int ready = 0;
    std::vector<bool> selected(fds.size(), false);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // FD_CLOSE is in both masks, so a peer that closes ends the sleep whether reading or
        // writing was asked for.
        long mask = ((fds[i].events & kPollIn) ? (FD_READ | FD_ACCEPT | FD_CLOSE) : 0) |
                    ((fds[i].events & kPollOut) ? (FD_WRITE | FD_CONNECT | FD_CLOSE) : 0);
        if (WSAEventSelect(static_cast<SOCKET>(fds[i].fd), sockets, mask) == 0) {
            selected[i] = true;
        } else if (WSAGetLastError() == WSAENOTSOCK) {
            // A descriptor that is not a socket counts as ready with the invalid flag, and the
            // call then returns without polling or sleeping.
            fds[i].revents = kPollInvalid;
            ++ready;
        }
    }
    if (!ready) {
        // Selected first, asked second: readiness that comes in between
        // still signals the event.
        ready = pollNow(fds);
        if (!ready) {
            HANDLE both[2] = {wake, sockets};
            // Either event ends the sleep. The lowest signalled index is returned, so when both
            // are set the result is the wake event, which resets itself in being taken.
            DWORD r = WaitForMultipleObjects(2, both, FALSE, ms);
            if (r == WAIT_FAILED) {
                error = EIO;
                ready = -1;
            } else if (r != WAIT_TIMEOUT) {
                // Taken from the wake-up too when both fired.
                if (r == WAIT_OBJECT_0 + 1) WaitForSingleObject(wake, 0);
                // The event does not say which socket fired or why, so all are asked again. After
                // a bare wake-up this normally gives 0.
                ready = pollNow(fds);
            }
        }
    }
    // Reached on the failure path too, so no socket stays tied to this waiter's event after the
    // call.
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (selected[i]) WSAEventSelect(static_cast<SOCKET>(fds[i].fd), nullptr, 0);
    return ready;
}

void systemVersion(int& major, int& minor, int& servicePackMajor, int& servicePackMinor) {
    major = minor = servicePackMajor = servicePackMinor = 0;
    // The true version: GetVersionEx answers what the manifest allows.
    using Get = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    const auto get = reinterpret_cast<Get>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOEXW v{};
    // The size must be filled in before the call, as it tells the system which form of the
    // structure it was given.
    v.dwOSVersionInfoSize = sizeof v;
    // The four results were set to 0 above and stay so if the function is not found or fails.
    if (!get || get(&v) != 0) return;
    major = static_cast<int>(v.dwMajorVersion);
    minor = static_cast<int>(v.dwMinorVersion);
    servicePackMajor = v.wServicePackMajor;
    servicePackMinor = v.wServicePackMinor;
}

std::intptr_t newThreadValue(ThreadEnd cleanup) {
    // Fiber-local storage is used because FlsAlloc accepts a cleanup callback, which TlsAlloc does
    // not. In a thread that uses no fibers it behaves like thread-local storage.
    DWORD key = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(cleanup));
    if (key == FLS_OUT_OF_INDEXES) std::abort();
    return static_cast<std::intptr_t>(key);
}

void* threadValue(std::intptr_t key) { return FlsGetValue(static_cast<DWORD>(key)); }

void setThreadValue(std::intptr_t key, void* value) { FlsSetValue(static_cast<DWORD>(key), value); }

// Compares with the id recorded while the module's globals were being initialized.
bool onProcessMainThread() { return GetCurrentThreadId() == gMainThread; }

void nameThread(const std::string& name) {
    // Named through the call when the system has it (Windows 10 and later).
    using SetName = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up once and kept; on a system without the function, naming a thread does nothing.
    static const auto set = reinterpret_cast<SetName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set) set(GetCurrentThread(), wide(name).c_str());
}

}  // namespace zo::sys
