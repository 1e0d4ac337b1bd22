#include "zo/RunLoopCore.hpp"

#include "sys/zo_sys.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_set>

namespace zo::core {

const std::string kCommonModes = "kTQRunLoopCommonModes";
const std::string kDefaultMode = "kTQRunLoopDefaultMode";

namespace {

std::mutex gHandlerMutex;
std::function<void(const std::string&)> gUncaught;

// Far enough for "distant future" and still far from overflowing the clock.
constexpr double kMaxSeconds = 1e9;

Clock::time_point deadlineAfter(double seconds) {
  if (!(seconds > 0)) return Clock::now();
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

template <typename T>
void eraseOne(std::vector<std::shared_ptr<T>>& v, const T* p) {
  v.erase(std::remove_if(v.begin(), v.end(), [p](const auto& e) { return e.get() == p; }),
          v.end());
}

template <typename T>
bool holds(const std::vector<std::shared_ptr<T>>& v, const T* p) {
  return std::any_of(v.begin(), v.end(), [p](const auto& e) { return e.get() == p; });
}

}  // namespace

// ---- LoopItem ----

void LoopItem::attach(const std::shared_ptr<RunLoopCore>& loop) {
  std::lock_guard<std::mutex> g(itemMutex_);
  loops_.erase(std::remove_if(loops_.begin(), loops_.end(),
                              [](const auto& w) { return w.expired(); }),
               loops_.end());
  for (const auto& w : loops_)
    if (w.lock() == loop) return;
  loops_.push_back(loop);
}

void LoopItem::detach(const RunLoopCore* loop) {
  std::lock_guard<std::mutex> g(itemMutex_);
  loops_.erase(std::remove_if(loops_.begin(), loops_.end(),
                              [loop](const auto& w) {
                                auto l = w.lock();
                                return !l || l.get() == loop;
                              }),
               loops_.end());
}

void LoopItem::invalidate() {
  if (valid_.exchange(false, std::memory_order_seq_cst)) invalidated();
  std::vector<std::weak_ptr<RunLoopCore>> loops;
  {
    std::lock_guard<std::mutex> g(itemMutex_);
    loops.swap(loops_);
  }
  for (auto& w : loops)
    if (auto l = w.lock()) l->forgetItem(this);
}

void LoopItem::wakeLoops() {
  std::vector<std::shared_ptr<RunLoopCore>> loops;
  {
    std::lock_guard<std::mutex> g(itemMutex_);
    for (auto& w : loops_)
      if (auto l = w.lock()) loops.push_back(std::move(l));
  }
  for (auto& l : loops) l->wakeUp();
}

void Source0::invalidated() {
  std::function<void()> gone;
  {
    std::lock_guard<std::mutex> g(callbackMutex_);
    gone.swap(perform_);
  }
}

std::function<void()> Source0::performCopy() const {
  std::lock_guard<std::mutex> g(callbackMutex_);
  return perform_;
}

void Timer::invalidated() {
  std::function<void(Timer&)> gone;
  {
    std::lock_guard<std::mutex> g(callbackMutex_);
    gone.swap(callback_);
  }
}

std::function<void(Timer&)> Timer::callbackCopy() const {
  std::lock_guard<std::mutex> g(callbackMutex_);
  return callback_;
}

void Timer::setCallback(std::function<void(Timer&)> callback) {
  std::function<void(Timer&)> old;
  {
    std::lock_guard<std::mutex> g(callbackMutex_);
    if (!isValid()) return;
    old.swap(callback_);
    callback_ = std::move(callback);
  }
}

void FdSource::invalidated() {
  std::function<void(int, short)> gone;
  {
    std::lock_guard<std::mutex> g(callbackMutex_);
    gone.swap(callback_);
  }
}

std::function<void(int, short)> FdSource::callbackCopy() const {
  std::lock_guard<std::mutex> g(callbackMutex_);
  return callback_;
}

void Source0::signal() {
  if (!isValid()) return;
  signalled_.store(true, std::memory_order_release);
  wakeLoops();
}

Clock::time_point Timer::fireDate() const {
  std::lock_guard<std::mutex> g(dateMutex_);
  return fireDate_;
}

void Timer::setFireDate(Clock::time_point when) {
  {
    std::lock_guard<std::mutex> g(dateMutex_);
    fireDate_ = when;
  }
  wakeLoops();
}

void Timer::fire() {
  if (!isValid()) return;
  if (auto cb = callbackCopy()) cb(*this);
  if (interval_ <= Clock::duration::zero()) invalidate();
}

void FdSource::setEvents(short events) {
  events_.store(events, std::memory_order_release);
  wakeLoops();
}

// ---- RunLoopCore ----

std::shared_ptr<RunLoopCore> RunLoopCore::create() {
  return std::shared_ptr<RunLoopCore>(new RunLoopCore());
}

RunLoopCore::RunLoopCore() {
  waiter_ = std::make_unique<sys::LoopWaiter>();
  common_.insert(kDefaultMode);
}

RunLoopCore::~RunLoopCore() {
  invalidate();
}

void RunLoopCore::setUncaughtHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> g(gHandlerMutex);
  gUncaught = std::move(handler);
}

void RunLoopCore::report(const std::string& what) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard<std::mutex> g(gHandlerMutex);
    h = gUncaught;
  }
  if (h) {
    try {
      h(what);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "run loop: %s\n", what.c_str());
}

