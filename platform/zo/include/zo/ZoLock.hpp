#pragma once
// Locks: plain, recursive, and the condition lock. Misuse (unlocking a lock
// that is not held, or a recursive lock held by another thread) is logged and
// changes nothing, instead of corrupting the lock.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "zo/ZoDate.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"

namespace zo {

class ZoLocking {
public:
    virtual ~ZoLocking() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

// What the three locks share: a name, shown in their description.
class ZoNamedLock : public ZoObject, public ZoLocking {
public:
    Ref<ZoString> name() const;
    void setName(const ZoString* name);
    Ref<ZoString> description() const override;

private:
    mutable std::mutex nameMutex_;
    Ref<ZoString> name_;
};

class ZoLock : public ZoNamedLock {
    ZO_DECLARE_CLASS(ZoLock)
public:
    ZoLock() = default;
    static Ref<ZoLock> lockObject() { return make<ZoLock>(); }
    void lock() override;
    void unlock() override;
    bool tryLock();
    // False when the date passed first.
    bool lockBeforeDate(const ZoDate* limit);

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

class ZoRecursiveLock : public ZoNamedLock {
    ZO_DECLARE_CLASS(ZoRecursiveLock)
public:
    ZoRecursiveLock() = default;
    void lock() override;
    void unlock() override;
    bool tryLock();
    bool lockBeforeDate(const ZoDate* limit);

private:
    bool acquire(const ZoDate* limit, bool wait);
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_;
    unsigned depth_ = 0;
};

// A lock with an integer condition: lockers can wait for a given condition,
// and the holder sets the condition as it unlocks.
class ZoConditionLock : public ZoNamedLock {
    ZO_DECLARE_CLASS(ZoConditionLock)
public:
    ZoConditionLock() = default;
    explicit ZoConditionLock(ZoInteger condition) : condition_(condition) {}
    static Ref<ZoConditionLock> lockWithCondition(ZoInteger condition) {
        return make<ZoConditionLock>(condition);
    }
    ZoInteger condition() const;
    void lock() override;
    void unlock() override;
    bool tryLock();
    bool lockBeforeDate(const ZoDate* limit);
    void lockWhenCondition(ZoInteger condition);
    bool tryLockWhenCondition(ZoInteger condition);
    // False when the date passed first.
    bool lockWhenConditionBeforeDate(ZoInteger condition, const ZoDate* limit);
    void unlockWithCondition(ZoInteger condition);

private:
    bool acquire(const ZoInteger* condition, const ZoDate* limit, bool wait);
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    ZoInteger condition_ = 0;
};

// Holds a lock for a scope.
class ZoLockGuard {
public:
    explicit ZoLockGuard(ZoLocking* l) : l_(l) { if (l_) l_->lock(); }
    ~ZoLockGuard() { if (l_) l_->unlock(); }
    ZoLockGuard(const ZoLockGuard&) = delete;
    ZoLockGuard& operator=(const ZoLockGuard&) = delete;

private:
    ZoLocking* l_;
};

}  // namespace zo
