// Lines go to the capture file when one is named and to the local syslog
// socket.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "backend.hpp"

extern char** environ;

namespace jorv_backend {

namespace {

// Answers a connected datagram socket, or -1 with nothing left open. Being connected, it lets
// later sends go without an address.
int openSocket() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const char* path = std::getenv("JORV_SOCKET_PATH");
    // The address is zeroed and one byte is held back, so the path stays terminated; a longer path
    // is cut.
    std::strncpy(addr.sun_path, path && *path ? path : "/dev/log", sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Keeps a line to one physical line and to printable bytes.
std::string clean(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
    // passes unchanged.
    for (unsigned char c : s) {
        if (c == '\n') out += "\\n";
        else if (c < 0x20 && c != '\t') out += '?';
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

void appendCaptureFile(const jorv_record& r) {
    const char* path = std::getenv("JORV_CAPTURE_FILE");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = std::to_string(r.level) + "|" + r.facility + "|" + r.sender + "|" + clean(r.message) + "\n";
    // The lock is advisory and holds off only writers that also take it. O_APPEND and the single
    // write put the whole line at the current end of the file.
    flock(fd, LOCK_EX);
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    flock(fd, LOCK_UN);
    close(fd);
}

// The crash path's getenv: a plain walk over the environment.
const char* safeGetenv(const char* name) {
    // The check for "=" right after the name stops a longer variable with the same beginning from
    // matching. The answer points into the environment itself, not to a copy.
    const std::size_t n = std::strlen(name);
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
    return nullptr;
}

// A fixed buffer that needs no heap; text that does not fit is dropped. A character is added only
// while n + 2 < 4096, so n is at most 4093 before a two-byte escape and 4095 after it, which
// leaves room for the capture line's final line feed. The data is not terminated, so n must be
// used as its length.
struct Line {
    char data[4096];
    std::size_t n = 0;
    void add(const char* s, bool cleaned = false) {
        for (; *s && n + 2 < sizeof data; ++s) {
            unsigned char c = static_cast<unsigned char>(*s);
            if (cleaned && c == '\n') {
                data[n++] = '\\';
                data[n++] = 'n';
            } else if (cleaned && c < 0x20 && c != '\t') {
                data[n++] = '?';
            } else {
                data[n++] = static_cast<char>(c);
            }
        }
    }
};

}  // namespace

std::uint32_t processId() { return static_cast<std::uint32_t>(getpid()); }

std::string programName() {
    char buf[4096];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "jorv";
    buf[n] = 0;
    const char* slash = std::strrchr(buf, '/');
    return slash ? slash + 1 : buf;
}

void deliver(jorv_client_s& c, const jorv_record& r) {
    appendCaptureFile(r);
    const std::string text = r.message;
    if (c.options & JORV_OPT_STDERR) std::fprintf(stderr, "%s[%d] <%d>: %s\n", c.sender.c_str(), getpid(), r.level, text.c_str());
    // The socket is opened by the first line and kept for later ones. After a failed open fd stays
    // -1, so the next line tries again.
    if (c.fd < 0) c.fd = openSocket();
    if (c.fd < 0) return;  // no syslog daemon here: the line is dropped
    // RFC 3164 form, facility user (1).
    int pri = 8 + (r.level & 7);
    char when[32];
    time_t now = time(nullptr);
    struct tm tm{};
    localtime_r(&now, &tm);
    strftime(when, sizeof when, "%b %e %H:%M:%S", &tm);
    // The number is always the user facility plus the level, 8 + 5 = 13 for a notice, so the
    // client's own facility name travels in brackets within the text.
    std::string line = "<" + std::to_string(pri) + ">" + when + " " + c.sender + "[" + std::to_string(getpid()) +
                       "]: [" + c.facility + "] " + clean(text);
    int fd = static_cast<int>(c.fd);
    // These two errors mean the peer is gone, as after a restart of the daemon, so the socket is
    // opened anew and the line sent once more. Other errors drop the line. MSG_NOSIGNAL keeps a
    // broken connection from raising SIGPIPE in the host program.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0 && (errno == ECONNREFUSED || errno == ENOTCONN)) {
        close(fd);
        c.fd = openSocket();
        if (c.fd >= 0) send(static_cast<int>(c.fd), line.data(), line.size(), MSG_NOSIGNAL);
    }
}

void closeClient(jorv_client_s& c) {
    if (c.fd >= 0) close(static_cast<int>(c.fd));
    // Resetting the descriptor makes a second close do nothing.
    c.fd = -1;
}

int deliverAsyncSafe(jorv_client_s* c, int level, const char* message) {
    // A signal handler may interrupt code that is about to read errno, so the value is put back at
    // the end.
    const int saved = errno;
    std::size_t len = std::strlen(message);
    char text[2048];
    // The message is copied to the stack and cut at 2047 bytes, because the caller's text may not
    // be changed when its final line feed is removed.
    if (len >= sizeof text) len = sizeof text - 1;
    std::memcpy(text, message, len);
    if (len && text[len - 1] == '\n') --len;
    text[len] = 0;
    const char levelText[2] = {static_cast<char>('0' + level), 0};
    if (const char* path = safeGetenv("JORV_CAPTURE_FILE"); path && *path) {
        Line l;
        l.add(levelText);
        l.add("|");
        l.add(c->facility.c_str());
        l.add("|");
        l.add(c->sender.c_str());
        l.add("|");
        l.add(text, true);
        l.data[l.n++] = '\n';
        // No flock here: if the crash struck while appendCaptureFile held the lock, waiting for it
        // would never end.
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t w = write(fd, l.data, l.n);
            (void)w;
            close(fd);
        }
    }
    if (c->fd >= 0) {
        Line l;
        l.add("<");
        // Levels 0 to 7 give 8 to 15. For 13 both digits are used; for 8 the array holds "88" and
        // pri + 1 leaves the single "8".
        const int p = 8 + level;  // facility user
        const char pri[3] = {static_cast<char>(p >= 10 ? '1' : '0' + p), static_cast<char>('0' + p % 10), 0};
        l.add(p >= 10 ? pri : pri + 1);
        l.add(">");
        l.add(c->sender.c_str());
        l.add(": [");
        l.add(c->facility.c_str());
        l.add("] ");
        l.add(text, true);
        send(static_cast<int>(c->fd), l.data, l.n, MSG_NOSIGNAL);
    }
    errno = saved;
    return 0;
}

}  // namespace jorv_backend
