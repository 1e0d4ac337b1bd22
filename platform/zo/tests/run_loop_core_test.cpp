/*
 * Drives RunLoopCore one runInMode() call at a time and checks what each turn returns, what ran in
 * it and in which order. The tests either run the loop on their own thread, with helpers that
 * stop, signal or change it from outside, or leave it to another thread. Wall time shows that a
 * turn slept or woke in time, and thread CPU time shows that it didn't spin while waiting. Upper
 * limits are wide to allow for slow machines, lower ones sit just under the turn's limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "concurrency_util.hpp"
#include "fd_pair.hpp"
#include "zo/RunLoopCore.hpp"

using namespace std::chrono_literals;
using zo::core::Clock;
using zo::core::FdSource;
using zo::core::kCommonModes;
using zo::core::kDefaultMode;
using zo::core::PerformTag;
using zo::core::RunLoopCore;
using zo::core::RunResult;
using zo::core::Source0;
using zo::core::Timer;

namespace {

// Generous against a loaded machine or a sanitizer build, yet far below the
// limits of the turns involved (seconds), so a lost wake-up still fails.
constexpr auto kPrompt = 3s;

using zotest::secondsSince;
using zotest::threadCpuSeconds;

// A loop served by its own thread until told to quit.
struct LoopThread {
  std::shared_ptr<RunLoopCore> loop;
  std::atomic<bool> quit{false};
  std::thread thread;
  std::string mode;
  // The loop is created on the thread that will run it, and the constructor returns only once
  // `loop` is set, so callers may use it straight away. The thread starts in the body, when every
  // member it reads has been initialised.
  explicit LoopThread(std::string m = kDefaultMode) : mode(std::move(m)) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    thread = std::thread([&, this] {
      auto l = RunLoopCore::create();
      {
        // Notified under the lock: the waiter owns mu and cv on its stack.
        std::lock_guard<std::mutex> g(mu);
        loop = l;
        ready = true;
        cv.notify_one();
      }
      while (!quit.load()) l->runInMode(mode, 10.0, false);
    });
    std::unique_lock<std::mutex> lk(mu);
    // The predicate covers a notification sent before the wait began, as well as spurious
    // wake-ups.
    cv.wait(lk, [&] { return ready; });
  }
  ~LoopThread() {
    // quit has to be set before stop(): otherwise the thread could use up the stop, still find
    // quit false and sleep through another turn of up to 10 seconds. A stop that falls between
    // turns ends the next one, so the join doesn't wait out the limit.
    quit = true;
    loop->stop();
    thread.join();
  }
};

// Polls about once a millisecond and returns as soon as p() holds. p() is called from this thread
// while others work, so what it reads must be atomic or locked.
template <typename Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 5000ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline, for a thread that was held up during the final sleep.
  return p();
}

}  // namespace

TEST(RunLoopCore, TurnResults) {
  auto loop = RunLoopCore::create();
  auto idle = std::make_shared<Source0>(0, [] {});
  int fired = 0;
  auto ready = std::make_shared<Source0>(0, [&] { ++fired; });
  loop->addSource(idle, "idle");
  loop->addSource(ready, "ready");
  ready->signal();

  // minSeconds is the least time the turn may take; the most is minSeconds + 2.0.
  struct Case {
    const char* mode;
    double seconds;
    bool returnAfter;
    RunResult expected;
    double minSeconds;
  };
  // The cases share one loop and depend on their order: the fourth uses up the signal given above,
  // so the fifth finds the same source idle and runs its limit out.
  const Case cases[] = {
      {"nothing", 0.0, false, RunResult::Finished, 0.0},
      {"nothing", 0.15, true, RunResult::Finished, 0.14},  // sleeps its limit out
      {"idle", 0.1, true, RunResult::TimedOut, 0.09},
      {"ready", 5.0, true, RunResult::HandledSource, 0.0},
      {"ready", 0.05, true, RunResult::TimedOut, 0.04},  // the signal was used up
  };
  for (const auto& c : cases) {
    auto t0 = Clock::now();
    EXPECT_EQ(loop->runInMode(c.mode, c.seconds, c.returnAfter), c.expected) << c.mode;
    EXPECT_GE(secondsSince(t0), c.minSeconds) << c.mode;
    // For the "ready" case with a limit of 5 s this means under 2 s, so the source ended the turn,
    // not the clock.
    EXPECT_LT(secondsSince(t0), c.minSeconds + 2.0) << c.mode;
  }
  EXPECT_EQ(fired, 1);
}

TEST(RunLoopCore, WithoutReturnAfterSourceAllSignalledSourcesRunByOrder) {
  auto loop = RunLoopCore::create();
  std::vector<int> order;
  std::vector<std::shared_ptr<Source0>> sources;
  // Added as 3, 1, 2 so that running in the order of addition can't pass for running by order.
  for (int o : {3, 1, 2}) {
    sources.push_back(std::make_shared<Source0>(o, [&order, o] { order.push_back(o); }));
    loop->addSource(sources.back(), kDefaultMode);
    sources.back()->signal();
  }
  // With false, handling a source doesn't end the turn, so all three run and the turn then sleeps
  // until its limit.
  EXPECT_EQ(loop->runInMode(kDefaultMode, 0.05, false), RunResult::TimedOut);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // With return-after-source, one source per turn.
  order.clear();
  // All three are signalled again, yet only the one of lowest order runs before the turn returns.
  for (auto& s : sources) s->signal();
  EXPECT_EQ(loop->runInMode(kDefaultMode, 1.0, true), RunResult::HandledSource);
  EXPECT_EQ(order, (std::vector<int>{1}));
}

TEST(RunLoopCore, StopBetweenTurnsEndsTheNextOneAndIsUsedOnce) {
  auto loop = RunLoopCore::create();
  // Never signalled; it only keeps the mode from being empty, as an empty mode would answer
  // Finished instead of TimedOut.
  auto s = std::make_shared<Source0>(0, [] {});
  loop->addSource(s, kDefaultMode);
  loop->stop();
  loop->stop();  // two stops before a turn are one stop
  auto t0 = Clock::now();
  EXPECT_EQ(loop->runInMode(kDefaultMode, 10.0, false), RunResult::Stopped);
  EXPECT_LT(secondsSince(t0), 5.0);
  // Had the two stops been counted separately, this turn would return Stopped as well.
  EXPECT_EQ(loop->runInMode(kDefaultMode, 0.02, false), RunResult::TimedOut);
}

TEST(RunLoopCore, StopFromACallbackEndsTheTurn) {
  auto loop = RunLoopCore::create();
  auto s = std::make_shared<Source0>(0, [&] { loop->stop(); });
  loop->addSource(s, kDefaultMode);
  s->signal();
  // Handled first; the stop stays pending for the next turn, not lost.
  EXPECT_EQ(loop->runInMode(kDefaultMode, 10.0, true), RunResult::HandledSource);
  EXPECT_EQ(loop->runInMode(kDefaultMode, 10.0, true), RunResult::Stopped);
  s->signal();
  // Without return-after-source the turn goes on after the callback and meets the stop itself, so
  // a single call is enough here.
  EXPECT_EQ(loop->runInMode(kDefaultMode, 10.0, false), RunResult::Stopped);
}

TEST(RunLoopCore, CrossThreadStopSignalAndWakeArrivePromptly) {
  auto loop = RunLoopCore::create();
  std::atomic<int> hits{0};
  auto s = std::make_shared<Source0>(0, [&] { ++hits; });
  loop->addSource(s, kDefaultMode);

  // stop
  {
    std::thread t([&] {
      std::this_thread::sleep_for(50ms);
      loop->stop();
    });
    auto t0 = Clock::now();
    EXPECT_EQ(loop->runInMode(kDefaultMode, 20.0, false), RunResult::Stopped);
    // The helper sleeps 0.05 s before it stops the loop, so the turn may last about 3 s, far less
    // than its 20 s limit.
    EXPECT_LT(secondsSince(t0), 0.05 + std::chrono::duration<double>(kPrompt).count());
    t.join();
  }
  // signal
  {
    // A plain variable written by the helper; it may only be read after the join below, which
    // orders the two accesses.
    Clock::time_point sent;
    std::thread t([&] {
      std::this_thread::sleep_for(50ms);
      sent = Clock::now();
      s->signal();
    });
    EXPECT_EQ(loop->runInMode(kDefaultMode, 20.0, true), RunResult::HandledSource);
    t.join();
    EXPECT_LT(secondsSince(sent), std::chrono::duration<double>(kPrompt).count());
    EXPECT_EQ(hits.load(), 1);
  }
  // wake-up: a timer added from elsewhere is seen by a turn already asleep
  {
    std::atomic<bool> fired{false};
    // Due from the moment it is made and not repeating, so it should fire as soon as the sleeping
    // turn notices it.
    auto timer = std::make_shared<Timer>(Clock::now(), Clock::duration::zero(),
                                         [&](Timer&) {
                                           fired = true;
                                           // A timer doesn't end a turn by itself, so the callback
                                           // has to stop the loop.
                                           loop->stop();
                                         });
    std::thread t([&] {
      std::this_thread::sleep_for(50ms);
      loop->addTimer(timer, kDefaultMode);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(loop->runInMode(kDefaultMode, 20.0, false), RunResult::Stopped);
    EXPECT_LT(secondsSince(t0), 0.05 + std::chrono::duration<double>(kPrompt).count());
    EXPECT_TRUE(fired.load());
    t.join();
  }
}

TEST(RunLoopCore, WakeUpsNeitherEndATurnNorMakeItSpin) {
  auto loop = RunLoopCore::create();
  auto s = std::make_shared<Source0>(0, [] {});
  loop->addSource(s, kDefaultMode);
  loop->wakeUp();  // given before the turn: not a stop, and not left to spin on
  loop->wakeUp();
  // Five wake-ups 20 ms apart take about 100 ms, so they fall well inside the 0.3 s turn.
  std::thread waker([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(20ms);
      loop->wakeUp();
    }
  });
  double cpu0 = threadCpuSeconds();
  auto t0 = Clock::now();
  // Return-after-source is on, so TimedOut also shows that a wake-up isn't taken for a handled
  // source.
  EXPECT_EQ(loop->runInMode(kDefaultMode, 0.3, true), RunResult::TimedOut);
  EXPECT_GE(secondsSince(t0), 0.29);
  EXPECT_LT(threadCpuSeconds() - cpu0, 0.05);
  waker.join();

  // What another thread changes is seen by the sleeping turn at once.
  int p[2];
  ASSERT_TRUE(zo_test::makeFdPair(p));
  ASSERT_EQ(zo_test::fdWrite(p[1], "z", 1), 1);
  // Starts with no events to watch although a byte is already waiting, so only the setEvents()
  // call from the other thread can make it ready.
  auto fd = std::make_shared<FdSource>(p[0], 0, [&](int f, short) {
    char c;
    ASSERT_EQ(zo_test::fdRead(f, &c, 1), 1);
  });
  loop->addFdSource(fd, kDefaultMode);
  std::thread enabler([&] {
    std::this_thread::sleep_for(30ms);
    fd->setEvents(FdSource::kRead);
  });
  t0 = Clock::now();
  EXPECT_EQ(loop->runInMode(kDefaultMode, 20.0, true), RunResult::HandledSource);
  EXPECT_LT(secondsSince(t0), 0.03 + std::chrono::duration<double>(kPrompt).count());
  enabler.join();
  // Taken out of use before its descriptor is closed, so the loop isn't left holding a closed
  // number.
  fd->invalidate();
  zo_test::fdClose(p[0]);
  zo_test::fdClose(p[1]);
}

TEST(RunLoopCore, NoStopIsEverLost) {
  auto loop = RunLoopCore::create();
  auto s = std::make_shared<Source0>(0, [] {});
  loop->addSource(s, kDefaultMode);
  constexpr int kStops = 300;
  std::atomic<int> stopped{0};
  std::atomic<bool> failed{false};
  std::thread runner([&] {
    // With a count of 0, 3, 6 and so on the turns last 0.5 ms and repeat until a stop arrives;
    // with other counts one turn may last 30 s. A lost stop would leave the runner asleep beyond
    // the 10 s allowed below.
    while (stopped.load() < kStops && !failed.load()) {
      // Short turns too, so stops also land between turns.
      double limit = (stopped.load() % 3 == 0) ? 0.0005 : 30.0;
      if (loop->runInMode(kDefaultMode, limit, false) == RunResult::Stopped) ++stopped;
    }
  });
  std::mt19937 rng(7);
  for (int i = 0; i < kStops; ++i) {
    // Pauses up to 299 microseconds on about half the rounds, so stops arrive at varying points of
    // a turn.
    if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    loop->stop();
    // Waits until this stop has been counted before giving the next, because two stops pending
    // together count as one and the total would fall short.
    if (!eventually([&] { return stopped.load() > i; }, 10s)) {
      // Set before the extra stop, so the runner that wakes from its long turn sees it and leaves
      // its loop; the join below depends on that.
      failed = true;
      loop->stop();
      break;
    }
  }
  runner.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(stopped.load(), kStops);
}

TEST(RunLoopCore, AnIdleTurnSleepsInsteadOfSpinning) {
  auto loop = RunLoopCore::create();
  auto s = std::make_shared<Source0>(0, [] {});
  loop->addSource(s, kDefaultMode);
  // Due in an hour: the turn has to sleep up to its own limit, not up to the next timer.
  auto farTimer = std::make_shared<Timer>(Clock::now() + 1h, Clock::duration::zero(),
                                          [](Timer&) {});
  loop->addTimer(farTimer, kDefaultMode);
  // Covers both ways of waiting: a mode with an idle source and a distant timer, and a mode with
  // nothing in it. An empty mode must also wait its limit out.
  for (const char* mode : {kDefaultMode.c_str(), "empty mode"}) {
    double cpu0 = threadCpuSeconds();
    auto t0 = Clock::now();
    loop->runInMode(mode, 0.4, false);
    double wall = secondsSince(t0);
    // The turn runs on this thread, so its CPU time is the loop's own; a loop that spun would use
    // close to the full 0.4 s.
    double cpu = threadCpuSeconds() - cpu0;
    EXPECT_GE(wall, 0.39) << mode;
    EXPECT_LT(cpu, 0.05) << mode;
  }
}

TEST(RunLoopCore, ModesAndCommonModes) {
  auto loop = RunLoopCore::create();
  std::vector<std::string> seen;
  auto inA = std::make_shared<Source0>(0, [&] { seen.push_back("A"); });
  auto inCommon = std::make_shared<Source0>(1, [&] { seen.push_back("common"); });
  loop->addSource(inA, "A");
  loop->addSource(inCommon, kCommonModes);

  struct Case {
    std::string mode;
    std::vector<std::string> expected;
  };
  // Comes after the source was added under kCommonModes, so the source has to be carried over to
  // "C" at this point.
  loop->addCommonMode("C");
  const std::vector<Case> cases = {
      {"B", {}},
      {"A", {"A"}},
      {kDefaultMode, {"common"}},
      {"C", {"common"}},  // made common after the source was added
  };
  for (const auto& c : cases) {
    seen.clear();
    inA->signal();
    inCommon->signal();
    // Both sources are signalled in each case, so what runs depends on the mode alone; in "B"
    // neither does.
    loop->runInMode(c.mode, 0.01, false);
    EXPECT_EQ(seen, c.expected) << c.mode;
    // Drain so the next case starts clean.
    loop->runInMode("A", 0, false);
    loop->runInMode(kDefaultMode, 0, false);
  }
  EXPECT_TRUE(loop->containsSource(inCommon, "C"));
  EXPECT_FALSE(loop->containsSource(inCommon, "B"));
  // Removal under kCommonModes has to reach the modes the source was spread to; the default mode
  // stands for them here.
  loop->removeSource(inCommon, kCommonModes);
  EXPECT_FALSE(loop->containsSource(inCommon, kDefaultMode));
  auto modes = loop->commonModes();
  EXPECT_NE(std::find(modes.begin(), modes.end(), "C"), modes.end());
  EXPECT_NE(std::find(modes.begin(), modes.end(), kDefaultMode), modes.end());
}

TEST(RunLoopCore, CurrentModeFollowsNestedTurns) {
  auto loop = RunLoopCore::create();
  std::vector<std::string> seen;
  // The dereference is valid because a mode is always set inside a callback; outside a turn
  // currentMode() is empty, as checked before and after.
  auto inner = std::make_shared<Source0>(0, [&] { seen.push_back(*loop->currentMode()); });
  auto outer = std::make_shared<Source0>(0, [&] {
    seen.push_back(*loop->currentMode());
    inner->signal();
    // Returns after `inner` has run, and the mode recorded next must be "outer" again.
    loop->runInMode("inner", 1.0, true);
    seen.push_back(*loop->currentMode());
  });
  loop->addSource(outer, "outer");
  loop->addSource(inner, "inner");
  EXPECT_FALSE(loop->currentMode().has_value());
  outer->signal();
  loop->runInMode("outer", 1.0, true);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "outer"}));
  EXPECT_FALSE(loop->currentMode().has_value());
}

TEST(RunLoopCore, ACallbackIsNeverReenteredByANestedTurn) {
  auto loop = RunLoopCore::create();
  int depth = 0, maxDepth = 0, calls = 0;
  // Declared before it is assigned because the callback refers to the source itself.
  std::shared_ptr<Source0> s;
  s = std::make_shared<Source0>(0, [&] {
    ++calls;
    // depth is raised on entry and lowered on exit, so maxDepth would reach 2 if the nested turn
    // called the source again.
    maxDepth = std::max(maxDepth, ++depth);
    if (calls == 1) {
      s->signal();
      // The nested turn must not call us again, and must not spin on the signal.
      double cpu0 = threadCpuSeconds();
      EXPECT_EQ(loop->runInMode(kDefaultMode, 0.2, true), RunResult::TimedOut);
      EXPECT_LT(threadCpuSeconds() - cpu0, 0.05);
    }
    --depth;
  });
  loop->addSource(s, kDefaultMode);
  s->signal();
  EXPECT_EQ(loop->runInMode(kDefaultMode, 1.0, true), RunResult::HandledSource);
  EXPECT_EQ(maxDepth, 1);
  // The signal given inside is still there.
  EXPECT_EQ(loop->runInMode(kDefaultMode, 1.0, true), RunResult::HandledSource);
  // One call for the signal given outside and one for the signal given during the first call,
  // which the nested turn left pending.
  EXPECT_EQ(calls, 2);
}

TEST(RunLoopCore, Timers) {
  auto loop = RunLoopCore::create();
  std::vector<std::string> fired;
  // One base time for all three timers, so their order depends on the offsets and not on how fast
  // the lines below run.
  auto now = Clock::now();
  auto late = std::make_shared<Timer>(now + 60ms, Clock::duration::zero(),
                                      [&](Timer&) { fired.push_back("late"); });
  auto early = std::make_shared<Timer>(now + 20ms, Clock::duration::zero(),
                                       [&](Timer&) { fired.push_back("early"); });
  int ticks = 0;
  // Nominally ticks at 10, 35 and 60 ms and ends itself from its own callback on the third tick,
  // long before the 0.3 s limit.
  auto repeating = std::make_shared<Timer>(now + 10ms, 25ms, [&](Timer& t) {
    if (++ticks == 3) t.invalidate();
  });
  loop->addTimer(late, kDefaultMode);
  loop->addTimer(early, kDefaultMode);
  loop->addTimer(repeating, kDefaultMode);
  // Timers are no sources: a turn that returns after a source runs its limit out.
  EXPECT_EQ(loop->runInMode(kDefaultMode, 0.3, true), RunResult::Finished);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(early->isValid());
  EXPECT_FALSE(repeating->isValid());
  EXPECT_TRUE(loop->isModeEmpty(kDefaultMode));
}

TEST(RunLoopCore, TimerMovedEarlierFromAnotherThread) {
  auto loop = RunLoopCore::create();
  std::atomic<bool> fired{false};
  auto timer = std::make_shared<Timer>(Clock::now() + 1h, Clock::duration::zero(), [&](Timer&) {
    fired = true;
    loop->stop();
  });
  loop->addTimer(timer, kDefaultMode);
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    // The turn is already asleep with a wake-up time an hour away, so the change has to reach it
    // and make it work out its wait again.
    timer->setFireDate(Clock::now());
  });
  auto t0 = Clock::now();
  EXPECT_EQ(loop->runInMode(kDefaultMode, 20.0, false), RunResult::Stopped);
  EXPECT_LT(secondsSince(t0), 5.0);
  EXPECT_TRUE(fired.load());
  t.join();
}

TEST(RunLoopCore, FileDescriptorSources) {
  auto loop = RunLoopCore::create();
  int p[2];
  ASSERT_TRUE(zo_test::makeFdPair(p));
  std::string got;
  auto src = std::make_shared<FdSource>(p[0], FdSource::kRead, [&](int fd, short) {
    char buf[64];
    long n = zo_test::fdRead(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  });
  loop->addFdSource(src, kDefaultMode);
  std::thread writer([&] {
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(zo_test::fdWrite(p[1], "abc", 3), 3);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(loop->runInMode(kDefaultMode, 20.0, true), RunResult::HandledSource);
  EXPECT_LT(secondsSince(t0), 5.0);
  EXPECT_EQ(got, "abc");
  // Joined before the next write, so only one thread writes to the pair at a time.
  writer.join();

  // Paused: data waits.
  src->setEvents(0);
  ASSERT_EQ(zo_test::fdWrite(p[1], "d", 1), 1);
  // The byte stays unread in the descriptor; the turn after setEvents() below picks it up, so
  // pausing delays data but doesn't lose it.
  EXPECT_EQ(loop->runInMode(kDefaultMode, 0.05, true), RunResult::TimedOut);
  src->setEvents(FdSource::kRead);
  EXPECT_EQ(loop->runInMode(kDefaultMode, 1.0, true), RunResult::HandledSource);
  EXPECT_EQ(got, "abcd");

  // A descriptor closed under the source is dropped, not polled hot.
  zo_test::fdClose(p[0]);
  zo_test::fdClose(p[1]);
  double cpu0 = threadCpuSeconds();
  loop->runInMode(kDefaultMode, 0.2, true);
  EXPECT_LT(threadCpuSeconds() - cpu0, 0.05);
  // Nothing here called invalidate(): the loop did it when it found the descriptor closed.
  EXPECT_FALSE(src->isValid());
}

TEST(RunLoopCore, ARunWhoseLimitHasPassedStillHandlesAReadyDescriptor) {
  auto loop = RunLoopCore::create();
  int p[2];
  ASSERT_TRUE(zo_test::makeFdPair(p));
  std::string got;
  auto src = std::make_shared<FdSource>(p[0], FdSource::kRead, [&](int fd, short) {
    char buf[64];
    long n = zo_test::fdRead(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  });
  loop->addFdSource(src, kDefaultMode);
  // Zero and a limit already in the past must both still look at the descriptors once before
  // giving up.
  for (double limit : {0.0, -1.0}) {
    ASSERT_EQ(zo_test::fdWrite(p[1], "x", 1), 1);
    // On Windows the loopback byte may take a moment to be readable.
    auto deadline = Clock::now() + 5s;
    RunResult r;
    // Each turn is a single look, so it is repeated for up to 5 s until the byte can be read.
    while ((r = loop->runInMode(kDefaultMode, limit, true)) != RunResult::HandledSource && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(r, RunResult::HandledSource) << limit;
  }
  // One byte for each of the two limits, each read exactly once.
  EXPECT_EQ(got, "xx");
  // Nothing ready: back at once.
  auto t0 = Clock::now();
  EXPECT_EQ(loop->runInMode(kDefaultMode, 0.0, true), RunResult::TimedOut);
  EXPECT_LT(secondsSince(t0), 0.5);
  zo_test::fdClose(p[0]);
  zo_test::fdClose(p[1]);
}

TEST(RunLoopCore, QueuedPerformsRunInOrderInTheirModes) {
  LoopThread lt;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  // Queued from this thread while the loop runs on its own. Each perform holds its own copy of i,
  // so the recorded list shows the order of running against the order of queueing.
  for (int i = 0; i < 50; ++i)
    lt.loop->enqueuePerform({kCommonModes}, [&, i] {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(i);
      ++done;
    });
  ASSERT_TRUE(eventually([&] { return done.load() == 50; }));
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  // done reaches 50 while the last perform still holds mu, so taking the lock waits for that
  // perform to let go before `order` is read.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(order, expected);
}

TEST(RunLoopCore, PerformsWaitForTheirModeAndCountAsSources) {
  auto loop = RunLoopCore::create();
  int ran = 0;
  loop->enqueuePerform({"special"}, [&] { ++ran; });
  // A perform queued for another mode doesn't count as content of this one, so the default mode
  // still answers Finished.
  EXPECT_EQ(loop->runInMode(kDefaultMode, 0.02, true), RunResult::Finished);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(loop->runInMode("special", 1.0, true), RunResult::HandledSource);
  EXPECT_EQ(ran, 1);
}

TEST(RunLoopCore, InvalidationDropsQueuedWorkAndRefusesMore) {
  auto loop = RunLoopCore::create();
  int ran = 0, dropped = 0;
  // The second callback is called in place of the first when the work will never run.
  loop->enqueuePerform({kDefaultMode}, [&] { ++ran; }, [&] { ++dropped; });
  loop->invalidate();
  EXPECT_FALSE(loop->enqueuePerform({kDefaultMode}, [&] { ++ran; }, [&] { ++dropped; }));
  EXPECT_EQ(ran, 0);
  // One drop for the work queued before invalidate() and one for the work refused after it. A
  // refused enqueue returns false but still calls its drop callback, so whatever is tied to the
  // work is told either way.
  EXPECT_EQ(dropped, 2);
}

TEST(RunLoopCore, DelayedPerformsFireInOrderAndCancel) {
  auto loop = RunLoopCore::create();
  std::vector<std::string> fired;
  // Only the addresses of a, b, arg1 and arg2 matter; their values are never read.
  int a = 0, b = 0;  // two targets
  int arg1 = 0, arg2 = 0;
  auto add = [&](double delay, const void* target, const char* sel, const void* arg,
                 std::string name) {
    // name is copied into the callback because add() has returned long before it fires.
    loop->performAfterDelay(delay, {kDefaultMode}, PerformTag{target, sel, arg},
                            [&fired, name] { fired.push_back(name); });
  };
  add(2.0, &a, "x", &arg1, "a.x(1) 2s");  // cancelled long before it is due, even on a loaded machine
  add(0.02, &a, "x", &arg2, "a.x(2) 20ms");
  add(0.04, &a, "y", &arg1, "a.y(1) 40ms");
  add(0.0, &b, "x", &arg1, "b.x(1) 0ms");
  add(0.03, &b, "z", &arg1, "b.z(1) 30ms");
  add(0.05, &b, "z", &arg2, "b.z(2) 50ms");
  EXPECT_EQ(loop->pendingDelayedPerforms(), 6u);

  // Only the matching selector and argument.
  auto sameAs = [](const void* want) {
    return [want](const void* arg) { return arg == want; };
  };
  // Removes only the 30 ms entry; the 50 ms one has the same target and selector but another
  // argument. The next line finds nothing, as b's "x" was queued with arg1.
  EXPECT_EQ(loop->cancelDelayedPerforms(&b, "z", sameAs(&arg1)), 1u);
  EXPECT_EQ(loop->cancelDelayedPerforms(&b, "x", sameAs(&arg2)), 0u);
  // At 45 ms the entries for 0, 20 and 40 ms have fired, leaving the 2 s entry of a and the 50 ms
  // entry of b.
  loop->runInMode(kDefaultMode, 0.045, false);
  // Everything of a target.
  EXPECT_EQ(loop->cancelDelayedPerforms(&a), 1u);
  loop->runInMode(kDefaultMode, 0.1, false);
  EXPECT_EQ(fired, (std::vector<std::string>{"b.x(1) 0ms", "a.x(2) 20ms", "a.y(1) 40ms",
                                             "b.z(2) 50ms"}));
  EXPECT_EQ(loop->pendingDelayedPerforms(), 0u);
}

TEST(RunLoopCore, ExceptionsStayInsideTheTurn) {
  auto loop = RunLoopCore::create();
  std::vector<std::string> reports;
  // The handler is set for the whole class, not for this loop, and refers to a local vector, so it
  // has to be cleared before the test returns.
  RunLoopCore::setUncaughtHandler([&](const std::string& w) { reports.push_back(w); });
  auto s = std::make_shared<Source0>(0, [] { throw std::runtime_error("source boom"); });
  loop->addSource(s, kDefaultMode);
  s->signal();
  loop->enqueuePerform({kDefaultMode}, [] { throw std::runtime_error("perform boom"); });
  // Throws an int, so catching std::exception alone wouldn't hold it.
  loop->performAfterDelay(0, {kDefaultMode}, {}, [] { throw 42; });
  // Return-after-source is off, so the source, the perform and the delayed perform all run and
  // throw in one turn, which gives the three reports.
  EXPECT_NO_THROW(loop->runInMode(kDefaultMode, 0.05, false));
  RunLoopCore::setUncaughtHandler(nullptr);
  EXPECT_EQ(reports.size(), 3u);
  // The source still works afterwards.
  int ok = 0;
  auto s2 = std::make_shared<Source0>(0, [&] { ++ok; });
  loop->addSource(s2, kDefaultMode);
  s2->signal();
  loop->runInMode(kDefaultMode, 0.01, false);
  EXPECT_EQ(ok, 1);
}

TEST(RunLoopCore, ItemsInvalidatedFromOtherThreadsWhileTheLoopRuns) {
  LoopThread lt;
  std::atomic<int> calls{0};
  for (int round = 0; round < 200; ++round) {
    auto s = std::make_shared<Source0>(0, [&] { ++calls; });
    // Due at once and repeating every millisecond, so invalidate() may come while its callback is
    // running on the loop's thread.
    auto t = std::make_shared<Timer>(Clock::now(), 1ms, [&](Timer&) { ++calls; });
    lt.loop->addSource(s, kCommonModes);
    lt.loop->addTimer(t, kDefaultMode);
    s->signal();
    // Odd rounds give the loop time to start on the items; even rounds invalidate them straight
    // away, perhaps before the loop has noticed them.
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
    s->invalidate();
    t->invalidate();
    // Invalidation has to show at once on this thread, without waiting for the loop to finish a
    // turn. How many calls were made depends on timing, so the count isn't checked.
    EXPECT_FALSE(lt.loop->containsSource(s, kDefaultMode));
    EXPECT_FALSE(lt.loop->containsTimer(t, kDefaultMode));
  }
  // After 200 rounds nothing may be left behind in the mode.
  EXPECT_TRUE(lt.loop->isModeEmpty(kDefaultMode));
}
