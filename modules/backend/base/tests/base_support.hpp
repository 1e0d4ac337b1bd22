// Shared by the base layer's tests: the system-log lines caught in memory,
// and commands run with their output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "jorv/jorv.h"

namespace base_teste {

// Catches every system-log line while alive.
class CapturedLog {
public:
    struct Line {
        std::string facility;
        int level;
        std::string message;
    };
    CapturedLog() { jorv_set_capture(&CapturedLog::sink, this); }
    ~CapturedLog() { jorv_set_capture(nullptr, nullptr); }
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.message);
        return out;
    }
    bool contains(const std::string& part) const {
        for (auto& l : lines())
            if (l.message.find(part) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        lines_.clear();
    }

private:
    static void sink(const jorv_record* r, void* ctx) {
        auto* self = static_cast<CapturedLog*>(ctx);
        std::lock_guard<std::mutex> g(self->m_);
        self->lines_.push_back({r->facility ? r->facility : "", r->level, r->message ? r->message : ""});
    }
    mutable std::mutex m_;
    std::vector<Line> lines_;
};

inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = rc;
    else EXPECT_EQ(rc, 0) << cmd;
    return out;
}

// Single quotes for the shell.
inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

}  // namespace base_teste