void RunLoopCore::callOut(LoopItem& item, const std::function<void()>& fn) {
  item.inCallout_.store(true, std::memory_order_relaxed);
  try {
    fn();
  } catch (const std::exception& e) {
    report(std::string("uncaught exception in a callback: ") + e.what());
  } catch (...) {
    report("uncaught exception in a callback");
  }
  item.inCallout_.store(false, std::memory_order_relaxed);
}

void RunLoopCore::stop() {
  stopped_.store(true, std::memory_order_release);
  wakeUp();
}

void RunLoopCore::wakeUp() {
  waiter_->wake();
}

std::optional<std::string> RunLoopCore::currentMode() const {
  std::lock_guard<std::mutex> g(mutex_);
  if (modeStack_.empty()) return std::nullopt;
  return modeStack_.back();
}

std::vector<std::string> RunLoopCore::allModes() const {
  std::lock_guard<std::mutex> g(mutex_);
  std::set<std::string> all(common_);
  for (const auto& [name, items] : modes_) all.insert(name);
  return {all.begin(), all.end()};
}

std::vector<std::string> RunLoopCore::commonModes() const {
  std::lock_guard<std::mutex> g(mutex_);
  return {common_.begin(), common_.end()};
}

void RunLoopCore::addCommonMode(const std::string& mode) {
  if (mode == kCommonModes) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    common_.insert(mode);
  }
  wakeUp();
}

RunLoopCore::ModeItems& RunLoopCore::itemsForLocked(const std::string& mode) {
  if (mode == kCommonModes) return commonItems_;
  return modes_[mode];
}

const RunLoopCore::ModeItems* RunLoopCore::findItemsLocked(const std::string& mode) const {
  if (mode == kCommonModes) return &commonItems_;
  auto it = modes_.find(mode);
  return it == modes_.end() ? nullptr : &it->second;
}

void RunLoopCore::collectLocked(const std::string& mode,
                                std::vector<std::shared_ptr<Source0>>* sources,
                                std::vector<std::shared_ptr<Timer>>* timers,
                                std::vector<std::shared_ptr<FdSource>>* fds) const {
  auto add = [&](const ModeItems& m) {
    if (sources)
      for (const auto& s : m.sources)
        if (!holds(*sources, s.get())) sources->push_back(s);
    if (timers)
      for (const auto& t : m.timers)
        if (!holds(*timers, t.get())) timers->push_back(t);
    if (fds)
      for (const auto& f : m.fds)
        if (!holds(*fds, f.get())) fds->push_back(f);
  };
  if (const ModeItems* m = findItemsLocked(mode)) add(*m);
  if (mode != kCommonModes && common_.count(mode)) add(commonItems_);
}

