#pragma once
// Test helpers: the conduit log lines taken for the life of the object (with
// the level on), and broken invariants raised instead of trapping.

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "jorv/jorv.h"

namespace base_teste {

class LogCapture {
public:
    LogCapture() {
        previousLevel_ = base::ZVL_LogLevel();
        base::ZVL_SetLogLevel(3);
        jorv_set_capture(&LogCapture::sink, this);
    }
    ~LogCapture() {
        jorv_set_capture(nullptr, nullptr);
        base::ZVL_SetLogLevel(previousLevel_);
    }
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> g(m_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    bool empty() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_.empty();
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        lines_.clear();
    }

private:
    static void sink(const jorv_record* r, void* context) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> g(self->m_);
        self->lines_.push_back(r->message ? r->message : "");
    }
    int previousLevel_;
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// What a broken invariant reports, thrown by the crash handler below.
struct BrokenInvariant : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class InvariantsThrow {
public:
    InvariantsThrow() {
        previous_ = base::QLOSetCrashHandler(
            [](const zo::ZoString* message) { throw BrokenInvariant(message ? message->utf8() : ""); });
    }
    ~InvariantsThrow() { base::QLOSetCrashHandler(previous_); }

private:
    base::QLOCrashHandler previous_;
};

}  // namespace base_teste
