/*
 * Drives run loops by hand on the test's own thread, which is the main one, while helper threads
 * signal sources, stop the loop or send it messages. Work reaches a loop as a source, a timer, a
 * watched descriptor or a queued perform, and runs only while the owning thread takes a turn in a
 * matching mode. The tests share that one main loop, so a timer, source or pending stop left
 * behind could end or disturb a later test's turn. Waits on other threads or on timers mostly have
 * a deadline, so that a lost wake-up shows as a failed check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "concurrency_util.hpp"
#include "fd_pair.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;
using namespace std::chrono_literals;

namespace {

using zotest::secondsSince;
using zotest::threadCpuSeconds;
using zotest::Tracked;

// Records the messages it is sent by name, with their argument's text.
class Recorder : public ZoObject {
    ZO_DECLARE_CLASS(Recorder)
public:
    // Guards log, since performs may append from one thread while the test reads from another.
    std::mutex m;
    std::vector<std::string> log;
    // Raised after the entry is in the log; atomic so that a test can poll it without taking the
    // lock.
    std::atomic<int> count{0};
    void note(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        log.push_back(s);
        ++count;
    }
    // Hands back a copy, so the caller can walk it unlocked while more entries arrive.
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> g(m);
        return log;
    }
};

ZO_DEFINE_CLASS(Recorder, ZoObject)
[[maybe_unused]] const bool recorderMethods = [] {
    // Gives "nil" for a null argument and "?" for an object that is not a string, so a log entry
    // shows which of the three was passed.
    auto text = [](ZoObject* o) {
        if (auto* s = cast<ZoString>(o)) return s->utf8();
        return std::string(o ? "?" : "nil");
    };
    // The handlers are added during static initialisation, so the selectors exist before the first
    // test sends one.
    Recorder::staticClass()->addMethod("a:", [text](ZoObject* self, ZoObject* arg, ZoObject*) -> Ref<ZoObject> {
        static_cast<Recorder*>(self)->note("a:" + text(arg));
        return nullptr;
    });
    Recorder::staticClass()->addMethod("b:", [text](ZoObject* self, ZoObject* arg, ZoObject*) -> Ref<ZoObject> {
        static_cast<Recorder*>(self)->note("b:" + text(arg));
        return nullptr;
    });
    // Logs the thread it ran on and returns a value, which lets a waiting sender check both. The
    // argument must be a ZoString, as the cast result is used without a null test.
    Recorder::staticClass()->addMethod("echo:", [](ZoObject* self, ZoObject* arg, ZoObject*) -> Ref<ZoObject> {
        static_cast<Recorder*>(self)->note(ZoThread::isMainThread() ? "on main" : "elsewhere");
        return ZoStr("echo " + cast<ZoString>(arg)->utf8());
    });
    Recorder::staticClass()->addMethod("tick:", [](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        static_cast<Recorder*>(self)->note("tick");
        return nullptr;
    });
    return true;
}();

// A ZoThread that serves its run loop until stopped.
struct LoopThread {
    Ref<ZoThread> thread;
    // Read between turns only, so setting it has no effect until the current turn ends.
    std::atomic<bool> quit{false};
    // Null until the new thread has set up its loop; the constructor polls it before returning.
    std::atomic<ZoRunLoop*> loop{nullptr};
    LoopThread() {
        // The block captures this, so the object must stay where it is until the destructor has
        // waited for the thread.
        thread = ZoThread::threadWithBlock([this] {
            auto* rl = ZoRunLoop::currentRunLoop();
            // Something to wait on, so the default mode is never empty.
            auto keep = ZoTimer::timerWithFireDate(ZoDate::dateWithTimeIntervalSinceNow(1e8), 0, false,
                                                   [](ZoTimer*) {});
            rl->addTimer(keep, ZoDefaultRunLoopMode);
            // Published after the timer is added, so whoever sees the pointer also finds a mode
            // with something in it.
            loop = rl;
            while (!quit) rl->runInMode(ZoDefaultRunLoopMode, 10, false);
            keep->invalidate();
        });
        thread->start();
        while (!loop) std::this_thread::sleep_for(1ms);
    }
    ~LoopThread() {
        // Set before the stop: in the other order the thread could wake, still read false and
        // begin another turn of up to 10 seconds.
        quit = true;
        loop.load()->stop();
        thread->waitUntilFinished();
    }
};

}  // namespace

TEST(ZoRunLoop, OnePerThreadAndTheMainOne) {
    ZoRunLoop* here = ZoRunLoop::currentRunLoop();
    EXPECT_EQ(here, ZoRunLoop::currentRunLoop());
    EXPECT_EQ(here, ZoRunLoop::mainRunLoop());
    EXPECT_EQ(here, TQRunLoopGetCurrent());
    EXPECT_EQ(here, TQRunLoopGetMain());
    ZoRunLoop* there = nullptr;
    auto t = ZoThread::threadWithBlock([&] { there = TQRunLoopGetCurrent(); });
    t->start();
    ASSERT_TRUE(t->waitUntilFinished(10));
    EXPECT_NE(there, here);
    // The ended thread's loop can still be reached through the thread object, but it no longer
    // counts as valid.
    EXPECT_EQ(there, t->runLoop());
    EXPECT_FALSE(there->isValid());

    // Running another thread's loop is refused.
    EXPECT_EQ(there->runInMode(ZoDefaultRunLoopMode, 1, true), kTQRunLoopRunFinished);
}

TEST(ZoRunLoop, SourceCallFormsAcrossThreads) {
    struct Info {
        std::atomic<int> retains{0}, releases{0}, performs{0};
        // The thread that perform ran on, compared below with the thread that runs the loop rather
        // than the one that signalled.
        std::atomic<ZoThread*> on{nullptr};
    } info;
    TQRunLoopSourceContext ctx;
    ctx.info = &info;
    ctx.retain = [](const void* i) -> const void* {
        ++static_cast<Info*>(const_cast<void*>(i))->retains;
        return i;
    };
    ctx.release = [](const void* i) { ++static_cast<Info*>(const_cast<void*>(i))->releases; };
    ctx.perform = [](void* i) {
        auto* in = static_cast<Info*>(i);
        ++in->performs;
        in->on = ZoThread::currentThread();
    };
    {
        // The inner scope drops src before the counts are compared, so the release has happened by
        // then.
        auto src = TQRunLoopSourceCreate(0, &ctx);
        ZoRunLoop* rl = TQRunLoopGetCurrent();
        TQRunLoopAddSource(rl, src, kTQRunLoopCommonModes);
        EXPECT_TRUE(TQRunLoopContainsSource(rl, src, kTQRunLoopDefaultMode));

        // Written before the signal and read after the run that the signal ends.
        std::chrono::steady_clock::time_point sent;
        std::thread signaller([&] {
            std::this_thread::sleep_for(40ms);
            sent = std::chrono::steady_clock::now();
            TQRunLoopSourceSignal(src);
        });
        // With true as last argument the run returns after one handled source. The later run
        // passes false and so goes on until it is stopped or its 30 seconds are over.
        EXPECT_EQ(TQRunLoopRunInMode(kTQRunLoopDefaultMode, 30, true), kTQRunLoopRunHandledSource);
        double latency = secondsSince(sent);
        signaller.join();
        EXPECT_LT(latency, 5.0);  // woken by the signal, not by the 30 s timeout
        EXPECT_EQ(info.performs.load(), 1);
        EXPECT_EQ(info.on.load(), ZoThread::currentThread());

        std::thread stopper([&] {
            std::this_thread::sleep_for(40ms);
            TQRunLoopStop(rl);
        });
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(TQRunLoopRunInMode(kTQRunLoopDefaultMode, 30, false), kTQRunLoopRunStopped);
        EXPECT_LT(secondsSince(t0), 5.0);
        stopper.join();

        TQRunLoopRemoveSource(rl, src, kTQRunLoopCommonModes);
        EXPECT_FALSE(TQRunLoopContainsSource(rl, src, kTQRunLoopDefaultMode));
        TQRunLoopSourceInvalidate(src);
        EXPECT_FALSE(TQRunLoopSourceIsValid(src));
    }
    // One retain and one release in total: adding the source to the common modes takes no further
    // hold on info.
    EXPECT_EQ(info.retains.load(), 1);
    EXPECT_EQ(info.releases.load(), 1);
}

TEST(ZoRunLoop, MessagesQueuedThroughASourceRunInOrderWhileTheSenderGoesOn) {
    // The pattern of a non-waiting proxy: queue under a lock, signal the
    // source, stop the loop's turn; the loop runs one message per callback.
    struct Queue {
        std::mutex m;
        std::vector<int> pending;
        std::vector<int> ran;
        Ref<TQRunLoopSource> source;
    } q;
    // Signals can merge: if 0, 1 and 2 are queued before the loop wakes, there may be a single
    // callback. It takes 0 and signals again, the next takes 1 and signals again, and the last
    // takes 2 and finds nothing left to signal for.
    q.source = TQRunLoopSource::sourceWithBlock(0, [&q] {
        int next;
        {
            std::lock_guard<std::mutex> g(q.m);
            // front() and erase() need an element, so a callback that finds the queue empty leaves
            // at once.
            if (q.pending.empty()) return;
            next = q.pending.front();
            q.pending.erase(q.pending.begin());
            if (!q.pending.empty()) q.source->signal();
        }
        // Needs no lock: ran is touched only on the thread that runs the loop, here and in the
        // test body.
        q.ran.push_back(next);
    });
    ZoRunLoop* rl = ZoRunLoop::currentRunLoop();
    rl->addSource(q.source, ZoRunLoopCommonModes);
    std::atomic<bool> senderDone{false};
    std::thread sender([&] {
        for (int i = 0; i < 3; ++i) {
            std::lock_guard<std::mutex> g(q.m);
            q.pending.push_back(i);
            q.source->signal();
            rl->stop();
        }
        senderDone = true;
    });
    // A stop may end a turn before the source is served, so turns are repeated until three
    // messages have run or 10 seconds have passed, and the return value is ignored.
    auto t0 = std::chrono::steady_clock::now();
    while (q.ran.size() < 3 && secondsSince(t0) < 10) rl->runInMode(ZoDefaultRunLoopMode, 10, true);
    sender.join();
    EXPECT_TRUE(senderDone.load());
    EXPECT_EQ(q.ran, (std::vector<int>{0, 1, 2}));
    rl->removeSource(q.source, ZoRunLoopCommonModes);
    q.source->invalidate();
    // Stops the sender left pending end a turn each, and are then used up.
    while (rl->runInMode(ZoDefaultRunLoopMode, 0, false) == kTQRunLoopRunStopped) {
    }
}

TEST(ZoRunLoop, RunsSleepWhenThereIsNothingToDo) {
    ZoRunLoop* rl = ZoRunLoop::currentRunLoop();
    // Processor time of this thread, set against wall time: a loop that polled instead of sleeping
    // would burn close to 0.3 s here, far above the 0.05 s allowed.
    double cpu0 = threadCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    rl->runUntilDate(ZoDate::dateWithTimeIntervalSinceNow(0.3));
    EXPECT_GE(secondsSince(t0), 0.29);
    // A mode that holds nothing has nothing to wait for, so the call answers false.
    EXPECT_FALSE(rl->runModeBeforeDate(ZoStr("a mode with nothing"), ZoDate::dateWithTimeIntervalSinceNow(0.1)));
    EXPECT_LT(threadCpuSeconds() - cpu0, 0.05);
    // Outside a run there is no current mode.
    EXPECT_FALSE(rl->currentMode());
}

TEST(ZoRunLoop, ScheduledTimersAreKeptByTheLoopUntilTheyEnd) {
    std::atomic<int> gone{0};
    int fired = 0;
    ZoRunLoop* rl = ZoRunLoop::currentRunLoop();
    Ref<ZoString> modeInside;
    {
        // The test's own reference ends with this scope; from then on only the copy captured by
        // the timer's block keeps the object alive.
        auto tracked = make<Tracked>(&gone);
        ZoTimer::scheduledTimerWithTimeInterval(0.02, false, [&, tracked](ZoTimer* t) {
            ++fired;
            modeInside = rl->currentMode();
            // A one-shot timer is still valid inside its own callback and is invalidated
            // afterwards.
            EXPECT_TRUE(t->isValid());
        });
    }
    EXPECT_EQ(gone.load(), 0);  // held by the scheduled timer
    auto t0 = std::chrono::steady_clock::now();
    while (fired == 0 && secondsSince(t0) < 10)
        rl->runModeBeforeDate(ZoDefaultRunLoopMode, ZoDate::dateWithTimeIntervalSinceNow(0.05));
    rl->runUntilDate(ZoDate::dateWithTimeIntervalSinceNow(0.05));  // a one-shot timer fires once
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(gone.load(), 1);  // released once it fired
    ASSERT_TRUE(modeInside);
    EXPECT_TRUE(modeInside->isEqualToString("kTQRunLoopDefaultMode"));

    // Repeating, with a target: the target goes at invalidation.
    auto rec = make<Recorder>();
    auto timer = ZoTimer::scheduledTimerWithTimeInterval(0.01, rec, "tick:", nullptr, true);
    while (rec->count < 3) rl->runModeBeforeDate(ZoDefaultRunLoopMode, ZoDate::dateWithTimeIntervalSinceNow(0.05));
    // Only a drop in the count is checked, not an exact number, since other references may be held
    // at this moment.
    auto before = rec->retainCount();
    timer->invalidate();
    EXPECT_LT(rec->retainCount(), before);
    EXPECT_FALSE(timer->isValid());
    EXPECT_FALSE(rl->containsTimer(timer, ZoDefaultRunLoopMode));
}

TEST(ZoRunLoop, TimerFireDatesAndManualFire) {
    int fired = 0;
    auto t = ZoTimer::timerWithFireDate(ZoDate::dateWithTimeIntervalSinceNow(100), 0, false,
                                        [&](ZoTimer*) { ++fired; });
    EXPECT_NEAR(t->fireDate()->timeIntervalSinceNow(), 100, 1);
    ZoRunLoop* rl = ZoRunLoop::currentRunLoop();
    // A timer belongs to the modes it was added to, so turns in the default mode would not fire
    // this one.
    rl->addTimer(t, ZoStr("custom"));
    EXPECT_TRUE(rl->containsTimer(t, ZoStr("custom")));
    EXPECT_FALSE(rl->containsTimer(t, ZoDefaultRunLoopMode));
    // Moves the date from 100 s ahead to 10 ms while the timer is already in the loop. If the loop
    // kept the old date, fired would still be 0 when the 10 s limit is reached.
    t->setFireDate(ZoDate::dateWithTimeIntervalSinceNow(0.01));
    for (auto t0 = std::chrono::steady_clock::now(); fired == 0 && secondsSince(t0) < 10;)
        rl->runInMode(ZoStr("custom"), 0.05, false);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(t->isValid());

    // This timer is not added to a loop. fire() runs the block directly, taking fired from 1 to 2,
    // and uses up the timer because it does not repeat.
    auto manual = ZoTimer::timerWithTimeInterval(100, false, [&](ZoTimer*) { ++fired; });
    manual->fire();
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(manual->isValid());
}

TEST(ZoRunLoop, ThreadEndInvalidatesItsTimers) {
    std::atomic<int> gone{0};
    auto t = ZoThread::threadWithBlock([&] {
        auto tracked = make<Tracked>(&gone);
        // The thread ends without running its loop, so the timer cannot fire and its block is
        // released only by the clean-up at thread end. That must be complete when
        // waitUntilFinished returns.
        ZoTimer::scheduledTimerWithTimeInterval(1000, true, [tracked](ZoTimer*) {});
    });
    t->start();
    ASSERT_TRUE(t->waitUntilFinished(10));
    EXPECT_EQ(gone.load(), 1);  // nothing is left behind for a thread that is gone
}

TEST(ZoRunLoop, FileDescriptorSources) {
    int p[2];
    ASSERT_TRUE(zo_test::makeFdPair(p));
    std::string got;
    auto src = ZoFileDescriptorSource::sourceWithDescriptor(p[0], ZoFileDescriptorSource::kRead, [&](int fd, short) {
        char buf[16];
        long n = zo_test::fdRead(fd, buf, sizeof buf);
        // Zero or a negative count adds nothing; a negative one cast to size_t would become a huge
        // length.
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    });
    ZoRunLoop* rl = ZoRunLoop::currentRunLoop();
    rl->addFileDescriptorSource(src, ZoRunLoopCommonModes);
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(zo_test::fdWrite(p[1], "hi", 2), 2);
    });
    EXPECT_EQ(rl->runInMode(ZoDefaultRunLoopMode, 10, true), kTQRunLoopRunHandledSource);
    writer.join();
    EXPECT_EQ(got, "hi");
    src = nullptr;  // its owner let go: it leaves the loop
    ASSERT_EQ(zo_test::fdWrite(p[1], "x", 1), 1);
    // Unlike a scheduled timer, the descriptor source is not kept alive by the loop. With it gone
    // the mode is empty and the run reports finished, although a byte is waiting to be read.
    EXPECT_EQ(rl->runInMode(ZoDefaultRunLoopMode, 0.05, true), kTQRunLoopRunFinished);
    // Closed after the source has left the loop, so the loop is not left watching a closed
    // descriptor.
    zo_test::fdClose(p[0]);
    zo_test::fdClose(p[1]);
}

TEST(ZoPerform, DelayedPerformsFireInOrderAndCancel) {
    auto rec = make<Recorder>();
    auto other = make<Recorder>();
    // Kept apart from the string passed to the cancel below, so that the match has to go by
    // equality.
    auto one = ZoStr("1");
    performSelectorWithObjectAfterDelay(rec, "a:", ZoStr("late"), 1.0);  // far past the first run, even on a loaded machine
    performSelectorWithObjectAfterDelay(rec, "a:", ZoStr("first"), 0.0);
    performSelectorWithObjectAfterDelay(rec, "a:", ZoStr("second"), 0.0);
    performSelectorWithObjectAfterDelay(rec, "b:", one, 0.02);
    performSelectorWithObjectAfterDelay(rec, "b:", ZoStr("2"), 0.03);
    performSelectorWithObjectAfterDelay(other, "a:", ZoStr("other"), 0.01);
    performSelectorWithObjectAfterDelay(other, "b:", nullptr, 0.01);
    performSelectorWithObjectAfterDelay(other, "b:", ZoStr("kept"), 0.01);

    // Selector and an equal (not identical) object; nil matches nil only.
    cancelPreviousPerformRequestsWithTarget(rec, "b:", ZoStr("1"));
    cancelPreviousPerformRequestsWithTarget(other, "b:", nullptr);
    cancelPreviousPerformRequestsWithTarget(rec, "b:", ZoStr("no such"));

    // Long enough for the delays up to 0.03 s but not for the 1 s of "late", which must still be
    // pending for the next cancel to remove.
    ZoRunLoop::currentRunLoop()->runUntilDate(ZoDate::dateWithTimeIntervalSinceNow(0.2));
    cancelPreviousPerformRequestsWithTarget(rec);  // everything left of rec: "late"
    ZoRunLoop::currentRunLoop()->runUntilDate(ZoDate::dateWithTimeIntervalSinceNow(0.1));

    EXPECT_EQ(rec->entries(), (std::vector<std::string>{"a:first", "a:second", "b:2"}));
    EXPECT_EQ(other->entries(), (std::vector<std::string>{"a:other", "b:kept"}));
    // "late" would not be due yet even without the cancel, so its absence from the log proves
    // little; the zero count shows that it was really taken out.
    EXPECT_EQ(ZoRunLoop::currentRunLoop()->core().pendingDelayedPerforms(), 0u);
}

TEST(ZoPerform, DelayedPerformsKeepToTheirModesAndThreads) {
    auto rec = make<Recorder>();
    auto modes = ZoArray::arrayWithObject(ZoStr("special"));
    performSelectorWithObjectAfterDelay(rec, "a:", ZoStr("special"), 0, modes);
    // An empty mode list matches no mode, so this perform is not delivered in either run below.
    performSelectorWithObjectAfterDelay(rec, "a:", ZoStr("never"), 0, ZoArray::array());
    ZoRunLoop* rl = ZoRunLoop::currentRunLoop();
    rl->runInMode(ZoDefaultRunLoopMode, 0.02, false);
    EXPECT_TRUE(rec->entries().empty());
    rl->runInMode(ZoStr("special"), 0.02, false);
    EXPECT_EQ(rec->entries(), std::vector<std::string>{"a:special"});

    // A cancel on another thread leaves this thread's performs alone.
    performSelectorWithObjectAfterDelay(rec, "b:", ZoStr("mine"), 0);
    // The cancel acts on the performs of the thread that calls it, and this thread has none for
    // rec.
    auto t = ZoThread::threadWithBlock([&] { cancelPreviousPerformRequestsWithTarget(rec); });
    t->start();
    ASSERT_TRUE(t->waitUntilFinished(10));
    rl->runInMode(ZoDefaultRunLoopMode, 0.02, false);
    EXPECT_EQ(rec->entries(), (std::vector<std::string>{"a:special", "b:mine"}));
}

TEST(ZoPerform, WaitingPerformOnTheMainThreadReturnsItsResult) {
    auto rec = make<Recorder>();
    Ref<ZoObject> result;
    std::atomic<bool> done{false};
    auto t = ZoThread::threadWithBlock([&] {
        // The sender blocks here until the main loop has run the method; result is set before
        // done, and the test reads it after the thread has finished.
        result = performSelectorOnMainThread(rec, "echo:", ZoStr("hello"), true);
        done = true;
    });
    t->start();
    // The main thread serves its run loop until the sender is released.
    auto t0 = std::chrono::steady_clock::now();
    while (!done && secondsSince(t0) < 10)
        ZoRunLoop::mainRunLoop()->runModeBeforeDate(ZoDefaultRunLoopMode, ZoDate::dateWithTimeIntervalSinceNow(0.05));
    ASSERT_TRUE(t->waitUntilFinished(10));
    auto* s = cast<ZoString>(result.get());
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->isEqualToString("echo hello"));
    EXPECT_EQ(rec->entries(), std::vector<std::string>{"on main"});

    // On the target thread itself a waiting perform runs at once.
    auto direct = performSelectorOnMainThread(rec, "echo:", ZoStr("now"), true);
    // Had the call been queued, it would wait on a loop that this same thread is not running.
    EXPECT_TRUE(cast<ZoString>(direct.get())->isEqualToString("echo now"));
}

TEST(ZoPerform, PerformsOnAnotherThreadKeepOrderAndCarryExceptions) {
    LoopThread lt;
    auto rec = make<Recorder>();
    // Must not exceed 1000, because each message is numbered sender * 1000 + index and split again
    // by that factor.
    constexpr int kEach = 100;
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i)
                performSelectorOnThread(rec, "a:", lt.thread, ZoStr(std::to_string(s * 1000 + i)), false);
        });
    // All performs are queued once the senders are joined, which is what lets the waiting block
    // below act as a barrier.
    for (auto& s : senders) s.join();
    // A waiting perform queued last comes back after all of them ran.
    performBlockOnThread(lt.thread, [] { return Ref<ZoObject>(); }, true);
    auto log = rec->entries();
    ASSERT_EQ(log.size(), 3u * kEach);
    // Starts at -1 so that index 0 passes the strict comparison.
    int last[3] = {-1, -1, -1};
    for (auto& e : log) {
        // Skips the "a:" prefix: "a:2057" gives 2057, so sender 2 and index 57. Senders may
        // interleave, but each one's indices must rise, which together with the total of 300 rules
        // out lost and repeated messages.
        int v = std::stoi(e.substr(2));
        int s = v / 1000, i = v % 1000;
        EXPECT_GT(i, last[s]) << "sender " << s;
        last[s] = i;
    }

    // An exception raised by a waited-for block reaches its sender.
    EXPECT_THROW(performBlockOnThread(lt.thread, []() -> Ref<ZoObject> {
        // The raise happens on the loop thread but is thrown again in the waiting sender, so it
        // does not end the loop.
        ZoException::raise(ZoInternalInconsistencyException, "broken %d", 7);
    }, true), ZoRaised);
    // The loop thread lives on.
    auto ok = performBlockOnThread(lt.thread, [] { return Ref<ZoObject>(ZoStr("fine")); }, true);
    EXPECT_TRUE(cast<ZoString>(ok.get())->isEqualToString("fine"));
}

TEST(ZoPerform, PerformsToAThreadThatEnds) {
    auto ended = ZoThread::threadWithBlock([] {});
    ended->start();
    ASSERT_TRUE(ended->waitUntilFinished(10));
    // A finished thread is refused at the call itself, whether or not the sender asks to wait.
    EXPECT_THROW(performBlockOnThread(ended, [] { return Ref<ZoObject>(); }, false), ZoRaised);
    EXPECT_THROW(performBlockOnThread(ended, [] { return Ref<ZoObject>(); }, true), ZoRaised);

    // A sender waiting on a thread that ends without serving is released.
    std::atomic<bool> finish{false};
    // Sleeps without running its loop, so a block sent to it stays queued until the thread ends.
    auto busy = ZoThread::threadWithBlock([&] {
        while (!finish) ZoThread::sleepForTimeInterval(0.001);
    });
    busy->start();
    std::atomic<bool> raised{false};
    std::atomic<bool> ran{false};
    std::thread sender([&] {
        try {
            performBlockOnThread(busy, [&] {
                ran = true;
                return Ref<ZoObject>();
            }, true);
        } catch (const ZoRaised& e) {
            // Checks the exception's name, so a raise for another reason leaves the flag false.
            raised = e.exception()->name()->isEqualToString(ZoDestinationInvalidException.get());
        }
    });
    // Gives the sender time to queue its block and start waiting before the thread is allowed to
    // end.
    std::this_thread::sleep_for(30ms);
    finish = true;
    sender.join();
    EXPECT_TRUE(raised.load());
    // The queued block is dropped when the thread ends, not run late or on the sender's thread.
    EXPECT_FALSE(ran.load());
    busy->waitUntilFinished(10);
}
