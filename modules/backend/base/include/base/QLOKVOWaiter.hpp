#pragma once
// Announced property changes and the waiter that runs the current thread's
// run loop until a property of an object takes a given value.
//
// Changes are announced explicitly: whoever changes an observable property
// calls qloDidChangeValueForKey (refreshForKey announces one with nothing
// changed). Values are read through key-value coding.

#include <atomic>

#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoString.hpp"

namespace base {

// An observer of announced changes.
class QLOKeyValueObserver {
public:
    virtual ~QLOKeyValueObserver() = default;
    virtual void observeValueForKeyPath(const zo::ZoString* keyPath, zo::ZoObject* object) = 0;
};

// The observer is not retained: remove it before it goes.
void qloAddObserver(zo::ZoObject* object, const zo::ZoString* key, QLOKeyValueObserver* observer);
void qloRemoveObserver(zo::ZoObject* object, const zo::ZoString* key, QLOKeyValueObserver* observer);
void qloWillChangeValueForKey(zo::ZoObject* object, const zo::ZoString* key);
// Calls the key's observers, in the changing thread.
void qloDidChangeValueForKey(zo::ZoObject* object, const zo::ZoString* key);

// ZoObject.
void refreshForKey(zo::ZoObject* object, const zo::ZoString* key);
void waitForKey(zo::ZoObject* object, const zo::ZoString* key, zo::ZoObject* value);
bool waitForKey(zo::ZoObject* object, const zo::ZoString* key, zo::ZoObject* value, std::int32_t timeout);

class _QLOKVOWaiter : public zo::ZoObject, public QLOKeyValueObserver {
    ZO_DECLARE_CLASS(_QLOKVOWaiter)
public:
    _QLOKVOWaiter() = default;
    static zo::Ref<_QLOKVOWaiter> initWithObject(zo::ZoObject* object, const zo::ZoString* key, zo::ZoObject* value);

    void wait();
    // YES when the value was reached, NO when the time ran out.
    bool waitWithTimeout(std::int32_t seconds);
    using zo::ZoObject::observeValueForKeyPath;
    void observeValueForKeyPath(const zo::ZoString* keyPath, zo::ZoObject* object) override;

private:
    void run(double seconds);
    zo::Ref<zo::ZoObject> _object;
    zo::Ref<zo::ZoString> _key;
    zo::Ref<zo::ZoObject> _value;
    std::atomic<bool> _continue{false};
    std::atomic<zo::ZoRunLoop*> waitingLoop_{nullptr};
};

// ZoNotificationCenter: posted on the main thread; returns at once.
void postNotificationOnMainThreadWithName(zo::ZoNotificationCenter* center, const zo::ZoString* name,
                                          zo::ZoObject* object);

}  // namespace base
