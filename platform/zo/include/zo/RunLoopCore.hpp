// The event loop under ZoRunLoop: modes, version-0 sources, timers, file
// descriptor sources, queued performs and the wake-up channel. Plain C++ so
// it can be reasoned about (and tested) apart from the object layer.
//
// One core per thread. runInMode, currentMode and the delayed-perform calls
// belong to the owning thread; stop, wakeUp, signalling, adding and removing
// items and queueing performs are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zo::sys {
class LoopWaiter;
}

namespace zo::core {

using Clock = std::chrono::steady_clock;

// Values as the platform numbers them.
enum class RunResult : int32_t {
  Finished = 1,       // the mode holds nothing to wait for
  Stopped = 2,        // stop() ended the turn
  TimedOut = 3,       // the limit passed
  HandledSource = 4,  // a source was handled and the caller asked to return
};

// The pseudo-mode that stands for every mode marked common.
extern const std::string kCommonModes;
extern const std::string kDefaultMode;

class RunLoopCore;

// Things a run loop can hold. Each keeps the loops it is in (weakly), so that
// invalidating it or signalling it reaches them without the caller knowing.
class LoopItem {
 public:
  virtual ~LoopItem() = default;
  bool isValid() const { return valid_.load(std::memory_order_acquire); }
  // Removes the item from every run loop and mode and drops its callback
  // (after a call in progress); from any thread.
  void invalidate();

 protected:
  void wakeLoops();
  // Runs once, at the first invalidate.
  virtual void invalidated() {}
  // Guards the callbacks: taken to copy them for a call, and to drop them.
  mutable std::mutex callbackMutex_;

 private:
  friend class RunLoopCore;
  void attach(const std::shared_ptr<RunLoopCore>& loop);
  void detach(const RunLoopCore* loop);

  std::atomic<bool> valid_{true};
  mutable std::mutex itemMutex_;
  std::vector<std::weak_ptr<RunLoopCore>> loops_;
  // Set while its callback runs, so a nested run of the loop never re-enters it.
  std::atomic<bool> inCallout_{false};
};

// A version-0 source: fires on the loop's thread once after each signal.
class Source0 : public LoopItem {
 public:
  Source0(int64_t order, std::function<void()> perform)
      : order_(order), perform_(std::move(perform)) {}
  // From any thread; the loops that hold the source wake up.
  void signal();
  bool isSignalled() const { return signalled_.load(std::memory_order_acquire); }
  int64_t order() const { return order_; }

 private:
  friend class RunLoopCore;
  void invalidated() override;
  std::function<void()> performCopy() const;
  int64_t order_;
  std::function<void()> perform_;
  std::atomic<bool> signalled_{false};
};

class Timer : public LoopItem {
 public:
  // interval <= 0: fires once and then invalidates itself.
  Timer(Clock::time_point fireDate, Clock::duration interval,
        std::function<void(Timer&)> callback)
      : fireDate_(fireDate), interval_(interval), callback_(std::move(callback)) {}
  Clock::time_point fireDate() const;
  // From any thread; the loops recompute their sleep.
  void setFireDate(Clock::time_point when);
  Clock::duration interval() const { return interval_; }
  // Runs the callback now, on the calling thread, without changing the schedule
  // of a repeating timer (a one-shot timer is invalidated after it).
  void fire();
  // Replaces the callback (any thread); a call in progress keeps the old one.
  void setCallback(std::function<void(Timer&)> callback);

 private:
  friend class RunLoopCore;
  void invalidated() override;
  std::function<void(Timer&)> callbackCopy() const;
  mutable std::mutex dateMutex_;
  Clock::time_point fireDate_;
  Clock::duration interval_;
  std::function<void(Timer&)> callback_;
};

// Readiness of a file descriptor, reported on the loop's thread for as long
// as the condition lasts (level-triggered) and the events are enabled.
class FdSource : public LoopItem {
 public:
  static constexpr short kRead = 0x1;   // POLLIN
  static constexpr short kWrite = 0x4;  // POLLOUT
  FdSource(int fd, short events, std::function<void(int fd, short revents)> callback)
      : fd_(fd), events_(events), callback_(std::move(callback)) {}
  int fd() const { return fd_; }
  short events() const { return events_.load(std::memory_order_acquire); }
  // From any thread; 0 pauses the source.
  void setEvents(short events);

 private:
  friend class RunLoopCore;
  void invalidated() override;
  std::function<void(int, short)> callbackCopy() const;
  int fd_;
  std::atomic<short> events_;
  std::function<void(int, short)> callback_;
};

// Identifies a delayed perform for cancellation: the target's identity, the
// message name and an argument test (argument equality is the object layer's).
struct PerformTag {
  const void* target = nullptr;
  std::string selector;
  const void* argument = nullptr;
};

class RunLoopCore : public std::enable_shared_from_this<RunLoopCore> {
 public:
  static std::shared_ptr<RunLoopCore> create();
  ~RunLoopCore();
  RunLoopCore(const RunLoopCore&) = delete;
  RunLoopCore& operator=(const RunLoopCore&) = delete;

