#pragma once
// Asynchronous operations: launched queued on the worker pool (`async`) or
// as children run at once in the calling thread (`syncFor`, `synchronous`);
// each ends exactly once, tells its notifications to its parent, its
// delegate or the observers of its base thread, and can be aborted through
// an event that reaches its deepest running child in the thread it runs in.
//
// Lock order: an operation tree's lock before the class-wide operations
// lock. Nothing is ended, and no event handled, while a lock is held that
// ending takes again.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "async/IRLProxy.hpp"
#include "async/QLOInvocation.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoLock.hpp"
#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoThread.hpp"

namespace async {

class QLOAYOperation;
class QLO_AYProxy;

extern const zo::ZoConstantString QLOAYOperationEndedNotification;
extern const zo::ZoConstantString QLOAYMarkNotification;
extern const zo::ZoConstantString AYMarkTagKey;
extern const zo::ZoConstantString AYTimeOutLengthKey;
extern const zo::ZoConstantString AYNetDBErrorDomain;
extern const zo::ZoConstantString AYIOKitErrorDomain;
extern const zo::ZoConstantString AYProgressCurrentKey;
extern const zo::ZoConstantString AYProgressTotalKey;
extern const zo::ZoConstantString AYEventDomain;
// AYErrorDomain (code 1 abort, code 2 time-out) comes from the error registry.

// Decides when a group's operations may start (implemented by the host).
class AYGroup : public zo::ZoObject {
public:
    // Asked under the operations lock before a message of the operation runs.
    virtual bool operationShouldBeLaunchedNow(QLOAYOperation* operation) = 0;
    // Told under the operations lock after each dispatched message.
    virtual void operationHasEnded(QLOAYOperation* operation) = 0;
};

// Receives a top-level operation's notifications instead of the observers.
class AYNotificationDelegate {
public:
    virtual ~AYNotificationDelegate() = default;
    virtual void operation(QLOAYOperation* operation, zo::ZoNotification* notification) = 0;
};

class AYOperationCompanion : public zo::ZoObject {
public:
    virtual void postOperationForOperation(QLOAYOperation* operation) = 0;
};

class QLOAYEvent : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOAYEvent)
public:
    QLOAYEvent() = default;
    static zo::Ref<QLOAYEvent> eventWithDomain(const zo::ZoString* domain, std::int32_t code, zo::ZoObject* userInfo);
    static zo::Ref<QLOAYEvent> initWithDomain(const zo::ZoString* domain, std::int32_t code, zo::ZoObject* userInfo) {
        return eventWithDomain(domain, code, userInfo);
    }
    zo::ZoString* domain() const { return _domain; }
    std::int32_t code() const { return _code; }
    zo::ZoObject* userInfo() const { return _info; }
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoString> _domain;
    std::int32_t _code = 0;
    zo::Ref<zo::ZoObject> _info;
};