bool RunLoopCore::performMatchesLocked(const QueuedPerform& p, const std::string& mode) const {
  for (const auto& m : p.modes) {
    if (m == mode) return true;
    if (m == kCommonModes && common_.count(mode)) return true;
  }
  return false;
}

bool RunLoopCore::isModeEmptyLocked(const std::string& mode) const {
  if (const ModeItems* m = findItemsLocked(mode); m && !m->empty()) return false;
  if (mode != kCommonModes && common_.count(mode) && !commonItems_.empty()) return false;
  for (const auto& p : performs_)
    if (performMatchesLocked(p, mode)) return false;
  return true;
}

bool RunLoopCore::isModeEmpty(const std::string& mode) const {
  std::lock_guard<std::mutex> g(mutex_);
  return isModeEmptyLocked(mode);
}

// Adding attaches the item to this loop and then re-checks its validity, so
// an invalidate racing with the add never leaves the item behind.
#define ZO_ADD_ITEM(member, item, mode)                                  \
  do {                                                                   \
    if (!(item) || !(item)->isValid() || !isValid()) return;             \
    {                                                                    \
      std::lock_guard<std::mutex> g(mutex_);                             \
      auto& list = itemsForLocked(mode).member;                          \
      if (!holds(list, (item).get())) list.push_back(item);              \
    }                                                                    \
    (item)->attach(shared_from_this());                                  \
    if (!(item)->isValid() || !isValid()) forgetItem((item).get());      \
    wakeUp();                                                            \
  } while (0)

void RunLoopCore::addSource(const std::shared_ptr<Source0>& s, const std::string& mode) {
  ZO_ADD_ITEM(sources, s, mode);
}
void RunLoopCore::addTimer(const std::shared_ptr<Timer>& t, const std::string& mode) {
  ZO_ADD_ITEM(timers, t, mode);
}
void RunLoopCore::addFdSource(const std::shared_ptr<FdSource>& f, const std::string& mode) {
  ZO_ADD_ITEM(fds, f, mode);
}
#undef ZO_ADD_ITEM

void RunLoopCore::removeSource(const std::shared_ptr<Source0>& s, const std::string& mode) {
  std::lock_guard<std::mutex> g(mutex_);
  eraseOne(itemsForLocked(mode).sources, s.get());
}
void RunLoopCore::removeTimer(const std::shared_ptr<Timer>& t, const std::string& mode) {
  std::lock_guard<std::mutex> g(mutex_);
  eraseOne(itemsForLocked(mode).timers, t.get());
}
void RunLoopCore::removeFdSource(const std::shared_ptr<FdSource>& f, const std::string& mode) {
  std::lock_guard<std::mutex> g(mutex_);
  eraseOne(itemsForLocked(mode).fds, f.get());
}

bool RunLoopCore::containsSource(const std::shared_ptr<Source0>& s, const std::string& mode) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::shared_ptr<Source0>> v;
  collectLocked(mode, &v, nullptr, nullptr);
  return holds(v, s.get());
}
bool RunLoopCore::containsTimer(const std::shared_ptr<Timer>& t, const std::string& mode) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::shared_ptr<Timer>> v;
  collectLocked(mode, nullptr, &v, nullptr);
  return holds(v, t.get());
}
bool RunLoopCore::holdsTimer(const std::shared_ptr<Timer>& t) const {
  std::lock_guard<std::mutex> g(mutex_);
  if (holds(commonItems_.timers, t.get())) return true;
  for (const auto& [name, m] : modes_)
    if (holds(m.timers, t.get())) return true;
  return false;
}

bool RunLoopCore::containsFdSource(const std::shared_ptr<FdSource>& f,
                                   const std::string& mode) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::shared_ptr<FdSource>> v;
  collectLocked(mode, nullptr, nullptr, &v);
  return holds(v, f.get());
}

