#pragma once
// Helpers shared by the thread, lock and run-loop tests.

#include <time.h>

#include <atomic>
#include <chrono>

#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"

namespace zotest {

inline double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// CPU time of the calling thread, to tell sleeping from spinning.
inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Counts its own destruction.
class Tracked : public zo::ZoObject {
public:
    explicit Tracked(std::atomic<int>* gone) : gone_(gone) {}
    ~Tracked() override { ++*gone_; }

private:
    std::atomic<int>* gone_;
};

}  // namespace zotest
