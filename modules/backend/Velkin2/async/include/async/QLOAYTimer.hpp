#pragma once
// An operation whose one job is to sleep, in a way an abort can cut short;
// and stream error records turned into error objects.

#include <cstdint>

#include "async/QLOAYOperation.hpp"

namespace async {

class QLOAYTimer : public QLOAYOperation {
    ZO_DECLARE_CLASS(QLOAYTimer)
public:
    QLOAYTimer() = default;
    // Launched, the thread runs its run loop until the delay has passed or
    // an abort ends the timer; never launched, the thread just sleeps.
    void sleep(double seconds);
    bool isRunLoopBased() const override { return true; }
    void endTimerOperation() { endOperationWithError(nullptr); }
    // A time-out is the normal way for a sleep to end: no error then.
    void finalizeOperation() override;
};

// The platform's stream error record.
struct TQStreamError {
    std::int32_t domain = 0;  // 1 POSIX, 2 operating-system status, 12 name resolution
    std::int32_t error = 0;
};

// The stream category's class method.
zo::Ref<zo::ZoError> QLOerrorForTQStreamError(TQStreamError streamError);

}  // namespace async
