// The class-wide half of the operations: one queue of messages for the
// asynchronously launched operations, at most 15 worker threads that run
// them, and the operation groups that hold messages back or end them.

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "async/QLOAYOperation.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoError_QLO.hpp"
#include "base/ZoException_QLO.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

using namespace base;

namespace async {

namespace {

// Each worker's thread dictionary holds, under this key, the ends put off by
// endAllPendingOperationsOfGroup: arrays of an invocation and, if there is one, an error. The
// dispatcher drains them once the queue is unlocked.
constexpr const char* kPendingToEndKey = "QLOAYPendingOperationsToEnd";

// The three lists are guarded by lock, whose condition is 1 while pending has entries and 0
// otherwise. A message sits in pending or blocked; once chosen it leaves both, and its operation
// stands in running until the dispatch is over.
struct Queue {
    Ref<ZoConditionLock> lock = ZoConditionLock::lockWithCondition(0);
    std::deque<Ref<QLOInvocation>> pending;
    std::deque<Ref<QLOInvocation>> blocked;
    std::vector<Ref<QLOAYOperation>> running;
    std::atomic<unsigned> threadCount{0};
    // Outlasts the entry in running: it drops only after the put-off ends are done, so
    // waitUntilIdle cannot report idle between the two.
    std::atomic<unsigned> busy{0};  // dispatches in progress
    // Set while a group's operationHasEnded runs with the queue locked. Group calls made from that
    // thread see it and skip locking, since they would otherwise wait for a lock their own thread
    // holds.
    std::atomic<ZoThread*> groupCallbackThread{nullptr};
    std::atomic<ZoThread*> noLockThread{nullptr};
};

Queue& queue() {
    static Queue* const q = new Queue();  // lives as long as the process
    return *q;
}

thread_local bool tIsWorker = false;

QLOAYOperation* operationOf(const QLOInvocation* inv) { return cast<QLOAYOperation>(inv->target()); }

bool isRunning(const Queue& q, const QLOAYOperation* op) {
    return std::any_of(q.running.begin(), q.running.end(), [op](const auto& r) { return r.get() == op; });
}

// A null group matches every operation, so unblocking or ending with null acts on the whole queue.
bool inGroup(QLOAYOperation* op, AYGroup* group) { return !group || op->operationGroup().get() == group; }

void notifyMark(QLOAYOperation* op, std::int32_t tag) {
    if (!op->isSilent()) {
        auto infos = ZoDictionary::dictionaryWithPairs({{AYMarkTagKey.get(), ZoNumber::numberWithInt(tag)}});
        op->notifyWithName(QLOAYMarkNotification, infos);
    }
}

void endPending(QLOAYOperation* op, ZoError* error) {
    QLO_LOG("Ending pending %@ with error %@", op, error);
    op->endOperationWithError(error);
}

Ref<ZoError> errorFromException(std::exception_ptr p) { return qlo_syncError(ZoException::fromCurrent(p)); }

}  // namespace

unsigned QLOAYOperation::workerThreadCount() { return queue().threadCount.load(); }

// Polls every 2 ms, testing for idle before the time limit, so even zero seconds gets one look.
// Blocked messages don't count: true may come back while a group still holds some. Called from
// inside a dispatched message it can only time out, because that dispatch keeps busy above zero.
bool QLOAYOperation::waitUntilIdle(double seconds) {
    Queue& q = queue();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        lockOperations();
        const bool idle = q.pending.empty() && q.running.empty() && q.busy.load() == 0;
        unlockOperations();
        if (idle) return true;
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void QLOAYOperation::lockOperations() {
    Queue& q = queue();
    if (q.noLockThread.load() == ZoThread::currentThread()) return;
    q.lock->lock();
}

// The condition is worked out afresh at each unlock, so a change to pending wakes waiting workers
// only once this has run. With two messages left it becomes 1, and after the last is taken, 0.
void QLOAYOperation::unlockOperations() {
    Queue& q = queue();
    if (q.noLockThread.load() == ZoThread::currentThread()) return;
    q.lock->unlockWithCondition(q.pending.empty() ? 0 : 1);
}

// Returns false after 20 seconds without work, and then the lock is not held.
bool QLOAYOperation::_lockWaitingForOperation() {
    Queue& q = queue();
    if (q.noLockThread.load() == ZoThread::currentThread()) return true;
    return q.lock->lockWhenConditionBeforeDate(1, ZoDate::dateWithTimeIntervalSinceNow(20));
}

// One thread at a time has this exemption; a second call replaces the first. For that thread,
// locking and unlocking do nothing.
void QLOAYOperation::_noLockForThread(ZoThread* thread) { queue().noLockThread.store(thread); }
void QLOAYOperation::_lockForAllThreads() { queue().noLockThread.store(nullptr); }

void QLOAYOperation::pushInvocation(QLOInvocation* invocation) {
    Queue& q = queue();
    Ref<QLOAYOperation> op(operationOf(invocation));
    if (!op) return;
    op->_setupBaseThreadProxy();
    // Told before the queue is locked (an observer or delegate may come back
    // here) and before a worker can mark it running.
    op->_currentMark.store(-3);
    notifyMark(op, -3);
    lockOperations();
    q.pending.emplace_back(invocation);
    _launchOneThread();
    unlockOperations();
}

// Waits for the new worker to report before returning. The worker counts itself first, so a caller
// launching several in a row sees each one: at 14 threads the first call makes 15 and the next
// returns at once. The worker reports before its loop asks for the queue lock, which the caller
// may be holding.
void QLOAYOperation::_launchOneThread() {
    Queue& q = queue();
    if (q.threadCount.load() >= kThreadLimit) return;
    auto start = ZoConditionLock::lockWithCondition(0);
    ZoThread::detachNewThreadWithBlock([start] { _workerThread(start); });
    start->lockWhenCondition(1);
    start->unlock();
}

void QLOAYOperation::_workerThread(ZoConditionLock* startLock) {
    Queue& q = queue();
    tIsWorker = true;
    _initCurrentThread();
    const unsigned n = q.threadCount.fetch_add(1) + 1;
    QLO_LOG("Current thread count is %i (++)", static_cast<int>(n));
    startLock->lock();
    startLock->unlockWithCondition(1);
    for (;;) {
        try {
            // A timed-out wait still takes the lock, so the dispatcher is entered locked either
            // way and finds a message that arrived just after the time-out.
            if (!_lockWaitingForOperation()) lockOperations();
            if (!_dispatchNextOperationInQueue()) break;
        } catch (...) {
            // Nothing may leave a worker; the dispatcher holds no lock here.
            auto e = ZoException::fromCurrent(std::current_exception());
            QLO_LOG("Worker caught exception %@", e.get());
        }
    }
    // The count drops before the queue is unlocked. A push therefore cannot see this departing
    // worker as still available and skip launching another.
    const unsigned left = q.threadCount.fetch_sub(1) - 1;
    QLO_LOG("Current thread count is %i (--)", static_cast<int>(left));
    unlockOperations();
}

// Entered with the queue locked. Returns true, unlocked, after running one message; returns false,
// still locked, when nothing can be launched, which ends the worker.
bool QLOAYOperation::_dispatchNextOperationInQueue() {
    Queue& q = queue();
    Ref<QLOInvocation> chosen;
    Ref<QLOAYOperation> op;
    for (;;) {
        std::vector<std::pair<Ref<QLOAYOperation>, Ref<ZoError>>> denied;
        std::vector<Ref<QLOAYOperation>> blockedNow;
        for (auto it = q.pending.begin(); it != q.pending.end();) {
            Ref<QLOAYOperation> candidate(operationOf(*it));
            // One message of an operation at a time: the next waits its turn.
            if (isRunning(q, candidate)) {
                ++it;
                continue;
            }
            Ref<AYGroup> group = candidate->operationGroup();
            bool launch = true;
            if (group) {
                // The group is asked with the queue locked. If it raises, that counts as a refusal
                // and is sorted below like any other.
                try {
                    launch = group->operationShouldBeLaunchedNow(candidate);
                } catch (...) {
                    launch = false;
                    QLO_LOG("%@ raised while asked about %@", group.get(), candidate.get());
                }
            }
            if (launch) {
                chosen = *it;
                op = candidate;
                q.pending.erase(it);
                break;
            }
            // A refusal with an error set on the operation is final and ends it. Without one the
            // message is parked in blocked until the group unblocks it, it is ended, or it is
            // popped.
            if (Ref<ZoError> e = candidate->error()) {
                QLO_LOG("%@ denies operation %@ with error: %@", group.get(), candidate.get(), e.get());
                denied.emplace_back(candidate, e);
                it = q.pending.erase(it);
            } else {
                QLO_LOG("%@ blocks operation %@", group.get(), candidate.get());
                // An operation already marked -4, say through an earlier message, is parked again
                // without a second notification.
                if (candidate->currentMark() != -4) {
                    candidate->_currentMark.store(-4);
                    blockedNow.push_back(candidate);
                }
                q.blocked.push_back(*it);
                it = q.pending.erase(it);
            }
        }
        if (chosen) {
            // Raised under the same lock that took the message out of pending, so no observer
            // finds the queue empty with this dispatch uncounted.
            q.busy.fetch_add(1);
            q.running.push_back(op);
            op->_setCurrentThread(ZoThread::currentThread());
            op->_setupDispatchThreadProxy();
            unlockOperations();
            for (auto& [d, e] : denied) d->endOperationWithError(e);
            for (auto& b : blockedNow) notifyMark(b, -4);
            break;
        }
        if (denied.empty() && blockedNow.empty()) return false;  // the lock stays held
        // Ending takes the operation's own lock, which comes first: end
        // them with the queue unlocked, then look again.
        unlockOperations();
        for (auto& [d, e] : denied) d->endOperationWithError(e);
        for (auto& b : blockedNow) notifyMark(b, -4);
        lockOperations();
    }

    _setCurrentOperation(op);
    QLO_LOG("Dispatching async -[%@ %s]", op.get(), chosen->selectorName().c_str());
    op->markWithTag(-2);
    Ref<ZoError> raised;
    try {
        chosen->invokeWithTarget(op);
    } catch (...) {
        auto e = ZoException::fromCurrent(std::current_exception());
        QLO_LOG("Async operation %@ raised exception %@", op.get(), e.get());
        raised = errorFromException(std::current_exception());
    }
    // A run-loop based operation is ended here only if its message raised; otherwise its end must
    // come from elsewhere. Others end as soon as the message returns, with whatever error they
    // hold.
    try {
        if (raised)
            op->endOperationWithError(raised);
        else if (!op->isRunLoopBased())
            op->endOperationWithError(op->error());
    } catch (...) {
        QLO_LOG("Ending %@ raised", op.get());
    }
    _setCurrentOperation(nullptr);
    // Events still queued for this thread, before the queue lock (which
    // comes after the operation's own).
    try {
        TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0, true);
    } catch (...) {
    }
    lockOperations();
    if (Ref<AYGroup> group = op->operationGroup()) {
        q.groupCallbackThread.store(ZoThread::currentThread());
        try {
            group->operationHasEnded(op);
        } catch (...) {
            QLO_LOG("%@ raised when told that %@ has ended", group.get(), op.get());
        }
        q.groupCallbackThread.store(nullptr);
    }
    chosen = nullptr;
    op->_cleanBaseThreadProxy();
    op->_cleanDispatchThreadProxy();
    // Until this entry goes, no other message of the operation can be chosen, so the group has
    // heard of the end and the proxies are cleaned before the next one starts.
    auto it = std::find_if(q.running.begin(), q.running.end(), [&](const auto& r) { return r.get() == op.get(); });
    if (it != q.running.end()) q.running.erase(it);
    unlockOperations();

    auto* d = ZoThread::currentThread()->threadDictionary();
    Ref<ZoMutableArray> toEnd(cast<ZoMutableArray>(d->objectForKey(std::string_view(kPendingToEndKey))));
    if (toEnd) {
        // Taken out of the dictionary before the loop, so ends scheduled meanwhile go to a new
        // list and cannot disturb this one. The reference in toEnd keeps the array alive.
        d->removeObjectForKey(std::string_view(kPendingToEndKey));
        for (const auto& entry : *toEnd) {
            auto* pair = cast<ZoArray>(entry.get());
            auto* inv = pair ? cast<QLOInvocation>(pair->objectAtIndex(0)) : nullptr;
            if (!inv) continue;
            ZoError* e = pair->count() > 1 ? cast<ZoError>(pair->objectAtIndex(1)) : nullptr;
            Ref<QLOAYOperation> o(operationOf(inv));
            if (o) endPending(o, e);
        }
    }
    q.busy.fetch_sub(1);
    return true;
}

// Takes no lock, so the caller must hold the queue's. Removes one message at most, looking in
// pending before blocked; an operation with two waiting needs two calls. A message already running
// is not found.
bool QLOAYOperation::popOperation(QLOAYOperation* operation) {
    Queue& q = queue();
    QLO_LOG("try Dequeuing %@", operation);
    bool removed = false;
    for (auto* list : {&q.pending, &q.blocked}) {
        auto it = std::find_if(list->begin(), list->end(),
                               [operation](const auto& inv) { return operationOf(inv) == operation; });
        if (it != list->end()) {
            list->erase(it);
            removed = true;
            break;
        }
    }
    QLO_LOG("result is: %s", removed ? "YES" : "NO");
    return removed;
}

void QLOAYOperation::unblockAllOperationsForGroup(AYGroup* group) {
    Queue& q = queue();
    const bool take = q.groupCallbackThread.load() != ZoThread::currentThread();
    if (take) lockOperations();
    int moved = 0;
    // Walking backwards while pushing to the front keeps the order: blocked A, B, C lands in
    // pending as A, B, C, ahead of what was already there.
    for (auto i = q.blocked.size(); i-- > 0;) {
        QLOAYOperation* op = operationOf(q.blocked[i]);
        if (op && inGroup(op, group)) {
            q.pending.push_front(q.blocked[i]);
            q.blocked.erase(q.blocked.begin() + static_cast<std::ptrdiff_t>(i));
            ++moved;
        }
    }
    QLO_LOG("Unblocking %i operations for group %@", moved, static_cast<ZoObject*>(group));
    for (int i = 0; i < moved; ++i) _launchOneThread();
    if (take) unlockOperations();
}

// Ends waiting messages only; running ones are left alone. They are collected under the lock and
// ended after it is released, because ending takes the operation's own lock, which must come
// before the queue's.
void QLOAYOperation::endAllPendingOperationsOfGroup(AYGroup* group, ZoError* error) {
    Queue& q = queue();
    const bool inCallback = q.groupCallbackThread.load() == ZoThread::currentThread();
    if (!inCallback) lockOperations();
    std::vector<Ref<QLOInvocation>> taken;
    for (auto* list : {&q.blocked, &q.pending}) {
        // Backwards, so erasing does not shift the entries still to be visited. Blocked A, B and
        // pending C, D are thus ended as B, A, D, C.
        for (auto i = list->size(); i-- > 0;) {
            QLOAYOperation* op = operationOf((*list)[i]);
            if (op && inGroup(op, group)) {
                taken.push_back((*list)[i]);
                list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    if (!inCallback) unlockOperations();
    if (taken.empty()) return;
    // Inside a message on a worker, or inside the group's own callback
    // (the queue lock held), the ends wait for the dispatcher.
    if (inCallback || (tIsWorker && currentOperation())) {
        auto* d = ZoThread::currentThread()->threadDictionary();
        auto* list = cast<ZoMutableArray>(d->objectForKey(std::string_view(kPendingToEndKey)));
        if (!list) {
            auto fresh = ZoMutableArray::array();
            d->setObject(fresh, std::string_view(kPendingToEndKey));
            list = fresh.get();
        }
        // A null error is left out of the array, and the dispatcher reads a count of 1 as no
        // error.
        for (auto& inv : taken)
            list->addObject(error ? ZoArray::arrayWithObjects({inv.get(), error}) : ZoArray::arrayWithObject(inv));
        QLO_LOG("Scheduling %i operations to end with error %@", static_cast<int>(taken.size()), error);
        return;
    }
    for (auto& inv : taken)
        if (Ref<QLOAYOperation> op{operationOf(inv)}) endPending(op, error);
}

}  // namespace async
