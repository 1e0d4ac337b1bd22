// Shared by the base layer's tests: the system-log lines caught in memory,
// and commands run with their output.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// The command's standard output. A command that cannot start, or output
// that cannot be read to its end, is a failure of the test (and status -1),
// never a shorter output.
inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    if (status) *status = -1;
    errno = 0;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot start (" << std::strerror(errno) << "): " << cmd;
        return out;
    }
    char buf[4096];
    int readError = 0;
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, p);
        out.append(buf, n);
        if (n == sizeof buf) continue;
        if (std::feof(p)) break;
        // A signal that came while waiting is no end of the output.
        if (std::ferror(p) && errno == EINTR) {
            std::clearerr(p);
            continue;
        }
        readError = errno ? errno : EIO;
        break;
    }
    const int rc = ::pclose(p);
    if (readError) {
        ADD_FAILURE() << "cannot read the output (" << std::strerror(readError) << "): " << cmd;
        return out;
    }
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
