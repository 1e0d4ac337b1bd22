/*
 * Diverts log lines into a vector by swapping in its own sink and setting the conduit log level to
 * 3, then puts both saved settings back on destruction.
 */
#pragma once
// Takes the conduit's log lines for the life of the object.

#include <string>
#include <vector>

#include "shaping/QLOConduitLog.hpp"

class LogCapture {
public:
    LogCapture() {
        previousLevel_ = shaping::conduitLogLevel();
        shaping::setConduitLogLevel(3);
        // The sink captures this, so the object must stay at its address until the destructor has
        // replaced the sink.
        previousSink_ = zo::ZoLogSetSink([this](const zo::ZoString* line) { lines.push_back(line->utf8()); });
    }
    ~LogCapture() {
        zo::ZoLogSetSink(previousSink_);
        shaping::setConduitLogLevel(previousLevel_);
    }
    bool contains(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    int previousLevel_;
    zo::ZoLogSink previousSink_;
};
