/*
 * Asks a sync session to prepare the changes of some entities and waits until it answers, fails or
 * runs out of time. The wait runs inside pullChangesForEntities, while the session's callback does
 * no more than send one of two shared events, which handleEventInThread turns into the end of the
 * operation. A timer ends the same wait with an error when no answer comes. The session is held
 * from creation to the end of that one pull, then dropped under its lock, so an operation serves a
 * single pull.
 */
#include "engine/AYSyncPullChanges.hpp"

#include <atomic>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoError_QLO.hpp"
#include "base/ZoException_QLO.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;
using namespace tressel;
using async::QLOAYEvent;

namespace engine {

ZO_DEFINE_CLASS(AYSyncPullChanges, async::QLOAYOperation)

namespace {

// In seconds, so 30 minutes by default; one value for all operations of the process.
std::atomic<double> gPullTimeLimit{30 * 60};

struct Events {
    Ref<QLOAYEvent> pull = QLOAYEvent::initWithDomain(ZoStr("PullEvent"), 0, nullptr);
    Ref<QLOAYEvent> failed = QLOAYEvent::initWithDomain(ZoStr("PullEventFailed"), 0, nullptr);
};

// Made on first use and never freed: handleEventInThread tells the events apart by pointer, so
// both must stay the same objects.
const Events& events() {
    static const Events* e = new Events;  // for the process
    return *e;
}

// Call only from inside a catch block: the bare throw needs a current exception, and without one
// the process terminates.
Ref<ZoError> errorOfCurrentException() {
    try {
        throw;
    } catch (const ZoRaised& raised) {
        return base::qlo_syncError(raised.exception());
    } catch (...) {
        return base::qlo_syncError(ZoException::fromCurrent(std::current_exception()));
    }
}

}  // namespace

QLOAYEvent* AYSyncPullChanges::pullEvent() { return events().pull; }
QLOAYEvent* AYSyncPullChanges::pullFailedEvent() { return events().failed; }

// Zero or a negative value restores the 1800 seconds. A pull already waiting keeps the limit it
// read at its start.
void AYSyncPullChanges::setPullTimeLimit(double seconds) { gPullTimeLimit.store(seconds > 0 ? seconds : 30 * 60); }
double AYSyncPullChanges::pullTimeLimit() { return gPullTimeLimit.load(); }

Ref<AYSyncPullChanges> AYSyncPullChanges::initWithSession(HarloSession* session) {
    QLO_ASSERT_MSG(session, "condition \"%s\" failed", "session");
    QLO_ASSERT_MSG(pullEvent() && pullFailedEvent(), "condition \"%s\" failed", "sPullEvent");
    useSyncErrorTexts();
    auto op = make<AYSyncPullChanges>();
    op->_session = session;
    return op;
}

Ref<HarloSession> AYSyncPullChanges::session() const {
    std::lock_guard<std::mutex> g(_sessionLock);
    return _session;
}

// The lambda holds its own reference to the names, so the array lives as long as the call needs
// it.
void AYSyncPullChanges::runPullForEntities(const ZoArray* entityNames) {
    Ref<ZoArray> names(const_cast<ZoArray*>(entityNames));
    synchronous()->call<AYSyncPullChanges>("pullChangesForEntities:",
                                           [names](AYSyncPullChanges& op) { op.pullChangesForEntities(names); });
}

void AYSyncPullChanges::endWaitWithError(ZoError* error) { endOperationWithError(error); }

void AYSyncPullChanges::pullChangesForEntities(const ZoArray* entityNames) {
    Ref<HarloSession> s = session();
    QLO_ASSERT_MSG(s, "condition \"%s\" failed", "_session");
    Ref<ZoTimer> limit;
    try {
        // Entries that are no text, and entities the session declines to pull, are left out. If
        // none remain, the operation ends without an error and no request is made.
        auto pulled = ZoMutableArray::array();
        if (s && entityNames)
            for (const auto& e : *entityNames)
                if (auto* name = cast<ZoString>(e.get()); name && s->shouldPullChangesForEntityName(name))
                    pulled->addObject(name);
        if (s && pulled->count() != 0) {
            // The wait is bounded: a framework that never calls back would
            // hold the sync, the device and the session for ever.
            Ref<AYSyncPullChanges> self(this);
            const double seconds = pullTimeLimit();
            limit = ZoTimer::scheduledTimerWithTimeInterval(seconds, false, [self, seconds](ZoTimer*) {
                QLO_LOG("no answer to the pull after %g s", seconds);
                self->endWaitWithError(base::qloErrorWithDomain(QLOSyncErrorDomain, 1001, nullptr));
            });
            // The request holds the operation until the callback comes.
            s->prepareToPullChangesInBackgroundForEntityNames(
                pulled, [self](HarloClient* client, HarloSession* answered) { self->_pullChange(client, answered); });
            // The 0 leaves the bounding to the timer above. The flag after it is set once the wait
            // returns, without a look at how it ended.
            runOperationWithTimeOut(0);
            _didPullChanges = true;
        } else {
            QLO_LOG("nothing to pull");
            endOperationWithError(nullptr);
        }
    } catch (...) {
        Ref<ZoError> error = errorOfCurrentException();
        QLO_LOG("exception while pulling: %@", error.get());
        endOperationWithError(error);
    }
    // Reached after an exception too, so the timer, which holds the operation, does not outlive
    // the pull.
    if (limit) limit->invalidate();
    std::lock_guard<std::mutex> g(_sessionLock);
    _session = nullptr;
}

void AYSyncPullChanges::_pullChange(HarloClient*, HarloSession* answered) {
    QLO_ASSERT_MSG(pullEvent(), "condition \"%s\" failed", "sPullEvent");
    // No session means pullChangesForEntities has already finished, for instance at the time
    // limit, so a late answer must not send an event.
    if (!session()) {
        QLO_LOG("callback called after cancellation, ignoring");
        return;
    }
    sendEventToThread(answered ? pullEvent() : pullFailedEvent());
}

bool AYSyncPullChanges::handleEventInThread(QLOAYEvent* event) {
    if (event == pullEvent()) {
        endOperationWithError(nullptr);
        return true;
    }
    if (event == pullFailedEvent()) {
        Ref<ZoError> error;
        try {
            Ref<HarloSession> s = session();
            // 1005 for a cancelled session, else 1001, the code the time limit also gives.
            error = base::qloErrorWithDomain(QLOSyncErrorDomain, s && s->isCancelled() ? 1005 : 1001, nullptr);
        } catch (...) {
            error = errorOfCurrentException();
        }
        endOperationWithError(error);
        return true;
    }
    return QLOAYOperation::handleEventInThread(event);
}

}  // namespace engine
