/*
 * Runs an operation on the queue or inside the calling thread, and carries its events, aborts, end
 * and notifications between the threads involved. async() and syncFor() reset the state and return
 * a proxy; a message sent to it is pushed to the queue or run in place by forwardInvocation, which
 * records the thread and the parent-child links that events follow. endOperationWithError lets the
 * first end win, then runs the hooks and notifies. The operation lock, shared by a main operation
 * and its children, keeps ending and event sending apart; `_stateLock` guards the held references.
 * Notifications go to a parent, a delegate, or observers on the base thread.
 */
#include "async/QLOAYOperation.hpp"

#include <chrono>

#include "async/AYPerformPool.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoError_QLO.hpp"
#include "base/ZoException_QLO.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

using namespace base;

namespace async {

constinit const ZoConstantString QLOAYOperationEndedNotification("QLOAYOperationEndedNotification");
constinit const ZoConstantString QLOAYMarkNotification("QLOAYMarkNotification");
constinit const ZoConstantString AYMarkTagKey("AYMarkTagKey");
constinit const ZoConstantString AYTimeOutLengthKey("AYTimeOutLengthKey");
constinit const ZoConstantString AYNetDBErrorDomain("AYNetDBErrorDomain");
constinit const ZoConstantString AYIOKitErrorDomain("AYIOKitErrorDomain");
constinit const ZoConstantString AYProgressCurrentKey("AYProgressCurrentKey");
constinit const ZoConstantString AYProgressTotalKey("AYProgressTotalKey");
constinit const ZoConstantString AYEventDomain("AYEventDomain");

namespace {
constinit const ZoConstantString kRunLoopMode("QLOAYOperationRunLoopMode");
constexpr const char* kCurrentOperationKey = "QLOAYCurrentOperation";
constinit const ZoConstantString kCompanionKey("_AY_OPERATION_COMPANION");

// Stays null until one of the calls that record it is made on the main thread, so mainThread() may
// return null before that.
std::atomic<ZoThread*> gMainThread{nullptr};

void recordMainThreadIfNeeded() {
    // Calls from other threads fall through and record nothing.
    if (gMainThread.load()) return;
    if (ZoRunLoop::currentRunLoop() == ZoRunLoop::mainRunLoop()) {
        ZoThread* expected = nullptr;
        gMainThread.compare_exchange_strong(expected, ZoThread::currentThread());
        QLOAYOperation::_initCurrentThread();
    }
}

// One abort event and one abort error serve the whole process. handleEventInThread recognises the
// event by its address, so another event with the same domain and code is not an abort.
struct Shared {
    Ref<ZoError> abortError;
    Ref<QLOAYEvent> abortEvent;
    Shared() {
        abortError = ZoError::errorWithDomain(
            AYErrorDomain, 1,
            ZoDictionary::dictionaryWithPairs({{ZoLocalizedDescriptionKey.get(), ZoStr("Async Operation was aborted")}}));
        abortEvent = QLOAYEvent::eventWithDomain(ZoStr("AYEventDomain"), -1, nullptr);
    }
};

Shared& shared() {
    static Shared* const s = [] {
        auto* p = new Shared();  // lives as long as the process
        recordMainThreadIfNeeded();
        return p;
    }();
    return *s;
}

Ref<ZoError> errorFromException(std::exception_ptr p) {
    Ref<ZoException> e = ZoException::fromCurrent(p);
    return qlo_syncError(e);
}

bool isEndName(const ZoString* name) { return name && name->isEqualToString(QLOAYOperationEndedNotification.get()); }

}  // namespace

ZO_DEFINE_CLASS(QLOAYEvent, ZoObject)
ZO_DEFINE_CLASS(QLOAYOperation, ZoObject)
ZO_DEFINE_CLASS(QLO_AYProxy, ZoObject)
ZO_DEFINE_CLASS(QLOAYSimpleOperationCompanion, ZoObject)
ZO_DEFINE_CLASS(QLO_AYOperationEndWaiter, ZoObject)

// ---- QLOAYEvent ----

Ref<QLOAYEvent> QLOAYEvent::eventWithDomain(const ZoString* domain, std::int32_t code, ZoObject* userInfo) {
    auto e = make<QLOAYEvent>();
    // Copied, so that a later change to the caller's string does not alter the event.
    e->_domain = domain ? static_ref_cast<ZoString>(domain->copy()) : nullptr;
    e->_code = code;
    e->_info = userInfo;
    return e;
}

Ref<ZoString> QLOAYEvent::description() const {
    return ZoString::stringWithFormat("<%@ %p: %@ %i>", ZoStr(className()).get(), static_cast<const void*>(this),
                                      _domain.get(), static_cast<int>(_code));
}

// ---- Creation ----

QLOAYOperation::QLOAYOperation() : _operationLock(ZoLock::lockObject()) { shared(); }

QLOAYOperation::~QLOAYOperation() = default;

QLOAYEvent* QLOAYOperation::abortEvent() { return shared().abortEvent; }
ZoError* QLOAYOperation::abortError() { return shared().abortError; }

// ---- Launching ----

QLO_AYProxy* QLOAYOperation::async() {
    // The proxy is made once and reused by later launches, each of which sets its mode again.
    if (!_asyncProxy) _asyncProxy = QLO_AYProxy::initWithOperation(this);
    _asyncProxy->setAsyncLaunch(true);
    _parentOperation.store(nullptr);
    resetOperation();
    _baseThread.store(ZoThread::currentThread());
    _currentThread.store(nullptr);
    // Published last: an abort from another thread acts once it sees the
    // main operation, and must then find the state reset and the base thread
    // set, or its end would reach no run loop or be wiped by the reset.
    _mainOperation.store(this);
    return _asyncProxy;
}

// The child takes over the main operation of its parent. If A is launched asynchronously, runs B,
// and B runs C, all three have A as main operation and share its lock. With no parent the main
// operation is null, and abortOperation just logs.
QLO_AYProxy* QLOAYOperation::syncFor(QLOAYOperation* parent) {
    if (!_asyncProxy) _asyncProxy = QLO_AYProxy::initWithOperation(this);
    _mainOperation.store(parent ? parent->mainOperation() : nullptr);
    _parentOperation.store(parent);
    resetOperation();
    _asyncProxy->setAsyncLaunch(false);
    return _asyncProxy;
}

// The parent is the operation now running on the calling thread, or null outside any.
QLO_AYProxy* QLOAYOperation::synchronous() { return syncFor(currentOperation()); }

// Makes an operation usable again after it has ended. The error is cleared directly because
// setError would log a change of an existing error.
void QLOAYOperation::resetOperation() {
    {
        std::lock_guard<std::mutex> g(_stateLock);
        _error = nullptr;
    }
    _operationEnded.store(false);
    _inAbortProcess.store(false);
    _endNotificationDelivered.store(false);
    _currentMark.store(0);
}

// ---- Class-wide ----

QLOAYOperation* QLOAYOperation::currentOperation() {
    auto* d = ZoThread::currentThread()->threadDictionary();
    return cast<QLOAYOperation>(d->objectForKey(std::string_view(kCurrentOperationKey)));
}

void QLOAYOperation::_setCurrentOperation(QLOAYOperation* operation) {
    auto* d = ZoThread::currentThread()->threadDictionary();
    if (operation)
        d->setObject(operation, std::string_view(kCurrentOperationKey));
    else
        d->removeObjectForKey(std::string_view(kCurrentOperationKey));
}

ZoString* QLOAYOperation::operationRunLoopMode() {
    recordMainThreadIfNeeded();
    return kRunLoopMode.get();
}

ZoThread* QLOAYOperation::mainThread() {
    recordMainThreadIfNeeded();
    return gMainThread.load();
}

// ---- State ----

Ref<AYGroup> QLOAYOperation::operationGroup() const {
    std::lock_guard<std::mutex> g(_stateLock);
    return _group;
}

void QLOAYOperation::setOperationGroup(AYGroup* group) {
    // Declared before the guard, so it is destroyed after the unlock: releasing the old group may
    // run code that comes back to this operation, and `_stateLock` is not recursive.
    Ref<AYGroup> old;
    std::lock_guard<std::mutex> g(_stateLock);
    if (_group.get() == group) return;
    old = _group;
    _group = group;
}

Ref<ZoError> QLOAYOperation::error() const {
    std::lock_guard<std::mutex> g(_stateLock);
    return _error;
}

// Setting the same error again is ignored. A different one replaces the first and is logged,
// outside the lock because the log asks objects for their descriptions.
void QLOAYOperation::setError(ZoError* error) {
    Ref<ZoError> old;
    {
        std::lock_guard<std::mutex> g(_stateLock);
        if (_error.get() == error) return;
        old = _error;
        _error = error;
    }
    if (old) QLO_LOG("%@ is setting its error twice (current is %@ and new is %@)", this, old.get(), error);
}

// Completes an abort that had to wait. If the flag is false when the abort event arrives,
// _startAbortProcess just marks the operation as aborting; turning the flag to true later ends it
// here, on the thread that makes this call. Setting an unchanged value does nothing.
void QLOAYOperation::setCanAbortNow(bool flag) {
    if (_canAbortNow.exchange(flag) == flag) return;
    if (flag && _inAbortProcess.load() && !_operationEnded.load()) endAfterAbort();
}

void QLOAYOperation::endAfterAbort() {
    // Called while the operation still counts as running, before any end hook or notification.
    operationWillAbort();
    Ref<ZoError> e = error();
    endOperationWithError(e ? e.get() : abortError());
}

// ---- Private values ----

void QLOAYOperation::setInfo(ZoObject* value, const ZoString* key) {
    if (!key) return;
    std::lock_guard<std::mutex> g(_stateLock);
    // The dictionary is made on first use; readers treat its absence as no values.
    if (!_privateInfos) _privateInfos = ZoMutableDictionary::dictionary();
    _privateInfos->setValue(value, const_cast<ZoString*>(key));
}

Ref<ZoObject> QLOAYOperation::infoForKey(const ZoString* key) const {
    std::lock_guard<std::mutex> g(_stateLock);
    // The reference is taken under the lock, so the value survives a removal by another thread.
    return _privateInfos && key ? Ref<ZoObject>(_privateInfos->objectForKey(key)) : nullptr;
}

void QLOAYOperation::removeInfoForKey(const ZoString* key) {
    // Destroyed after the guard, so the removed value is released without `_stateLock` held.
    Ref<ZoObject> old;
    std::lock_guard<std::mutex> g(_stateLock);
    if (!_privateInfos || !key) return;
    old = _privateInfos->objectForKey(key);
    _privateInfos->removeObjectForKey(key);
}

Ref<AYOperationCompanion> QLOAYOperation::operationCompanion() const {
    return cast<AYOperationCompanion>(infoForKey(kCompanionKey.get()));
}

void QLOAYOperation::setOperationCompanion(AYOperationCompanion* companion) {
    if (companion)
        setInfo(companion, kCompanionKey.get());
    else
        removeInfoForKey(kCompanionKey.get());
}

// ---- Locking ----

void QLOAYOperation::lockOperation() {
    QLOAYOperation* main = mainOperation();
    if (parentOperation() && main && main != this) {
        main->lockOperation();
        return;
    }
    _operationLock->lock();
}

void QLOAYOperation::unlockOperation() {
    QLOAYOperation* main = mainOperation();
    if (parentOperation() && main && main != this) {
        main->unlockOperation();
        return;
    }
    _operationLock->unlock();
}

// ---- Thread proxies ----

namespace {
// The thread proxies hold no reference to the operation: the queued
// messages do, and the operation owns its proxies.
Ref<QLOProxyBase> proxyInCallingThread(ZoObject* object) {
    Ref<QLOProxyBase> p = inLoop(object, ZoRunLoop::currentRunLoop());
    if (auto* irl = dynamic_cast<_IRLProxy*>(p.get())) irl->setProxyShouldRetainOriginalObject(false);
    if (auto* m = dynamic_cast<_IRLMainProxy*>(p.get())) m->setProxyShouldRetainOriginalObject(false);
    return p;
}
Ref<QLOProxyBase> proxyIntoThread(ZoObject* object, ZoThread* thread) {
    if (!thread) return nullptr;
    Ref<QLOProxyBase> p;
    // Another thread's proxy is built directly, because inLoop called on the main thread gives a
    // main-thread proxy whatever run loop is passed.
    if (thread == ZoThread::mainThread())
        p = inMainLoopWait(object, false);
    else
        p = _IRLProxy::initWithObject(object, nullptr, thread->runLoop(), false);
    if (auto* irl = dynamic_cast<_IRLProxy*>(p.get())) irl->setProxyShouldRetainOriginalObject(false);
    if (auto* m = dynamic_cast<_IRLMainProxy*>(p.get())) m->setProxyShouldRetainOriginalObject(false);
    return p;
}
}  // namespace

void QLOAYOperation::_setupBaseThreadProxy() {
    // Built before the lock is taken. It is bound to the run loop of the calling thread, so this
    // must be called on the thread that is to receive the messages.
    auto p = proxyInCallingThread(this);
    Ref<QLOProxyBase> old;
    std::lock_guard<std::mutex> g(_stateLock);
    old = _baseThreadProxy;
    _baseThreadProxy = p;
}

void QLOAYOperation::_cleanBaseThreadProxy() {
    Ref<QLOProxyBase> old;
    std::lock_guard<std::mutex> g(_stateLock);
    old.swap(_baseThreadProxy);
}

void QLOAYOperation::_setupDispatchThreadProxy() {
    auto p = proxyInCallingThread(this);
    Ref<QLOProxyBase> old;
    std::lock_guard<std::mutex> g(_stateLock);
    old = _dispatchThreadProxy;
    _dispatchThreadProxy = p;
}

void QLOAYOperation::_cleanDispatchThreadProxy() {
    Ref<QLOProxyBase> old;
    {
        std::lock_guard<std::mutex> g(_stateLock);
        old.swap(_dispatchThreadProxy);
    }
    // Events still queued for the finished dispatch are thrown away. This must run on the dispatch
    // thread, as cancelPerforms ignores calls from elsewhere.
    if (old) cancelProxyPerforms(old);
}

Ref<QLOProxyBase> QLOAYOperation::baseProxyForSending() {
    {
        std::lock_guard<std::mutex> g(_stateLock);
        if (_baseThreadProxy) return _baseThreadProxy;
    }
    // Given up after a dispatch while this message still runs: a fresh one
    // into the same thread.
    return proxyIntoThread(this, baseThread());
}

// Returns null when the operation has no thread, in which case the event is handled by the
// sender's own thread.
Ref<QLOProxyBase> QLOAYOperation::dispatchProxyForSending() {
    {
        std::lock_guard<std::mutex> g(_stateLock);
        if (_dispatchThreadProxy) return _dispatchThreadProxy;
    }
    return proxyIntoThread(this, operationThread());
}

// ---- Notifications ----

void QLOAYOperation::markWithTagNotify(std::int32_t tag, bool notify) {
    // The mark is stored even when the operation is silent or no notification is wanted.
    _currentMark.store(tag);
    if (notify && !isSilent()) {
        auto infos = ZoDictionary::dictionaryWithPairs({{AYMarkTagKey.get(), ZoNumber::numberWithInt(tag)}});
        notifyWithName(QLOAYMarkNotification, infos);
    }
}

// Picks one receiver: the parent if there is one, else the delegate, else observers on the base
// thread, else observers on the calling thread. Silence suppresses everything but the end. A
// child's end is not passed on, since its parent runs it in place and sees it return.
void QLOAYOperation::notifyWithName(const ZoString* name, ZoDictionary* infos) {
    const bool isEnd = isEndName(name);
    if (isSilent() && !isEnd) return;
    QLOAYOperation* parent = parentOperation();
    if (parent && isEnd) return;
    Ref<ZoNotification> n = ZoNotification::notificationWithName(name, this, infos);
    if (parent) {
        QLO_LOG("%@ notifies %@ to parent operation %@", this, name, parent);
        parent->handleNotificationOfChildOperation(this, n);
        return;
    }
    if (AYNotificationDelegate* d = notificationDelegate()) {
        // The delegate is called on the thread that notifies, not on the base thread.
        d->operation(this, n);
        return;
    }
    if (baseThread()) {
        if (Ref<QLOProxyBase> p = baseProxyForSending()) {
            QLO_LOG("%@ notifies %@ to observers in base thread", this, name);
            // Queued without waiting, so observers may run after this call has returned; they see
            // the notification once the base thread turns its run loop.
            p->call<QLOAYOperation>("_postNotificationBaseThread:",
                                    [n](QLOAYOperation& op) { op._postNotificationBaseThread(n); });
        }
        return;
    }
    QLO_LOG("%@ notifies %@ to observers", this, name);
    ZoNotificationCenter::defaultCenter()->postNotification(n);
}

void QLOAYOperation::_postNotificationBaseThread(ZoNotification* notification) {
    ZoNotificationCenter::defaultCenter()->postNotification(notification);
    // Set after the observers have been called, so that waitForOperationToEndInMode does not
    // return before they have seen the end.
    if (isEndName(notification->name())) _endNotificationDelivered.store(true);
}

void QLOAYOperation::handleNotificationOfChildOperation(QLOAYOperation*, ZoNotification*) {}

void QLOAYOperation::postOperation() {
    if (Ref<AYOperationCompanion> c = operationCompanion()) c->postOperationForOperation(this);
}

// ---- Ending ----

void QLOAYOperation::endOperationWithError(ZoError* error) {
    // A hook or observer may drop the last outside reference while this method is still running.
    Ref<QLOAYOperation> keep(this);
    Ref<ZoError> given(error);
    lockOperation();
    if (_operationEnded.load()) {
        unlockOperation();
        return;
    }
    // During an abort the operation ends with the abort error, whatever was given.
    if (_inAbortProcess.exchange(false)) given = abortError();
    setError(given);
    // Changed together with the thread under the lock, so that sendEventToThread and
    // abortOperation find either a running operation or an ended one, never a half-ended one.
    _operationEnded.store(true);
    _currentThread.store(nullptr);
    // Released before the hooks, because they may call methods that take the same lock.
    unlockOperation();

    // Stops the run loop of the calling thread, so that runOperationWithTimeOut returns when the
    // end comes from the thread it runs on.
    if (isRunLoopBased()) TQRunLoopStop(TQRunLoopGetCurrent());
    if (!given) finalizeOperation();
    postOperation();
    if (!parentOperation()) notifyWithName(QLOAYOperationEndedNotification, nullptr);
}

// Turns the run loop until the operation has ended. Each turn returns after one handled source and
// the next starts with the full limit, so the limit counts from the last source: with 30 seconds
// and a source handled at 20, the time-out falls at 50.
void QLOAYOperation::runOperationWithTimeOut(std::uint32_t seconds) {
    if (!isRunLoopBased()) {
        ZoAssertionHandler::currentHandler()->handleFailureInMethod(
            "runOperationWithTimeOut:", this, ZoStr(__FILE__), __LINE__,
            "Can't call runOperationWithTimeOut if operation is not declared as run-loop based");
    }
    // Zero means no time-out: the loop then runs in long turns and starts another whenever one
    // expires.
    const double limit = seconds == 0 ? 100000.0 : static_cast<double>(seconds);
    using Clock = std::chrono::steady_clock;
    while (!hasOperationEnded()) {
        const auto start = Clock::now();
        TQRunLoopRunResult r = TQRunLoopRunInMode(ZoDefaultRunLoopMode, limit, true);
        // An empty mode sleeps out its limit and says so as Finished.
        if ((r == kTQRunLoopRunTimedOut || r == kTQRunLoopRunFinished) && seconds != 0 && !hasOperationEnded()) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            // Allows a millisecond for a timer that fires a little early: with a limit of 30, an
            // elapsed 29.9995 counts as a time-out. A shorter turn is logged and the loop goes on.
            if (elapsed + 0.001 >= static_cast<double>(seconds)) {
                auto info = ZoDictionary::dictionaryWithPairs(
                    {{ZoLocalizedDescriptionKey.get(), ZoStr("Async Operation timed out")},
                     {AYTimeOutLengthKey.get(), ZoNumber::numberWithUnsignedInt(seconds)}});
                // Code 2 marks a time-out and code 1 an abort. If an abort is already under way,
                // endOperationWithError replaces this error with the abort error.
                endOperationWithError(ZoError::errorWithDomain(AYErrorDomain, 2, info));
            } else {
                QLO_LOG("Run loop 'time out' turn with no real time out");
            }
        }
    }
}

