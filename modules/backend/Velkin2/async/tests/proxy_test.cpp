/*
 * Sends messages to an object through proxies that run them in the thread of a chosen run loop. A
 * proxy made with true as its last argument blocks the sender and hands back the result or the
 * exception; one made with false queues the message and returns nothing. LoopThread supplies a
 * second thread whose loop keeps turning, while Target logs what it received and where. Messages
 * bound for the test's own loop stay queued until the test turns that loop, unless the proxy
 * waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/AYPerformPool.hpp"
#include "async/IRLProxy.hpp"
#include "async_support.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace base;
using namespace async;

namespace {

class Target : public ZoObject {
    ZO_DECLARE_CLASS(Target)
public:
    // Guards the log, which is written in the target thread while the test polls snapshot() from
    // its own.
    std::mutex m;
    std::vector<std::string> log;
    std::atomic<ZoThread*> lastThread{nullptr};
    void note(const std::string& s) {
        // Set before the entry is added, so a test that sees the entry in the log also finds the
        // thread that wrote it.
        lastThread = ZoThread::currentThread();
        std::lock_guard<std::mutex> g(m);
        log.push_back(s);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return log;
    }
};
ZO_DEFINE_CLASS(Target, ZoObject)

const bool kTargetMethods = [] {
    // Returns its argument, so a waiting sender can tell that the result is the one for its own
    // message.
    Target::staticClass()->addMethod("echo:", [](ZoObject* self, ZoObject* arg, ZoObject*) -> Ref<ZoObject> {
        static_cast<Target*>(self)->note(arg ? arg->description()->utf8() : "-");
        return Ref<ZoObject>(arg);
    });
    Target::staticClass()->addMethod("later:", [](ZoObject* self, ZoObject* arg, ZoObject*) -> Ref<ZoObject> {
        static_cast<Target*>(self)->note("later" + arg->description()->utf8());
        return nullptr;
    });
    return true;
}();

// A thread that runs its run loop until told to stop, handing out its loop.
class LoopThread {
public:
    // Returns only once the new thread has stored its loop, so loop() is not null for a finished
    // object.
    LoopThread() {
        thread_ = ZoThread::threadWithBlock([this] {
            loop_ = ZoRunLoop::currentRunLoop();
            ready_.open();
            while (!quit_.load()) TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.2, false);
        });
        thread_->start();
        ready_.wait();
    }
    // The flag must be set before the wake-up, so that the woken loop finds it and leaves instead
    // of waiting again. The thread is then waited for, because its block uses the members of this
    // object.
    ~LoopThread() {
        quit_ = true;
        if (loop_) loop_.load()->wakeUp();
        thread_->waitUntilFinished(10);
    }
    ZoRunLoop* loop() const { return loop_; }
    ZoThread* thread() const { return thread_; }

private:
    Ref<ZoThread> thread_;
    std::atomic<ZoRunLoop*> loop_{nullptr};
    std::atomic<bool> quit_{false};
    async_teste::Latch ready_;
};

TEST(IRLProxy, MessagesFromAnotherThreadRunInOrderInTheTargetThreadWithoutBlocking) {
    auto t = make<Target>();
    LoopThread lt;
    auto proxy = _IRLProxy::initWithObject(t, nullptr, lt.loop(), false);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(proxy->send("echo:", ZoNumber::numberWithInt(i)), nullptr);  // no result for the sender
    }
    ASSERT_TRUE(async_teste::runUntil([&] { return t->snapshot().size() == 3; }));
    // Delivery keeps the order of sending, although the sender did not wait between the messages.
    EXPECT_EQ(t->snapshot(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(t->lastThread.load(), lt.thread());
}

TEST(IRLProxy, WaitingProxyRunsAtOnceInTheTargetThreadAndBlocksElsewhere) {
    auto t = make<Target>();
    LoopThread lt;
    auto proxy = _IRLProxy::initWithObject(t, nullptr, lt.loop(), true);
    // Blocks until the other thread has run the message, so the result and lastThread can be
    // checked without polling.
    Ref<ZoObject> r = proxy->send("echo:", ZoStr("waited"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isEqual(ZoStr("waited")));
    EXPECT_EQ(t->lastThread.load(), lt.thread());
    // From the target thread itself it runs before the send returns.
    auto here = _IRLProxy::initWithObject(t, nullptr, ZoRunLoop::currentRunLoop(), true);
    // This thread is the one that would have to turn the loop. Queueing the message and then
    // waiting for it would hang, so it runs directly.
    r = here->send("echo:", ZoStr("inline"));
    EXPECT_TRUE(r && r->isEqual(ZoStr("inline")));
    EXPECT_EQ(t->lastThread.load(), ZoThread::currentThread());
}

TEST(IRLProxy, ConcurrentWaitersEachGetTheirOwnResultOrException) {
    auto t = make<Target>();
    LoopThread lt;
    auto proxy = _IRLProxy::initWithObject(t, nullptr, lt.loop(), true);
    constexpr int kSenders = 8, kEach = 40;
    std::atomic<int> wrong{0}, exceptions{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                // Unique for each message, since i stays below 1000: sender 3 at i = 7 sends 3007.
                // A result that reaches the wrong sender is thus noticed.
                const int value = s * 1000 + i;
                // Every fifth message raises, at i = 0, 5, ... 35. That makes 8 of 40 for each
                // sender and 64 for the eight of them.
                if (i % 5 == 0) {
                    try {
                        proxy->call<Target>("fail", [value](Target&) -> Ref<ZoObject> {
                            ZoException::raise(ZoGenericException, "failed %d", value);
                        });
                    } catch (const ZoRaised& e) {
                        // The reason carries the number too, so an exception meant for another
                        // sender counts as wrong.
                        if (e.exception()->reason()->utf8() == "failed " + std::to_string(value)) ++exceptions;
                        else ++wrong;
                    }
                    continue;
                }
                Ref<ZoObject> r = proxy->call<Target>("value", [value](Target&) { return ZoNumber::numberWithInt(value); });
                auto* n = cast<ZoNumber>(r.get());
                if (!n || n->intValue() != value) ++wrong;
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(exceptions.load(), kSenders * (kEach / 5));
}

TEST(IRLProxy, CancelPerformsActsOnlyInTheTargetThread) {
    auto t = make<Target>();
    auto proxy = _IRLProxy::initWithObject(t, nullptr, ZoRunLoop::currentRunLoop(), false);
    // Nobody turns this thread's loop yet, so both messages stay pending and can be counted.
    proxy->send("echo:", ZoStr("dropped1"));
    proxy->send("echo:", ZoStr("dropped2"));
    // From a thread other than the target's the call changes nothing, and the count below is still
    // 2.
    std::thread other([&] { proxy->cancelPerforms(); });
    other.join();
    EXPECT_EQ(proxy->pendingCount(), 2u);
    proxy->cancelPerforms();
    EXPECT_EQ(proxy->pendingCount(), 0u);
    // Cancelling drops what was waiting but does not close the proxy: a later message is delivered
    // as usual.
    proxy->send("echo:", ZoStr("after"));
    ASSERT_TRUE(async_teste::runUntil([&] { return !t->snapshot().empty(); }));
    TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.05, false);
    EXPECT_EQ(t->snapshot(), (std::vector<std::string>{"after"}));
}

TEST(IRLProxy, AMessageThatRaisesLeavesTheProxyWorking) {
    auto t = make<Target>();
    LoopThread lt;
    auto proxy = _IRLProxy::initWithObject(t, nullptr, lt.loop(), false);
    // The sender does not wait, so the exception stays in the target thread. The loop there has to
    // go on and deliver the next message.
    proxy->call<Target>("boom", [](Target&) { ZoException::raise(ZoGenericException, "boom"); });
    proxy->send("echo:", ZoStr("next"));
    ASSERT_TRUE(async_teste::runUntil([&] { return !t->snapshot().empty(); }));
    EXPECT_EQ(t->snapshot(), (std::vector<std::string>{"next"}));
}

TEST(IRLProxy, UnknownSelectorIsRefusedAtTheSend) {
    auto t = make<Target>();
    auto proxy = _IRLProxy::initWithObject(t, nullptr, ZoRunLoop::currentRunLoop(), false);
    // The selector is checked in the sender's thread, before anything is queued, although this
    // proxy does not wait.
    EXPECT_THROW(proxy->send("nothing:"), ZoRaised);
    EXPECT_EQ(proxy->pendingCount(), 0u);
    EXPECT_TRUE(proxy->proxyRespondsToSelector("echo:"));
}

TEST(IRLProxy, DelayedPerformsQueuedByADeliveredMessageRunRightAfterIt) {
    auto t = make<Target>();
    LoopThread lt;
    auto proxy = _IRLProxy::initWithObject(t, nullptr, lt.loop(), true);
    proxy->call<Target>("queue", [](Target& target) {
        // Queued before the note is written, yet it runs after it, because performs wait until the
        // message's own body has returned.
        performSelectorDelayed(&target, "later:", ZoStr("A"));
        target.note("message");
    });
    // The waiting send returns once the message ran; its pool ran the perform.
    ASSERT_TRUE(async_teste::runUntil([&] { return t->snapshot().size() == 2; }, 2));
    EXPECT_EQ(t->snapshot(), (std::vector<std::string>{"message", "laterA"}));
}

TEST(IRLProxy, MainThreadGetsAMainThreadProxyWhateverLoopIsPassed) {
    auto t = make<Target>();
    LoopThread lt;
    ASSERT_TRUE(ZoThread::isMainThread());
    // The call is made in the main thread, so the loop handed in is ignored.
    Ref<QLOProxyBase> p = inLoop(t, lt.loop());
    EXPECT_NE(dynamic_cast<_IRLMainProxy*>(p.get()), nullptr);
    EXPECT_FALSE(isAsynchronousProxy(p));
    // From another thread it is a run-loop proxy into the given loop.
    Ref<QLOProxyBase> q;
    // The thread is joined before q is read, so the assignment is complete and visible here.
    std::thread([&] { q = inLoop(t, lt.loop()); }).join();
    EXPECT_NE(dynamic_cast<_IRLProxy*>(q.get()), nullptr);
    EXPECT_TRUE(isAsynchronousProxy(q));
    // A main-thread proxy delivers in the main thread's loop.
    std::thread([&] { p->send("echo:", ZoStr("main")); }).join();
    // The message was sent from another thread and sits in this thread's queue, so the loop has to
    // turn before the log fills.
    ASSERT_TRUE(async_teste::runUntil([&] { return !t->snapshot().empty(); }));
    EXPECT_EQ(t->lastThread.load(), ZoThread::currentThread());
}

TEST(IRLProxy, WaitingOnALoopWhoseThreadEndsRaisesInsteadOfHanging) {
    auto t = make<Target>();
    // Keeps the loop object alive after its thread has finished, so the proxy can still be built
    // on it.
    Ref<ZoRunLoop> loop;
    auto th = ZoThread::threadWithBlock([&] { loop = ZoRunLoop::currentRunLoop(); });
    th->start();
    ASSERT_TRUE(th->waitUntilFinished(5));
    auto proxy = _IRLProxy::initWithObject(t, nullptr, loop, true);
    // No thread is left to turn that loop. A waiting sender would never get its answer, so the
    // send raises.
    EXPECT_THROW(proxy->send("echo:", ZoStr("x")), ZoRaised);
}

}  // namespace