void RunLoopCore::removeDelayedLocked(const Timer* timer) {
  delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(),
                                [timer](const DelayedPerform& d) { return d.timer.get() == timer; }),
                 delayed_.end());
}

void RunLoopCore::forgetItem(const LoopItem* item) {
  // Destroyed outside the lock: an item's callback may own objects whose
  // destruction comes back to this loop.
  std::vector<std::shared_ptr<LoopItem>> doomed;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto sweep = [&](ModeItems& m) {
      for (auto& s : m.sources) if (s.get() == item) doomed.push_back(s);
      for (auto& t : m.timers) if (t.get() == item) doomed.push_back(t);
      for (auto& f : m.fds) if (f.get() == item) doomed.push_back(f);
      m.sources.erase(std::remove_if(m.sources.begin(), m.sources.end(),
                                     [item](const auto& e) { return e.get() == item; }),
                      m.sources.end());
      m.timers.erase(std::remove_if(m.timers.begin(), m.timers.end(),
                                    [item](const auto& e) { return e.get() == item; }),
                     m.timers.end());
      m.fds.erase(std::remove_if(m.fds.begin(), m.fds.end(),
                                 [item](const auto& e) { return e.get() == item; }),
                  m.fds.end());
    };
    for (auto& [name, m] : modes_) sweep(m);
    sweep(commonItems_);
    for (auto& d : delayed_)
      if (d.timer.get() == item) doomed.push_back(d.timer);
    delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(),
                                  [item](const DelayedPerform& d) { return d.timer.get() == item; }),
                   delayed_.end());
  }
  doomed.clear();
}

bool RunLoopCore::enqueuePerform(std::vector<std::string> modes, std::function<void()> work,
                                 std::function<void()> dropped) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!isValid()) {
      // fall through to the drop below, outside the lock
    } else {
      performs_.push_back({std::move(modes), std::move(work), std::move(dropped)});
      dropped = nullptr;
      work = nullptr;
    }
  }
  if (work) {
    if (dropped) dropped();
    return false;
  }
  wakeUp();
  return true;
}

void RunLoopCore::performAfterDelay(double delay, std::vector<std::string> modes, PerformTag tag,
                                    std::function<void()> work) {
  if (!isValid()) return;
  if (!(delay > 0)) delay = 0;
  auto timer = std::make_shared<Timer>(deadlineAfter(delay), Clock::duration::zero(),
                                       [work = std::move(work)](Timer&) { work(); });
  {
    std::lock_guard<std::mutex> g(mutex_);
    delayed_.push_back({std::move(tag), timer});
  }
  for (const auto& m : modes) addTimer(timer, m);
}

size_t RunLoopCore::cancelDelayedPerforms(const void* target) {
  return cancelDelayedPerforms(target, std::string(), nullptr);
}

size_t RunLoopCore::cancelDelayedPerforms(
    const void* target, const std::string& selector,
    const std::function<bool(const void* argument)>& sameArgument) {
  std::vector<std::shared_ptr<Timer>> hit;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& d : delayed_) {
      if (d.tag.target != target) continue;
      if (sameArgument) {
        if (d.tag.selector != selector || !sameArgument(d.tag.argument)) continue;
      }
      hit.push_back(d.timer);
    }
  }
  for (auto& t : hit) t->invalidate();
  return hit.size();
}

size_t RunLoopCore::pendingDelayedPerforms() const {
  std::lock_guard<std::mutex> g(mutex_);
  return delayed_.size();
}