void QLOAYOperation::waitForOperationToEnd() { waitForOperationToEndInMode(ZoDefaultRunLoopMode); }

void QLOAYOperation::waitForOperationToEndInMode(const ZoString* mode) {
    // The end notification is posted on the base thread, and the wait works by turning that
    // thread's run loop, so no other thread can wait here.
    if (ZoThread::currentThread() != baseThread())
        ZoException::raise(ZoStr("AYBadOperationName"), "waitForOperationToEnd called in wrong thread");
    // The end is delivered through this thread's run loop, so it cannot slip in between this test
    // and the registration of the waiter.
    if (!hasOperationEnded()) {
        auto waiter = QLO_AYOperationEndWaiter::initWithOperation(this);
        waiter->waitInMode(mode);
        return;
    }
    // A delegate is told directly and `_endNotificationDelivered` is then never set, so the loop
    // below would not finish.
    if (notificationDelegate()) return;
    // Already ended, but the notification may still be queued for this thread; turning the run
    // loop lets observers see it before the caller goes on.
    Ref<QLOAYOperation> keep(this);
    while (!_endNotificationDelivered.load()) TQRunLoopRunInMode(ZoDefaultRunLoopMode, 100000, true);
}

// ---- Events and abort ----

void QLOAYOperation::sendEventToThread(QLOAYEvent* event) {
    Ref<ZoArray> inline_;
    lockOperation();
    if (!hasOperationEnded()) inline_ = _sendEventToThreadLocked(event);
    unlockOperation();
    if (inline_) _handleEventRecursively(inline_);
}

