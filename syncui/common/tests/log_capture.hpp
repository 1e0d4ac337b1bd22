/*
 * Puts its own sink into the HZD log when constructed and the former one back when destroyed,
 * while tests search the gathered lines by a piece of their text.
 */
#pragma once
// The framework log's lines, taken for the life of the object.
#include <mutex>
#include <string>
#include <vector>

#include "tressel/HZDLog.hpp"

namespace syncui::testing {

struct LogLine {
    std::string category;
    int level;
    std::string text;
};

class FrameworkLog {
public:
    FrameworkLog() {
        // The sink captures this, so it must not outlive the object. Null categories and messages
        // are stored as empty strings.
        old_ = tressel::HZDLogSetSink([this](const zo::ZoString* category, int level, const zo::ZoString* message) {
            std::lock_guard<std::mutex> g(lock_);
            lines_.push_back({category ? category->utf8() : "", level, message ? message->utf8() : ""});
        });
    }
    // Overlapping captures must end in reverse order, or a dead object's sink is reinstated.
    ~FrameworkLog() { tressel::HZDLogSetSink(old_); }
    // Lines whose text holds the piece.
    std::vector<LogLine> containing(const std::string& piece) const {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<LogLine> out;
        for (const auto& l : lines_)
            if (l.text.find(piece) != std::string::npos) out.push_back(l);
        return out;
    }
    // Counts lines, not occurrences within a line.
    std::size_t count(const std::string& piece) const { return containing(piece).size(); }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        lines_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<LogLine> lines_;
    tressel::HZDLogSink old_;
};

}  // namespace syncui::testing
