/*
 * Sends a log message to the installed sink or, when none is set, to stderr as one line with local
 * time, program name and process id. The same mutex covers replacing the sink and calling it, so
 * sink calls never overlap. The sink runs with that lock held and so must not log or set a sink
 * itself.
 */
#include "zo/ZoLog.hpp"

#include "sys/zo_sys.hpp"

#include <chrono>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace zo {

namespace {
// Left on the heap for good, so logging still works while statics are being destroyed.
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
    auto now = std::chrono::system_clock::now();
    // Keeps only the part below a second: 1700000000123 gives 123.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    sys::localTime(std::chrono::system_clock::to_time_t(now), tm);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::string text = message ? message->utf8() : std::string();
    std::fprintf(stderr, "%s.%03d %s[%d] %s\n", when, static_cast<int>(ms), zoProgramName(),
                 sys::processId(), text.c_str());
}

const char* zoProgramName() {
    // Never destroyed: a detached thread may still log while the process exits.
    static const std::string* name = new std::string([] {
        std::string p = sys::executablePath();
        if (p.empty()) return std::string("zo");
        // Walks back to the last separator: "/usr/bin/tool" stops at 9 and yields "tool".
        std::size_t start = p.size();
        while (start > 0 && !sys::isSeparator(p[start - 1])) --start;
        return p.substr(start);
    }());
    return name->c_str();
}

}  // namespace zo
