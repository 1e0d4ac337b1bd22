#pragma once
// The conduit's one log gate and writer. A statement asks the process-wide
// level first; only when it is not 0 are the arguments evaluated, formatted
// and written as one notice-level system-log line of facility "ZARur".

#include <cstdint>
#include <ctime>
#include <exception>

#include "zo/ZoString.hpp"

namespace base {

// The library's log domain, "QLO".
extern const zo::ZoConstantString QLOLOG;

// 0 none, 1 error, 2 warning, 3 debug; read from the preferences on the first call.
int ZVL_LogLevel();
// Stores a level and answers it. 999 means "not read yet": the next
// ZVL_LogLevel reads the preferences again.
int ZVL_SetLogLevel(int level);

// Writes one line; never throws. A failure writes "ZVL_LogNS failed" instead.
void ZVL_LogNSString(const zo::ZoString* message) noexcept;

template <class... A>
void ZVL_LogNS(const char* format, const A&... args) noexcept {
    zo::Ref<zo::ZoString> text;
    try {
        text = zo::ZoString::stringWithFormat(format, args...);
    } catch (...) {
        text = nullptr;
    }
    if (!text) {
        ZVL_LogNSString(nullptr);
        return;
    }
    ZVL_LogNSString(text);
}

// The level of one preference text: 0-3, or 999 when it is not one of the
// ten recognised texts.
int qloLogLevelForText(const zo::ZoString* text);

zo::Ref<zo::ZoString> qlcFormatLogDomain(const zo::ZoString* domain, const zo::ZoString* relativeDomain);
zo::Ref<zo::ZoString> qlcSimplifyFileName(const zo::ZoString* path);
void QLORegisterLogs();

// Bounded substring search: the first place in `big`, within `n` bytes and
// before its terminating zero, where all of `little` lies; null when none.
const char* strnstr(const char* big, const char* little, std::size_t n);
// The platform's local-time conversion of a 64-bit time value.
struct std::tm* localtime_r(const std::int64_t* time, struct std::tm* result);

}  // namespace base

// The log statement: nothing is evaluated when the level is 0.
#define QLO_LOG(...)                                                 \
    do {                                                             \
        if (::base::ZVL_LogLevel() != 0) ::base::ZVL_LogNS(__VA_ARGS__); \
    } while (0)

// A log line quoting record contents (names, numbers, notes): written at
// the debug level (3) only, so lower levels log identifiers alone.
#define QLO_LOG_RECORD(...)                                              \
    do {                                                                 \
        if (::base::ZVL_LogLevel() >= 3) ::base::ZVL_LogNS(__VA_ARGS__); \
    } while (0)
