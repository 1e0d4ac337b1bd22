#pragma once
// Log lines that quote record contents: only at the debug level (3), so
// lower levels log identifiers alone.

#include "base/QLOLog.hpp"

#define QLO_LOG_RECORD(...)                                              \
    do {                                                                 \
        if (::base::ZVL_LogLevel() >= 3) ::base::ZVL_LogNS(__VA_ARGS__); \
    } while (0)