class QLOAYOperation : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOAYOperation)
public:
    QLOAYOperation();
    ~QLOAYOperation() override;

    // ---- Launching ----
    QLO_AYProxy* async();
    QLO_AYProxy* syncFor(QLOAYOperation* parent);
    QLO_AYProxy* synchronous();
    void resetOperation();

    // ---- Class-wide ----
    static QLOAYOperation* currentOperation();
    static void _setCurrentOperation(QLOAYOperation* operation);
    static zo::ZoString* operationRunLoopMode();
    static zo::ZoThread* mainThread();
    static QLOAYEvent* abortEvent();
    static zo::ZoError* abortError();

    // ---- Relations and state ----
    QLOAYOperation* parentOperation() const { return _parentOperation.load(); }
    QLOAYOperation* mainOperation() const { return _mainOperation.load(); }
    zo::ZoThread* operationThread() const { return _currentThread.load(); }
    zo::ZoThread* baseThread() const { return _baseThread.load(); }
    bool isAsync() const { return mainOperation() != nullptr; }
    bool hasOperationEnded() const { return _operationEnded.load(); }
    bool isAborting() const { return _inAbortProcess.load(); }
    bool canAbortNow() const { return _canAbortNow.load(); }
    void setCanAbortNow(bool flag);
    bool isSilent() const { return _silent.load(); }
    void setSilent(bool flag) { _silent.store(flag); }
    std::int32_t currentMark() const { return _currentMark.load(); }
    zo::Ref<AYGroup> operationGroup() const;
    void setOperationGroup(AYGroup* group);
    AYNotificationDelegate* notificationDelegate() const { return _notificationDelegate.load(); }
    void setNotificationDelegate(AYNotificationDelegate* delegate) { _notificationDelegate.store(delegate); }
    zo::Ref<zo::ZoError> error() const;
    void setError(zo::ZoError* error);

    // ---- Private values ----
    void setInfo(zo::ZoObject* value, const zo::ZoString* key);
    zo::Ref<zo::ZoObject> infoForKey(const zo::ZoString* key) const;
    void removeInfoForKey(const zo::ZoString* key);
    zo::Ref<AYOperationCompanion> operationCompanion() const;
    void setOperationCompanion(AYOperationCompanion* companion);

    // ---- Locking: one lock per tree, the main operation's ----
    void lockOperation();
    void unlockOperation();

    // ---- Ending and running ----
    void endOperationWithError(zo::ZoError* error);
    void runOperationWithTimeOut(std::uint32_t seconds);
    void waitForOperationToEnd();
    void waitForOperationToEndInMode(const zo::ZoString* mode);

    // ---- Events and abort ----
    void sendEventToThread(QLOAYEvent* event);
    void abortOperation();

    // ---- Notifications ----
    void notifyWithName(const zo::ZoString* name, zo::ZoDictionary* infos);
    void markWithTag(std::int32_t tag) { markWithTagNotify(tag, true); }
    void markWithTagNotify(std::int32_t tag, bool notify);

    // ---- Hooks ----
    virtual bool isRunLoopBased() const { return false; }
    virtual void finalizeOperation() {}
    virtual void postOperation();
    virtual void operationWillAbort() {}
    virtual bool handleEventInThread(QLOAYEvent* event);
    virtual void handleNotificationOfChildOperation(QLOAYOperation* child, zo::ZoNotification* notification);
    virtual std::int64_t operationProgress() const { return 0; }
    virtual std::int64_t operationTotal() const { return 0; }

    // ---- Internal messages ----
    void _setCurrentThread(zo::ZoThread* thread) { _currentThread.store(thread); }
    void _setCurrentChildOperation(QLOAYOperation* child) { _currentChild.store(child); }
    QLOAYOperation* _currentChildOperation() const { return _currentChild.load(); }
    void _setupBaseThreadProxy();
    void _cleanBaseThreadProxy();
    void _setupDispatchThreadProxy();
    void _cleanDispatchThreadProxy();
    void _postNotificationBaseThread(zo::ZoNotification* notification);
    // Answers the (operation, event) pair to handle in the calling thread
    // once the caller has given its locks back; null when it travels to the
    // thread that runs the operation.
    zo::Ref<zo::ZoArray> _sendEventToThreadLocked(QLOAYEvent* event);
    void _handleEventRecursively(zo::ZoArray* pair);
    void _startAbortProcess();
    bool _endDelivered() const { return _endNotificationDelivered.load(); }

    // ---- The queue and the worker pool ----
    static void lockOperations();
    static void unlockOperations();
    static bool _lockWaitingForOperation();
    static void pushInvocation(QLOInvocation* invocation);
    static void _launchOneThread();
    static void _workerThread(zo::ZoConditionLock* startLock);
    static bool _dispatchNextOperationInQueue();
    static bool popOperation(QLOAYOperation* operation);
    static void unblockAllOperationsForGroup(AYGroup* group);
    static void endAllPendingOperationsOfGroup(AYGroup* group, zo::ZoError* error);
    static void _noLockForThread(zo::ZoThread* thread);
    static void _lockForAllThreads();
    static void _initCurrentThread() {}
    // Living workers (for tests and benchmarks).
    static unsigned workerThreadCount();
    // Waits until no message is queued or running; false when the time
    // passed first. For a clean process end in tests.
    static bool waitUntilIdle(double seconds);
    static constexpr unsigned kThreadLimit = 15;

    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<QLOProxyBase> baseProxyForSending();
    zo::Ref<QLOProxyBase> dispatchProxyForSending();
    void endAfterAbort();

    zo::Ref<QLO_AYProxy> _asyncProxy;
    std::atomic<zo::ZoThread*> _currentThread{nullptr};
    std::atomic<zo::ZoThread*> _baseThread{nullptr};
    std::atomic<QLOAYOperation*> _parentOperation{nullptr};
    std::atomic<QLOAYOperation*> _mainOperation{nullptr};
    std::atomic<QLOAYOperation*> _currentChild{nullptr};
    zo::Ref<zo::ZoLock> _operationLock;
    std::atomic<bool> _operationEnded{false};
    std::atomic<bool> _silent{false};
    std::atomic<bool> _canAbortNow{true};
    std::atomic<bool> _inAbortProcess{false};
    std::atomic<std::int32_t> _currentMark{0};
    std::atomic<bool> _endNotificationDelivered{false};
    std::atomic<AYNotificationDelegate*> _notificationDelegate{nullptr};
    // Guards the error, the group, the thread proxies and the private values.
    mutable std::mutex _stateLock;
    zo::Ref<AYGroup> _group;
    zo::Ref<zo::ZoError> _error;
    zo::Ref<QLOProxyBase> _baseThreadProxy;
    zo::Ref<QLOProxyBase> _dispatchThreadProxy;
    zo::Ref<zo::ZoMutableDictionary> _privateInfos;
};