  // One turn: handles what is due in `mode` until the limit passes, stop() is
  // called, or (when asked) one source has been handled. Timers firing do not
  // count as handled sources. A mode with nothing in it sleeps out the limit
  // (any item added meanwhile is served) and answers Finished. A stop issued
  // while no turn runs ends the next turn at once.
  RunResult runInMode(const std::string& mode, double seconds, bool returnAfterSourceHandled);

  // Thread-safe. stop() is never lost: it ends the running turn, or the next one.
  void stop();
  void wakeUp();
  bool isStopPending() const { return stopped_.load(std::memory_order_acquire); }

  // The mode of the innermost running turn; none outside a turn.
  std::optional<std::string> currentMode() const;
  // Every mode that has held something, plus the common ones.
  std::vector<std::string> allModes() const;
  std::vector<std::string> commonModes() const;
  void addCommonMode(const std::string& mode);
  // Whether `mode` holds no source, timer, fd source or queued perform.
  bool isModeEmpty(const std::string& mode) const;

  void addSource(const std::shared_ptr<Source0>& source, const std::string& mode);
  void removeSource(const std::shared_ptr<Source0>& source, const std::string& mode);
  bool containsSource(const std::shared_ptr<Source0>& source, const std::string& mode) const;

  void addTimer(const std::shared_ptr<Timer>& timer, const std::string& mode);
  void removeTimer(const std::shared_ptr<Timer>& timer, const std::string& mode);
  bool containsTimer(const std::shared_ptr<Timer>& timer, const std::string& mode) const;
  // Whether any mode of this loop holds the timer.
  bool holdsTimer(const std::shared_ptr<Timer>& timer) const;

  void addFdSource(const std::shared_ptr<FdSource>& source, const std::string& mode);
  void removeFdSource(const std::shared_ptr<FdSource>& source, const std::string& mode);
  bool containsFdSource(const std::shared_ptr<FdSource>& source, const std::string& mode) const;

  // Queues `work` to run on the loop's thread in a turn of one of `modes`
  // (kCommonModes allowed), in queueing order; each counts as a handled
  // source. `dropped` runs instead (on whichever thread) when the loop is
  // invalidated first. Any thread. Answers false when the loop is invalid.
  bool enqueuePerform(std::vector<std::string> modes, std::function<void()> work,
                      std::function<void()> dropped = {});

  // Owning thread: `work` runs after `delay` seconds in a turn of one of `modes`.
  void performAfterDelay(double delay, std::vector<std::string> modes, PerformTag tag,
                         std::function<void()> work);
  // Owning thread: drops the pending delayed performs of `target`, all of them
  // or those whose selector matches and whose argument `sameArgument` accepts.
  size_t cancelDelayedPerforms(const void* target);
  size_t cancelDelayedPerforms(const void* target, const std::string& selector,
                               const std::function<bool(const void* argument)>& sameArgument);
  size_t pendingDelayedPerforms() const;

  // The thread is ending: every item leaves (timers, which belong to one loop,
  // are invalidated), queued performs are dropped and later additions are
  // refused. Idempotent.
  void invalidate();
  bool isValid() const { return valid_.load(std::memory_order_acquire); }

  // Where exceptions that escape a callback are reported (they never leave a turn).
  static void setUncaughtHandler(std::function<void(const std::string&)> handler);

 private:
  struct ModeItems {
    std::vector<std::shared_ptr<Source0>> sources;
    std::vector<std::shared_ptr<Timer>> timers;
    std::vector<std::shared_ptr<FdSource>> fds;
    bool empty() const { return sources.empty() && timers.empty() && fds.empty(); }
  };
  struct QueuedPerform {
    std::vector<std::string> modes;
    std::function<void()> work;
    std::function<void()> dropped;
  };
  struct DelayedPerform {
    PerformTag tag;
    std::shared_ptr<Timer> timer;
  };

  RunLoopCore();
  // Items of `mode`, with the common items when the mode is common. Lock held.
  void collectLocked(const std::string& mode, std::vector<std::shared_ptr<Source0>>* sources,
                     std::vector<std::shared_ptr<Timer>>* timers,
                     std::vector<std::shared_ptr<FdSource>>* fds) const;
  ModeItems& itemsForLocked(const std::string& mode);
  const ModeItems* findItemsLocked(const std::string& mode) const;
  bool isModeEmptyLocked(const std::string& mode) const;
  bool performMatchesLocked(const QueuedPerform& p, const std::string& mode) const;
  void forgetItem(const LoopItem* item);  // called by LoopItem::invalidate
  void removeDelayedLocked(const Timer* timer);

  bool doTimers(const std::string& mode);
  bool doPerforms(const std::string& mode);
  bool doSources(const std::string& mode, bool stopAfterOne);
  static void callOut(LoopItem& item, const std::function<void()>& fn);
  static void report(const std::string& what);

  friend class LoopItem;

  std::unique_ptr<sys::LoopWaiter> waiter_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> valid_{true};
  mutable std::mutex mutex_;
  std::map<std::string, ModeItems> modes_;
  std::set<std::string> common_;
  ModeItems commonItems_;
  std::deque<QueuedPerform> performs_;
  std::vector<DelayedPerform> delayed_;
  std::vector<std::string> modeStack_;
};

}  // namespace zo::core
