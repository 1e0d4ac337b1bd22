/*
 * Wraps a core run loop, its sources and its timers as reference-counted objects, and builds
 * delayed and cross-thread performs on top of them. Mode objects become plain strings here, and
 * calls pass through to the core, which does the waiting and dispatching. Timers add an ownership
 * step: while a loop holds one, its callback keeps it alive, and addTimer, removeTimer and
 * invalidate manage that hold. Cross-thread performs queue a closure on the target's loop and may
 * block on a shared state until it has run or been dropped. Loops run only on their own thread,
 * while the free functions at the end mostly add null checks.
 */
#include "zo/ZoRunLoop.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo_clock.hpp"

namespace zo {

// The two pairs of names carry the same text. Modes are handed to the core as their UTF-8 text, so
// either name of a pair selects the same mode.
const ZoConstantString ZoDefaultRunLoopMode("kTQRunLoopDefaultMode");
const ZoConstantString ZoRunLoopCommonModes("kTQRunLoopCommonModes");
const ZoConstantString kTQRunLoopDefaultMode("kTQRunLoopDefaultMode");
const ZoConstantString kTQRunLoopCommonModes("kTQRunLoopCommonModes");

ZO_DEFINE_CLASS(TQRunLoopSource, ZoObject)
ZO_DEFINE_CLASS(ZoFileDescriptorSource, ZoObject)
ZO_DEFINE_CLASS(ZoTimer, ZoObject)
ZO_DEFINE_CLASS(ZoRunLoop, ZoObject)

namespace {

// A null mode means the default mode, so callers can pass an optional mode straight through.
std::string modeName(const ZoString* mode) { return mode ? mode->utf8() : core::kDefaultMode; }

// The modes of an array; the fallback when there is no array. An empty array
// stays empty: such a perform never runs.
std::vector<std::string> modeNames(const ZoArray* modes, const std::string& fallback) {
    if (!modes) return {fallback};
    std::vector<std::string> out;
    // Elements that are not strings are skipped, so an array holding none gives an empty list,
    // just like an empty array.
    for (const auto& m : *modes)
        if (auto* s = cast<ZoString>(m.get())) out.push_back(s->utf8());
    return out;
}

Ref<ZoArray> stringArray(const std::vector<std::string>& names) {
    std::vector<Ref<ZoObject>> items;
    for (const auto& n : names) items.push_back(ZoString::stringWithUTF8String(n));
    return ZoArray::arrayWithVector(std::move(items));
}

// dynamic_cast to void yields the address of the complete object, so one object compares equal
// whichever base pointer it is reached through. Delayed performs are tagged and cancelled by this
// address.
const void* identity(const ZoObject* o) { return o ? dynamic_cast<const void*>(o) : nullptr; }

// The seconds are clamped before the cast, because converting a double that does not fit an
// integer tick count is undefined.
core::Clock::duration toDuration(ZoTimeInterval seconds) {
    return std::chrono::duration_cast<core::Clock::duration>(
        std::chrono::duration<double>(detail::clampSeconds(seconds)));
}

// Carries a core clock time over to a date through its distance from now: a time 1.5 s ahead
// becomes a date 1.5 s from now, and a past time gives a negative distance and a past date.
Ref<ZoDate> dateOf(core::Clock::time_point when) {
    return ZoDate::dateWithTimeIntervalSinceNow(
        std::chrono::duration<double>(when - core::Clock::now()).count());
}

// The handler is static to the core, so one installation serves every loop. Loops may be
// constructed on several threads at once, hence call_once.
void installReporting() {
    static std::once_flag once;
    std::call_once(once, [] {
        core::RunLoopCore::setUncaughtHandler([](const std::string& what) { ZoLog("*** run loop: %s", what.c_str()); });
    });
}

}  // namespace

// ---- TQRunLoopSource ----

TQRunLoopSource::~TQRunLoopSource() {
    // Invalidate before releasing: the perform closure holds the bare info pointer, which may be
    // dead once release has run.
    if (source_) source_->invalidate();
    if (context_.release && context_.info) context_.release(context_.info);
}

Ref<TQRunLoopSource> TQRunLoopSource::sourceWithContext(ZoInteger order, const TQRunLoopSourceContext& context) {
    auto s = make<TQRunLoopSource>();
    s->context_ = context;
    // What retain returns replaces the caller's pointer, and both the perform and the final
    // release use that one. Without a retain function the caller's pointer is used as it is and
    // must stay valid for as long as the source can perform.
    if (context.retain && context.info) s->context_.info = const_cast<void*>(context.retain(context.info));
    auto perform = context.perform;
    void* info = s->context_.info;
    // The closure takes copies of perform and info, not the source object, so the core source does
    // not keep its wrapper alive.
    s->source_ = std::make_shared<core::Source0>(order, [perform, info] {
        if (perform) perform(info);
    });
    return s;
}

Ref<TQRunLoopSource> TQRunLoopSource::sourceWithBlock(ZoInteger order, std::function<void()> perform) {
    auto s = make<TQRunLoopSource>();
    s->source_ = std::make_shared<core::Source0>(order, std::move(perform));
    return s;
}

// Both factories set source_ before handing the object out, so these calls use it without a test.
void TQRunLoopSource::signal() { source_->signal(); }
void TQRunLoopSource::invalidate() { source_->invalidate(); }
bool TQRunLoopSource::isValid() const { return source_->isValid(); }
ZoInteger TQRunLoopSource::order() const { return source_->order(); }

// ---- ZoFileDescriptorSource ----

ZoFileDescriptorSource::~ZoFileDescriptorSource() {
    if (source_) source_->invalidate();
}

Ref<ZoFileDescriptorSource> ZoFileDescriptorSource::sourceWithDescriptor(
    int fd, short events, std::function<void(int fd, short revents)> callback) {
    auto s = make<ZoFileDescriptorSource>();
    s->source_ = std::make_shared<core::FdSource>(fd, events, std::move(callback));
    return s;
}

int ZoFileDescriptorSource::fileDescriptor() const { return source_->fd(); }
short ZoFileDescriptorSource::events() const { return source_->events(); }
void ZoFileDescriptorSource::setEvents(short events) { source_->setEvents(events); }
void ZoFileDescriptorSource::invalidate() { source_->invalidate(); }
bool ZoFileDescriptorSource::isValid() const { return source_->isValid(); }

// ---- ZoTimer ----

namespace {
// What a timer does when it fires. It is shared, so the callback can be swapped between its owning
// and non-owning forms without copying the block, and a callback already running keeps its block
// after invalidate() has cleared action_.
struct TimerAction {
    ZoTimer::Block block;
    bool repeats;
};
}  // namespace

ZoTimer::~ZoTimer() {
    if (timer_) timer_->invalidate();
}

// Every factory ends here. The first firing time comes in ready-made, so raising a small interval
// affects only the repeats: a repeating timer with interval 0 gets 0.0001, and so does NaN,
// because the test is negated.
Ref<ZoTimer> ZoTimer::build(core::Clock::time_point when, ZoTimeInterval interval, bool repeats, Block block,
                            ZoObject* userInfo) {
    auto t = make<ZoTimer>();
    // A repeating timer never runs hotter than every 0.1 ms.
    if (repeats && !(interval > 0.0001)) interval = 0.0001;
    // Zero marks a one-shot timer, and fire() relies on it. A one-shot built with interval 5
    // stores 0; its 5 seconds live only in the first firing time.
    t->interval_ = repeats ? interval : 0;
    t->userInfo_ = userInfo;
    auto action = std::make_shared<TimerAction>(TimerAction{std::move(block), repeats});
    // A strong reference here would form a cycle through timer_ and its callback, and a timer that
    // was never scheduled could not be freed.
    ZoTimer* raw = t.get();
    // Until scheduled the timer does not own itself; fire() is then the only way in.
    t->timer_ = std::make_shared<core::Timer>(when, repeats ? toDuration(interval) : core::Clock::duration::zero(),
                                              [raw, action](core::Timer&) {
                                                  if (action->block) action->block(raw);
                                              });
    t->action_ = action;
    return t;
}

// Makes the timer own itself by swapping in a callback with a strong reference, so a scheduled
// timer survives its creator dropping it. Calling it again replaces the callback, so holds do not
// add up when a timer is added to several modes.
void ZoTimer::holdWhileScheduled() {
    std::shared_ptr<void> action;
    {
        std::lock_guard<std::mutex> g(m_);
        // Copied under the lock because invalidate() may clear action_ from another thread. Null
        // means the timer was invalidated, and its callback is then left alone.
        action = action_;
    }
    if (!action) return;
    auto a = std::static_pointer_cast<TimerAction>(action);
    Ref<ZoTimer> self(this);
    timer_->setCallback([self, a](core::Timer&) {
        if (a->block) a->block(self.get());
        // A one-shot ends itself only after its block returns, so the block still sees a valid
        // timer unless it invalidates it itself.
        if (!a->repeats) self->invalidate();
    });
}

// Undoes holdWhileScheduled() by going back to a raw pointer. The block stays, so the timer can
// still be fired by hand or scheduled again; a one-shot is then invalidated by fire() and not by
// this callback.
void ZoTimer::releaseHold() {
    std::shared_ptr<void> action;
    {
        std::lock_guard<std::mutex> g(m_);
        action = action_;
    }
    if (!action) return;
    auto a = std::static_pointer_cast<TimerAction>(action);
    ZoTimer* raw = this;
    timer_->setCallback([raw, a](core::Timer&) {
        if (a->block) a->block(raw);
    });
}

Ref<ZoTimer> ZoTimer::timerWithTimeInterval(ZoTimeInterval interval, bool repeats, Block block) {
    return build(detail::deadlineIn(interval), interval, repeats, std::move(block), nullptr);
}

namespace {
// The target is retained for as long as the block exists, and the selector is copied because the
// view may not outlive the call. The timer itself is passed as the argument. A null target gives a
// block that does nothing.
ZoTimer::Block targetBlock(ZoObject* target, std::string_view selector) {
    Ref<ZoObject> tgt(target);
    std::string sel(selector);
    return [tgt, sel](ZoTimer* t) {
        if (tgt) tgt->performSelector(sel, t);
    };
}
}  // namespace

Ref<ZoTimer> ZoTimer::timerWithTimeInterval(ZoTimeInterval interval, ZoObject* target, std::string_view selector,
                                            ZoObject* userInfo, bool repeats) {
    return build(detail::deadlineIn(interval), interval, repeats, targetBlock(target, selector), userInfo);
}

Ref<ZoTimer> ZoTimer::timerWithFireDate(const ZoDate* date, ZoTimeInterval interval, bool repeats, Block block) {
    return build(detail::deadlineFor(date), interval, repeats, std::move(block), nullptr);
}

Ref<ZoTimer> ZoTimer::timerWithFireDate(const ZoDate* date, ZoTimeInterval interval, ZoObject* target,
                                        std::string_view selector, ZoObject* userInfo, bool repeats) {
    return build(detail::deadlineFor(date), interval, repeats, targetBlock(target, selector), userInfo);
}

// Schedules on the calling thread's loop, so that thread has to run its loop in the default mode
// for the timer to go off. Once added, the loop's hold keeps the timer alive and the result may be
// ignored.
Ref<ZoTimer> ZoTimer::scheduledTimerWithTimeInterval(ZoTimeInterval interval, bool repeats, Block block) {
    auto t = timerWithTimeInterval(interval, repeats, std::move(block));
    ZoRunLoop::currentRunLoop()->addTimer(t, ZoDefaultRunLoopMode);
    return t;
}

Ref<ZoTimer> ZoTimer::scheduledTimerWithTimeInterval(ZoTimeInterval interval, ZoObject* target,
                                                     std::string_view selector, ZoObject* userInfo, bool repeats) {
    auto t = timerWithTimeInterval(interval, target, selector, userInfo, repeats);
    ZoRunLoop::currentRunLoop()->addTimer(t, ZoDefaultRunLoopMode);
    return t;
}

void ZoTimer::fire() {
    // The block may drop the last outside reference, and the interval test below still needs the
    // timer.
    Ref<ZoTimer> hold(this);
    timer_->fire();
    // Ends a one-shot even when it was never scheduled. If the scheduled callback has already
    // invalidated it, the second call finds action_ empty and clears nothing.
    if (interval_ <= 0) invalidate();
}

void ZoTimer::invalidate() {
    timer_->invalidate();
    // Declared outside the locked scope so that the action is released after the mutex. Destroying
    // a block can run destructors of whatever it captured, and those may call back into this
    // timer.
    std::shared_ptr<void> gone;
    {
        std::lock_guard<std::mutex> g(m_);
        gone.swap(action_);
    }
}

bool ZoTimer::isValid() const { return timer_->isValid(); }
Ref<ZoDate> ZoTimer::fireDate() const { return dateOf(timer_->fireDate()); }
void ZoTimer::setFireDate(const ZoDate* date) { timer_->setFireDate(detail::deadlineFor(date)); }

// ---- ZoRunLoop ----

ZoRunLoop::ZoRunLoop() : core_(core::RunLoopCore::create()) { installReporting(); }

ZoRunLoop::~ZoRunLoop() { core_->invalidate(); }

ZoRunLoop* ZoRunLoop::currentRunLoop() { return ZoThread::currentThread()->runLoop(); }

ZoRunLoop* ZoRunLoop::mainRunLoop() { return ZoThread::mainThread()->runLoop(); }

Ref<ZoString> ZoRunLoop::currentMode() const {
    // There is no current mode while the loop is not running, and the result is then null.
    auto m = core_->currentMode();
    if (!m) return nullptr;
    return ZoString::stringWithUTF8String(*m);
}

// Keeps running the default mode until a pass reports finished. A pass that ends for another
// reason, such as a handled source, just starts the next one.
void ZoRunLoop::run() {
    while (runModeBeforeDate(ZoDefaultRunLoopMode, nullptr)) {
    }
}

void ZoRunLoop::runUntilDate(const ZoDate* limit) {
    for (;;) {
        // Measured afresh on each pass, since runInMode() may return early after handling a
        // source. With 10 s left and a source handled after 3 s, the next pass gets about 7 s. The
        // negated test also ends the loop on NaN.
        double left = detail::secondsUntil(limit);
        if (!(left > 0)) return;
        runInMode(ZoDefaultRunLoopMode, left, true);
    }
}

// False means only that the pass finished; a pass that timed out or was stopped returns true.
bool ZoRunLoop::runModeBeforeDate(const ZoString* mode, const ZoDate* limit) {
    // A null limit is the distant future.
    double seconds = limit ? detail::secondsUntil(limit) : detail::kMaxWaitSeconds;
    return runInMode(mode, seconds, true) != kTQRunLoopRunFinished;
}

TQRunLoopRunResult ZoRunLoop::runInMode(const ZoString* mode, ZoTimeInterval seconds,
                                        bool returnAfterSourceHandled) {
    // A loop may be run only by the thread it belongs to. Reporting finished, and not some other
    // result, makes run() end at once when called from the wrong thread.
    if (currentRunLoop() != this) {
        ZoLog("*** -[ZoRunLoop runInMode]: %@ belongs to another thread; not run", this);
        return kTQRunLoopRunFinished;
    }
    return static_cast<TQRunLoopRunResult>(core_->runInMode(modeName(mode), seconds, returnAfterSourceHandled));
}

void ZoRunLoop::stop() { core_->stop(); }
void ZoRunLoop::wakeUp() { core_->wakeUp(); }
bool ZoRunLoop::isValid() const { return core_->isValid(); }

void ZoRunLoop::addCommonMode(const ZoString* mode) {
    if (mode) core_->addCommonMode(mode->utf8());
}

Ref<ZoArray> ZoRunLoop::commonModes() const { return stringArray(core_->commonModes()); }
Ref<ZoArray> ZoRunLoop::allModes() const { return stringArray(core_->allModes()); }

// Null and invalidated timers are ignored.
void ZoRunLoop::addTimer(ZoTimer* timer, const ZoString* mode) {
    if (!timer || !timer->isValid()) return;
    // Must come before the core sees the timer, so that its first firing already goes through the
    // owning callback.
    timer->holdWhileScheduled();
    core_->addTimer(timer->coreTimer(), modeName(mode));
    // If the core did not take the timer, the hold has to go again, or the timer would keep itself
    // alive with no loop to fire it.
    if (!core_->holdsTimer(timer->coreTimer())) timer->releaseHold();
}

void ZoRunLoop::removeTimer(ZoTimer* timer, const ZoString* mode) {
    if (!timer) return;
    core_->removeTimer(timer->coreTimer(), modeName(mode));
    // The hold lasts until no mode of this loop has the timer. For a timer added to two modes,
    // removing it from one keeps the hold and removing it from the other drops it.
    if (!core_->holdsTimer(timer->coreTimer())) timer->releaseHold();
}

bool ZoRunLoop::containsTimer(ZoTimer* timer, const ZoString* mode) const {
    return timer && core_->containsTimer(timer->coreTimer(), modeName(mode));
}

// Only the inner core source is passed on. Unlike a timer, the wrapper is not kept alive here, and
// its destructor invalidates the source, so the caller must keep the wrapper for as long as the
// source should work.
void ZoRunLoop::addSource(TQRunLoopSource* source, const ZoString* mode) {
    if (source) core_->addSource(source->coreSource(), modeName(mode));
}

void ZoRunLoop::removeSource(TQRunLoopSource* source, const ZoString* mode) {
    if (source) core_->removeSource(source->coreSource(), modeName(mode));
}

bool ZoRunLoop::containsSource(TQRunLoopSource* source, const ZoString* mode) const {
    return source && core_->containsSource(source->coreSource(), modeName(mode));
}

// The ownership rule of addSource() applies here too: destroying the wrapper invalidates the
// descriptor source.
void ZoRunLoop::addFileDescriptorSource(ZoFileDescriptorSource* source, const ZoString* mode) {
    if (source) core_->addFdSource(source->coreSource(), modeName(mode));
}

void ZoRunLoop::removeFileDescriptorSource(ZoFileDescriptorSource* source, const ZoString* mode) {
    if (source) core_->removeFdSource(source->coreSource(), modeName(mode));
}

bool ZoRunLoop::containsFileDescriptorSource(ZoFileDescriptorSource* source, const ZoString* mode) const {
    return source && core_->containsFdSource(source->coreSource(), modeName(mode));
}

// Queues the block for the common modes. False means that the block was empty or the core refused
// it, so it will not run.
bool ZoRunLoop::performBlock(std::function<void()> block) {
    if (!block) return false;
    return core_->enqueuePerform({core::kCommonModes}, std::move(block));
}

bool ZoRunLoop::performInModes(const ZoArray* modes, std::function<void()> block) {
    // Without an array the block goes to the common modes, whereas a delayed perform falls back to
    // the default mode.
    auto names = modeNames(modes, core::kCommonModes);
    if (!block || names.empty()) return false;
    return core_->enqueuePerform(std::move(names), std::move(block));
}

Ref<ZoString> ZoRunLoop::description() const {
    auto mode = currentMode();
    return ZoString::stringWithFormat("<ZoRunLoop %p>{current mode = %@}", static_cast<const void*>(this), mode.get());
}

// ---- Delayed performs ----

void performSelectorWithObjectAfterDelay(ZoObject* receiver, std::string_view selector, ZoObject* object,
                                         ZoTimeInterval delay, const ZoArray* modes) {
    if (!receiver) return;
    auto names = modeNames(modes, core::kDefaultMode);
    if (names.empty()) return;
    // The closure owns the receiver and the argument, so both live until the perform has run or
    // been discarded.
    Ref<ZoObject> r(receiver), o(object);
    std::string sel(selector);
    // The receiver is tagged by identity, but the argument is stored as a plain ZoObject pointer,
    // because the cancel matcher casts it back to ZoObject. The closure's reference keeps that
    // pointer valid.
    core::PerformTag tag{identity(receiver), sel, object};
    ZoRunLoop::currentRunLoop()->core().performAfterDelay(delay, std::move(names), std::move(tag),
                                                          [r, sel, o] { r->performSelector(sel, o); });
}

// Looks only at the calling thread's loop, so it must be called on the thread that asked for the
// delay.
void cancelPreviousPerformRequestsWithTarget(ZoObject* target) {
    if (!target) return;
    ZoRunLoop::currentRunLoop()->core().cancelDelayedPerforms(identity(target));
}

void cancelPreviousPerformRequestsWithTarget(ZoObject* target, std::string_view selector, ZoObject* object) {
    if (!target) return;
    ZoRunLoop::currentRunLoop()->core().cancelDelayedPerforms(
        identity(target), std::string(selector), [object](const void* arg) {
            auto* a = static_cast<const ZoObject*>(arg);
            // The argument matches by pointer or by isEqual, so a different string object with
            // equal text cancels the perform. Null matches only null.
            return a == object || (a && object && a->isEqual(object));
        });
}

// ---- Performs on other threads ----

namespace {

// Shared by the waiting thread and the two closures queued for it, so it lives until the last of
// them lets go. The mutex guards all the other fields.
struct WaitState {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool dropped = false;
    Ref<ZoObject> result;
    std::exception_ptr error;
};

[[noreturn]] void targetGone(const char* what) {
    ZoException::raise(ZoDestinationInvalidException, "*** %s: target thread exited", what);
}

}  // namespace

// Runs a block on another thread's loop. Without waiting it returns null at once; with waiting it
// returns the block's result or throws the block's exception in the caller. Null modes mean the
// common modes, and a list without usable modes returns null without running anything.
Ref<ZoObject> performBlockOnThread(ZoThread* thread, std::function<Ref<ZoObject>()> block, bool waitUntilDone,
                                   const ZoArray* modes) {
    if (!thread || !block) return nullptr;
    auto names = modeNames(modes, core::kCommonModes);
    if (names.empty()) return nullptr;
    // Waiting for one's own loop would deadlock, since this thread could not run the queued block.
    // The block is called directly instead, whatever modes were given.
    if (waitUntilDone && thread == ZoThread::currentThread()) return block();
    auto& loop = thread->runLoop()->core();
    if (!waitUntilDone) {
        // A refused perform is raised even when not waiting, so the caller learns that the block
        // will not run.
        if (!loop.enqueuePerform(std::move(names), [block] { block(); }))
            targetGone("performOnThread");
        return nullptr;
    }
    auto st = std::make_shared<WaitState>();
    bool queued = loop.enqueuePerform(
        std::move(names),
        [st, block] {
            Ref<ZoObject> r;
            std::exception_ptr e;
            // The exception is caught here so it can travel to the waiting thread instead of
            // ending up in the target's loop. The block runs before the mutex is taken, so a long
            // one does not hold the lock.
            try {
                r = block();
            } catch (...) {
                e = std::current_exception();
            }
            std::lock_guard<std::mutex> g(st->m);
            st->result = std::move(r);
            st->error = e;
            st->done = true;
            st->cv.notify_all();
        },
        [st] {
            // Runs in place of the block when the loop drops the perform. Without it the caller
            // would wait forever.
            std::lock_guard<std::mutex> g(st->m);
            st->dropped = true;
            st->cv.notify_all();
        });
    if (!queued) targetGone("performOnThread");
    std::unique_lock<std::mutex> g(st->m);
    // The predicate covers spurious wakeups and a perform that completes before the wait begins.
    st->cv.wait(g, [&] { return st->done || st->dropped; });
    // done is tested rather than dropped, so a result that did arrive is returned.
    if (!st->done)
        ZoException::raise(ZoDestinationInvalidException,
                           "*** performOnThread: target thread exited while waiting for the perform");
    if (st->error) std::rethrow_exception(st->error);
    return std::move(st->result);
}

Ref<ZoObject> performBlockOnMainThread(std::function<Ref<ZoObject>()> block, bool waitUntilDone,
                                       const ZoArray* modes) {
    return performBlockOnThread(ZoThread::mainThread(), std::move(block), waitUntilDone, modes);
}

Ref<ZoObject> performSelectorOnThread(ZoObject* receiver, std::string_view selector, ZoThread* thread,
                                      ZoObject* object, bool waitUntilDone, const ZoArray* modes) {
    if (!receiver) return nullptr;
    // The receiver, the argument and the selector text are owned by the closure, because without
    // waiting it can run after this call has returned.
    Ref<ZoObject> r(receiver), o(object);
    std::string sel(selector);
    return performBlockOnThread(
        thread, [r, sel, o] { return r->performSelector(sel, o); }, waitUntilDone, modes);
}

Ref<ZoObject> performSelectorOnMainThread(ZoObject* receiver, std::string_view selector, ZoObject* object,
                                          bool waitUntilDone, const ZoArray* modes) {
    return performSelectorOnThread(receiver, selector, ZoThread::mainThread(), object, waitUntilDone, modes);
}

// ---- The call forms ----

ZoRunLoop* TQRunLoopGetCurrent() { return ZoRunLoop::currentRunLoop(); }
ZoRunLoop* TQRunLoopGetMain() { return ZoRunLoop::mainRunLoop(); }
void TQRunLoopRun() { ZoRunLoop::currentRunLoop()->run(); }
TQRunLoopRunResult TQRunLoopRunInMode(const ZoString* mode, ZoTimeInterval seconds, bool returnAfterSourceHandled) {
    return ZoRunLoop::currentRunLoop()->runInMode(mode, seconds, returnAfterSourceHandled);
}
// A null loop is accepted by this and the following calls that take one: they do nothing, or
// return null or false.
void TQRunLoopStop(ZoRunLoop* rl) {
    if (rl) rl->stop();
}
void TQRunLoopWakeUp(ZoRunLoop* rl) {
    if (rl) rl->wakeUp();
}
Ref<ZoString> TQRunLoopCopyCurrentMode(ZoRunLoop* rl) { return rl ? rl->currentMode() : nullptr; }
void TQRunLoopAddCommonMode(ZoRunLoop* rl, const ZoString* mode) {
    if (rl) rl->addCommonMode(mode);
}
void TQRunLoopAddSource(ZoRunLoop* rl, TQRunLoopSource* source, const ZoString* mode) {
    if (rl) rl->addSource(source, mode);
}
void TQRunLoopRemoveSource(ZoRunLoop* rl, TQRunLoopSource* source, const ZoString* mode) {
    if (rl) rl->removeSource(source, mode);
}
bool TQRunLoopContainsSource(ZoRunLoop* rl, TQRunLoopSource* source, const ZoString* mode) {
    return rl && rl->containsSource(source, mode);
}
void TQRunLoopAddTimer(ZoRunLoop* rl, ZoTimer* timer, const ZoString* mode) {
    if (rl) rl->addTimer(timer, mode);
}
void TQRunLoopRemoveTimer(ZoRunLoop* rl, ZoTimer* timer, const ZoString* mode) {
    if (rl) rl->removeTimer(timer, mode);
}
bool TQRunLoopContainsTimer(ZoRunLoop* rl, ZoTimer* timer, const ZoString* mode) {
    return rl && rl->containsTimer(timer, mode);
}
// The result of performInModes() is discarded, so callers who need to know whether the block was
// queued should use the method.
void TQRunLoopPerformBlock(ZoRunLoop* rl, const ZoArray* modes, std::function<void()> block) {
    if (rl) rl->performInModes(modes, std::move(block));
}
// The context is copied, so the caller's structure need not outlive the call. Its info is retained
// only if the context has a retain function.
Ref<TQRunLoopSource> TQRunLoopSourceCreate(ZoInteger order, const TQRunLoopSourceContext* context) {
    if (!context) return nullptr;
    return TQRunLoopSource::sourceWithContext(order, *context);
}
void TQRunLoopSourceSignal(TQRunLoopSource* source) {
    if (source) source->signal();
}
void TQRunLoopSourceInvalidate(TQRunLoopSource* source) {
    if (source) source->invalidate();
}
bool TQRunLoopSourceIsValid(TQRunLoopSource* source) { return source && source->isValid(); }

}  // namespace zo
