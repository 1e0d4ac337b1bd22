/*
 * Checks when delayed performs run and in which order. A perform queued while a pool is open waits
 * for the outermost pool of its thread to be released; with no pool open it goes to the run loop.
 * The pools of a thread form a stack, which init() or AYPerformPoolScope pushes and a release
 * pops, so the order of releases matters. Recorder writes down each message as it arrives, and its
 * list of calls is what most tests compare.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async/AYPerformPool.hpp"
#include "async_support.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;
using namespace base;
using namespace async;

namespace {

// Records "selector:object" for each message it receives by name.
class Recorder : public ZoObject {
    ZO_DECLARE_CLASS(Recorder)
public:
    std::vector<std::string> calls;
    // Called from within a perform, after it has been recorded, so a test can queue more work at
    // that moment.
    std::function<void(Recorder*, const std::string&)> onCall;
};
ZO_DEFINE_CLASS(Recorder, ZoObject)

const bool kRecorderMethods = [] {
    // Runs while statics are initialised, so the selectors are known before the first test sends
    // one.
    for (const char* sel : {"a:", "b:", "raise:"}) {
        std::string name(sel);
        // The name is captured by value, because the method outlives this turn of the loop.
        Recorder::staticClass()->addMethod(sel, [name](ZoObject* self, ZoObject* arg, ZoObject*) -> Ref<ZoObject> {
            auto* r = static_cast<Recorder*>(self);
            // A perform without an object is recorded with a dash, as in "b:-".
            std::string text = name + (arg ? arg->description()->utf8() : std::string("-"));
            r->calls.push_back(text);
            if (r->onCall) r->onCall(r, text);
            // Comes after the recording, so a perform that raises still shows up in `calls`.
            if (name == "raise:") ZoException::raise(ZoGenericException, "performing %s", text.c_str());
            return nullptr;
        });
    }
    return true;
}();

TEST(AYPerformPool, SoonBeforeLateAcrossNestedPoolsOnlyAtTheOutermostRelease) {
    auto r = make<Recorder>();
    {
        AYPerformPoolScope outer;
        // Queued first but run third: all soon performs go before the late ones, and each group
        // keeps its queueing order, even across the two pools.
        performSelectorDelayed(r, "a:", ZoStr("late1"), false);
        performSelectorDelayed(r, "a:", ZoStr("soon1"), true);
        {
            AYPerformPoolScope inner;
            EXPECT_EQ(AYPerformPool::performPoolStackCount(), 2u);
            EXPECT_EQ(AYPerformPool::topPool(), inner.pool());
            performSelectorDelayed(r, "b:", ZoStr("late2"), false);
            // Without the last argument a perform counts as soon, which places it second in the
            // result.
            performSelectorDelayed(r, "b:", ZoStr("soon2"));
        }
        // The inner pool's release runs nothing.
        EXPECT_TRUE(r->calls.empty());
        EXPECT_EQ(AYPerformPool::performPoolStackCount(), 1u);
    }
    EXPECT_EQ(r->calls, (std::vector<std::string>{"a:soon1", "b:soon2", "a:late1", "b:late2"}));
    EXPECT_EQ(AYPerformPool::performPoolStackCount(), 0u);
}

TEST(AYPerformPool, PerformQueuedByAPerformRunsRightAfterThePassOnTheSameThread) {
    auto r = make<Recorder>();
    ZoThread* ran = nullptr;
    r->onCall = [&](Recorder* self, const std::string& text) {
        ran = ZoThread::currentThread();
        if (text == "a:first") {
            // Both wait until the pass under way is over, so "second" runs before them. They then
            // form a pass of their own with the usual order, "nested" (soon) before "third"
            // (late).
            performSelectorDelayed(self, "a:", ZoStr("third"), false);
            performSelectorDelayed(self, "a:", ZoStr("nested"), true);
        }
    };
    {
        AYPerformPoolScope pool;
        performSelectorDelayed(r, "a:", ZoStr("first"), true);
        performSelectorDelayed(r, "a:", ZoStr("second"), false);
    }
    EXPECT_EQ(r->calls, (std::vector<std::string>{"a:first", "a:second", "a:nested", "a:third"}));
    EXPECT_EQ(ran, ZoThread::currentThread());
}

TEST(AYPerformPool, CancelMatchesTargetAndSelectorButNotTheObject) {
    auto r = make<Recorder>();
    auto other = make<Recorder>();
    {
        AYPerformPoolScope pool;
        performSelectorDelayed(r, "a:", ZoStr("x"), true);
        performSelectorDelayed(r, "b:", ZoStr("y"), false);
        performSelectorDelayed(r, "a:", ZoStr("z"), false);
        performSelectorDelayed(other, "a:", ZoStr("kept"), true);
        // Takes out both "x" and "z", one soon and one late. The same target with "b:" and the
        // same selector on `other` stay queued.
        cancelDelayedPerformWithTarget(r, "a:");
    }
    EXPECT_EQ(r->calls, (std::vector<std::string>{"b:y"}));
    EXPECT_EQ(other->calls, (std::vector<std::string>{"a:kept"}));
    {
        AYPerformPoolScope pool;
        performSelectorDelayed(r, "a:", ZoStr("1"), true);
        performSelectorDelayed(r, "b:", ZoStr("2"), false);
        // With no selector given, everything queued for the target goes. The size stays at 1 from
        // the "b:y" of the first pool.
        cancelDelayedPerformWithTarget(r);
    }
    EXPECT_EQ(r->calls.size(), 1u);
}

TEST(AYPerformPool, ARaisingPerformIsSkippedAndTheRestStillRun) {
    auto r = make<Recorder>();
    {
        AYPerformPoolScope pool;
        performSelectorDelayed(r, "a:", ZoStr("1"), true);
        // The exception does not leave the release, and the late perform behind it still gets its
        // turn.
        performSelectorDelayed(r, "raise:", ZoStr("2"), true);
        performSelectorDelayed(r, "a:", ZoStr("3"), false);
    }
    EXPECT_EQ(r->calls, (std::vector<std::string>{"a:1", "raise:2", "a:3"}));
}

TEST(AYPerformPool, WithoutAPoolThePerformGoesToTheRunLoopAndCancelReachesIt) {
    auto r = make<Recorder>();
    ASSERT_EQ(AYPerformPool::topPool(), nullptr);
    performSelectorDelayed(r, "a:", ZoStr("loop"));
    performSelectorDelayed(r, "b:", nullptr);
    cancelDelayedPerformWithTarget(r, "b:");
    EXPECT_TRUE(r->calls.empty());
    EXPECT_TRUE(async_teste::runUntil([&] { return !r->calls.empty(); }, 2.0));
    // Another turn of the loop, so that the cancelled "b:" would show if it were merely slower
    // than "a:".
    TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.05, false);
    EXPECT_EQ(r->calls, (std::vector<std::string>{"a:loop"}));

    performSelectorDelayed(r, "a:", ZoStr("gone"));
    cancelDelayedPerformWithTarget(r);
    TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.05, false);
    EXPECT_EQ(r->calls.size(), 1u);
}

TEST(AYPerformPool, OutOfOrderReleaseDisablesTheInnerPoolsAndKeepsThePerforms) {
    auto r = make<Recorder>();
    auto outer = AYPerformPool::init();
    auto middle = AYPerformPool::init();
    auto inner = AYPerformPool::init();
    // Queued while `inner` is on top. It has to survive the loss of both inner pools and run when
    // `outer` is released.
    performSelectorDelayed(r, "a:", ZoStr("kept"), true);
    middle->releasePool();  // the wrong order: inner goes with it
    EXPECT_TRUE(inner->isDisabled());
    EXPECT_EQ(AYPerformPool::performPoolStackCount(), 1u);
    inner->releasePool();  // disabled: nothing
    EXPECT_TRUE(r->calls.empty());
    outer->releasePool();
    EXPECT_EQ(r->calls, (std::vector<std::string>{"a:kept"}));
    outer->releasePool();  // a second release changes nothing
    EXPECT_EQ(AYPerformPool::performPoolStackCount(), 0u);
}

TEST(AYPerformPool, ReleaseFromAnotherThreadIsRefused) {
    auto r = make<Recorder>();
    auto pool = AYPerformPool::init();
    performSelectorDelayed(r, "a:", ZoStr("x"), true);
    // The block holds its own reference to the pool. The refused release leaves the stack and the
    // queued perform as they were, so the owning thread can still release the pool properly.
    auto t = ZoThread::threadWithBlock([pool] { pool->releasePool(); });
    t->start();
    ASSERT_TRUE(t->waitUntilFinished(5));
    EXPECT_EQ(AYPerformPool::performPoolStackCount(), 1u);
    EXPECT_TRUE(r->calls.empty());
    pool->releasePool();
    EXPECT_EQ(r->calls.size(), 1u);
}

TEST(AYPerformPool, PushAndPopStackSaveTheWholeContext) {
    auto r = make<Recorder>();
    auto outer = AYPerformPool::init();
    performSelectorDelayed(r, "a:", ZoStr("saved"), true);
    // Sets the pools and their waiting performs aside. `fresh` is then the outermost pool of an
    // empty stack, and its release runs "between" without touching "saved".
    AYPerformPool::pushStack();
    EXPECT_EQ(AYPerformPool::performPoolStackCount(), 0u);
    {
        AYPerformPoolScope fresh;
        performSelectorDelayed(r, "b:", ZoStr("between"), true);
    }
    EXPECT_EQ(r->calls, (std::vector<std::string>{"b:between"}));
    auto dropped = AYPerformPool::init();
    performSelectorDelayed(r, "b:", ZoStr("dropped"), true);
    // Throws away what was built up since the push, including the pool that was not released:
    // "dropped" never runs. The stack set aside comes back with `outer` on top.
    AYPerformPool::popStack();
    EXPECT_EQ(AYPerformPool::topPool(), outer.get());
    outer->releasePool();
    EXPECT_EQ(r->calls, (std::vector<std::string>{"b:between", "a:saved"}));
}

}  // namespace
