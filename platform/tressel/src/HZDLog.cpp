/*
 * Sends log messages to an installed sink or, when there is none, to ZoLog behind a level
 * threshold. Failed assertions and misused interface classes are reported through the same log. A
 * mutex guards the sink, and an atomic override outranks the environment for the UI helper switch.
 */
#include "tressel/HZDLog.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "zo/ZoLog.hpp"

using namespace zo;

namespace tressel {

namespace {
std::mutex& sinkLock() {
    // Never freed, so code that logs while statics are being destroyed still finds it.
    static auto* m = new std::mutex;
    return *m;
}
HZDLogSink& sink() {
    static auto* s = new HZDLogSink;
    return *s;
}
// -1: not set by a test.
std::atomic<int> gDisableUIHelpers{-1};
}  // namespace

int HZDLogLevel() {
    // Read once, at the first call; later changes to the environment have no effect.
    static const int level = [] {
        const char* env = std::getenv("TRESSEL_LOG_LEVEL");
        return env && *env ? std::atoi(env) : HZDLogWarning;
    }();
    return level;
}

void HZDLogString(const ZoString* category, int level, const ZoString* message) {
    HZDLogSink s;
    {
        // The sink is copied under the lock but called after its release, so it can log or replace
        // the sink without deadlock.
        std::lock_guard<std::mutex> g(sinkLock());
        s = sink();
    }
    // A sink receives messages of every level; the threshold below applies to ZoLog alone.
    if (s) {
        s(category, level, message);
        return;
    }
    if (level < HZDLogLevel()) return;
    ZoLog("[%@:%d] %@", category, level, message);
}

HZDLogSink HZDLogSetSink(HZDLogSink next) {
    std::lock_guard<std::mutex> g(sinkLock());
    HZDLogSink old = std::move(sink());
    sink() = std::move(next);
    return old;
}

bool HZDShouldDisableUIHelpers() {
    int set = gDisableUIHelpers.load();
    if (set >= 0) return set != 0;
    const char* env = std::getenv("TRESSEL_DISABLE_UI_HELPERS");
    // The first character decides: "1" disables the helpers, "0" does not.
    return env && *env && *env != '0';
}

void HZDSetShouldDisableUIHelpers(bool disable) { gDisableUIHelpers.store(disable ? 1 : 0); }

void HarloAssertFailed(const char* condition, const char* file, int line, const ZoString* text) {
    HZDLog(kHZDAssertCategory, HZDLogError, "Assertion failed: (%s), %s:%d: %@", condition ? condition : "",
           file ? file : "", line, text);
}

void HarloThouShallNotSubclass(const ZoString* className, const ZoObject* receiver, std::string_view selector) {
    // A string_view need not end in a NUL, which %s relies on.
    std::string sel(selector);
    HZDLog(kHZDAssertCategory, HZDLogError, "%@ only declares an interface: -%s was sent to %p; use the object it hands out",
           className, sel.c_str(), static_cast<const void*>(receiver));
}

}  // namespace tressel
