#include "zo/ZoLog.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace zo {

namespace {
std::mutex& sinkLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
ZoLogSink& sink() {
    static ZoLogSink* s = new ZoLogSink;
    return *s;
}
}  // namespace

extern const char* zoProgramName();

ZoLogSink ZoLogSetSink(ZoLogSink s) {
    std::lock_guard<std::mutex> g(sinkLock());
    ZoLogSink old = std::move(sink());
    sink() = std::move(s);
    return old;
}

void ZoLogString(const ZoString* message) {
    {
        std::lock_guard<std::mutex> g(sinkLock());
        if (sink()) {
            sink()(message ? message : ZoString::empty());
            return;
        }
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::string text = message ? message->utf8() : std::string();
    std::fprintf(stderr, "%s.%03d %s[%d] %s\n", when, static_cast<int>(tv.tv_usec / 1000), zoProgramName(),
                 static_cast<int>(getpid()), text.c_str());
}

const char* zoProgramName() {
    static std::string name = [] {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return std::string("zo");
        buf[n] = 0;
        std::string p(buf);
        auto slash = p.rfind('/');
        return slash == std::string::npos ? p : p.substr(slash + 1);
    }();
    return name.c_str();
}

}  // namespace zo
