#pragma once
// Broken invariants: logged with the stack, then the process stops with a
// breakpoint trap. Outside input never gets here; it becomes an error.

#include <cstdint>
#include <functional>

#include "base/QLOLog.hpp"
#include "zo/ZoArray.hpp"

namespace base {

// The crash routine: logs the stack when logging is on, writes
// "we are going to crash now..." to the error stream and traps (through the
// crash handler). Returns only when a debugger resumes the trap.
void _QLOCrash(const zo::ZoString* message);

// What _QLOCrash calls last; the default raises the breakpoint trap. Tests
// install their own. Returns the handler it replaced.
using QLOCrashHandler = std::function<void(const zo::ZoString* message)>;
QLOCrashHandler QLOSetCrashHandler(QLOCrashHandler handler);
void QLODefaultCrashHandler(const zo::ZoString* message);

// The assertion statement's body once the message is made.
void qloAssertionFailed(const zo::ZoString* message);

// A text dump of bytes: offsets, hexadecimal bytes and their characters.
zo::Ref<zo::ZoString> qlcHexDump(const void* bytes, std::size_t length);

}  // namespace base

// A condition that must hold: `condition "%s" failed` with its source text.
#define QLO_ASSERT(cond)                                                                      \
    do {                                                                                      \
        if (!(cond))                                                                          \
            ::base::qloAssertionFailed(::zo::ZoString::stringWithFormat("condition \"%s\" failed", #cond)); \
    } while (0)

// A broken invariant with a message of its own.
#define QLO_FATAL(...) ::base::qloAssertionFailed(::zo::ZoString::stringWithFormat(__VA_ARGS__))

#define QLO_ASSERT_MSG(cond, ...)              \
    do {                                       \
        if (!(cond)) QLO_FATAL(__VA_ARGS__);   \
    } while (0)
