/*
 * Drives operations through a shared worker queue and checks when they start, wait, end or are
 * aborted. Each test sends messages through an operation's async() proxy, then observes the result
 * from the test thread with atomics, latches and end counters. Gate decides whether the operations
 * of its group may start, and OrderedOperation reports its end to a shared EndOrder. Messages and
 * callbacks capture locals of the test by reference, so the tests wait for their operations before
 * those locals go. Negative checks run the run loop briefly first, to give an unwanted start or a
 * second end time to show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "async/QLOAYOperation.hpp"
#include "async_support.hpp"

using namespace zo;
using namespace base;
using namespace async;
using async_teste::EndCounter;
using async_teste::isAYError;
using async_teste::Latch;
using async_teste::RecordingOperation;
using async_teste::runUntil;

namespace {

// A group that refuses while closed and records, in order, whom it let start.
class Gate : public AYGroup {
public:
    std::atomic<bool> open{false};
    std::mutex m;
    // Guarded by m. The pointers are plain, so the test must keep its own references while it
    // compares them.
    std::vector<QLOAYOperation*> launched;
    std::atomic<int> ended{0};
    // Called with no lock held, and the member itself is unguarded: set it before an operation of
    // this group can end.
    std::function<void(QLOAYOperation*)> onEnded;
    bool operationShouldBeLaunchedNow(QLOAYOperation* op) override {
        // A refusal leaves no entry, so launched stays empty for as long as the gate is closed.
        if (!open.load()) return false;
        std::lock_guard<std::mutex> g(m);
        launched.push_back(op);
        return true;
    }
    void operationHasEnded(QLOAYOperation* op) override {
        ++ended;
        if (onEnded) onEnded(op);
    }
    // Hands out a copy made under the lock, so the caller can compare it while workers may still
    // be adding entries.
    std::vector<QLOAYOperation*> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return launched;
    }
};

// Notes, in order, which operations ended.
struct EndOrder {
    std::mutex m;
    std::vector<QLOAYOperation*> order;
    void note(QLOAYOperation* op) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(op);
    }
};

class OrderedOperation : public RecordingOperation {
public:
    EndOrder* order = nullptr;
    void postOperation() override {
        // Noted ahead of the base class's step, so the entry is already in place when that step
        // runs.
        if (order) order->note(this);
        RecordingOperation::postOperation();
    }
};

// Raises the maximum to now unless another thread has raised it higher:
// a plain load-then-store could put back a smaller value it read earlier.
void raiseMaximum(std::atomic<int>& most, int now) {
    int seen = most.load();
    // A failed exchange reloads seen, so the comparison is made afresh. With seen 2 and now 3, if
    // another thread stores 5 first, the exchange fails, seen becomes 5 and the loop ends with 5
    // kept.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
}

// An empty message is enough to put an operation through the queue when only its start or end
// matters.
void sendNothing(QLOAYOperation* op) {
    op->async()->call<QLOAYOperation>("nothing", [](QLOAYOperation&) {});
}

TEST(QLOAYQueue, SixteenHeldOperationsStartExactlyFifteenWorkers) {
    Latch release;
    std::atomic<int> inside{0}, most{0}, done{0};
    std::vector<Ref<RecordingOperation>> ops;
    for (int i = 0; i < 16; ++i) {
        auto op = make<RecordingOperation>();
        ops.push_back(op);
        op->async()->call<RecordingOperation>("hold", [&](RecordingOperation&) {
            // The value of the increment itself is passed on; reading inside again could miss a
            // peak if another worker left in between.
            raiseMaximum(most, ++inside);
            release.wait();
            --inside;
            ++done;
        });
    }
    ASSERT_TRUE(runUntil([&] { return inside.load() == 15; }));
    EXPECT_EQ(QLOAYOperation::workerThreadCount(), 15u);
    // The sixteenth waits for a free worker.
    TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.2, false);
    // The short run above gives a sixteenth worker the chance to appear; without it the count
    // could be read too early.
    EXPECT_EQ(inside.load(), 15);
    // The mark expected of an operation still queued for a worker; one refused by its group shows
    // -4 instead.
    EXPECT_EQ(ops[15]->currentMark(), -3);
    release.open();
    ASSERT_TRUE(runUntil([&] { return done.load() == 16; }));
    // The sixteenth message can enter only after another has left, so the peak stays 15 even
    // though 16 have run.
    EXPECT_EQ(most.load(), 15);
    // done is raised inside the message, before the operation itself has ended, so the end is
    // waited for separately.
    for (auto& op : ops) op->waitForOperationToEnd();
}

TEST(QLOAYQueue, RefusedOperationsAreDeniedWithTheirErrorOrBlockedUntilUnblockedInOrder) {
    auto gate = make<Gate>();
    auto a = make<RecordingOperation>(), b = make<RecordingOperation>(), c = make<RecordingOperation>();
    for (auto* op : {a.get(), b.get(), c.get()}) op->setOperationGroup(gate);
    QLO_AYProxy* pa = a->async();
    QLO_AYProxy* pb = b->async();
    QLO_AYProxy* pc = c->async();
    // Set before any message is sent, so b already carries its error when the closed gate refuses
    // it.
    b->setError(ZoError::errorWithDomain(ZoStr("Refused"), 4, nullptr));
    EndCounter bEnds(b);
    for (auto* p : {pa, pb, pc}) p->call<RecordingOperation>("run", [](RecordingOperation&) {});
    // b carries an error: ended with it, never blocked.
    ASSERT_TRUE(runUntil([&] { return bEnds.count.load() == 1 && a->currentMark() == -4 && c->currentMark() == -4; }));
    EXPECT_EQ(b->error()->code(), 4);
    EXPECT_NE(b->currentMark(), -4);
    EXPECT_FALSE(a->hasOperationEnded());
    EXPECT_FALSE(c->hasOperationEnded());
    EXPECT_TRUE(gate->snapshot().empty());

    // Opened before the unblocking, since the gate answers no for as long as open is false.
    gate->open = true;
    QLOAYOperation::unblockAllOperationsForGroup(gate);
    a->waitForOperationToEnd();
    c->waitForOperationToEnd();
    // a and c start in the order they were sent; b ended while the gate was closed and so never
    // got an entry.
    EXPECT_EQ(gate->snapshot(), (std::vector<QLOAYOperation*>{a.get(), c.get()}));
    EXPECT_EQ(a->error(), nullptr);
    EXPECT_EQ(a->finalized.load(), 1);
}

TEST(QLOAYQueue, AbortOfQueuedAndBlockedOperationsEndsThemWithTheAbortError) {
    // Blocked by its group.
    auto gate = make<Gate>();
    auto blocked = make<RecordingOperation>();
    blocked->setOperationGroup(gate);
    sendNothing(blocked);
    ASSERT_TRUE(runUntil([&] { return blocked->currentMark() == -4; }));
    EndCounter blockedEnds(blocked);
    blocked->abortOperation();
    // Checked with no wait in between: a blocked operation is expected to have ended by the time
    // abortOperation returns.
    EXPECT_TRUE(blocked->hasOperationEnded());
    EXPECT_TRUE(isAYError(blocked->error(), 1));
    blocked->waitForOperationToEnd();
    EXPECT_EQ(blockedEnds.count.load(), 1);
    EXPECT_EQ(blocked->finalized.load(), 0);
    EXPECT_EQ(blocked->posted.load(), 0);

    // Queued behind its own running message.
    auto op = make<RecordingOperation>();
    Latch running, release;
    std::atomic<int> secondRan{0};
    op->async()->call<RecordingOperation>("first", [&](RecordingOperation&) {
        running.open();
        release.wait();
    });
    op->async()->call<RecordingOperation>("second", [&](RecordingOperation&) { ++secondRan; });
    // Makes sure the first message is executing, so the second is certainly still behind it when
    // the abort comes.
    ASSERT_TRUE(running.wait());
    op->abortOperation();  // the second message is taken out of the queue
    EXPECT_TRUE(isAYError(op->error(), 1));
    // Released only after the abort; earlier, the first message could finish and let the second
    // one start.
    release.open();
    op->waitForOperationToEnd();
    TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.1, false);
    EXPECT_EQ(secondRan.load(), 0);
    EXPECT_EQ(op->posted.load(), 0);
}

TEST(QLOAYQueue, TwoMessagesOfOneOperationNeverRunAtOnce) {
    auto op = make<RecordingOperation>();
    std::atomic<int> inside{0}, most{0}, ran{0};
    for (int i = 0; i < 6; ++i) {
        op->async()->call<RecordingOperation>("step", [&](RecordingOperation&) {
            raiseMaximum(most, ++inside);
            // Keeps each message inside long enough for an overlap to raise most above 1.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --inside;
            ++ran;
        });
    }
    ASSERT_TRUE(runUntil([&] { return ran.load() == 6; }));
    EXPECT_EQ(most.load(), 1);
}

TEST(QLOAYQueue, PopOperationAnswersNoForARunningOperation) {
    auto op = make<RecordingOperation>();
    // -1 stands for a message that never ran, which a plain 0 would hide.
    std::atomic<int> popped{-1};
    op->async()->call<RecordingOperation>("look", [&](RecordingOperation& self) {
        QLOAYOperation::lockOperations();
        popped = QLOAYOperation::popOperation(&self) ? 1 : 0;
        QLOAYOperation::unlockOperations();
    });
    op->waitForOperationToEnd();
    EXPECT_EQ(popped.load(), 0);
}

TEST(QLOAYQueue, GroupEndsInsideAMessageWaitUntilItHasFinished) {
    auto gate = make<Gate>();
    EndOrder order;
    std::vector<Ref<OrderedOperation>> waiting;
    for (int i = 0; i < 3; ++i) {
        auto w = make<OrderedOperation>();
        w->order = &order;
        w->setOperationGroup(gate);
        sendNothing(w);
        waiting.push_back(w);
    }
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(waiting.begin(), waiting.end(), [](auto& w) { return w->currentMark() == -4; });
    }));
    auto runner = make<RecordingOperation>();
    // Starts as true so that the test fails if the message never gets to store its answer.
    std::atomic<bool> endedInside{true};
    auto err = ZoError::errorWithDomain(ZoStr("GroupGone"), 7, nullptr);
    runner->async()->call<RecordingOperation>("end", [&](RecordingOperation&) {
        QLOAYOperation::endAllPendingOperationsOfGroup(gate, err);
        // Looked at from within the message, right after the request: the ends must still be
        // outstanding here.
        endedInside = std::any_of(waiting.begin(), waiting.end(), [](auto& w) { return w->hasOperationEnded(); });
    });
    runner->waitForOperationToEnd();
    for (auto& w : waiting) w->waitForOperationToEnd();
    EXPECT_FALSE(endedInside.load());
    for (auto& w : waiting) EXPECT_EQ(w->error()->code(), 7);
    // Blocked ones end the last queued first.
    std::lock_guard<std::mutex> g(order.m);
    EXPECT_EQ(order.order, (std::vector<QLOAYOperation*>{waiting[2].get(), waiting[1].get(), waiting[0].get()}));
}

TEST(QLOAYQueue, GroupEndsFromItsOwnCallbackAreDeferredToo) {
    auto gate = make<Gate>();
    auto stopper = make<Gate>();
    // Opened before trigger is sent, so trigger starts and its end can call onEnded.
    stopper->open = true;
    auto held = make<RecordingOperation>();
    held->setOperationGroup(gate);
    sendNothing(held);
    ASSERT_TRUE(runUntil([&] { return held->currentMark() == -4; }));
    stopper->onEnded = [&](QLOAYOperation*) { QLOAYOperation::endAllPendingOperationsOfGroup(gate, nullptr); };
    auto trigger = make<RecordingOperation>();
    trigger->setOperationGroup(stopper);
    sendNothing(trigger);
    trigger->waitForOperationToEnd();
    held->waitForOperationToEnd();
    // The group was ended with a null error, so held ends without one and is finalized like an
    // operation that completed.
    EXPECT_EQ(held->error(), nullptr);
    EXPECT_EQ(held->finalized.load(), 1);
}

TEST(QLOAYQueue, AbortAgainstDispatchUnderStress) {
    constexpr int kOps = 300;
    std::vector<Ref<RecordingOperation>> ops;
    std::vector<std::unique_ptr<EndCounter>> ends;
    for (int i = 0; i < kOps; ++i) {
        ops.push_back(make<RecordingOperation>());
        ends.push_back(std::make_unique<EndCounter>(ops.back()));
    }
    std::atomic<bool> go{false};
    std::thread aborter([&] {
        // The fixed seed gives the same abort order on each run; how it interleaves with the
        // workers still varies.
        std::mt19937 rng(12345);
        std::vector<int> idx(kOps);
        for (int i = 0; i < kOps; ++i) idx[i] = i;
        std::shuffle(idx.begin(), idx.end(), rng);
        while (!go.load()) std::this_thread::yield();
        for (int i : idx) ops[i]->abortOperation();
    });
    for (int i = 0; i < kOps; ++i) {
        ops[i]->async()->call<RecordingOperation>("spin", [i](RecordingOperation&) {
            // Every third message lasts a little, so that aborts can meet running operations as
            // well as queued ones.
            if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        // Lets the aborter go after index 30 is sent, with 269 operations still unsent, so an
        // abort may come before, during or after its operation's message.
        if (i == kOps / 10) go = true;
    }
    go = true;
    aborter.join();
    for (auto& op : ops) op->waitForOperationToEnd();
    TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.1, false);
    int aborted = 0;
    for (int i = 0; i < kOps; ++i) {
        // Whichever side wins the race, the end is reported exactly once; the run above leaves
        // time for a second report to be counted.
        EXPECT_EQ(ends[i]->count.load(), 1) << i;
        EXPECT_TRUE(ops[i]->hasOperationEnded());
        if (ops[i]->error()) {
            EXPECT_TRUE(isAYError(ops[i]->error(), 1));
            ++aborted;
        } else {
            // With no error the abort came too late, and the operation must have been finalized
            // once.
            EXPECT_EQ(ops[i]->finalized.load(), 1);
        }
    }
    // The split depends on timing, so it is recorded in the test's output and not checked.
    RecordProperty("aborted", aborted);
}

}  // namespace