// Call with the operation lock held. Returns null when the event was queued to the operation's
// thread, or the pair when there is no such thread and the caller must handle it after unlocking.
Ref<ZoArray> QLOAYOperation::_sendEventToThreadLocked(QLOAYEvent* event) {
    auto pair = ZoArray::arrayWithObjects({this, event});
    if (operationThread()) {
        if (Ref<QLOProxyBase> p = dispatchProxyForSending()) {
            p->call<QLOAYOperation>("_handleEventRecursively:",
                                    [pair](QLOAYOperation& op) { op._handleEventRecursively(pair); });
            return nullptr;
        }
    }
    return pair;
}

// Looks for the target from this operation up through its parents and drops the event if it is not
// there. From the target it then goes down to the running children until one handles the event:
// with A running B running C, an event for A is offered to A, B, C in turn.
void QLOAYOperation::_handleEventRecursively(ZoArray* pair) {
    if (!pair || pair->count() != 2) return;
    auto* target = cast<QLOAYOperation>(pair->objectAtIndex(0));
    auto* event = cast<QLOAYEvent>(pair->objectAtIndex(1));
    QLOAYOperation* op = this;
    while (op && op != target) op = op->parentOperation();
    if (!op) return;
    Ref<QLOAYOperation> keep(op);
    for (QLOAYOperation* o = op; o; o = o->_currentChildOperation()) {
        // The handler may end the operation, which must stay alive while its child is read for the
        // next step.
        Ref<QLOAYOperation> hold(o);
        if (o->handleEventInThread(event)) break;
    }
}

