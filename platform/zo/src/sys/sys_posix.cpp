/*
 * Implements the platform calls of zo::sys on Linux: files, locks, process facts, random bytes,
 * thread values and the sleep of a run loop. File operations report 0 or an errno value, while
 * lookups that fail give false or an empty result. Writing with atomically set goes through a
 * temporary file that is renamed over the target. LoopWaiter owns an eventfd that wake writes to
 * and wait polls beside the caller's descriptors, so another thread can end a sleep early.
 */
#include "zo_sys.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace zo::sys {

namespace {

// Loops because write may take fewer bytes than asked: with 10 bytes and 4 taken, off becomes 4
// and the next call asks for 6. A signal before any byte was written (EINTR) just repeats the
// call. A size of 0 returns 0 without a write.
int writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = ::write(fd, bytes + off, size - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        off += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

// The buffer is left alone when the open fails, but a later read error leaves whatever was read so
// far in it.
int readFile(const std::string& path, std::vector<std::uint8_t>& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.clear();
    struct stat st{};
    // The size is only a hint to save reallocations. The loop reads until end of file, so a file
    // that grows, or one that reports size 0, is still read in full.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return 0;
}

int writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size, bool atomically) {
    if (atomically) {
        auto slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // The temporary file sits in the target's folder because rename cannot cross file systems.
        // For "a/b.txt" the template is "a/.b.txt.XXXXXX", and mkstemp replaces the six X in
        // place, which is why it gets a writable, null-terminated copy.
        std::string tmpl = dir + "/." + name + ".XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back(0);
        int fd = mkstemp(t.data());
        if (fd < 0) return errno;
        std::string tmp(t.data());
        // mkstemp creates the file with mode 0600, so the mode an ordinary create would give is
        // put back: umask 022 yields 0644, umask 077 yields 0600. The umask can only be read by
        // setting it, hence the two calls.
        fchmod(fd, 0644 & ~[] { mode_t m = umask(0); umask(m); return m; }());
        if (int e = writeAll(fd, bytes, size)) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return e;
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            int e = errno;
            ::unlink(tmp.c_str());
            return e;
        }
        // The data was synced before this point, so the new name does not come to stand for
        // unwritten content. A reader opening path sees either the old file or the complete new
        // one.
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            int e = errno;
            ::unlink(tmp.c_str());
            return e;
        }
        return 0;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    if (int e = writeAll(fd, bytes, size)) {
        ::close(fd);
        return e;
    }
    return ::close(fd) != 0 ? errno : 0;
}

int renameFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// Makes one level, open to the owner alone. A missing parent gives ENOENT, an existing path
// EEXIST.
int makeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }

// stat follows symbolic links, so a link to a folder counts as one. Any error, such as a missing
// path, reads as false.
bool isFolder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isSeparator(char c) { return c == '/'; }

FileLock::~FileLock() {
    if (handle_ >= 0) {
        ::flock(static_cast<int>(handle_), LOCK_UN);
        ::close(static_cast<int>(handle_));
    }
}

// Blocks until the lock is free. The lock belongs to this open of the file, so a second FileLock
// on the same path waits even within one process. The handle is stored only once the lock is held,
// and the destructor releases it; the file itself stays on disk.
int FileLock::lock(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return e;
    }
    handle_ = fd;
    return 0;
}

std::string applicationDataFolder() {
    // A variable that is set but empty counts as unset and falls through to the next choice.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
    return {};
}

std::string defaultZoneFolder() { return "/usr/share/zoneinfo"; }

std::string systemZoneName() { return {}; }

std::string errorText(int errnoValue) {
    char buf[256];
    // This is the GNU strerror_r, which may return a fixed string and leave buf untouched, so the
    // returned pointer is what must be used.
    return strerror_r(errnoValue, buf, sizeof buf);
}

bool localTime(std::time_t when, std::tm& out) { return localtime_r(&when, &out) != nullptr; }

int processId() { return static_cast<int>(::getpid()); }

