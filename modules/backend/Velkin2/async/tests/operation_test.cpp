/*
 * Drives operations through launch, run, end and abort, then checks the error, the hooks and the
 * notifications they leave. A body given to call<> after async() runs on another thread, so its
 * findings come back through atomics and latches, and a test waits for the end before its captured
 * locals go away. With no delegate, the end notification of a launched operation waits for the run
 * loop of the thread that called async(). A test must therefore turn that loop, by runUntil,
 * TQRunLoopRunInMode or waitForOperationToEnd, before it counts ends. The timer tests follow the
 * same pattern with timed sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "async/QLOAYOperation.hpp"
#include "async/QLOAYTimer.hpp"
#include "async_support.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace base;
using namespace async;
using async_teste::EndCounter;
using async_teste::isAYError;
using async_teste::Latch;
using async_teste::RecordingOperation;
using async_teste::runUntil;

namespace {

// Runs its thread's run loop until it ends.
class LoopOperation : public RecordingOperation {
public:
    // runOperationWithTimeOut raises ZoRaised on a plain RecordingOperation, which keeps the
    // inherited answer, so run() below depends on this override.
    bool isRunLoopBased() const override { return true; }
    Latch running;
    void run(std::uint32_t timeOut) {
        // Opened before the loop is entered, because the next call returns only after the loop is
        // over. A waiter thus knows that the body has been reached, not that the loop is already
        // turning.
        running.open();
        runOperationWithTimeOut(timeOut);
    }
};

// Keeps the names in the order of arrival. The lock lets a notification come from a different
// thread than the one that reads them.
class Delegate : public AYNotificationDelegate {
public:
    std::mutex m;
    std::vector<std::string> names;
    void operation(QLOAYOperation*, ZoNotification* n) override {
        std::lock_guard<std::mutex> g(m);
        names.push_back(n->name()->utf8());
    }
    // Hands out a copy, so the caller compares it without holding the lock.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return names;
    }
};

// The code is the mark of the call: tests give each error its own number and read it back to see
// which end was kept.
Ref<ZoError> someError(int code) { return ZoError::errorWithDomain(ZoStr("TestDomain"), code, nullptr); }

TEST(QLOAYOperation, EndsExactlyOnceKeepingTheFirstEnd) {
    auto op = make<RecordingOperation>();
    EndCounter ends(op);
    op->async();
    // The first end wins with code 1. The two later calls neither clear the error, nor replace it
    // with code 2, nor post again.
    op->endOperationWithError(someError(1));
    op->endOperationWithError(nullptr);
    op->endOperationWithError(someError(2));
    ASSERT_TRUE(runUntil([&] { return ends.count.load() == 1; }));
    // One more turn of the loop, so that a second notification, had one been queued, would arrive
    // before the count is checked.
    TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.05, false);
    EXPECT_EQ(ends.count.load(), 1);
    EXPECT_EQ(op->error()->code(), 1);
    // An end with an error skips finalizeOperation but still goes through postOperation.
    EXPECT_EQ(op->finalized.load(), 0);
    EXPECT_EQ(op->posted.load(), 1);
    EXPECT_TRUE(op->hasOperationEnded());
    // A new launch starts afresh; ending with no error finalises.
    op->async();
    EXPECT_FALSE(op->hasOperationEnded());
    EXPECT_EQ(op->error(), nullptr);
    // The argument of the end decides, not an error set earlier: code 3 is dropped for nullptr,
    // and finalized goes from 0 to 1.
    op->setError(someError(3));
    op->endOperationWithError(nullptr);
    EXPECT_EQ(op->error(), nullptr);
    EXPECT_EQ(op->finalized.load(), 1);
}

TEST(QLOAYOperation, TheFourNotificationRoutes) {
    // 1. A child hands its notifications to its parent, but not its end.
    {
        auto parent = make<RecordingOperation>();
        auto child = make<RecordingOperation>();
        parent->async();
        // Ties the child to its parent. From here on its mark goes to the parent's
        // handleNotificationOfChildOperation.
        child->syncFor(parent);
        EndCounter childEnds(child);
        child->markWithTag(7);
        child->endOperationWithError(nullptr);
        // Without this turn a queued end would go unnoticed, and the zero below would prove
        // nothing.
        TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.05, false);
        std::lock_guard<std::mutex> g(parent->m);
        EXPECT_EQ(parent->childNotifications, (std::vector<std::string>{"QLOAYMarkNotification"}));
        EXPECT_EQ(childEnds.count.load(), 0);
    }
    // 2. A delegate gets them instead of the observers.
    {
        auto op = make<RecordingOperation>();
        Delegate d;
        op->setNotificationDelegate(&d);
        op->async();
        EndCounter ends(op);
        op->markWithTag(3);
        op->endOperationWithError(nullptr);
        // Read before the loop has turned: the delegate is called inside markWithTag and
        // endOperationWithError themselves, in that order.
        EXPECT_EQ(d.snapshot(), (std::vector<std::string>{"QLOAYMarkNotification", "QLOAYOperationEndedNotification"}));
        op->waitForOperationToEnd();  // ended, with a delegate: at once
        TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.05, false);
        EXPECT_EQ(ends.count.load(), 0);
    }
    // 3. With a base thread, observers get them in that thread, later.
    {
        auto op = make<RecordingOperation>();
        op->async();
        EndCounter ends(op);
        // The join makes sure that the end has already happened on the other thread. A count still
        // at 0 then means that the notification is queued for this thread and was not delivered
        // over there.
        std::thread([&] { op->endOperationWithError(nullptr); }).join();
        EXPECT_EQ(ends.count.load(), 0);
        ASSERT_TRUE(runUntil([&] { return ends.count.load() == 1; }));
        EXPECT_EQ(ends.thread.load(), ZoThread::currentThread());
    }
    // 4. Without a base thread, the default centre at once.
    {
        // Never launched, so no thread has been recorded as its base. Both counts are checked with
        // no turn of the loop in between.
        auto op = make<RecordingOperation>();
        EndCounter ends(op);
        std::atomic<int> marks{0};
        auto obs = ZoNotificationCenter::defaultCenter()->addObserverForName(
            QLOAYMarkNotification, op, [&](ZoNotification* n) {
                // The tag travels as a ZoNumber in the user info, under AYMarkTagKey.
                EXPECT_EQ(cast<ZoNumber>(n->userInfo()->objectForKey(AYMarkTagKey.get()))->intValue(), 5);
                ++marks;
            });
        op->markWithTag(5);
        op->endOperationWithError(nullptr);
        EXPECT_EQ(marks.load(), 1);
        EXPECT_EQ(ends.count.load(), 1);
        // The block refers to the local `marks`, so it has to be unregistered before this scope
        // ends.
        ZoNotificationCenter::defaultCenter()->removeObserver(obs.get());
    }
}

TEST(QLOAYOperation, SilentOperationPostsOnlyItsEnd) {
    auto op = make<RecordingOperation>();
    Delegate d;
    op->setNotificationDelegate(&d);
    // Silence holds back the mark but not the end, since whoever waits for the operation still has
    // to learn of it.
    op->setSilent(true);
    op->async();
    op->markWithTag(1);
    op->endOperationWithError(nullptr);
    EXPECT_EQ(d.snapshot(), (std::vector<std::string>{"QLOAYOperationEndedNotification"}));
}

TEST(QLOAYOperation, AbortOfARunningOperationEndsItWithTheAbortError) {
    auto op = make<LoopOperation>();
    EndCounter ends(op);
    op->async()->call<LoopOperation>("run", [](LoopOperation& o) {
        // An error already in place must not survive the abort: code 9 gives way to code 1 of the
        // AY domain.
        o.setError(someError(9));
        o.run(0);
    });
    // Without this wait the abort could come before the body has started and take the path of an
    // idle operation instead.
    ASSERT_TRUE(op->running.wait());
    op->abortOperation();
    op->waitForOperationToEnd();
    EXPECT_TRUE(isAYError(op->error(), 1));
    EXPECT_EQ(op->willAbort.load(), 1);
    // No extra turn of the loop is needed here, because waitForOperationToEnd has already
    // delivered the end in this thread.
    EXPECT_EQ(ends.count.load(), 1);
    EXPECT_TRUE(isAbortError(op->error()));
}

TEST(QLOAYOperation, AbortWaitsWhileTheOperationCannotAbortNow) {
    auto op = make<LoopOperation>();
    Latch aborting;
    std::atomic<bool> endedEarly{false};
    op->async()->call<LoopOperation>("run", [&](LoopOperation& o) {
        // Must come before the latch opens: the test aborts as soon as it does, and the abort
        // would otherwise be free to end the operation at once.
        o.setCanAbortNow(false);
        o.running.open();
        // Serve the abort event, then allow the abort.
        while (!o.isAborting()) TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.05, true);
        // Taken between the two states: the abort has been noticed, so isAborting() holds, but it
        // is not yet allowed. The operation must not have ended at this point.
        endedEarly = o.hasOperationEnded();
        // Lifting the ban lets the pending abort go through, and the operation ends with code 1
        // without a second abortOperation.
        o.setCanAbortNow(true);
    });
    ASSERT_TRUE(op->running.wait());
    op->abortOperation();
    op->waitForOperationToEnd();
    EXPECT_FALSE(endedEarly.load());
    EXPECT_TRUE(isAYError(op->error(), 1));
}

TEST(QLOAYOperation, AbortOfAnIdleLaunchedOperationEndsItInThisThreadWithoutDeadlock) {
    auto op = make<RecordingOperation>();
    op->async();
    // No body is running that could notice the abort, so the end is made inside this call and the
    // next line can check it directly.
    op->abortOperation();
    EXPECT_TRUE(op->hasOperationEnded());
    EXPECT_TRUE(isAYError(op->error(), 1));
    op->waitForOperationToEnd();  // the end notification reaches this thread
    EXPECT_TRUE(op->_endDelivered());
    // An unlaunched one is left alone; an ended one too.
    auto never = make<RecordingOperation>();
    never->abortOperation();
    EXPECT_FALSE(never->hasOperationEnded());
    // Aborting an ended operation does not reach the hook again, so willAbort stays at 1.
    op->abortOperation();
    EXPECT_EQ(op->willAbort.load(), 1);
}

TEST(QLOAYOperation, RunLoopTimeOutEndsWithCodeTwoAndItsLength) {
    auto op = make<LoopOperation>();
    const auto start = std::chrono::steady_clock::now();
    // The time-out is in seconds. No source is handled in that loop, so it should run out after 1
    // s.
    op->async()->call<LoopOperation>("run", [](LoopOperation& o) { o.run(1); });
    op->waitForOperationToEnd();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(isAYError(op->error(), 2));
    // The error carries the length that ran out, here 1, as a ZoNumber in its user info.
    EXPECT_EQ(cast<ZoNumber>(op->error()->userInfo()->objectForKey(AYTimeOutLengthKey.get()))->unsignedIntValue(), 1u);
    // The limits leave 50 ms for timer rounding below and two seconds for a busy machine above.
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 3.0);
}

TEST(QLOAYOperation, HandledSourcesKeepTheTimeOutAway) {
    auto op = make<LoopOperation>();
    std::atomic<ZoRunLoop*> loop{nullptr};
    op->async()->call<LoopOperation>("run", [&](LoopOperation& o) {
        // Stored before run() opens the latch, so the pointer is set by the time the test gets
        // past running.wait().
        loop = ZoRunLoop::currentRunLoop();
        o.run(1);
    });
    ASSERT_TRUE(op->running.wait());
    ASSERT_TRUE(runUntil([&] { return loop.load() != nullptr; }));
    // Three sources 0.6 s apart: 1.8 s in all, never 1 s without one.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // Each block counts as a handled source and starts the one-second wait anew.
        loop.load()->performBlock([] {});
    }
    // About 1.8 s have passed by now. A time-out measured from the start would have ended the
    // operation at 1 s.
    EXPECT_FALSE(op->hasOperationEnded());
    // No more blocks come, so the full second now passes undisturbed and the time-out ends the
    // operation after all.
    op->waitForOperationToEnd();
    EXPECT_TRUE(isAYError(op->error(), 2));
}

TEST(QLOAYOperation, EndWaiterReturnsForItsOwnOperationOnlyAndOnlyInTheBaseThread) {
    auto op = make<RecordingOperation>();
    auto other = make<RecordingOperation>();
    op->async();
    other->async();
    std::atomic<bool> raised{false};
    // This thread did not launch the operation, so waiting here raises. The exception is caught
    // inside the thread, because one that leaves a std::thread terminates the program.
    std::thread([&] {
        try {
            op->waitForOperationToEnd();
        } catch (const ZoRaised& e) {
            raised = e.exception()->name()->isEqualToString(std::string_view("AYBadOperationName"));
        }
    }).join();
    EXPECT_TRUE(raised.load());
    // Ends the other operation first and leaves 100 ms before the right one. A wait that returned
    // on just any end notification would come back in that gap, with hasOperationEnded() still
    // false.
    std::thread ender([&] {
        other->endOperationWithError(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        op->endOperationWithError(nullptr);
    });
    op->waitForOperationToEnd();
    EXPECT_TRUE(op->hasOperationEnded());
    EXPECT_TRUE(op->_endDelivered());
    ender.join();
    // The end of `other` may have been delivered during the wait above or may still be queued; the
    // call has to return in both cases.
    other->waitForOperationToEnd();
}

TEST(QLOAYOperation, AnExceptionEndsTheOperationWithAnErrorMadeFromIt) {
    auto op = make<RecordingOperation>();
    // The exception stops at the operation: it becomes an error with code 1000 and does not
    // surface in the waiting thread.
    op->async()->call<RecordingOperation>("boom", [](RecordingOperation&) {
        ZoException::raise(ZoGenericException, "went wrong");
    });
    op->waitForOperationToEnd();
    ASSERT_TRUE(op->error());
    EXPECT_EQ(op->error()->code(), 1000);
    EXPECT_EQ(op->finalized.load(), 0);
}

TEST(QLOAYOperation, AChildRaisingRestoresItsParentAndEndsWithAnError) {
    auto parent = make<RecordingOperation>();
    auto child = make<RecordingOperation>();
    std::atomic<bool> restored{false}, noChild{false}, childEnded{false};
    std::atomic<int> result{0};
    parent->async()->call<RecordingOperation>("work", [&](RecordingOperation& p) {
        // Runs inside the parent's body, on the same thread. The exception is kept in the child,
        // so the lines after this call are reached.
        child->synchronous()->call<RecordingOperation>("raise", [](RecordingOperation&) {
            ZoException::raise(ZoGenericException, "child failed");
        });
        // The raise must still unwind the nesting: the parent is the current operation again and
        // has no child left. Otherwise a later abort would be sent to a child that is gone.
        restored = QLOAYOperation::currentOperation() == &p;
        noChild = p._currentChildOperation() == nullptr;
        childEnded = child->hasOperationEnded() && child->error();
        // A child's result reaches the sender.
        auto r = child->synchronous()->call<RecordingOperation>("answer", [](RecordingOperation&) {
            return ZoNumber::numberWithInt(42);
        });
        result = cast<ZoNumber>(r.get())->intValue();
    });
    parent->waitForOperationToEnd();
    EXPECT_TRUE(restored.load());
    EXPECT_TRUE(noChild.load());
    EXPECT_TRUE(childEnded.load());
    EXPECT_EQ(result.load(), 42);
    // A child's failure is not passed up: the parent ends without an error of its own.
    EXPECT_EQ(parent->error(), nullptr);
}

TEST(QLOAYOperation, AbortReachesTheDeepestRunningChild) {
    auto parent = make<RecordingOperation>();
    auto timer = make<QLOAYTimer>();
    Latch inChild;
    std::atomic<bool> parentGoesOn{false};
    parent->async()->call<RecordingOperation>("work", [&](RecordingOperation&) {
        // The timer becomes the running child of the parent, so the parent's thread is held inside
        // sleep when the abort comes.
        timer->synchronous()->call<QLOAYTimer>("sleep:", [&](QLOAYTimer& t) {
            inChild.open();
            t.sleep(30);
        });
        // Reached only when the child's call returns: the abort ends the child and leaves the
        // parent's body to go on.
        parentGoesOn = true;
    });
    ASSERT_TRUE(inChild.wait());
    const auto start = std::chrono::steady_clock::now();
    parent->abortOperation();
    parent->waitForOperationToEnd();
    // Far below the 30 s of sleep, so passing means that the sleep was interrupted.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_TRUE(isAYError(timer->error(), 1));
    EXPECT_TRUE(parentGoesOn.load());
}

TEST(QLOAYOperation, AParentlessChildRunsForTheCallingThread) {
    auto child = make<RecordingOperation>();
    std::atomic<ZoThread*> seen{nullptr};
    // No operation is current, so the body runs in this thread before the call returns. The
    // operation thread is set just for that time and is null again afterwards.
    child->synchronous()->call<RecordingOperation>("look", [&](RecordingOperation& c) { seen = c.operationThread(); });
    EXPECT_EQ(seen.load(), ZoThread::currentThread());
    EXPECT_EQ(child->operationThread(), nullptr);
    EXPECT_EQ(QLOAYOperation::currentOperation(), nullptr);
    EXPECT_FALSE(child->isAsync());
}

TEST(QLOAYOperation, CompanionIsToldAtEveryEnd) {
    class Companion : public AYOperationCompanion {
    public:
        std::atomic<int> told{0};
        void postOperationForOperation(QLOAYOperation*) override { ++told; }
    };
    auto op = make<RecordingOperation>();
    auto c = make<Companion>();
    // Stays attached across launches: one end without an error and one with an error make two
    // calls, both made before the loop turns.
    op->setOperationCompanion(c);
    EXPECT_EQ(op->operationCompanion().get(), c.get());
    op->async();
    op->endOperationWithError(nullptr);
    op->async();
    op->endOperationWithError(someError(1));
    EXPECT_EQ(c->told.load(), 2);
    op->setOperationCompanion(nullptr);
    EXPECT_EQ(op->operationCompanion(), nullptr);
    op->setInfo(ZoStr("v"), ZoStr("k"));
    EXPECT_TRUE(op->infoForKey(ZoStr("k"))->isEqual(ZoStr("v")));
}

TEST(QLOAYOperation, RunOperationWithTimeOutNeedsARunLoopBasedOperation) {
    auto op = make<RecordingOperation>();
    EXPECT_THROW(op->runOperationWithTimeOut(1), ZoRaised);
}

// ---- The timer ----

TEST(QLOAYTimer, LaunchedSleepEndsWithoutErrorAfterTheDelay) {
    auto t = make<QLOAYTimer>();
    const auto start = std::chrono::steady_clock::now();
    // The body does not end the operation itself; the end without an error follows once sleep
    // returns.
    t->async()->call<QLOAYTimer>("sleep:", [](QLOAYTimer& timer) { timer.sleep(0.3); });
    t->waitForOperationToEnd();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(t->error(), nullptr);
    EXPECT_GE(took, 0.28);
    EXPECT_LT(took, 3.0);
}

TEST(QLOAYTimer, AbortCutsTheSleepShort) {
    auto t = make<QLOAYTimer>();
    Latch started;
    t->async()->call<QLOAYTimer>("sleep:", [&](QLOAYTimer& timer) {
        // Opens just before the sleep, so the abort may arrive shortly before it or during it.
        // Either way the 30 s must be cut short.
        started.open();
        timer.sleep(30);
    });
    ASSERT_TRUE(started.wait());
    const auto start = std::chrono::steady_clock::now();
    t->abortOperation();
    t->waitForOperationToEnd();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_TRUE(isAYError(t->error(), 1));
}

TEST(QLOAYTimer, UnlaunchedSleepBlocksAndLeavesTheStateAlone) {
    auto t = make<QLOAYTimer>();
    const auto start = std::chrono::steady_clock::now();
    // Without a launch there is nothing to end: sleep holds up the calling thread and returns,
    // with no end and no error recorded.
    t->sleep(0.2);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.19);
    EXPECT_FALSE(t->hasOperationEnded());
    EXPECT_EQ(t->error(), nullptr);
}

TEST(QLOAYTimer, StreamErrorsGetAUsableDomain) {
    struct Case {
        TQStreamError record;
        std::string domain;
    };
    // The first number of a record selects the domain and the second is the code, passed on
    // unchanged even when negative. An unknown number still gives a readable name: {5, -1} becomes
    // "Error domain 5" with code -1.
    for (const Case& c : {Case{{12, 8}, "AYNetDBErrorDomain"}, Case{{1, 2}, ZoPOSIXErrorDomain.utf8()},
                          Case{{2, -50}, ZoOSStatusErrorDomain.utf8()}, Case{{5, -1}, "Error domain 5"}}) {
        auto e = QLOerrorForTQStreamError(c.record);
        EXPECT_EQ(e->domain()->utf8(), c.domain);
        EXPECT_EQ(e->code(), c.record.error);
    }
}

}  // namespace
