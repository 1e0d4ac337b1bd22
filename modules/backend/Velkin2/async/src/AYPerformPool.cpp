/*
 * Holds back messages sent to objects and runs them when the outermost pool of their thread is
 * released. The pool stack and the two pending lists, soon and late, live in the thread's
 * dictionary, so nested pools share one set of pending performs. Releasing an inner pool just
 * unstacks it, while releasing the last one takes both lists out and runs soon before late under a
 * fresh pool. Pools must be released on the thread that made them, innermost first. pushStack sets
 * a thread's whole set aside and popStack brings it back, so the two calls must be paired.
 */
#include "async/AYPerformPool.hpp"

#include "base/QLOLog.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;

using namespace base;

namespace async {

ZO_DEFINE_CLASS(AYPerform, ZoObject)
ZO_DEFINE_CLASS(AYPerformPool, ZoObject)

namespace {

// The first three keys name the live lists of a thread; the last three name the stacks on which
// pushStack saves those lists and from which popStack takes them back.
constexpr const char* kStack = "AYPerformPoolStack";
constexpr const char* kSoon = "AYPerformPoolPerformsSoon";
constexpr const char* kLate = "AYPerformPoolPerformsLate";
constexpr const char* kStacks = "AYPerformPoolStacks";
constexpr const char* kSoonStack = "AYPerformPoolPerformsSoonStack";
constexpr const char* kLateStack = "AYPerformPoolPerformsLateStack";

// Returns a borrowed pointer: the dictionary owns the list, so a caller that removes the key must
// hold a reference first. Without `create`, a missing list gives null, which callers read as
// "nothing pending" or "no pool".
ZoMutableArray* listIn(ZoMutableDictionary* d, const char* key, bool create) {
    auto* a = cast<ZoMutableArray>(d->objectForKey(std::string_view(key)));
    if (!a && create) {
        auto fresh = ZoMutableArray::array();
        d->setObject(fresh, std::string_view(key));
        a = fresh.get();
    }
    return a;
}

ZoMutableDictionary* dictionaryOf(ZoThread* t) { return t->threadDictionary(); }
ZoMutableDictionary* currentDictionary() { return ZoThread::currentThread()->threadDictionary(); }

// Takes a list out of the dictionary, keeping it alive for the caller.
Ref<ZoMutableArray> takeList(ZoMutableDictionary* d, const char* key) {
    Ref<ZoMutableArray> a(cast<ZoMutableArray>(d->objectForKey(std::string_view(key))));
    if (a) d->removeObjectForKey(std::string_view(key));
    return a;
}

}  // namespace

// ---- AYPerform ----

Ref<AYPerform> AYPerform::initWithTarget(ZoObject* target, std::string_view selector, ZoObject* object) {
    auto p = make<AYPerform>();
    p->_target = target;
    p->_selector = selector;
    p->_object = object;
    return p;
}

// An empty selector matches any message to the target. The target is compared by identity, and the
// third argument plays no part in the match.
bool AYPerform::matchTarget(const ZoObject* target, std::string_view selector, const ZoObject*) const {
    return _target.get() == target && (selector.empty() || selector == _selector);
}

void AYPerform::doPerform() {
    if (_target) _target->performSelector(_selector, _object);
}

Ref<ZoString> AYPerform::description() const {
    return ZoString::stringWithFormat("[%@ %s] (delayed)", _target.get(), _selector.c_str());
}

// ---- AYPerformPool ----

Ref<AYPerformPool> AYPerformPool::init() {
    auto pool = make<AYPerformPool>();
    pool->_thread = ZoThread::currentThread();
    // From here the pool is the top of its thread's stack and receives the delayed messages sent
    // on that thread.
    pool->poolStack()->addObject(pool);
    return pool;
}

ZoMutableArray* AYPerformPool::poolStack() const { return listIn(dictionaryOf(_thread), kStack, true); }

AYPerformPool* AYPerformPool::topPool() {
    auto* stack = listIn(currentDictionary(), kStack, false);
    return stack && stack->count() ? cast<AYPerformPool>(stack->lastObject()) : nullptr;
}

ZoUInteger AYPerformPool::performPoolStackCount() {
    auto* stack = listIn(currentDictionary(), kStack, false);
    return stack ? stack->count() : 0;
}

// A second release does nothing, nor does the release of a pool that was disabled when one below
// it was released first. A call from another thread is logged and leaves the pool stacked, because
// the stack belongs to the dictionary of its own thread.
void AYPerformPool::releasePool() {
    if (_disabled || _released) return;
    if (ZoThread::currentThread() != _thread.get()) {
        QLO_LOG("%@ is release in thread %p while it should only be used in thread %p", this,
                static_cast<void*>(ZoThread::currentThread()), static_cast<void*>(_thread.get()));
        return;
    }
    _released = true;
    // The stack may hold the last reference, and members are still used after the pool has been
    // removed from it.
    Ref<AYPerformPool> keep(this);
    ZoMutableArray* stack = poolStack();
    if (stack->count() == 0) {
        QLO_LOG("Pool unstacked while it was never stacked");
        return;
    }
    if (stack->lastObject() != this) {
        QLO_LOG("Perform pools unstacked in the wrong order");
        // Pools above this one are dropped and disabled. With A, B, C stacked and A released, C
        // and B go, A is then alone and runs the performs, and later releases of B and C return at
        // once.
        while (stack->count() && stack->lastObject() != this) {
            auto* top = cast<AYPerformPool>(stack->lastObject());
            if (top) top->_disabled = true;
            stack->removeLastObject();
        }
        if (stack->count() == 0) {
            QLO_LOG("Pool unstacked while it was never stacked");
            return;
        }
    }
    if (stack->count() == 1) {
        _disabled = true;
        // The pool leaves the stack before the performs run, so that the pool made by
        // processAllPerforms becomes the new outermost one.
        stack->removeLastObject();
        processAllPerforms();
    } else {
        // An inner pool: its performs wait for the outermost one.
        stack->removeLastObject();
    }
}

// Works in batches: the lists leave the dictionary first, so a message queued by a running perform
// starts a new list, which the release of `next` handles in turn. With S1 soon and L1 late, where
// S1 queues S2 as soon, the order is S1, L1, S2. The chain stops when a batch queues nothing.
void AYPerformPool::processAllPerforms() {
    ZoMutableDictionary* d = dictionaryOf(_thread);
    Ref<ZoMutableArray> soon = takeList(d, kSoon);
    Ref<ZoMutableArray> late = takeList(d, kLate);
    if (!soon && !late) return;
    // The new outermost pool collects what these performs queue in turn.
    auto next = init();
    if (soon) _processPerformsInArray(soon);
    if (late) _processPerformsInArray(late);
    // The finished lists are dropped while `next` is still stacked, so that whatever their release
    // queues is collected too.
    soon = nullptr;
    late = nullptr;
    next->releasePool();
}

// The list is no longer in the dictionary at this point, so a cancel made by one of its performs
// does not reach the entries that follow it.
void AYPerformPool::_processPerformsInArray(ZoArray* list) {
    const ZoUInteger n = list->count();
    for (ZoUInteger i = 0; i < n; ++i) {
        Ref<AYPerform> p(cast<AYPerform>(list->objectAtIndex(i)));
        if (!p) continue;
        QLO_LOG("Performing %@", p.get());
        // An exception ends just the perform that raised it; the rest of the batch still runs.
        try {
            p->doPerform();
        } catch (...) {
            auto e = ZoException::fromCurrent(std::current_exception());
            QLO_LOG("Uncatched exception raised when performing delayed %@:\n%@", p.get(), e.get());
        }
    }
}

// The list is made on first use, in the dictionary of the pool's own thread.
void AYPerformPool::pushDelayedPerformWithTarget(ZoObject* target, std::string_view selector, ZoObject* object,
                                                 bool soon) {
    listIn(dictionaryOf(_thread), soon ? kSoon : kLate, true)
        ->addObject(AYPerform::initWithTarget(target, selector, object));
}

void AYPerformPool::_cancelInPerforms(ZoMutableArray* list, const ZoObject* target, std::string_view selector) {
    if (!list) return;
    // Walks backwards so that a removal does not shift the entries still to be looked at. With
    // three entries `i` takes 2, 1, 0, and an empty list never enters the loop although the index
    // is unsigned.
    for (ZoUInteger i = list->count(); i-- > 0;) {
        auto* p = cast<AYPerform>(list->objectAtIndex(i));
        if (p && p->matchTarget(target, selector, nullptr)) list->removeObjectAtIndex(i);
    }
}

void AYPerformPool::cancelDelayedPerformWithTarget(const ZoObject* target, std::string_view selector) {
    ZoMutableDictionary* d = dictionaryOf(_thread);
    _cancelInPerforms(listIn(d, kSoon, false), target, selector);
    _cancelInPerforms(listIn(d, kLate, false), target, selector);
}

// Leaves the thread as if it had no pool: until a new one is made, delayed messages go to the run
// loop instead.
void AYPerformPool::pushStack() {
    ZoMutableDictionary* d = currentDictionary();
    auto save = [d](const char* key, const char* savedKey) -> Ref<ZoMutableArray> {
        Ref<ZoMutableArray> current(listIn(d, key, false));
        // A missing list is saved as an empty one, so that the three saved stacks keep the same
        // depth and popStack can take one entry from each.
        if (!current) current = ZoMutableArray::array();
        listIn(d, savedKey, true)->addObject(current);
        return current;
    };
    save(kStack, kStacks);
    auto soon = save(kSoon, kSoonStack);
    auto late = save(kLate, kLateStack);
    QLO_LOG("Stacking perform pools (%i performs pending):\nLate:\n%@\nSoon:\n%@",
            static_cast<int>(late->count() + soon->count()), late.get(), soon.get());
    d->removeObjectForKey(std::string_view(kStack));
    d->removeObjectForKey(std::string_view(kSoon));
    d->removeObjectForKey(std::string_view(kLate));
}

void AYPerformPool::popStack() {
    ZoMutableDictionary* d = currentDictionary();
    QLO_LOG("Unstacking perform pools");
    if (auto* stack = listIn(d, kStack, false)) {
        if (stack->count()) QLO_LOG("Some perform pools were not pop'ed at the right time");
        d->removeObjectForKey(std::string_view(kStack));
    }
    // Puts the most recently saved list back in place of the current one. With nothing saved, the
    // key is removed and the unbalanced call is logged.
    auto restore = [d](const char* key, const char* savedKey, const char* missing) {
        auto* saved = listIn(d, savedKey, false);
        if (!saved || saved->count() == 0) {
            d->removeObjectForKey(std::string_view(key));
            QLO_LOG("%s", missing);
            return;
        }
        // Held here because removing it from the saved stack may drop its last reference before
        // the dictionary takes it.
        Ref<ZoObject> last(saved->lastObject());
        saved->removeLastObject();
        d->setObject(last, std::string_view(key));
    };
    restore(kStack, kStacks, "Trying to unstack pool stacks while there is no more pool stacks");
    restore(kSoon, kSoonStack, "Trying to unstack pool stacks while there were no soon performs stacked");
    restore(kLate, kLateStack, "Trying to unstack pool stacks while there were no late performs stacked");
}

Ref<ZoString> AYPerformPool::description() const {
    return ZoString::stringWithFormat("<AYPerformPool %p>", static_cast<const void*>(this));
}

// ---- The object category ----

void performSelectorDelayed(ZoObject* receiver, std::string_view selector, ZoObject* object, bool soon) {
    if (!receiver) return;
    // `soon` matters just for pools; the run loop path below has no such order.
    if (AYPerformPool* top = AYPerformPool::topPool()) {
        top->pushDelayedPerformWithTarget(receiver, selector, object, soon);
        return;
    }
    std::string sel(selector);
    QLO_LOG("No perform pool registered. Performing [%@ %s] after delay 0 in runloop", receiver, sel.c_str());
    ZoRunLoop* rl = ZoRunLoop::currentRunLoop();
    Ref<ZoString> mode = rl->currentMode();
    // With no current mode to name, the message is scheduled in the common modes.
    auto modes = ZoArray::arrayWithObject(mode ? static_cast<ZoObject*>(mode.get())
                                               : static_cast<ZoObject*>(kTQRunLoopCommonModes.get()));
    performSelectorWithObjectAfterDelay(receiver, selector, object, 0, modes);
}

// Looks in one place, the pool lists if a pool is stacked and the run loop otherwise, by the same
// test that performSelectorDelayed uses to queue.
void cancelDelayedPerformWithTarget(ZoObject* target) {
    if (AYPerformPool* top = AYPerformPool::topPool()) {
        top->cancelDelayedPerformWithTarget(target, {});
        return;
    }
    QLO_LOG("Cancelling delayed perform from runloop for target %@", target);
    cancelPreviousPerformRequestsWithTarget(target);
}

void cancelDelayedPerformWithTarget(ZoObject* target, std::string_view selector) {
    if (AYPerformPool* top = AYPerformPool::topPool()) {
        top->cancelDelayedPerformWithTarget(target, selector);
        return;
    }
    std::string sel = selector.empty() ? std::string("ALL_SELECTORS") : std::string(selector);
    QLO_LOG("Cancelling delayed perform from runloop for [%@ %s]", target, sel.c_str());
    if (selector.empty())
        cancelPreviousPerformRequestsWithTarget(target);
    else
        cancelPreviousPerformRequestsWithTarget(target, selector, nullptr);
}

}  // namespace async