std::string executablePath() {
    char buf[4096];
    // readlink does not terminate the string, so the length it returns decides where the path
    // ends.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string hostName() {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::vector<std::string> arguments() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t at = 0;
    // Arguments are separated by null bytes, and empty ones are kept: "a", null, null, "b", null
    // gives "a", "" and "b". A last piece without its null byte is taken up to the end.
    while (at < all.size()) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; ++e) {
        // Splits at the first equals sign, so "A=b=c" becomes "A" and "b=c". Entries without one
        // are skipped.
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        out.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    return out;
}

void randomBytes(void* buffer, std::size_t length) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (length) {
        // May deliver fewer bytes than asked, so the pointer and the remaining length move on by
        // what arrived.
        ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no randomness is not a state to go on in
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
}

LoopWaiter::LoopWaiter() {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) throw std::runtime_error("run loop: eventfd failed");
}

LoopWaiter::~LoopWaiter() {
    if (wake_ >= 0) ::close(static_cast<int>(wake_));
}

void LoopWaiter::wake() {
    std::uint64_t one = 1;
    // A full counter already means a pending wake-up; nothing is lost.
    ssize_t n = ::write(static_cast<int>(wake_), &one, sizeof one);
    (void)n;
}

// Returns how many of the caller's descriptors are ready. Both a timeout and a bare wake-up give
// 0. On failure, an interrupting signal included, it returns -1 with errno in error and leaves
// revents as they were.
int LoopWaiter::wait(std::vector<PollFd>& fds, std::int64_t timeoutNanoseconds, int& error) {
    static_assert(POLLIN == kPollIn && POLLOUT == kPollOut && POLLERR == kPollErr && POLLHUP == kPollHup &&
                  POLLNVAL == kPollInvalid);
    std::vector<pollfd> p;
    p.reserve(fds.size() + 1);
    p.push_back({static_cast<int>(wake_), POLLIN, 0});
    for (const auto& f : fds) p.push_back({f.fd, f.events, 0});
    // 1500000000 ns becomes 1 second and 500000000 ns.
    timespec ts{static_cast<time_t>(timeoutNanoseconds / 1000000000), static_cast<long>(timeoutNanoseconds % 1000000000)};
    int n = ::ppoll(p.data(), p.size(), &ts, nullptr);
    if (n < 0) {
        error = errno;
        return -1;
    }
    if (p[0].revents & POLLIN) {
        // Reading sets the counter back to 0, so several wakes before this point collapse into
        // one. The wake descriptor is then taken out of the count, as the caller did not ask about
        // it.
        std::uint64_t count;
        ssize_t r = ::read(static_cast<int>(wake_), &count, sizeof count);
        (void)r;
        --n;
    }
    // Slot 0 is the wake descriptor, so the caller's entries sit one place further on.
    for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = p[i + 1].revents;
    return n;
}

void systemVersion(int& major, int& minor, int& servicePackMajor, int& servicePackMinor) {
    major = minor = servicePackMajor = servicePackMinor = 0;
    struct utsname u {};
    // A release of "5.15.0" gives major 5 and minor 15. The service pack values have no
    // counterpart here and stay 0.
    if (uname(&u) == 0) std::sscanf(u.release, "%d.%d", &major, &minor);
}

// The cleanup runs at thread exit for threads whose value is not null.
std::intptr_t newThreadValue(ThreadEnd cleanup) {
    pthread_key_t key;
    if (pthread_key_create(&key, cleanup) != 0) std::abort();
    return static_cast<std::intptr_t>(key);
}

void* threadValue(std::intptr_t key) { return pthread_getspecific(static_cast<pthread_key_t>(key)); }

void setThreadValue(std::intptr_t key, void* value) { pthread_setspecific(static_cast<pthread_key_t>(key), value); }

// On Linux the first thread's id equals the process id.
bool onProcessMainThread() { return ::gettid() == ::getpid(); }

void nameThread(const std::string& name) {
    // Debuggers and process listings show the name; the system keeps 15 bytes.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace zo::sys
