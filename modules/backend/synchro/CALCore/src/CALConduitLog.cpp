#include "CALConduitLog.hpp"

#include <atomic>

namespace calcore {

namespace {
// Off until set: the conduit's preference-driven level replaces this.
std::atomic<int> level{0};
}  // namespace

int conduitLogLevel() { return level.load(std::memory_order_relaxed); }
int setConduitLogLevel(int newLevel) {
    level.store(newLevel, std::memory_order_relaxed);
    return newLevel;
}

}  // namespace calcore
