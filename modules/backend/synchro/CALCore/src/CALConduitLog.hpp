#pragma once
// The conduit's level-gated log as the calendar library calls it: the level
// is asked first and nothing is formatted when it is 0.

#include "base/QLOLog.hpp"

#define CAL_CONDUIT_LOG(...) QLO_LOG(__VA_ARGS__)

namespace calcore {

}  // namespace calcore
