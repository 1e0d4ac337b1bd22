/*
 * Implements three kinds of lock, each as a small state guarded by the mutex m_ and watched
 * through the condition variable cv_. The lock a caller owns is that state (held_, or depth_ with
 * owner_), not m_, which is released while waiting and before a method returns. Waiting calls
 * sleep on cv_ until the state allows them in; unlocking changes the state under m_, then logs
 * misuse or wakes waiters after releasing it. Names have a separate mutex, so reading one does not
 * wait for m_.
 */
#include "zo/ZoLock.hpp"

#include "zo/ZoLog.hpp"
#include "zo_clock.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoLock, ZoObject)
ZO_DEFINE_CLASS(ZoRecursiveLock, ZoObject)
ZO_DEFINE_CLASS(ZoConditionLock, ZoObject)

// ---- ZoNamedLock ----

Ref<ZoString> ZoNamedLock::name() const {
    std::lock_guard<std::mutex> g(nameMutex_);
    return name_;
}

void ZoNamedLock::setName(const ZoString* name) {
    // Copied before the mutex is taken, so the guard covers only the pointer assignment. Null
    // clears the name.
    Ref<ZoString> copy = name ? ZoString::stringWithString(name) : nullptr;
    std::lock_guard<std::mutex> g(nameMutex_);
    name_ = copy;
}

// Calls name(), which takes nameMutex_, so it must not run while that mutex is held: std::mutex
// cannot be locked twice by one thread. The Ref n keeps the name alive during formatting even if
// another thread renames the lock.
Ref<ZoString> ZoNamedLock::description() const {
    const void* self = this;
    if (auto n = name()) return ZoString::stringWithFormat("<%s: %p '%@'>", className().c_str(), self, n.get());
    return ZoString::stringWithFormat("<%s: %p>", className().c_str(), self);
}

// ---- ZoLock ----

void ZoLock::lock() {
    std::unique_lock<std::mutex> g(m_);
    // The condition is checked again after each wake-up, so a spurious wake or a faster thread
    // does not let two holders in.
    cv_.wait(g, [&] { return !held_; });
    held_ = true;
}

bool ZoLock::tryLock() {
    std::lock_guard<std::mutex> g(m_);
    if (held_) return false;
    held_ = true;
    return true;
}

bool ZoLock::lockBeforeDate(const ZoDate* limit) {
    auto deadline = detail::deadlineFor(limit);
    std::unique_lock<std::mutex> g(m_);
    // At the deadline the state is tested once more, so false means that the lock was still held
    // then.
    if (!cv_.wait_until(g, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
}

// Does not check which thread calls: a lock taken on one thread can be released on another. One
// waiter is woken because only one could take the lock.
void ZoLock::unlock() {
    bool wasHeld;
    {
        std::lock_guard<std::mutex> g(m_);
        wasHeld = held_;
        held_ = false;
    }
    if (!wasHeld) {
        ZoLog("*** -[ZoLock unlock]: lock (%@) unlocked when not locked", this);
        return;
    }
    cv_.notify_one();
}




// ---- ZoRecursiveLock ----

bool ZoRecursiveLock::acquire(const ZoDate* limit, bool wait) {
    const auto me = std::this_thread::get_id();
    auto deadline = detail::deadlineFor(limit);
    std::unique_lock<std::mutex> g(m_);
    // The owner gets in again at once by raising the depth. Each such call needs its own unlock:
    // after two locks, the first unlock leaves depth 1 and the lock held.
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return true;
    }
    auto free = [&] { return depth_ == 0; };
    if (!wait) {
        if (!free()) return false;
    } else if (limit) {
        if (!cv_.wait_until(g, deadline, free)) return false;
    } else {
        cv_.wait(g, free);
    }
    owner_ = me;
    depth_ = 1;
    return true;
}

void ZoRecursiveLock::lock() { acquire(nullptr, true); }
bool ZoRecursiveLock::tryLock() { return acquire(nullptr, false); }
bool ZoRecursiveLock::lockBeforeDate(const ZoDate* limit) {
    // A null limit means a single try; passing it on with wait set would block without end.
    return limit ? acquire(limit, true) : acquire(nullptr, false);
}

void ZoRecursiveLock::unlock() {
    bool released = false;
    {
        std::lock_guard<std::mutex> g(m_);
        if (depth_ == 0 || owner_ != std::this_thread::get_id()) {
            // Logged below, outside the lock (describing takes it).
        } else {
            released = --depth_ == 0;
            if (released) owner_ = std::thread::id();
            // An inner unlock returns here, so below this block released is false only for a
            // caller that does not hold the lock.
            if (!released) return;
        }
    }
    if (!released) {
        ZoLog("*** -[ZoRecursiveLock unlock]: lock (%@) unlocked by a thread that does not hold it", this);
        return;
    }
    cv_.notify_one();
}




// ---- ZoConditionLock ----

bool ZoConditionLock::acquire(const ZoInteger* condition, const ZoDate* limit, bool wait) {
    ZoInteger want = condition ? *condition : 0;
    auto ready = [&] { return !held_ && (!condition || condition_ == want); };
    auto deadline = detail::deadlineFor(limit);
    std::unique_lock<std::mutex> g(m_);
    if (!wait) {
        if (!ready()) return false;
    } else if (limit) {
        if (!cv_.wait_until(g, deadline, ready)) return false;
    } else {
        cv_.wait(g, ready);
    }
    held_ = true;
    return true;
}

ZoInteger ZoConditionLock::condition() const {
    std::lock_guard<std::mutex> g(m_);
    return condition_;
}

void ZoConditionLock::lock() { acquire(nullptr, nullptr, true); }
bool ZoConditionLock::tryLock() { return acquire(nullptr, nullptr, false); }
bool ZoConditionLock::lockBeforeDate(const ZoDate* limit) {
    return limit ? acquire(nullptr, limit, true) : acquire(nullptr, nullptr, false);
}
void ZoConditionLock::lockWhenCondition(ZoInteger c) { acquire(&c, nullptr, true); }
bool ZoConditionLock::tryLockWhenCondition(ZoInteger c) { return acquire(&c, nullptr, false); }
bool ZoConditionLock::lockWhenConditionBeforeDate(ZoInteger c, const ZoDate* limit) {
    return limit ? acquire(&c, limit, true) : acquire(&c, nullptr, false);
}

// Leaves condition_ as it was, so the next holder finds the same value.
void ZoConditionLock::unlock() {
    bool wasHeld;
    {
        std::lock_guard<std::mutex> g(m_);
        wasHeld = held_;
        held_ = false;
    }
    if (!wasHeld) {
        ZoLog("*** -[ZoConditionLock unlock]: lock (%@) unlocked when not locked", this);
        return;
    }
    // Waiters wait for different conditions: wake them all.
    cv_.notify_all();
}

void ZoConditionLock::unlockWithCondition(ZoInteger c) {
    bool wasHeld;
    {
        std::lock_guard<std::mutex> g(m_);
        wasHeld = held_;
        // A mistaken unlock does not change condition_. In a proper one the value is set before
        // waiters wake: a thread in lockWhenCondition(1) gets in after unlockWithCondition(1).
        if (wasHeld) {
            held_ = false;
            condition_ = c;
        }
    }
    if (!wasHeld) {
        ZoLog("*** -[ZoConditionLock unlockWithCondition:]: lock (%@) unlocked when not locked", this);
        return;
    }
    cv_.notify_all();
}




}  // namespace zo
