#pragma once
// Delayed performs: messages that run once the thread's current piece of
// work is over. A thread stacks perform pools; when its outermost pool is
// released, the performs queued meanwhile run, the soon ones first. Every
// piece of state is the thread's own, in its dictionary.

#include <string>
#include <string_view>

#include "zo/ZoArray.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoThread.hpp"

namespace async {

class AYPerform : public zo::ZoObject {
    ZO_DECLARE_CLASS(AYPerform)
public:
    AYPerform() = default;
    static zo::Ref<AYPerform> initWithTarget(zo::ZoObject* target, std::string_view selector, zo::ZoObject* object);
    // Same target, and the same selector unless none is given; the object is
    // not compared.
    bool matchTarget(const zo::ZoObject* target, std::string_view selector, const zo::ZoObject* object) const;
    void doPerform();
    zo::ZoObject* target() const { return _target; }
    const std::string& selector() const { return _selector; }
    zo::ZoObject* object() const { return _object; }
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoObject> _target;
    std::string _selector;
    zo::Ref<zo::ZoObject> _object;
};

class AYPerformPool : public zo::ZoObject {
    ZO_DECLARE_CLASS(AYPerformPool)
public:
    AYPerformPool() = default;
    // A new pool on the calling thread's stack.
    static zo::Ref<AYPerformPool> init();
    static AYPerformPool* topPool();
    static zo::ZoUInteger performPoolStackCount();
    // Saves the thread's whole pool context and starts it afresh; popStack
    // restores it (dropping what was queued in between and has not run).
    static void pushStack();
    static void popStack();

    zo::ZoMutableArray* poolStack() const;
    // The creator's release: leaving the outermost pool runs the queued
    // performs. Released twice, from another thread, or out of order, it is
    // logged and the performs stay queued.
    void releasePool();
    void processAllPerforms();
    void pushDelayedPerformWithTarget(zo::ZoObject* target, std::string_view selector, zo::ZoObject* object, bool soon);
    // An empty selector matches every selector of the target.
    void cancelDelayedPerformWithTarget(const zo::ZoObject* target, std::string_view selector);

    zo::ZoThread* thread() const { return _thread; }
    bool isDisabled() const { return _disabled; }
    zo::Ref<zo::ZoString> description() const override;

private:
    static void _processPerformsInArray(zo::ZoArray* list);
    static void _cancelInPerforms(zo::ZoMutableArray* list, const zo::ZoObject* target, std::string_view selector);
    zo::Ref<zo::ZoThread> _thread;
    bool _disabled = false;
    bool _released = false;
};

// Holds a pool for a scope and releases it at the end.
class AYPerformPoolScope {
public:
    AYPerformPoolScope() : pool_(AYPerformPool::init()) {}
    ~AYPerformPoolScope() { pool_->releasePool(); }
    AYPerformPoolScope(const AYPerformPoolScope&) = delete;
    AYPerformPoolScope& operator=(const AYPerformPoolScope&) = delete;
    AYPerformPool* pool() const { return pool_; }

private:
    zo::Ref<AYPerformPool> pool_;
};

// The object category: the receiver first.
void performSelectorDelayed(zo::ZoObject* receiver, std::string_view selector, zo::ZoObject* object, bool soon);
inline void performSelectorDelayed(zo::ZoObject* receiver, std::string_view selector, zo::ZoObject* object) {
    performSelectorDelayed(receiver, selector, object, true);
}
inline void performSelectorDelayed(zo::ZoObject* receiver, std::string_view selector) {
    performSelectorDelayed(receiver, selector, nullptr, true);
}
void cancelDelayedPerformWithTarget(zo::ZoObject* target);
// An empty selector cancels every selector of the target.
void cancelDelayedPerformWithTarget(zo::ZoObject* target, std::string_view selector);

}  // namespace async