void RunLoopCore::invalidate() {
  if (!valid_.exchange(false)) return;
  std::map<std::string, ModeItems> modes;
  ModeItems common;
  std::deque<QueuedPerform> performs;
  std::vector<DelayedPerform> delayed;
  {
    std::lock_guard<std::mutex> g(mutex_);
    modes.swap(modes_);
    std::swap(common, commonItems_);
    performs.swap(performs_);
    delayed.swap(delayed_);
  }
  // Timers belong to this loop alone, and a scheduled timer may own itself
  // through its callback: invalidate them so nothing stays behind.
  std::vector<std::shared_ptr<Timer>> timers;
  for (auto& [name, m] : modes)
    for (auto& t : m.timers) timers.push_back(t);
  for (auto& t : common.timers) timers.push_back(t);
  for (auto& d : delayed) timers.push_back(d.timer);
  for (auto& t : timers) t->invalidate();
  for (auto& p : performs) {
    if (!p.dropped) continue;
    try {
      p.dropped();
    } catch (...) {
      report("exception while dropping a queued perform");
    }
  }
}

bool RunLoopCore::doTimers(const std::string& mode) {
  std::vector<std::shared_ptr<Timer>> timers;
  {
    std::lock_guard<std::mutex> g(mutex_);
    collectLocked(mode, nullptr, &timers, nullptr);
  }
  auto now = Clock::now();
  std::vector<std::pair<Clock::time_point, std::shared_ptr<Timer>>> due;
  for (auto& t : timers) {
    if (!t->isValid() || t->inCallout_.load(std::memory_order_relaxed)) continue;
    auto when = t->fireDate();
    if (when <= now) due.emplace_back(when, t);
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  bool fired = false;
  for (auto& entrada : due) {
    const auto when = entrada.first;
    auto& t = entrada.second;  // a plain reference: lambdas below capture it
    if (!t->isValid()) continue;
    {
      std::lock_guard<std::mutex> g(mutex_);
      std::vector<std::shared_ptr<Timer>> still;
      collectLocked(mode, nullptr, &still, nullptr);
      if (!holds(still, t.get())) continue;
    }
    const bool repeats = t->interval() > Clock::duration::zero();
    if (repeats) {
      // The next date is set before the callback, which may move it again;
      // missed fires are skipped, not run in a burst.
      auto next = when + t->interval();
      auto n = Clock::now();
      if (next <= n) next += ((n - next) / t->interval() + 1) * t->interval();
      std::lock_guard<std::mutex> g(t->dateMutex_);
      t->fireDate_ = next;
    } else {
      std::lock_guard<std::mutex> g(mutex_);
      removeDelayedLocked(t.get());
    }
    auto cb = t->callbackCopy();
    callOut(*t, [&] {
      if (cb) cb(*t);
    });
    cb = nullptr;
    if (!repeats) t->invalidate();
    fired = true;
  }
  return fired;
}

bool RunLoopCore::doPerforms(const std::string& mode) {
  std::vector<QueuedPerform> run;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = performs_.begin(); it != performs_.end();) {
      if (performMatchesLocked(*it, mode)) {
        run.push_back(std::move(*it));
        it = performs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : run) {
    try {
      p.work();
    } catch (const std::exception& e) {
      report(std::string("uncaught exception in a perform: ") + e.what());
    } catch (...) {
      report("uncaught exception in a perform");
    }
  }
  return !run.empty();
}

bool RunLoopCore::doSources(const std::string& mode, bool stopAfterOne) {
  std::vector<std::shared_ptr<Source0>> sources;
  {
    std::lock_guard<std::mutex> g(mutex_);
    collectLocked(mode, &sources, nullptr, nullptr);
  }
  std::stable_sort(sources.begin(), sources.end(),
                   [](const auto& a, const auto& b) { return a->order() < b->order(); });
  bool handled = false;
  for (auto& s : sources) {
    if (!s->isValid() || s->inCallout_.load(std::memory_order_relaxed)) continue;
    if (!s->signalled_.exchange(false, std::memory_order_acq_rel)) continue;
    auto perform = s->performCopy();
    callOut(*s, [&] {
      if (perform) perform();
    });
    handled = true;
    if (stopAfterOne) break;
  }
  return handled;
}

RunResult RunLoopCore::runInMode(const std::string& mode, double seconds,
                                 bool returnAfterSourceHandled) {
  if (stopped_.exchange(false, std::memory_order_acq_rel)) return RunResult::Stopped;
  const auto deadline = deadlineAfter(seconds);
  {
    std::lock_guard<std::mutex> g(mutex_);
    modeStack_.push_back(mode);
  }
  struct Pop {
    RunLoopCore* self;
    ~Pop() {
      std::lock_guard<std::mutex> g(self->mutex_);
      self->modeStack_.pop_back();
    }
  } pop{this};

  std::vector<sys::PollFd> pfds;
  std::vector<std::shared_ptr<FdSource>> polled;
  // A run whose limit has already passed still looks at the descriptors
  // once, without waiting, so that what is ready now is handled.
  bool polledOnce = false;
  for (;;) {
    doTimers(mode);
    bool handled = doPerforms(mode);
    if (!(handled && returnAfterSourceHandled))
      handled = doSources(mode, returnAfterSourceHandled) || handled;
    if (handled && returnAfterSourceHandled) return RunResult::HandledSource;
    if (stopped_.exchange(false, std::memory_order_acq_rel)) return RunResult::Stopped;

    auto now = Clock::now();
    if (now >= deadline && polledOnce) return isModeEmpty(mode) ? RunResult::Finished : RunResult::TimedOut;
    polledOnce = true;

    // Work out the sleep: nothing pending now, so until the deadline or the
    // next timer, whichever comes first.
    auto until = deadline;
    bool pendingNow = false;
    pfds.clear();
    polled.clear();
    {
      std::vector<std::shared_ptr<Source0>> sources;
      std::vector<std::shared_ptr<Timer>> timers;
      std::lock_guard<std::mutex> g(mutex_);
      collectLocked(mode, &sources, &timers, &polled);
      for (const auto& s : sources)
        if (s->isValid() && s->isSignalled() && !s->inCallout_.load(std::memory_order_relaxed))
          pendingNow = true;
      for (const auto& p : performs_)
        if (performMatchesLocked(p, mode)) pendingNow = true;
      for (const auto& t : timers) {
        if (!t->isValid() || t->inCallout_.load(std::memory_order_relaxed)) continue;
        until = std::min(until, t->fireDate());
      }
    }
    polled.erase(std::remove_if(polled.begin(), polled.end(),
                                [](const auto& f) {
                                  return !f->isValid() || f->events() == 0 ||
                                         f->inCallout_.load(std::memory_order_relaxed);
                                }),
                 polled.end());
    for (const auto& f : polled) pfds.push_back({f->fd(), f->events(), 0});

    std::int64_t ns = 0;
    if (!pendingNow) {
      auto wait = until - Clock::now();
      if (wait > Clock::duration::zero()) ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    }
    int error = 0;
    int n = waiter_->wait(pfds, ns, error);
    if (n < 0) {
      if (error == EINTR) continue;
      report("poll failed");
      n = 0;
    }
    if (n == 0) continue;
    bool fdHandled = false;
    for (size_t i = 0; i < pfds.size(); ++i) {
      short rev = pfds[i].revents;
      if (!rev) continue;
      auto& f = polled[i];
      if (rev & sys::kPollInvalid) {
        // A closed descriptor would be reported on every poll: drop it.
        report("file descriptor source on a closed descriptor removed");
        f->invalidate();
        continue;
      }
      {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<std::shared_ptr<FdSource>> still;
        collectLocked(mode, nullptr, nullptr, &still);
        if (!holds(still, f.get())) continue;
      }
      if (!f->isValid() || f->events() == 0) continue;
      auto cb = f->callbackCopy();
      callOut(*f, [&] {
        if (cb) cb(f->fd(), rev);
      });
      fdHandled = true;
      if (returnAfterSourceHandled) break;
    }
    if (fdHandled && returnAfterSourceHandled) return RunResult::HandledSource;
  }
}

}  // namespace zo::core