// The base version handles just the abort event; returning false for others lets them go on to the
// child. The abort starts at the innermost running child, so with A running B running C it is C
// that is told to end.
bool QLOAYOperation::handleEventInThread(QLOAYEvent* event) {
    QLO_LOG("%@ handling event %@ in thread %p", this, event, static_cast<void*>(ZoThread::currentThread()));
    if (event != abortEvent()) return false;
    QLOAYOperation* deepest = this;
    while (QLOAYOperation* c = deepest->_currentChildOperation()) deepest = c;
    QLO_LOG("%@ starting abort process for %@", this, deepest);
    Ref<QLOAYOperation> keep(deepest);
    deepest->_startAbortProcess();
    return true;
}

void QLOAYOperation::_startAbortProcess() {
    // The exchange lets one abort through; a second event during the same abort is ignored.
    if (hasOperationEnded() || _inAbortProcess.exchange(true)) return;
    if (canAbortNow())
        endAfterAbort();
    else
        QLO_LOG("Abort process for %@ has to wait for operation to really end", this);
}

// Three cases: an operation still in the queue is ended on the spot, a running one gets the abort
// event on its thread, and one that has ended, is already aborting or has no main operation is
// left as it is.
void QLOAYOperation::abortOperation() {
    Ref<QLOAYOperation> keep(this);
    Ref<ZoArray> inline_;
    bool endedWhileWaiting = false;
    lockOperation();
    // Taken inside the operation lock and released before it; keep this order, since taking the
    // two the other way round elsewhere could deadlock.
    lockOperations();
    if (hasOperationEnded() || isAborting()) {
        // nothing more
    } else if (!mainOperation()) {
        QLO_LOG("trying to abort a not asynchronously dispatched operation");
    } else if (popOperation(this)) {
        // Taken out of the queue before it ran: it ends with the abort error,
        // so that no observer reads an abort as a success.
        setError(abortError());
        _operationEnded.store(true);
        _currentThread.store(nullptr);
        // This path does not go through endOperationWithError, so neither finalizeOperation nor
        // the companion is called for an operation that never ran.
        endedWhileWaiting = true;
    } else {
        QLO_LOG("Sending abort event to %@", this);
        inline_ = _sendEventToThreadLocked(abortEvent());
    }
    unlockOperations();
    unlockOperation();
    // Sent after both locks are released, because a delegate or observer may call back into the
    // operation.
    if (endedWhileWaiting) notifyWithName(QLOAYOperationEndedNotification, nullptr);
    if (inline_) _handleEventRecursively(inline_);
}

