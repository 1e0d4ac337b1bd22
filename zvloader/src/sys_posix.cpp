// The loader's system calls on POSIX systems (Linux): the body through
// dlopen, the "DLL search directory" as the loader's own setting, parents from
// /proc, the debugger output on standard error, and crashes as signals.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loader.hpp"
#include "rararedarir/rararedarir.h"
#include "sys.hpp"

// Puts the loader's platform functions on Linux calls, under the same names and signatures as the
// Windows build. Wide text goes through ToUtf8String on its way to a system call and through
// FromUtf8 on its way back. OwnModulePath and ParentProcessId throw on failure, other functions
// fill an error argument, and GetEnv and ToUtf8 leave a code in t_lastError. CreateSnapshot opens
// the descriptor that the process lookups work under until CloseSnapshot. InstallExceptionFilter
// arms OnCrashSignal, which turns a signal into a CrashRecord and hands it to ReportCrash.
extern char** environ;

namespace zvloader::sys {

const WChar kPathSeparator = u'/';
const WChar* const kBodySuffix = u"_main.so";
const WChar* const kLibraryExtension = u".so";
const unsigned long kPathTooLong = ENAMETOOLONG;
const std::intptr_t kInvalidSnapshot = -1;

namespace {

// Stands in for the Win32 last error, one per thread. GetEnv and ToUtf8 are its only writers
// besides ClearLastError, and success does not reset it, so clear it before a call whose failure
// is to be read from it.
thread_local unsigned long t_lastError = 0;

// Formats twice: a null buffer gives the length, then the text goes into a string one unit longer,
// and the terminator is cut off again. "abc" measures 3, is written into 4 units and comes back as
// 3. The text is passed as a C string, so it ends at the first zero byte.
std::u16string FromUtf8(const std::string& s) {
    std::u16string out;
    if (s.empty()) return out;
    const WChar fmt[] = u"%S";
    // The formatter's own UTF-8 reading (malformed bytes become U+FFFD).
    auto convert = [&](WChar* buf, std::size_t cap, ...) {
        // FormatWide takes a va_list, which only a variadic function can make; that is why the
        // lambda has an ellipsis.
        va_list ap;
        va_start(ap, cap);
        int n = FormatWide(buf, cap, fmt, ap);
        va_end(ap);
        return n;
    };
    int n = convert(nullptr, 0, s.c_str());
    out.resize(static_cast<std::size_t>(n) + 1);
    convert(out.data(), out.size(), s.c_str());
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Utf16ToUtf8 hands over a new[] buffer, so it is copied and must be released with delete[].
std::string ToUtf8String(const WString& s) {
    char* b = Utf16ToUtf8(s.c_str());
    std::string r(b);
    delete[] b;
    return r;
}

}  // namespace

WString OwnModulePath() {
    char buf[4096];
    // readlink writes no terminator; the length it returns is the only end mark of the path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) ZV_THROW_WIN32_ERROR(static_cast<unsigned long>(errno));
    // A result that fills the buffer exactly may have been cut, and nothing tells the two cases
    // apart.
    if (n == static_cast<ssize_t>(sizeof buf)) ZV_THROW_WIN32_ERROR(kPathTooLong);
    WString path = FromUtf8(std::string(buf, static_cast<std::size_t>(n)));
    // The 260-character buffer of the system the loader was made for: a path
    // that would fill it is refused rather than cut.
    if (path.size() >= 260) ZV_THROW_WIN32_ERROR(kPathTooLong);
    return path;
}

// On a missing variable value stays as it was. A variable that is set but empty counts as found
// and gives an empty string.
bool GetEnv(const WChar* name, WString& value) {
    const char* v = std::getenv(ToUtf8String(name).c_str());
    if (!v) {
        t_lastError = 203;  // the variable was not found
        return false;
    }
    value = FromUtf8(v);
    return true;
}

// Walks environ itself and copies plain bytes into the caller's buffer, without allocating or
// converting. The value must fit with its terminator: "yes" needs a capacity of 4. On false the
// buffer is untouched.
bool GetEnvSafe(const char* name, char* value, std::size_t capacity) {
    const std::size_t n = std::strlen(name);
    for (char** e = environ; e && *e; ++e) {
        // The '=' test keeps a name from matching a longer one that starts with it, as PATH would
        // match PATHEXT. Reading index n is within bounds because the first n characters were just
        // found equal.
        if (std::strncmp(*e, name, n) != 0 || (*e)[n] != '=') continue;
        const char* v = *e + n + 1;
        std::size_t len = std::strlen(v);
        if (len + 1 > capacity) return false;
        std::memcpy(value, v, len + 1);
        return true;
    }
    return false;
}

Attributes FileAttributes(const WString& path) {
    Attributes a;
    struct stat st{};
    if (stat(ToUtf8String(path).c_str(), &st) != 0) {
        a.error = static_cast<unsigned long>(errno);
        // ENOTDIR counts as missing too: a parent of the path is a plain file, so nothing can be
        // there. Other errors, such as denied access, are reported with missing false.
        a.missing = errno == ENOENT || errno == ENOTDIR;
        return a;
    }
    a.folder = S_ISDIR(st.st_mode);
    return a;
}

bool SetDllSearchDirectory(const WString&) { return true; }  // kept by the loader itself (SupportFolder)

unsigned long LastError() { return t_lastError; }
void ClearLastError() { t_lastError = 0; }

// The stat comes first because dlopen gives no errno: a file that is absent or out of reach
// reports its own code, and what fails after that becomes ENOEXEC. error is written only on
// failure.
void* LoadLibraryAt(const WString& path, unsigned long& error) {
    const std::string p = ToUtf8String(path);
    struct stat st{};
    if (stat(p.c_str(), &st) != 0) {
        error = static_cast<unsigned long>(errno);
        return nullptr;
    }
    // RTLD_NOW resolves the symbols here, so an unresolved function fails the load instead of a
    // later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded
    // later.
    void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) error = ENOEXEC;  // there, but not a library we can load
    return h;
}

void* FindExport(void* library, const char* name, unsigned long& error) {
    dlerror();
    void* f = dlsym(library, name);
    if (!f) error = ENOENT;
    return f;
}

// write may take only part of the text, so the loop moves on by what was taken and retries after
// an interrupting signal. Other errors drop the rest silently.
void DebugOutput(const char* text) {
    std::size_t n = std::strlen(text);
    while (n) {
        ssize_t w = write(2, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

void DebugBreakNow() { raise(SIGTRAP); }

unsigned long CurrentThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }
unsigned long CurrentProcessId() { return static_cast<unsigned long>(getpid()); }

namespace {
// atexit takes a handler without a result, so the int-returning one is kept here and called
// through RunOnExit. There is one slot: a later registration replaces the handler.
int (*g_onExit)() = nullptr;
void RunOnExit() {
    if (g_onExit) g_onExit();
}
}  // namespace

bool RegisterOnExit(int (*handler)(), int& error) {
    g_onExit = handler;
    if (std::atexit(RunOnExit) != 0) {
        error = errno;
        return false;
    }
    return true;
}

// The snapshot is an open descriptor on /proc, and both arguments are ignored. Lookups see the
// processes as they are when asked, not as they were at this call.
std::intptr_t CreateSnapshot(std::uint32_t, std::uint32_t) {
    int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? kInvalidSnapshot : fd;
}

void CloseSnapshot(std::intptr_t snapshot) { close(static_cast<int>(snapshot)); }

// The own process is answered by getppid and needs no snapshot, so an invalid one is fine for it.
// For others the stat line is read, and an unreadable or malformed one ends in the exception.
unsigned long ParentProcessId(std::intptr_t snapshot, unsigned long processId) {
    if (processId == CurrentProcessId()) return static_cast<unsigned long>(getppid());
    std::string stat;
    int fd = snapshot == kInvalidSnapshot ? -1
             : openat(static_cast<int>(snapshot), (std::to_string(processId) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) stat.assign(buf, static_cast<std::size_t>(n));
    }
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    // Searching from the end finds the parenthesis that closes the name. The parent's number
    // starts four characters on, past a blank, the state letter and another blank: in "42 (a) b) S
    // 7" that is the 7.
    if (close != std::string::npos && close + 4 < stat.size()) {
        char* end = nullptr;
        unsigned long ppid = std::strtoul(stat.c_str() + close + 4, &end, 10);
        if (end != stat.c_str() + close + 4) return ppid;
    }
    throw Exception::Formatted("Win32 error %u attempting to find parent process", static_cast<unsigned>(ESRCH));
}

// Follows the process's exe link and keeps the part after the last slash. An invalid snapshot, an
// unreadable link or a path that fills the buffer gives an empty name, not an exception.
WString ProcessExeName(std::intptr_t snapshot, unsigned long processId) {
    if (snapshot == kInvalidSnapshot) return WString();
    char buf[4096];
    ssize_t n = readlinkat(static_cast<int>(snapshot), (std::to_string(processId) + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return WString();
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return FromUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
}

bool CommandLine(WString& line) {
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    // The kernel ends each argument with a zero byte. The last one is dropped and the others
    // become blanks, so "prog", "-v" comes out as "prog -v". This must precede FromUtf8, which
    // would stop at the first zero.
    if (!all.empty() && all.back() == '\0') all.pop_back();
    for (char& c : all)
        if (c == '\0') c = ' ';
    line = FromUtf8(all);
    return true;
}

// Lays the entries out as Windows does, each ended by a zero and the whole by one more: "A=1" and
// "B=2" make 8 units. The caller owns the copy and must return it through FreeEnvironmentBlock.
const WChar* GetEnvironmentBlock() {
    WString block;
    for (char** e = environ; e && *e; ++e) {
        WString entry = FromUtf8(*e);
        block += entry;
        block += u'\0';
    }
    block += u'\0';
    auto* out = new WChar[block.size()];
    std::memcpy(out, block.data(), block.size() * sizeof(WChar));
    return out;
}

bool FreeEnvironmentBlock(const WChar* block) {
    delete[] block;
    return true;
}

// Counts the bytes ToUtf8 would write for the same units, so both must classify surrogates alike.
int Utf8Bytes(const WChar* text, int count) {
    // count units, the terminator among them.
    int bytes = 0;
    char tmp[4];
    for (int i = 0; i < count;) {
        char32_t c = static_cast<char16_t>(text[i]);
        int used = 1;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            used = 2;
            // Any value from 0x10000 up counts as four bytes, so the pair need not be decoded
            // here.
            c = 0x10000;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        i += used;
    }
    (void)tmp;
    return bytes;
}

// Encodes exactly count units and adds no terminator of its own. Returns the bytes written, or 0
// if they do not fit, in which case out may already hold the characters before that one.
int ToUtf8(const WChar* text, int count, char* out, int outSize) {
    int k = 0;
    for (int i = 0; i < count;) {
        char32_t c = static_cast<char16_t>(text[i]);
        int used = 1;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
            // written as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
            used = 2;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate, as the system's converter replaces it
        }
        unsigned char b[4];
        int n;
        if (c < 0x80) {
            b[0] = static_cast<unsigned char>(c);
            n = 1;
        } else if (c < 0x800) {
            b[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            b[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 3;
        } else {
            b[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
            b[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            b[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            b[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 4;
        }
        // Checked for the whole character before any of its bytes is stored, so out never ends
        // inside a sequence.
        if (k + n > outSize) {
            t_lastError = 122;  // the buffer is too small
            return 0;
        }
        for (int j = 0; j < n; ++j) out[k++] = static_cast<char>(b[j]);
        i += used;
    }
    return k;
}

// ---- Crashes ----------------------------------------------------------------

namespace {

// The exception code a signal stands for.
std::uint32_t CodeFor(int signo, int code) {
    switch (signo) {
        case SIGSEGV:
            return 0xC0000005;  // EXCEPTION_ACCESS_VIOLATION
        case SIGBUS:
            return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;  // misalignment, in-page error
        case SIGILL:
            return (code == ILL_PRVOPC || code == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV: return 0xC0000094;
                case FPE_INTOVF: return 0xC0000095;
                case FPE_FLTDIV: return 0xC000008E;
                case FPE_FLTOVF: return 0xC0000091;
                case FPE_FLTUND: return 0xC0000093;
                case FPE_FLTRES: return 0xC000008F;
                case FPE_FLTSUB: return 0xC000008C;
                default: return 0xC0000090;  // EXCEPTION_FLT_INVALID_OPERATION
            }
    }
    return 0;
}

// Only async-signal-safe work from here on: the loader's crash path neither
// allocates nor locks once inCrash is set.
void OnCrashSignal(int signo, siginfo_t* info, void* context) {
    // A sent signal may have interrupted code that is about to read errno, so it is put back at
    // the end.
    const int savedErrno = errno;
    // Must be set before ReportCrash, whose path relies on it to stay off the heap and locks.
    State().inCrash = true;
    const CrashRecord record{CodeFor(signo, info ? info->si_code : 0), nullptr};
    RARExceptionPointers pointers{signo, info, context};
    ReportCrash(record, &pointers);
    // The handler was reset on entry: a fault comes back with the default
    // action; a signal that was sent is sent again.
    if (!info || info->si_code <= 0) raise(signo);
    errno = savedErrno;
}

}  // namespace

void InstallExceptionFilter() {
    // Static because the handler runs on it long after this function returns. A thread that has
    // overflowed its own stack has no room left for a handler; sigaltstack covers only the thread
    // that calls it.
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = OnCrashSignal;
    // SA_SIGINFO supplies the si_code that CodeFor needs, SA_ONSTACK selects the stack above, and
    // SA_RESETHAND restores the default action, so a second fault while reporting ends the process
    // instead of looping.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(s, &sa, nullptr);
}

}  // namespace zvloader::sys
