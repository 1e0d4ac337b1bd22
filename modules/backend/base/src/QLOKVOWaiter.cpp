/*
 * Lets a thread wait until a keyed value of an object equals an expected one, while its run loop
 * goes on working. Observers sit in one process-wide list guarded by a mutex, and
 * qloDidChangeValueForKey calls those that match the object and key. A waiter registers itself
 * there, runs its loop in turns, and is stopped from its own callback once the value fits. The
 * comparison happens only when a change is reported, so code that alters a value must report it
 * after the new value is in place.
 */
#include "base/QLOKVOWaiter.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "zo/ZoThread.hpp"

namespace base {

using namespace zo;

namespace {

// The pointers are plain and hold no reference, so an entry must be removed before its object or
// observer goes away. The key is kept as text and compared by content.
struct Registration {
    ZoObject* object;
    std::u16string key;
    QLOKeyValueObserver* observer;
};

std::mutex& registryLock() {
    static std::mutex m;
    return m;
}
std::vector<Registration>& registry() {
    // Allocated once and not deleted, so the list can still be used while other statics are
    // destroyed at exit.
    static auto* r = new std::vector<Registration>;
    return *r;
}

}  // namespace

void qloAddObserver(ZoObject* object, const ZoString* key, QLOKeyValueObserver* observer) {
    if (!object || !key || !observer) return;
    std::lock_guard<std::mutex> g(registryLock());
    registry().push_back({object, key->u16(), observer});
}

// Erases each entry that matches all three values, so one call also undoes a repeated
// registration.
void qloRemoveObserver(ZoObject* object, const ZoString* key, QLOKeyValueObserver* observer) {
    if (!key) return;
    std::lock_guard<std::mutex> g(registryLock());
    auto& r = registry();
    r.erase(std::remove_if(r.begin(), r.end(),
                           [&](const Registration& x) {
                               return x.object == object && x.observer == observer && x.key == key->u16();
                           }),
            r.end());
}

void qloWillChangeValueForKey(ZoObject*, const ZoString*) {}

void qloDidChangeValueForKey(ZoObject* object, const ZoString* key) {
    if (!object || !key) return;
    // Matching observers are copied out under the lock and called without it. The mutex is not
    // recursive, so a callback that adds or removes an observer would otherwise deadlock. One
    // added during the round waits for the next change.
    std::vector<QLOKeyValueObserver*> observers;
    {
        std::lock_guard<std::mutex> g(registryLock());
        for (auto& x : registry())
            if (x.object == object && x.key == key->u16()) observers.push_back(x.observer);
    }
    for (auto* o : observers) {
        // An observer removed by an earlier one in this round is skipped.
        bool still = false;
        {
            std::lock_guard<std::mutex> g(registryLock());
            for (auto& x : registry())
                if (x.observer == o && x.object == object && x.key == key->u16()) still = true;
        }
        if (still) o->observeValueForKeyPath(key, object);
    }
}

// Reports a change without making one, which makes a waiter compare the value again.
void refreshForKey(ZoObject* object, const ZoString* key) {
    qloWillChangeValueForKey(object, key);
    qloDidChangeValueForKey(object, key);
}

ZO_DEFINE_CLASS(_QLOKVOWaiter, ZoObject)

Ref<_QLOKVOWaiter> _QLOKVOWaiter::initWithObject(ZoObject* object, const ZoString* key, ZoObject* value) {
    auto w = make<_QLOKVOWaiter>();
    w->_object = object;
    w->_key = key ? ZoString::stringWithString(key) : Ref<ZoString>(ZoString::empty());
    w->_value = value;
    return w;
}

void _QLOKVOWaiter::observeValueForKeyPath(const ZoString*, ZoObject* object) {
    if (object != _object.get()) return;
    Ref<ZoObject> now = _object->valueForKey(_key);
    // Two nulls count as equal, while one null against a real value does not. The null tests also
    // keep isEqual from being called on null.
    const bool reached = (!now && !_value) || (now && _value && now->isEqual(_value));
    if (!reached) return;
    _continue.store(false);
    // Stop the waiting thread's loop, whichever thread made the change, so the
    // wait ends at once and not at the end of a long turn.
    if (ZoRunLoop* loop = waitingLoop_.load()) {
        loop->stop();
        loop->wakeUp();
    }
}

// A negative number of seconds means no limit. The loop and the flag are stored before the
// observer is registered, because a change reported in between would have its store(false)
// overwritten and be lost.
void _QLOKVOWaiter::run(double seconds) {
    using clock = std::chrono::steady_clock;
    ZoRunLoop* loop = ZoRunLoop::currentRunLoop();
    waitingLoop_.store(loop);
    _continue.store(true);
    qloAddObserver(_object, _key, this);
    // A loop with nothing in it would not wait at all: keep it busy with a
    // timer that never fires within the wait.
    Ref<ZoTimer> keepAlive = ZoTimer::timerWithTimeInterval(1e9, false, [](ZoTimer*) {});
    loop->addTimer(keepAlive, ZoDefaultRunLoopMode);
    const bool limited = seconds >= 0;
    const auto end = clock::now() + std::chrono::duration<double>(limited ? seconds : 0);
    while (_continue.load()) {
        double remaining = 10000;
        // What is left is worked out anew for each turn: with a limit of 5 seconds and a first
        // turn of 2, the next gets 3. The maximum keeps a late turn from getting a negative time.
        if (limited) remaining = std::max(0.0, std::chrono::duration<double>(end - clock::now()).count());
        loop->runInMode(ZoDefaultRunLoopMode, remaining, true);
        // Time is measured as it passes, so short turns still use it up.
        if (limited && _continue.load() && clock::now() >= end) break;
    }
    keepAlive->invalidate();
    // The list holds a plain pointer to this waiter, so it must be out of it before the waiter can
    // be freed.
    qloRemoveObserver(_object, _key, this);
    waitingLoop_.store(nullptr);
}

void _QLOKVOWaiter::wait() { run(-1); }

bool _QLOKVOWaiter::waitWithTimeout(std::int32_t seconds) {
    // Negative timeouts become 0 here, since run would take them as waiting forever.
    run(seconds < 0 ? 0 : seconds);
    return !_continue.load();
}

void waitForKey(ZoObject* object, const ZoString* key, ZoObject* value) {
    // The temporary reference keeps the waiter alive until wait returns.
    _QLOKVOWaiter::initWithObject(object, key, value)->wait();
}

bool waitForKey(ZoObject* object, const ZoString* key, ZoObject* value, std::int32_t timeout) {
    return _QLOKVOWaiter::initWithObject(object, key, value)->waitWithTimeout(timeout);
}

void postNotificationOnMainThreadWithName(ZoNotificationCenter* center, const ZoString* name, ZoObject* object) {
    if (!center) return;
    Ref<ZoNotification> n = ZoNotification::notificationWithName(name, object);
    Ref<ZoNotificationCenter> keep(center);
    performBlockOnMainThread(
        [keep, n]() -> Ref<ZoObject> {
            keep->postNotification(n);
            return nullptr;
        },
        false);
}

}  // namespace base