Ref<ZoString> QLOAYOperation::description() const {
    return ZoString::stringWithFormat("<%s %p>", className().c_str(), static_cast<const void*>(this));
}

// ---- QLO_AYProxy ----

Ref<QLO_AYProxy> QLO_AYProxy::initWithOperation(QLOAYOperation* operation) {
    auto p = make<QLO_AYProxy>();
    p->_operation = operation;
    return p;
}

// Asynchronously, the message is pushed to the queue and this returns at once. Synchronously, it
// runs here between a set-up that makes the operation reachable for events and a tear-down that
// undoes it.
void QLO_AYProxy::forwardInvocation(QLOInvocation* invocation) {
    QLOAYOperation* op = _operation;
    if (isAsyncLaunch()) {
        // The invocation holds its target, which keeps the operation alive while it waits in the
        // queue.
        invocation->setTarget(op);
        QLO_LOG("async [%@ %s]", op, invocation->selectorName().c_str());
        QLOAYOperation::pushInvocation(invocation);
        return;
    }
    Ref<QLOAYOperation> keep(op);
    QLOAYOperation* parent = op->parentOperation();
    Ref<QLOAYOperation> keepParent(parent);
    QLOAYOperation::_setCurrentOperation(op);
    // Lets an event or abort sent to the parent find this child while it runs.
    if (parent) parent->_setCurrentChildOperation(op);
    // Without a parent the child runs for the calling thread itself, so
    // that its events and its run-loop stop reach this thread.
    op->_setCurrentThread(parent ? parent->operationThread() : ZoThread::currentThread());
    // Binds the proxy to the current run loop, the one through which events reach the operation
    // during the message.
    op->_setupDispatchThreadProxy();
    Ref<ZoError> raised;
    try {
        invocation->invokeWithTarget(op);
    } catch (...) {
        auto e = ZoException::fromCurrent(std::current_exception());
        QLO_LOG("Uncatched exception %@ in operation %@", e.get(), op);
        // An exception does not leave the proxy: it becomes the error with which the operation
        // ends below.
        raised = errorFromException(std::current_exception());
    }
    // The tear-down is done under the lock, so that an event from another thread is either queued
    // before the proxy is cleaned and cancelled, or finds no dispatch thread.
    op->lockOperation();
    op->_cleanDispatchThreadProxy();
    op->_setCurrentThread(nullptr);
    if (parent) parent->_setCurrentChildOperation(nullptr);
    op->unlockOperation();
    QLOAYOperation::_setCurrentOperation(parent);
    // Comes after the tear-down, so that hooks and observers see the parent as the current
    // operation. It has no effect if the operation ended before it raised.
    if (raised) op->endOperationWithError(raised);
}

