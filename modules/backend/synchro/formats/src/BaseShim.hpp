#pragma once
// SHIM until the conduit base layer lands: its level-gated log, its fatal
// assertion and the deep mutable copy of collections. Only these few calls.

#include <atomic>
#include <functional>

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoString.hpp"

namespace formats::shim {

// 0 none; anything else logs. Tests raise it and take the lines.
std::atomic<int>& logLevel();
using LogSink = std::function<void(const zo::ZoString*)>;
void setLogSink(LogSink sink);
void logString(const zo::ZoString* message) noexcept;
[[noreturn]] void assertionFailed(const zo::ZoString* message);

// Containers copied all the way down into mutable ones.
zo::Ref<zo::ZoObject> deepMutableCopy(const zo::ZoObject* object);
// Values become keys and keys values.
zo::Ref<zo::ZoMutableDictionary> invertDico(const zo::ZoDictionary* dico);

}  // namespace formats::shim

#define FMT_LOG(...)                                                                              \
    do {                                                                                          \
        if (::formats::shim::logLevel().load(std::memory_order_relaxed) != 0)                     \
            ::formats::shim::logString(::zo::ZoString::stringWithFormat(__VA_ARGS__));            \
    } while (0)

#define FMT_ASSERT(cond)                                                                          \
    do {                                                                                          \
        if (!(cond))                                                                              \
            ::formats::shim::assertionFailed(                                                     \
                ::zo::ZoString::stringWithFormat("condition \"%s\" failed", #cond));              \
    } while (0)