// The launch proxy: every message becomes a queued invocation (after
// `async`) or runs at once as a child (after `syncFor`).
class QLO_AYProxy : public QLOProxyBase {
    ZO_DECLARE_CLASS(QLO_AYProxy)
public:
    QLO_AYProxy() = default;
    static zo::Ref<QLO_AYProxy> initWithOperation(QLOAYOperation* operation);
    void setAsyncLaunch(bool flag) { _asyncLaunch.store(flag); }
    bool isAsyncLaunch() const { return _asyncLaunch.load(); }
    zo::ZoObject* proxiedObject() const override { return _operation; }
    QLOAYOperation* operation() const { return _operation; }
    void forwardInvocation(QLOInvocation* invocation) override;
    bool resultReachesSender() const override { return !isAsyncLaunch(); }
    zo::Ref<zo::ZoString> description() const override;

private:
    QLOAYOperation* _operation = nullptr;
    std::atomic<bool> _asyncLaunch{false};
};

class QLOAYSimpleOperationCompanion : public AYOperationCompanion {
    ZO_DECLARE_CLASS(QLOAYSimpleOperationCompanion)
public:
    QLOAYSimpleOperationCompanion() = default;
    static zo::Ref<QLOAYSimpleOperationCompanion> initWithOperation(QLOAYOperation* operation);
    QLOAYOperation* operation() const { return _operation; }
    // Passed on to its own operation when that answers
    // "postOperationForOperation:" (by its method table).
    void postOperationForOperation(QLOAYOperation* operation) override;

private:
    QLOAYOperation* _operation = nullptr;
};

// Runs the waiting thread's run loop until the operation's end notification
// has been posted there.
class QLO_AYOperationEndWaiter : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLO_AYOperationEndWaiter)
public:
    QLO_AYOperationEndWaiter() = default;
    static zo::Ref<QLO_AYOperationEndWaiter> initWithOperation(QLOAYOperation* operation);
    void waitInMode(const zo::ZoString* mode);
    void operationEnded(zo::ZoNotification* notification);

private:
    zo::Ref<QLOAYOperation> _operation;
    std::atomic<bool> _finished{false};
};

}  // namespace async