Ref<ZoString> QLO_AYProxy::description() const {
    return ZoString::stringWithFormat("Async proxy for %@", _operation);
}

// ---- QLOAYSimpleOperationCompanion ----

Ref<QLOAYSimpleOperationCompanion> QLOAYSimpleOperationCompanion::initWithOperation(QLOAYOperation* operation) {
    auto c = make<QLOAYSimpleOperationCompanion>();
    c->_operation = operation;
    return c;
}

void QLOAYSimpleOperationCompanion::postOperationForOperation(QLOAYOperation* operation) {
    // A missing object, or one that does not answer the message, is passed over in silence.
    if (_operation && _operation->respondsToSelector("postOperationForOperation:"))
        _operation->performSelector("postOperationForOperation:", operation);
}

// ---- QLO_AYOperationEndWaiter ----

Ref<QLO_AYOperationEndWaiter> QLO_AYOperationEndWaiter::initWithOperation(QLOAYOperation* operation) {
    auto w = make<QLO_AYOperationEndWaiter>();
    w->_operation = operation;
    return w;
}

// Registers for the end of this one operation and turns the run loop until it comes. A turn may
// return for unrelated sources, hence the loop on `_finished`.
void QLO_AYOperationEndWaiter::waitInMode(const ZoString* mode) {
    auto* centre = ZoNotificationCenter::defaultCenter();
    centre->addObserver(static_cast<const ZoObject*>(this), [this](ZoNotification* n) { operationEnded(n); },
                        QLOAYOperationEndedNotification, _operation);
    try {
        while (!_finished.load()) TQRunLoopRunInMode(mode, 100000, true);
    } catch (...) {
        // The observer block holds a plain pointer to the waiter, so it must be removed on this
        // path too, or a later notification would reach a freed object.
        centre->removeObserver(static_cast<const ZoObject*>(this), nullptr, _operation);
        throw;
    }
    centre->removeObserver(static_cast<const ZoObject*>(this), nullptr, _operation);
}

void QLO_AYOperationEndWaiter::operationEnded(ZoNotification*) {
    // Set before the stop, so that the loop in waitInMode finds it when the run returns. The stop
    // reaches that loop because the notification is posted on the waiting thread.
    _finished.store(true);
    TQRunLoopStop(TQRunLoopGetCurrent());
}

}  // namespace async
