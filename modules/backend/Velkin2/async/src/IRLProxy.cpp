/*
 * Delivers messages sent to a proxy on a chosen run loop or on the main thread, with or without
 * waiting. _IRLProxy puts each message in `_performs` under `_lock` and queues one delivery on the
 * run loop; the delivery takes the oldest entry and invokes it inside a perform pool. A waiting
 * sender sleeps on `_ran` until its own entry is done or dropped, then gets the exception the
 * message raised. _IRLMainProxy keeps no queue and hands a block to performBlockOnMainThread. The
 * functions at the end build one or the other.
 */
#include "async/IRLProxy.hpp"

#include "async/AYPerformPool.hpp"
#include "base/QLOLog.hpp"
#include "zo/ZoException.hpp"

using namespace zo;

using namespace base;

namespace async {

ZO_DEFINE_CLASS(_IRLProxy, ZoObject)
ZO_DEFINE_CLASS(_IRLMainProxy, ZoObject)

namespace {

// Entries that are not strings are skipped, and an empty result falls back to the common modes, so
// a delivery has at least one mode to run in.
std::vector<std::string> modeNames(const ZoArray* modes) {
    std::vector<std::string> out;
    if (modes)
        for (const auto& m : *modes)
            if (auto* s = cast<ZoString>(m.get())) out.push_back(s->utf8());
    if (out.empty()) out.push_back(kTQRunLoopCommonModes.utf8());
    return out;
}

Ref<ZoArray> commonModes() { return ZoArray::arrayWithObject(kTQRunLoopCommonModes.get()); }

Ref<ZoException> exceptionOf(std::exception_ptr e) { return ZoException::fromCurrent(e); }

}  // namespace

// ---- _IRLProxy ----

Ref<_IRLProxy> _IRLProxy::initWithObject(ZoObject* object, const ZoArray* modes, ZoRunLoop* runLoop, bool wait) {
    auto p = make<_IRLProxy>();
    // `_original` is the plain link used for sending, while `_retained` is what keeps the object
    // alive and can be given up later.
    p->_original = object;
    p->_retained = object;
    p->_wait = wait;
    p->_modes = modes ? ZoArray::arrayWithArray(modes) : commonModes();
    // A null run loop means that of the calling thread.
    p->_runLoop = runLoop ? runLoop : ZoRunLoop::currentRunLoop();
    p->_scheduleIfNecessary();
    return p;
}

_IRLProxy::~_IRLProxy() {
    std::lock_guard<std::mutex> g(_lock);
    if (!_performs.empty()) {
        auto list = ZoMutableArray::array();
        for (auto& p : _performs) list->addObject(p->invocation);
        QLO_LOG("IRL Proxy deallocated while it has performs to do:\n%@", list.get());
    }
    _performs.clear();
    _scheduled = false;
}

ZoObject* _IRLProxy::proxiedObject() const { return _original; }

void _IRLProxy::_scheduleIfNecessary() { _scheduled = true; }
void _IRLProxy::_unschedule() { _scheduled = false; }

ZoUInteger _IRLProxy::pendingCount() const {
    std::lock_guard<std::mutex> g(_lock);
    return _performs.size();
}

// Entries are queued before the run loop is told, and a failure to queue is logged for an
// asynchronous send but raised for a waiting one, whose sender expects the message to have run.
void _IRLProxy::forwardInvocation(QLOInvocation* invocation) {
    invocation->setTarget(_original);
    // The invocation now holds the proxy, and the proxy holds the invocation through `_performs`.
    // This loop of references lasts until the entry is popped, erased or cancelled.
    invocation->retainArguments(this);
    Ref<_IRLProxy> self(this);
    auto& loop = _runLoop->core();
    if (!_wait) {
        auto pending = std::make_shared<Pending>();
        pending->invocation = invocation;
        {
            std::lock_guard<std::mutex> g(_lock);
            _scheduleIfNecessary();
            // Must come before enqueuePerform: the run loop may start the delivery on its own
            // thread at once, and a delivery that finds no entry does nothing.
            _performs.push_back(pending);
        }
        // One delivery per message; the run loop keeps the proxy until then.
        if (!loop.enqueuePerform(modeNames(_modes), [self] { sourcePerform(self); }, [self, pending] {
                std::lock_guard<std::mutex> g(self->_lock);
                std::erase(self->_performs, pending);
            })) {
            std::lock_guard<std::mutex> g(_lock);
            std::erase(_performs, pending);
            QLO_LOG("Dropping [%@ %s]: its run loop is gone", _original, invocation->selectorName().c_str());
            return;
        }
        // Stopping makes the current run return to its caller, so that a loop such as
        // runOperationWithTimeOut tests its condition again; the waiting path just wakes the run
        // loop.
        TQRunLoopStop(_runLoop);
        return;
    }
    // A waiting send from the run loop's own thread runs at once.
    if (ZoRunLoop::currentRunLoop() == _runLoop.get()) {
        invocation->invokeWithTarget(_original);
        return;
    }
    auto pending = std::make_shared<Pending>();
    pending->invocation = invocation;
    {
        std::lock_guard<std::mutex> g(_lock);
        _scheduleIfNecessary();
        _performs.push_back(pending);
    }
    // If the run loop gives the delivery up, the entry is marked as dropped and the sender woken,
    // as it would otherwise sleep forever.
    bool queued = loop.enqueuePerform(modeNames(_modes), [self] { sourcePerform(self); }, [self, pending] {
        std::lock_guard<std::mutex> g(self->_lock);
        std::erase(self->_performs, pending);
        pending->dropped = true;
        self->_ran.notify_all();
    });
    if (!queued) {
        std::lock_guard<std::mutex> g(_lock);
        std::erase(_performs, pending);
        ZoException::raise(ZoDestinationInvalidException, "*** %s: target run loop is gone", "inLoop:wait:");
    }
    TQRunLoopWakeUp(_runLoop);
    // Each sender waits for its own message: concurrent senders never
    // release each other.
    {
        std::unique_lock<std::mutex> g(_lock);
        // Both flags are read under `_lock`. If senders A and B wait and A's message finishes,
        // both wake, but B finds its own flags unset and sleeps on.
        _ran.wait(g, [&] { return pending->done || pending->dropped; });
    }
    if (pending->dropped && !pending->done)
        ZoException::raise(ZoDestinationInvalidException, "*** %s: target run loop is gone", "inLoop:wait:");
    // The exception was kept by the invocation on the run loop's thread and is raised again here,
    // on the sender's.
    if (auto e = invocation->exception()) std::rethrow_exception(e);
}

void _IRLProxy::sourcePerform(_IRLProxy* proxy) {
    // Messages that the delivered one delays are collected by this pool and need not wait for a
    // later run loop turn.
    AYPerformPoolScope pool;
    Ref<_IRLProxy> keep(proxy);
    proxy->_sourceCallback();
}

// Takes the oldest entry, not necessarily the one its delivery was queued for, so messages run in
// the order sent. After a cancel the leftover deliveries find nothing and return.
void _IRLProxy::_sourceCallback() {
    std::shared_ptr<Pending> next;
    {
        std::lock_guard<std::mutex> g(_lock);
        if (!_performs.empty()) {
            next = _performs.front();
            _performs.pop_front();
        }
    }
    if (!next) return;
    QLOInvocation* inv = next->invocation;
    const char* sel = inv->selectorName().c_str();
    QLO_LOG("Performing [%@ %s] (%s)", inv->target(), sel, _wait ? "sync" : "async");
    // Runs without `_lock`, which is not recursive, so that the message may itself send through
    // this proxy.
    try {
        inv->invoke();
    } catch (...) {
        auto e = exceptionOf(std::current_exception());
        if (_wait)
            QLO_LOG("Exception while performing synchronous perform %s:\n%@", sel, e.get());
        else
            QLO_LOG("Exception while performing asynchronous perform %s:\n%@", sel, e.get());
    }
    if (_wait) {
        std::lock_guard<std::mutex> g(_lock);
        // Set after a failure as well, so that the sender is released and can raise the exception.
        next->done = true;
        _ran.notify_all();
    }
}

void _IRLProxy::cancelPerforms() {
    // Waiting proxies are left alone: removing an entry sets neither of its flags and would leave
    // its sender asleep. Calls from another thread are ignored.
    if (_wait || ZoRunLoop::currentRunLoop() != _runLoop.get()) return;
    // Declared outside the locked block, so the entries are released after the unlock. They hold
    // the proxy itself, and freeing it with its own mutex locked would be an error.
    std::deque<std::shared_ptr<Pending>> dropped;
    {
        std::lock_guard<std::mutex> g(_lock);
        if (!_performs.empty()) {
            QLO_LOG("Cancelling %i performs for %@", static_cast<int>(_performs.size()), _original);
            dropped.swap(_performs);
        }
        _unschedule();
    }
}

// After `false` the proxy no longer keeps the object alive, and the caller must see to it that it
// outlives the sends.
void _IRLProxy::setProxyShouldRetainOriginalObject(bool flag) {
    if (flag) {
        if (!_retained) _retained = _original;
    } else {
        _retained = nullptr;
    }
}

Ref<ZoString> _IRLProxy::description() const {
    return ZoString::stringWithFormat("%@ in runloop %p in modes %@ (wait:%s)", _original,
                                      static_cast<void*>(_runLoop.get()), _modes.get(), _wait ? "YES" : "NO");
}

// ---- _IRLMainProxy ----

Ref<_IRLMainProxy> _IRLMainProxy::initWithOriginalObject(ZoObject* object, const ZoArray* modes, bool wait) {
    auto p = make<_IRLMainProxy>();
    p->_originalObject = object;
    p->_retained = object;
    p->_wait = wait;
    p->_modes = modes ? ZoArray::arrayWithArray(modes) : commonModes();
    return p;
}

void _IRLMainProxy::forwardInvocation(QLOInvocation* invocation) {
    invocation->setTarget(_originalObject);
    invocation->retainArguments(this);
    // The block may run after this call has returned, so it holds its own reference.
    Ref<QLOInvocation> inv(invocation);
    performBlockOnMainThread(
        [inv]() -> Ref<ZoObject> {
            _mainThreadInvoke(inv);
            return nullptr;
        },
        _wait, _modes);
}

void _IRLMainProxy::setProxyShouldRetainOriginalObject(bool flag) {
    if (flag) {
        if (!_retained) _retained = _originalObject;
    } else {
        _retained = nullptr;
    }
}

Ref<ZoString> _IRLMainProxy::description() const {
    return ZoString::stringWithFormat("Proxy to %@ in main thread", _originalObject);
}

// The exception is held until the pool has closed, so that the delayed performs run in normal flow
// and not during unwinding, and is then raised for the caller.
void _mainThreadInvoke(QLOInvocation* invocation) {
    std::exception_ptr held;
    {
        AYPerformPoolScope pool;
        try {
            invocation->invoke();
        } catch (...) {
            held = std::current_exception();
        }
    }
    if (held) std::rethrow_exception(held);
}

// ---- The object category ----

bool isAsynchronousProxy(const ZoObject* object) { return dynamic_cast<const _IRLProxy*>(object) != nullptr; }

Ref<QLOProxyBase> inLoop(ZoObject* object, ZoRunLoop* runLoop) { return inLoopWait(object, runLoop, false); }

Ref<QLOProxyBase> inLoopWait(ZoObject* object, ZoRunLoop* runLoop, bool wait) {
    if (ZoRunLoop::currentRunLoop() == ZoRunLoop::mainRunLoop()) return inMainLoopWait(object, wait);
    return _IRLProxy::initWithObject(object, commonModes(), runLoop, wait);
}

Ref<QLOProxyBase> inLoopModesWait(ZoObject* object, ZoRunLoop* runLoop, const ZoArray* modes, bool wait) {
    if (ZoRunLoop::currentRunLoop() == ZoRunLoop::mainRunLoop()) return inMainLoopModesWait(object, modes, wait);
    return _IRLProxy::initWithObject(object, modes, runLoop, wait);
}

Ref<QLOProxyBase> inMainLoopWait(ZoObject* object, bool wait) {
    return _IRLMainProxy::initWithOriginalObject(object, commonModes(), wait);
}

Ref<QLOProxyBase> inMainLoopModesWait(ZoObject* object, const ZoArray* modes, bool wait) {
    return _IRLMainProxy::initWithOriginalObject(object, modes, wait);
}

void cancelProxyPerforms(QLOProxyBase* proxy) {
    // Other kinds of proxy are ignored, so blocks already handed to the main thread still run.
    if (auto* p = dynamic_cast<_IRLProxy*>(proxy)) p->cancelPerforms();
}

}  // namespace async
