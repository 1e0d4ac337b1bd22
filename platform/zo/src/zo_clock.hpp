#pragma once
// Turning the wall-clock dates of the object layer into steady-clock
// deadlines, so waits are not disturbed by clock changes made meanwhile.

#include <chrono>

#include "zo/RunLoopCore.hpp"
#include "zo/ZoDate.hpp"

namespace zo::detail {

// Far enough for "distant future", far from overflowing the clock.
inline constexpr double kMaxWaitSeconds = 1e9;

inline double clampSeconds(double s) {
    if (!(s > 0)) return 0;
    return s > kMaxWaitSeconds ? kMaxWaitSeconds : s;
}

inline core::Clock::time_point deadlineIn(double seconds) {
    return core::Clock::now() + std::chrono::duration_cast<core::Clock::duration>(
                                    std::chrono::duration<double>(clampSeconds(seconds)));
}

// A null date is now.
inline double secondsUntil(const ZoDate* date) { return date ? date->timeIntervalSinceNow() : 0.0; }

inline core::Clock::time_point deadlineFor(const ZoDate* date) { return deadlineIn(secondsUntil(date)); }

}  // namespace zo::detail
