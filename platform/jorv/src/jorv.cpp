#include "jorv/jorv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

struct jorv_client_s {
    std::string sender;
    std::string facility;
    uint32_t options = 0;
    int fd = -1;
};

struct jorv_msg_s {
    uint32_t type = 0;
    std::map<std::string, std::string> keys;
};

namespace {

std::mutex& sinkLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
jorv_sink_fn g_sink = nullptr;
void* g_sinkContext = nullptr;

std::string programName() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "jorv";
    buf[n] = 0;
    const char* slash = std::strrchr(buf, '/');
    return slash ? slash + 1 : buf;
}

int openSocket() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const char* path = std::getenv("JORV_SOCKET_PATH");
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
    flock(fd, LOCK_EX);
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    flock(fd, LOCK_UN);
    close(fd);
}

void emit(jorv_client_s& c, int level, const std::string& text) {
    jorv_record r{c.sender.c_str(), c.facility.c_str(), level, text.c_str(), static_cast<uint32_t>(getpid())};
    appendCaptureFile(r);
    {
        std::lock_guard<std::mutex> g(sinkLock());
        if (g_sink) {
            g_sink(&r, g_sinkContext);
            return;
        }
    }
    if (c.options & JORV_OPT_STDERR) std::fprintf(stderr, "%s[%d] <%d>: %s\n", c.sender.c_str(), getpid(), level, text.c_str());
    if (c.fd < 0) c.fd = openSocket();
    if (c.fd < 0) return;  // no syslog daemon here: the line is dropped
    // RFC 3164 form, facility user (1).
    int pri = 8 + (level & 7);
    char when[32];
    time_t now = time(nullptr);
    struct tm tm{};
    localtime_r(&now, &tm);
    strftime(when, sizeof when, "%b %e %H:%M:%S", &tm);
    std::string line = "<" + std::to_string(pri) + ">" + when + " " + c.sender + "[" + std::to_string(getpid()) +
                       "]: [" + c.facility + "] " + clean(text);
    if (send(c.fd, line.data(), line.size(), MSG_NOSIGNAL) < 0 && (errno == ECONNREFUSED || errno == ENOTCONN)) {
        close(c.fd);
        c.fd = openSocket();
        if (c.fd >= 0) send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
    }
}

}  // namespace

extern "C" {

jorv_client_t jorv_open(const char* sender, const char* facility, uint32_t options) {
    auto* c = new jorv_client_s;
    c->sender = sender && *sender ? sender : programName();
    c->facility = facility && *facility ? facility : "user";
    c->options = options;
    return c;
}

void jorv_close(jorv_client_t client) {
    if (!client) return;
    if (client->fd >= 0) close(client->fd);
    delete client;
}

jorv_msg_t jorv_new(uint32_t type) {
    auto* m = new jorv_msg_s;
    m->type = type;
    return m;
}

void jorv_free(jorv_msg_t msg) { delete msg; }

int jorv_set(jorv_msg_t msg, const char* key, const char* value) {
    if (!msg || !key) return -1;
    if (value) msg->keys[key] = value;
    else msg->keys.erase(key);
    return 0;
}

const char* jorv_get(jorv_msg_t msg, const char* key) {
    if (!msg || !key) return nullptr;
    auto it = msg->keys.find(key);
    return it == msg->keys.end() ? nullptr : it->second.c_str();
}

int jorv_log(jorv_client_t client, jorv_msg_t msg, int level, const char* format, ...) {
    if (!format || level < 0 || level > 7) return -1;
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, ap2);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    jorv_client_s local;
    jorv_client_s& c = client ? *client : local;
    if (!client) {
        local.sender = programName();
        local.facility = "user";
    }
    if (msg) {
        auto it = msg->keys.find("Sender");
        if (it != msg->keys.end() && !client) local.sender = it->second;
    }
    emit(c, level, text);
    if (!client && local.fd >= 0) close(local.fd);
    return 0;
}

void jorv_set_capture(jorv_sink_fn sink, void* context) {
    std::lock_guard<std::mutex> g(sinkLock());
    g_sink = sink;
    g_sinkContext = context;
}

}  // extern "C"
