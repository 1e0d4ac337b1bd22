/*
 * Lets an operation wait out an interval, on a plain thread sleep or, when asynchronous, in a run
 * loop that a delayed endTimerOperation ends. Finalizing then clears an AYErrorDomain error of
 * code 2, so that outcome isn't reported as a failure. A separate helper turns stream errors into
 * ZoError objects.
 */
#include "async/QLOAYTimer.hpp"

#include "base/ZoError_QLO.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;

using namespace base;

namespace async {

ZO_DEFINE_CLASS(QLOAYTimer, QLOAYOperation)

namespace {
// The delayed end is sent by name.
[[maybe_unused]] const bool kTimerMethods = [] {
    QLOAYTimer::staticClass()->addMethod("endTimerOperation", [](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        static_cast<QLOAYTimer*>(self)->endTimerOperation();
        return nullptr;
    });
    return true;
}();
}  // namespace

void QLOAYTimer::sleep(double seconds) {
    if (!isAsync()) {
        ZoThread::sleepForTimeInterval(seconds);
        return;
    }
    auto modes = ZoArray::arrayWithObject(kTQRunLoopCommonModes.get());
    performSelectorWithObjectAfterDelay(this, "endTimerOperation", nullptr, seconds, modes);
    // The limit lies about ten seconds past the delayed end, fraction cut: 2.5 gives 12. The
    // delayed call must be scheduled before this runs.
    runOperationWithTimeOut(static_cast<std::uint32_t>(seconds + 10));
    cancelPreviousPerformRequestsWithTarget(this, "endTimerOperation", nullptr);
}

void QLOAYTimer::finalizeOperation() {
    Ref<ZoError> e = error();
    if (e && e->domain() && e->domain()->isEqualToString(AYErrorDomain.get()) && e->code() == 2) setError(nullptr);
    QLOAYOperation::finalizeOperation();
}

Ref<ZoError> QLOerrorForTQStreamError(TQStreamError streamError) {
    Ref<ZoString> domain;
    switch (streamError.domain) {
        case 1: domain = ZoPOSIXErrorDomain.get(); break;
        case 2: domain = ZoOSStatusErrorDomain.get(); break;
        case 12: domain = AYNetDBErrorDomain.get(); break;
        // An unlisted domain such as 7 becomes "Error domain 7"; the code is passed on unchanged.
        default: domain = ZoString::stringWithFormat("Error domain %i", static_cast<int>(streamError.domain));
    }
    return ZoError::errorWithDomain(domain, streamError.error, nullptr);
}

}  // namespace async
