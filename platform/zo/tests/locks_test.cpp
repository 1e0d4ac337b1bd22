/*
 * Runs the plain, recursive and condition locks against competing threads and checks exclusion,
 * time limits, ownership and misuse. Attempts that should fail are made from a second thread while
 * the first holds the lock, since a recursive lock would let its own holder in again. Joining that
 * thread orders its results before the checks that follow. Misuse is observed through a log sink
 * that is swapped in for one test. Waits are measured on the steady clock, with lower bounds
 * slightly under the requested time and generous upper ones for slow machines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "concurrency_util.hpp"
#include "zo/ZoLock.hpp"
#include "zo/ZoLog.hpp"

using namespace zo;
using namespace std::chrono_literals;

namespace {

// Collects ZoLog lines for the life of the object.
struct LogCapture {
    std::vector<std::string> lines;
    // Guards lines, since a log line can come from another thread than the one that searches them.
    std::mutex m;
    ZoLogSink old;
    LogCapture() {
        // The sink captures this, so the object must stay where it was built; the previous sink is
        // kept for the destructor.
        old = ZoLogSetSink([this](const ZoString* s) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(s->utf8());
        });
    }
    // Runs before the members are destroyed, so the sink is replaced while lines and m still
    // exist.
    ~LogCapture() { ZoLogSetSink(old); }
    bool contains(const std::string& part) {
        std::lock_guard<std::mutex> g(m);
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

using zotest::secondsSince;

// Each thread adds rounds to *counter under the lock. Lost updates would leave the total below
// threads x rounds.
template <class L>
void hammer(L* lock, int threads, int rounds, long* counter) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([=] {
            for (int i = 0; i < rounds; ++i) {
                lock->lock();
                ++*counter;  // a plain value: only the lock keeps this sound
                lock->unlock();
            }
        });
    for (auto& t : ts) t.join();
}

}  // namespace

TEST(ZoLock, MutualExclusion) {
    long a = 0, b = 0, c = 0;
    auto plain = make<ZoLock>();
    auto recursive = make<ZoRecursiveLock>();
    auto conditional = ZoConditionLock::lockWithCondition(0);
    hammer(plain.get(), 4, 2000, &a);
    hammer(recursive.get(), 4, 2000, &b);
    hammer(conditional.get(), 4, 2000, &c);
    // 4 threads x 2000 rounds make 8000.
    EXPECT_EQ(a, 8000);
    EXPECT_EQ(b, 8000);
    EXPECT_EQ(c, 8000);
}

TEST(ZoLock, TryAndTimedLocking) {
    auto plain = make<ZoLock>();
    auto recursive = make<ZoRecursiveLock>();
    auto conditional = make<ZoConditionLock>();
    std::vector<ZoLocking*> all = {plain.get(), recursive.get(), conditional.get()};
    // Held by this thread until other has been joined, so each attempt in there meets a taken
    // lock.
    for (auto* l : all) l->lock();
    std::thread other([&] {
        EXPECT_FALSE(plain->tryLock());
        EXPECT_FALSE(recursive->tryLock());
        EXPECT_FALSE(conditional->tryLock());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(plain->lockBeforeDate(ZoDate::dateWithTimeIntervalSinceNow(0.1)));
        EXPECT_FALSE(recursive->lockBeforeDate(ZoDate::dateWithTimeIntervalSinceNow(0.1)));
        EXPECT_FALSE(conditional->lockBeforeDate(ZoDate::dateWithTimeIntervalSinceNow(0.1)));
        double waited = secondsSince(t0);
        // Three waits of 0.1 s run one after the other, 0.3 s in all; 0.29 leaves room for
        // rounding.
        EXPECT_GE(waited, 0.29);
        EXPECT_LT(waited, 3.0);
    });
    other.join();
    for (auto* l : all) l->unlock();
    // Shows that the attempts that timed out left nothing behind: another thread can take all
    // three.
    std::thread after([&] {
        EXPECT_TRUE(plain->lockBeforeDate(ZoDate::dateWithTimeIntervalSinceNow(1)));
        EXPECT_TRUE(recursive->tryLock());
        EXPECT_TRUE(conditional->tryLock());
        plain->unlock();
        recursive->unlock();
        conditional->unlock();
    });
    after.join();
}

TEST(ZoLock, RecursiveLockCountsItsOwnersLocks) {
    auto lock = make<ZoRecursiveLock>();
    lock->lock();
    lock->lock();
    EXPECT_TRUE(lock->tryLock());
    // Tries from a new thread, because a try by the holder would succeed and only raise its count.
    // A lock that was obtained is given back at once, so the probe changes nothing.
    auto othersTry = [&] {
        bool got = false;
        std::thread t([&] {
            got = lock->tryLock();
            if (got) lock->unlock();
        });
        t.join();
        return got;
    };
    // Two locks and a successful try make a count of 3. These two unlocks bring it to 1, still
    // closed to others; the third one frees it.
    lock->unlock();
    lock->unlock();
    EXPECT_FALSE(othersTry());
    lock->unlock();
    EXPECT_TRUE(othersTry());
}

TEST(ZoLock, MisuseIsLoggedAndHarmless) {
    LogCapture log;
    auto plain = make<ZoLock>();
    plain->setName(ZoStr("plain one"));
    plain->unlock();
    EXPECT_TRUE(log.contains("unlocked when not locked"));
    EXPECT_TRUE(log.contains("plain one"));
    EXPECT_NE(plain->description()->utf8().find("<ZoLock: 0x"), std::string::npos) << plain->description()->utf8();
    EXPECT_TRUE(plain->tryLock());  // still a working lock
    plain->unlock();

    auto recursive = make<ZoRecursiveLock>();
    recursive->lock();
    std::thread t([&] { recursive->unlock(); });  // not the holder
    t.join();
    EXPECT_TRUE(log.contains("does not hold it"));
    // The refused unlock must not have released the lock, so a third thread still can't get it.
    std::thread t2([&] { EXPECT_FALSE(recursive->tryLock()); });
    t2.join();
    recursive->unlock();

    auto cond = make<ZoConditionLock>();
    // The lock isn't held here, so the new condition 5 must be dropped along with the unlock.
    cond->unlockWithCondition(5);
    EXPECT_EQ(cond->condition(), 0);  // a refused unlock sets nothing
}

TEST(ZoLock, ConditionLockHandsOver) {
    // Two threads take turns through the condition: 1 for the worker, 2 back.
    auto lock = ZoConditionLock::lockWithCondition(0);
    constexpr int kRounds = 300;
    // Needs no mutex of its own: both threads append only while they hold the lock.
    std::vector<int> trace;
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            lock->lockWhenCondition(1);
            trace.push_back(1);
            lock->unlockWithCondition(2);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // Takes the lock whatever its condition, which is 0 here in each round: at the start and
        // after the last line of the loop. The worker waits for 1, so it can't step in between.
        lock->lock();
        trace.push_back(0);
        lock->unlockWithCondition(1);
        lock->lockWhenCondition(2);
        lock->unlockWithCondition(0);
    }
    worker.join();
    ASSERT_EQ(trace.size(), 2u * kRounds);
    // The condition runs 0, 1, 2 and back to 0, so the trace must read 0, 1, 0, 1 and so on.
    for (size_t i = 0; i < trace.size(); ++i) EXPECT_EQ(trace[i], static_cast<int>(i % 2)) << i;
    EXPECT_EQ(lock->condition(), 0);
}

TEST(ZoLock, ConditionLockWaitsWithALimit) {
    auto lock = ZoConditionLock::lockWithCondition(3);
    EXPECT_FALSE(lock->tryLockWhenCondition(4));
    EXPECT_TRUE(lock->tryLockWhenCondition(3));
    // Leaves the condition at 4, so the wait for 9 below can only time out.
    lock->unlockWithCondition(4);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock->lockWhenConditionBeforeDate(9, ZoDate::dateWithTimeIntervalSinceNow(0.15)));
    EXPECT_GE(secondsSince(t0), 0.14);

    // Reached in time from another thread.
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        // A plain lock() ignores the condition. It also needs the timed-out wait above to have
        // left the lock free.
        lock->lock();
        lock->unlockWithCondition(9);
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(lock->lockWhenConditionBeforeDate(9, ZoDate::dateWithTimeIntervalSinceNow(10)));
    // The wait must end soon after the setter's 30 ms and not last until its limit of 10 s.
    EXPECT_LT(secondsSince(t0), 5.0);
    lock->unlock();
    setter.join();
}
