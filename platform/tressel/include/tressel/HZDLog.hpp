#pragma once
// The framework's log with categories and levels (0 debug, 1 info, 3
// warning, 4 error), its assertion report, and the switches its users ask.
#include <functional>
#include <string_view>

#include "zo/ZoString.hpp"

namespace tressel {

enum : int { HZDLogDebug = 0, HZDLogInfo = 1, HZDLogWarning = 3, HZDLogError = 4 };

// Lines at this level or above reach the standard error stream: the
// environment's TRESSEL_LOG_LEVEL, else warnings (3).
int HZDLogLevel();

void HZDLogString(const zo::ZoString* category, int level, const zo::ZoString* message);

template <class... A>
void HZDLog(const zo::ZoString* category, int level, const char* format, const A&... args) {
    HZDLogString(category, level, zo::ZoString::stringWithFormat(format, args...));
}

// Tests take every line (whatever its level) instead of the stream; an empty
// function gives the stream back. Returns the sink it replaced.
using HZDLogSink = std::function<void(const zo::ZoString* category, int level, const zo::ZoString* message)>;
HZDLogSink HZDLogSetSink(HZDLogSink sink);

// Whether the schemas' UI helpers must not be used: the environment's
// TRESSEL_DISABLE_UI_HELPERS, unless a test set it.
bool HZDShouldDisableUIHelpers();
void HZDSetShouldDisableUIHelpers(bool disable);

// A broken assumption of a caller: logged at level 4 with the condition,
// where and why, and then the call returns; it never stops the process.
void HarloAssertFailed(const char* condition, const char* file, int line, const zo::ZoString* text);

// A method of a class that only declares an interface was called.
void HarloThouShallNotSubclass(const zo::ZoString* className, const zo::ZoObject* receiver, std::string_view selector);

// Asked by the log call.
inline constinit const zo::ZoConstantString kHZDAssertCategory{"Assert"};

}  // namespace tressel
