#pragma once
// The console log: one line on the standard error stream, with date,
// program name and process id. No level gate.

#include <functional>

#include "zo/ZoString.hpp"

namespace zo {

void ZoLogString(const ZoString* message);

template <class... A>
void ZoLog(const char* format, const A&... args) {
    ZoLogString(ZoString::stringWithFormat(format, args...));
}

// Tests take the lines instead of the standard error stream; an empty
// function restores it. Returns the sink it replaced.
using ZoLogSink = std::function<void(const ZoString* message)>;
ZoLogSink ZoLogSetSink(ZoLogSink sink);

}  // namespace zo
