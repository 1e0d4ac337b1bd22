#pragma once
// The conduit's level-gated log and broken-invariant check as record shaping
// and the sync engine call them. A stand-in until the base layer's own log
// and crash routine exist: this header is the one place to point at them.
//
// A broken invariant raises ZoInternalInconsistencyException instead of
// stopping the process, so that the road's boundary turns it into an error.

#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"

namespace shaping {

// 0 (none) until set; any other level lets every message through.
int conduitLogLevel();
int setConduitLogLevel(int level);

template <class... A>
void conduitLog(const char* format, const A&... args) {
    zo::ZoLog(format, args...);
}

[[noreturn]] void brokenInvariant(const char* condition);

}  // namespace shaping

#define QLO_LOG(...)                                                                  \
    do {                                                                              \
        if (::shaping::conduitLogLevel() != 0) ::shaping::conduitLog(__VA_ARGS__);    \
    } while (0)

#define QLO_ASSERT(cond)                                        \
    do {                                                        \
        if (!(cond)) ::shaping::brokenInvariant(#cond);         \
    } while (0)

// For a condition whose text the log should show instead of the expression.
#define QLO_ASSERT_TEXT(cond, text)                             \
    do {                                                        \
        if (!(cond)) ::shaping::brokenInvariant(text);          \
    } while (0)
