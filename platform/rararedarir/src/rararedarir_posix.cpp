// Crash records on POSIX systems. Everything reachable from CreateMiniDump
// and CopyJorvLogs runs inside a signal handler: raw system calls, fixed
// buffers, no allocation, no locks. The folder and file names are worked out
// when the library is loaded and when MiniDumpEnabled is asked.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "rararedarir/rararedarir.h"

namespace {

// These are filled outside the signal handler and only read inside it. An empty string means not
// known: without a folder no file is made, and without a capture path nothing is copied.
char g_dumpFolder[1024];
char g_jorvCapture[1024];
char g_exeName[256];

// Text built in place without allocation. Whatever goes beyond 4096 bytes is cut off silently.
struct Buffer {
    char data[4096];
    std::size_t n = 0;
    void add(const char* s) {
        while (*s && n < sizeof data) data[n++] = *s++;
    }
    // Digits come out lowest first and are then copied backwards; 31 in base 16 with width 4
    // becomes "001f". The 24 places hold the 20 decimal digits of the largest 64-bit number, and
    // width must not exceed them.
    void addNumber(unsigned long long v, unsigned base = 10, int width = 0) {
        char rev[24];
        int k = 0;
        do {
            rev[k++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v);
        while (k < width) rev[k++] = '0';
        while (k && n < sizeof data) data[n++] = rev[--k];
    }
    const char* text() {
        // When the buffer is full, the terminator takes the place of its last character.
        data[n < sizeof data ? n : sizeof data - 1] = 0;
        return data;
    }
};

// A write may take only part of the data or be interrupted by a signal, so it goes on from where
// it stopped. A result of 0 counts as failure, which avoids an endless loop.
bool writeAll(int fd, const char* p, std::size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void copyInto(char* out, std::size_t size, const char* in) {
    std::size_t n = in ? std::strlen(in) : 0;
    if (n >= size) n = 0;  // a path that does not fit is not used
    if (n) std::memcpy(out, in, n);
    out[n] = 0;
}

void loadSettings() {
    const char* dir = std::getenv("RARAREDARIR_DUMP_DIR");
    if (dir && *dir) {
        // A folder name too long for the buffer leaves the setting empty and turns dumps off, with
        // no fall back to the per-user folder.
        copyInto(g_dumpFolder, sizeof g_dumpFolder, dir);
    } else {
        Buffer b;
        const char* data = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        if (data && *data) {
            b.add(data);
            b.add("/Ostrel/CrashDumps");
        } else if (home && *home) {
            b.add(home);
            b.add("/.local/share/Ostrel/CrashDumps");
        }
        // With none of the variables set, the text is empty and so is the folder.
        copyInto(g_dumpFolder, sizeof g_dumpFolder, b.text());
    }
    copyInto(g_jorvCapture, sizeof g_jorvCapture, std::getenv("JORV_CAPTURE_FILE"));
    char exe[1024];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    const char* slash = std::strrchr(exe, '/');
    copyInto(g_exeName, sizeof g_exeName, slash ? slash + 1 : exe);
}

// Running at load time means a crash can be recorded even if MiniDumpEnabled was never called.
__attribute__((constructor)) void onLoad() { loadSettings(); }

bool makeFolders(const char* path) {
    // A copy is needed because the loop cuts the path at each slash for a moment.
    char p[1024];
    copyInto(p, sizeof p, path);
    if (!*p) return false;
    // Starting at the second character skips a leading slash: "/a/b" makes "/a" in the loop and
    // "/a/b" at the end.
    for (char* c = p + 1; *c; ++c) {
        if (*c != '/') continue;
        *c = 0;
        // The result is ignored, as most parents exist already; the last mkdir decides.
        mkdir(p, 0700);
        *c = '/';
    }
    return mkdir(p, 0700) == 0 || errno == EEXIST;
}

// <folder>/<executable>-<pid>-<thread><suffix>
int createInFolder(const char* suffix, bool withThread) {
    if (!makeFolders(g_dumpFolder)) return -1;
    Buffer b;
    b.add(g_dumpFolder);
    b.add("/");
    b.add(g_exeName);
    b.add("-");
    b.addNumber(static_cast<unsigned long long>(getpid()));
    if (withThread) {
        b.add("-");
        b.addNumber(static_cast<unsigned long long>(syscall(SYS_gettid)));
    }
    b.add(suffix);
    // Only the user can read the file, and a file of the same name is replaced. The caller closes
    // the descriptor.
    return open(b.text(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// A fixed table, because strsignal is not async-signal-safe.
const char* signalName(int s) {
    switch (s) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

void copyFile(const char* from, int to) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char buf[4096];
    for (;;) {
        // Reads until the end instead of asking for a size, since files under /proc report none.
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !writeAll(to, buf, static_cast<std::size_t>(n))) break;
    }
    close(in);
}

}  // namespace

extern "C" {

bool MiniDumpEnabled(void) {
    // Picks up variables changed since loading. It rewrites the globals the handler reads, so it
    // belongs in normal code, before a crash.
    loadSettings();
    const char* v = std::getenv("RARAREDARIR_MINIDUMPS");
    if (!v) return false;
    return !strcasecmp(v, "yes") || !strcasecmp(v, "true") || !std::strcmp(v, "1");
}

void CreateMiniDump(RARExceptionPointers* pointers) {
    // The handler may have interrupted code that is about to look at errno, so every way out
    // restores it.
    const int saved = errno;
    int fd = createInFolder(".crash", true);
    if (fd < 0) {
        errno = saved;
        return;
    }
    Buffer b;
    const int signo = pointers ? pointers->signal : 0;
    b.add("signal ");
    b.addNumber(static_cast<unsigned long long>(signo));
    b.add(" (");
    b.add(signalName(signo));
    b.add(")\ncode ");
    const int code = pointers && pointers->info ? pointers->info->si_code : 0;
    if (code < 0) {
        b.add("-");
        // Signals sent by a process can have negative codes. Widening before the sign change keeps
        // even the smallest int in range.
        b.addNumber(static_cast<unsigned long long>(-static_cast<long long>(code)));
    } else {
        b.addNumber(static_cast<unsigned long long>(code));
    }
    b.add("\naddress 0x");
    // Padded to 16 digits: 0x10 is shown as 0000000000000010, and a missing info as all zeros.
    b.addNumber(reinterpret_cast<unsigned long long>(pointers && pointers->info ? pointers->info->si_addr : nullptr), 16, 16);
    b.add("\nprocess ");
    b.addNumber(static_cast<unsigned long long>(getpid()));
    b.add("\nthread ");
    b.addNumber(static_cast<unsigned long long>(syscall(SYS_gettid)));
    b.add("\nexecutable ");
    b.add(g_exeName);
    b.add("\n--- memory map\n");
    // Written before the map is copied, so the main facts are kept even if the copy fails.
    writeAll(fd, b.data, b.n);
    copyFile("/proc/self/maps", fd);
    close(fd);
    errno = saved;
}

void CopyJorvLogs(void) {
    if (!*g_jorvCapture) return;
    const int saved = errno;
    // The name has no thread number, so a later copy in the same process replaces the earlier one.
    int fd = createInFolder(".jorv.log", false);
    if (fd >= 0) {
        copyFile(g_jorvCapture, fd);
        close(fd);
    }
    errno = saved;
}

}  // extern "C"
