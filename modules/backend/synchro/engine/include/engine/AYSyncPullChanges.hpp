#pragma once
// The asynchronous pull: asks the session to mingle the framework's changes
// (in the background, on a framework thread) and waits on the calling
// thread's run loop until the session calls back. Run through the base
// layer's synchronous form on the sync thread; then read `error` and
// `didPullChanges`. The wait has a limit (error 1001 after it) and can be
// aborted (the abort error).

#include <mutex>

#include "async/QLOAYOperation.hpp"
#include "tressel/HarloSession.hpp"

namespace engine {

class AYSyncPullChanges : public async::QLOAYOperation {
    ZO_DECLARE_CLASS(AYSyncPullChanges)
public:
    AYSyncPullChanges() = default;
    static zo::Ref<AYSyncPullChanges> initWithSession(tressel::HarloSession* session);

    static async::QLOAYEvent* pullEvent();        // "PullEvent", 0
    static async::QLOAYEvent* pullFailedEvent();  // "PullEventFailed", 0

    // How long the wait for the framework lasts: 30 minutes unless set.
    static void setPullTimeLimit(double seconds);
    static double pullTimeLimit();

    bool isRunLoopBased() const override { return true; }
    // Only the entities the session lets the client pull are asked for.
    void pullChangesForEntities(const zo::ZoArray* entityNames);
    // The framework's callback; may come on any thread.
    void _pullChange(tressel::HarloClient* client, tressel::HarloSession* session);
    bool handleEventInThread(async::QLOAYEvent* event) override;
    void operationWillAbort() override {}
    // A request was made and its wait returned, whatever the error.
    bool didPullChanges() const { return _didPullChanges; }

    // Runs pullChangesForEntities synchronously on the calling thread.
    void runPullForEntities(const zo::ZoArray* entityNames);

private:
    zo::Ref<tressel::HarloSession> session() const;
    void endWaitWithError(zo::ZoError* error);

    mutable std::mutex _sessionLock;  // the callback reads the session on its own thread
    zo::Ref<tressel::HarloSession> _session;
    bool _didPullChanges = false;
};

}  // namespace engine
