#pragma once
// The conduit's level-gated log as the calendar library calls it: the level
// is asked first and nothing is formatted when it is 0. A stand-in until the
// conduit's own log exists: this header is the one place to point at it.

#include "zo/ZoLog.hpp"

namespace calcore {

int conduitLogLevel();
int setConduitLogLevel(int level);

template <class... A>
void conduitLog(const char* format, const A&... args) {
    zo::ZoLog(format, args...);
}

}  // namespace calcore

#define CAL_CONDUIT_LOG(...)                                          \
    do {                                                              \
        if (::calcore::conduitLogLevel() != 0) ::calcore::conduitLog(__VA_ARGS__); \
    } while (0)
