// The waiter runs the current thread's run loop until an announced change
// gives the awaited value.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/QLOKVOWaiter.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;
using namespace base;

namespace {

// Set from other threads and read by the waiter: the value is kept under a lock.
class Watched : public ZoObject {
    ZO_DECLARE_CLASS(Watched)
public:
    Watched() = default;
    // The reference is copied while the lock is held, so the value stays alive for the reader even
    // if another thread replaces it right after.
    Ref<ZoObject> state() const {
        std::lock_guard<std::mutex> g(m_);
        return state_;
    }
    void putState(ZoObject* v) {
        std::lock_guard<std::mutex> g(m_);
        state_ = v;
    }
    void setState(ZoObject* v) {
        // The announcements are made outside the lock. The mutex is not recursive, so an observer
        // that read state() during one of them would otherwise block on its own thread.
        qloWillChangeValueForKey(this, ZoStr("state"));
        putState(v);
        qloDidChangeValueForKey(this, ZoStr("state"));
    }

private:
    mutable std::mutex m_;
    Ref<ZoObject> state_;
};
ZO_DEFINE_CLASS(Watched, ZoObject)

const bool registered = [] {
    // Registers "state" by name before main runs. Its setter is putState, which stores without
    // announcing; setState is the one that announces.
    Watched::staticClass()->addKey("state", {[](ZoObject* self, ZoObject* v) { static_cast<Watched*>(self)->putState(v); },
                                             [](const ZoObject* self) { return static_cast<const Watched*>(self)->state(); }});
    return true;
}();

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(KVOWaiter, NoChangeMeansNoAfterOneTurn) {
    auto w = make<Watched>();
    const auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitForKey(w, ZoStr("state"), ZoNumber::numberWithInt(1), 0));
    EXPECT_LT(since(t), 0.5);
}

TEST(KVOWaiter, AChangeFromATimerOfTheWaitingThreadEndsTheWaitAtOnce) {
    auto w = make<Watched>();
    Ref<ZoTimer> timer = ZoTimer::scheduledTimerWithTimeInterval(0.05, false, [w](ZoTimer*) {
        // A change to a value that isn't awaited must not end the wait. Both changes come from one
        // firing of the timer.
        w->setState(ZoNumber::numberWithInt(2));  // not yet
        w->setState(ZoNumber::numberWithInt(1));
    });
    const auto t = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitForKey(w, ZoStr("state"), ZoNumber::numberWithInt(1), 5));
    EXPECT_LT(since(t), 2.0);
}

TEST(KVOWaiter, AChangeFromAnotherThreadEndsTheWaitPromptly) {
    auto w = make<Watched>();
    // The state starts out as none, which is what this case awaits, so it needs another value
    // first.
    w->putState(ZoStr("busy"));
    std::thread other([w] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        w->setState(nullptr);  // none awaited: equal to none
    });
    const auto t = std::chrono::steady_clock::now();
    waitForKey(w, ZoStr("state"), nullptr);
    EXPECT_LT(since(t), 2.0);
    other.join();
}

TEST(KVOWaiter, ShortTurnsStillUseUpTheTime) {
    auto w = make<Watched>();
    int changes = 0;
    // The callback holds the local variables by reference, so the timer has to be invalidated
    // before they go out of scope.
    Ref<ZoTimer> timer = ZoTimer::scheduledTimerWithTimeInterval(0.1, true, [&](ZoTimer*) {
        ++changes;
        w->setState(ZoNumber::numberWithInt(changes));  // never the awaited value
    });
    const auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitForKey(w, ZoStr("state"), ZoStr("never"), 1));
    timer->invalidate();
    // About ten changes cut the second into short turns. Restarting the time at each one would
    // overrun the upper bound, and giving up at the first would miss the lower one.
    EXPECT_GE(since(t), 0.9);
    EXPECT_LT(since(t), 3.0);
    EXPECT_GT(changes, 3);
}

TEST(KVOWaiter, RefreshAnnouncesTheCurrentValue) {
    auto w = make<Watched>();
    // Stored without an announcement, so only the refresh in the timer can make the waiter look at
    // it.
    w->putState(ZoStr("ready"));
    Ref<ZoTimer> timer = ZoTimer::scheduledTimerWithTimeInterval(0.05, false, [w](ZoTimer*) {
        refreshForKey(w, ZoStr("state"));
    });
    EXPECT_TRUE(waitForKey(w, ZoStr("state"), ZoStr("ready"), 5));
}
