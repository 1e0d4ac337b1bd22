#include "shaping/QLOConduitLog.hpp"

#include <atomic>

namespace shaping {

namespace {
// Off until set: the conduit's preference-driven level replaces this.
std::atomic<int> level{0};
}  // namespace

int conduitLogLevel() { return level.load(std::memory_order_relaxed); }

int setConduitLogLevel(int newLevel) {
    level.store(newLevel, std::memory_order_relaxed);
    return newLevel;
}

void brokenInvariant(const char* condition) {
    QLO_LOG("condition \"%s\" failed", condition);
    zo::ZoException::raise(zo::ZoInternalInconsistencyException, "condition \"%s\" failed", condition);
}

}  // namespace shaping
