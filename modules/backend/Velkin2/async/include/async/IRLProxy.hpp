#pragma once
// Run-loop proxies: a message sent to the proxy runs later in the thread of
// a given run loop, without waiting or with the sender waiting for it. Each
// delivered message runs inside a perform pool, so the delayed performs it
// queues run right after it.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "async/QLOInvocation.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoRunLoop.hpp"

namespace async {

class _IRLProxy : public QLOProxyBase {
    ZO_DECLARE_CLASS(_IRLProxy)
public:
    _IRLProxy() = default;
    ~_IRLProxy() override;
    static zo::Ref<_IRLProxy> initWithObject(zo::ZoObject* object, const zo::ZoArray* modes, zo::ZoRunLoop* runLoop,
                                             bool wait);

    bool isAsynchronousProxy() const { return true; }
    zo::ZoObject* proxiedObject() const override;
    void forwardInvocation(QLOInvocation* invocation) override;
    bool resultReachesSender() const override { return _wait; }
    // Drops the queued messages; only for a non-waiting proxy and only in
    // the run loop's own thread.
    void cancelPerforms();
    zo::ZoObject* originalObject() const { return proxiedObject(); }
    void setProxyShouldRetainOriginalObject(bool flag);
    zo::ZoRunLoop* runLoop() const { return _runLoop; }
    bool waits() const { return _wait; }
    zo::ZoUInteger pendingCount() const;
    zo::Ref<zo::ZoString> description() const override;

private:
    struct Pending {
        zo::Ref<QLOInvocation> invocation;
        bool done = false;
        bool dropped = false;
    };
    void _scheduleIfNecessary();
    void _unschedule();
    // One delivery, in the run loop's thread.
    void _sourceCallback();
    static void sourcePerform(_IRLProxy* proxy);

    zo::ZoObject* _original = nullptr;
    zo::Ref<zo::ZoObject> _retained;  // set while the proxy retains the object
    bool _wait = false;
    zo::Ref<zo::ZoRunLoop> _runLoop;
    zo::Ref<zo::ZoArray> _modes;
    mutable std::mutex _lock;
    std::condition_variable _ran;
    std::deque<std::shared_ptr<Pending>> _performs;
    [[maybe_unused]] std::int32_t _order = 0;
    bool _scheduled = false;
};

class _IRLMainProxy : public QLOProxyBase {
    ZO_DECLARE_CLASS(_IRLMainProxy)
public:
    _IRLMainProxy() = default;
    static zo::Ref<_IRLMainProxy> initWithOriginalObject(zo::ZoObject* object, const zo::ZoArray* modes, bool wait);
    zo::ZoObject* proxiedObject() const override { return _originalObject; }
    void forwardInvocation(QLOInvocation* invocation) override;
    bool resultReachesSender() const override { return _wait; }
    void cancelPerforms() {}
    zo::ZoObject* originalObject() const { return _originalObject; }
    void setProxyShouldRetainOriginalObject(bool flag);
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::ZoObject* _originalObject = nullptr;
    zo::Ref<zo::ZoObject> _retained;
    bool _wait = false;
    zo::Ref<zo::ZoArray> _modes;
};

// Runs the invocation inside a new perform pool; an exception it raised is
// raised again after the pool was released.
void _mainThreadInvoke(QLOInvocation* invocation);

// The object category: the receiver first. On the main thread each gives a
// main-thread proxy, whatever run loop is passed.
bool isAsynchronousProxy(const zo::ZoObject* object);
zo::Ref<QLOProxyBase> inLoop(zo::ZoObject* object, zo::ZoRunLoop* runLoop);
zo::Ref<QLOProxyBase> inLoopWait(zo::ZoObject* object, zo::ZoRunLoop* runLoop, bool wait);
zo::Ref<QLOProxyBase> inLoopModesWait(zo::ZoObject* object, zo::ZoRunLoop* runLoop, const zo::ZoArray* modes,
                                      bool wait);
zo::Ref<QLOProxyBase> inMainLoopWait(zo::ZoObject* object, bool wait);
zo::Ref<QLOProxyBase> inMainLoopModesWait(zo::ZoObject* object, const zo::ZoArray* modes, bool wait);

// cancelPerforms on either kind of proxy.
void cancelProxyPerforms(QLOProxyBase* proxy);

}  // namespace async
