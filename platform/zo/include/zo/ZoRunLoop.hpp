#pragma once
// Run loops, their sources and timers, delayed performs and performs on
// other threads; with the TQRunLoop... call forms the conduit uses.
//
// Each thread has one run loop; only that thread runs it. Stopping, waking,
// signalling, adding and removing sources and timers and queueing performs
// are safe from any thread. A stop is never lost: it ends the running turn or
// the next one. A turn with nothing to do sleeps (it never spins), also when
// its mode is empty; it then answers kTQRunLoopRunFinished once its limit
// passes. Timers firing do not count as handled sources. A callback is never
// re-entered by a nested turn, and exceptions never leave a turn: they are
// logged.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "zo/RunLoopCore.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"
#include "zo/ZoThread.hpp"

namespace zo {

// Both names of each mode are the same text.
extern const ZoConstantString ZoDefaultRunLoopMode;
extern const ZoConstantString ZoRunLoopCommonModes;
extern const ZoConstantString kTQRunLoopDefaultMode;
extern const ZoConstantString kTQRunLoopCommonModes;

enum TQRunLoopRunResult : int32_t {
    kTQRunLoopRunFinished = 1,
    kTQRunLoopRunStopped = 2,
    kTQRunLoopRunTimedOut = 3,
    kTQRunLoopRunHandledSource = 4,
};

class ZoRunLoop;
class ZoTimer;

// A version-0 source's callbacks. `retain` and `release`, when given, keep
// `info` for the life of the source.
struct TQRunLoopSourceContext {
    ZoInteger version = 0;
    void* info = nullptr;
    const void* (*retain)(const void* info) = nullptr;
    void (*release)(const void* info) = nullptr;
    void (*perform)(void* info) = nullptr;
};

// Fires once on the run loop's thread after each signal. A run loop does not
// keep a source alive: the source leaves every run loop when it is destroyed.
class TQRunLoopSource : public ZoObject {
    ZO_DECLARE_CLASS(TQRunLoopSource)
public:
    TQRunLoopSource() = default;
    ~TQRunLoopSource() override;
    static Ref<TQRunLoopSource> sourceWithContext(ZoInteger order, const TQRunLoopSourceContext& context);
    static Ref<TQRunLoopSource> sourceWithBlock(ZoInteger order, std::function<void()> perform);
    void signal();
    void invalidate();
    bool isValid() const;
    ZoInteger order() const;
    const std::shared_ptr<core::Source0>& coreSource() const { return source_; }

private:
    std::shared_ptr<core::Source0> source_;
    TQRunLoopSourceContext context_;
};

// Readiness of a file descriptor, reported on the run loop's thread for as
// long as it lasts and the events are enabled. A descriptor closed under the
// source ends the source. Like TQRunLoopSource, not kept alive by the loop.
class ZoFileDescriptorSource : public ZoObject {
    ZO_DECLARE_CLASS(ZoFileDescriptorSource)
public:
    static constexpr short kRead = core::FdSource::kRead;
    static constexpr short kWrite = core::FdSource::kWrite;
    ZoFileDescriptorSource() = default;
    ~ZoFileDescriptorSource() override;
    static Ref<ZoFileDescriptorSource> sourceWithDescriptor(int fd, short events,
                                                            std::function<void(int fd, short revents)> callback);
    int fileDescriptor() const;
    short events() const;
    void setEvents(short events);
    void invalidate();
    bool isValid() const;
    const std::shared_ptr<core::FdSource>& coreSource() const { return source_; }

private:
    std::shared_ptr<core::FdSource> source_;
};

// A timer is kept by the run loop it is scheduled in until it is invalidated
// (a one-shot timer invalidates itself after firing); a repeating timer skips
// the fires it missed. The target or block is released at invalidation.
class ZoTimer : public ZoObject {
    ZO_DECLARE_CLASS(ZoTimer)
public:
    using Block = std::function<void(ZoTimer*)>;
    ZoTimer() = default;
    ~ZoTimer() override;

    static Ref<ZoTimer> timerWithTimeInterval(ZoTimeInterval interval, bool repeats, Block block);
    // The target is sent `selector` with the timer as argument.
    static Ref<ZoTimer> timerWithTimeInterval(ZoTimeInterval interval, ZoObject* target, std::string_view selector,
                                              ZoObject* userInfo, bool repeats);
    static Ref<ZoTimer> timerWithFireDate(const ZoDate* date, ZoTimeInterval interval, bool repeats, Block block);
    static Ref<ZoTimer> timerWithFireDate(const ZoDate* date, ZoTimeInterval interval, ZoObject* target,
                                          std::string_view selector, ZoObject* userInfo, bool repeats);
    // The same, already added to the current run loop in the default mode.
    static Ref<ZoTimer> scheduledTimerWithTimeInterval(ZoTimeInterval interval, bool repeats, Block block);
    static Ref<ZoTimer> scheduledTimerWithTimeInterval(ZoTimeInterval interval, ZoObject* target,
                                                       std::string_view selector, ZoObject* userInfo, bool repeats);

    // Runs the timer's action now; a one-shot timer is then invalidated.
    void fire();
    void invalidate();
    bool isValid() const;
    Ref<ZoDate> fireDate() const;
    void setFireDate(const ZoDate* date);
    ZoTimeInterval timeInterval() const { return interval_; }
    ZoObject* userInfo() const { return userInfo_; }
    const std::shared_ptr<core::Timer>& coreTimer() const { return timer_; }

private:
    friend class ZoRunLoop;
    static Ref<ZoTimer> build(core::Clock::time_point when, ZoTimeInterval interval, bool repeats, Block block,
                              ZoObject* userInfo);
    // A scheduled timer owns itself through its callback until it is
    // invalidated or leaves its run loop.
    void holdWhileScheduled();
    void releaseHold();

    std::shared_ptr<core::Timer> timer_;
    mutable std::mutex m_;
    std::shared_ptr<void> action_;  // the block; dropped at invalidation
    Ref<ZoObject> userInfo_;
    ZoTimeInterval interval_ = 0;
};

class ZoRunLoop : public ZoObject {
    ZO_DECLARE_CLASS(ZoRunLoop)
public:
    ZoRunLoop();
    ~ZoRunLoop() override;

    static ZoRunLoop* currentRunLoop();
    static ZoRunLoop* mainRunLoop();

    // The mode of the innermost running turn; null outside a turn.
    Ref<ZoString> currentMode() const;
    // Turns in the default mode for ever.
    void run();
    // Turns in the default mode until the date (sleeping, not spinning, when
    // there is nothing to do).
    void runUntilDate(const ZoDate* limit);
    // One turn in the mode until the date or the first handled source; false
    // when the mode held nothing to run.
    bool runModeBeforeDate(const ZoString* mode, const ZoDate* limit);
    TQRunLoopRunResult runInMode(const ZoString* mode, ZoTimeInterval seconds, bool returnAfterSourceHandled);

    void stop();
    void wakeUp();
    // False once its thread has ended: nothing more runs here.
    bool isValid() const;

    void addCommonMode(const ZoString* mode);
    Ref<ZoArray> commonModes() const;
    Ref<ZoArray> allModes() const;

    void addTimer(ZoTimer* timer, const ZoString* mode);
    void removeTimer(ZoTimer* timer, const ZoString* mode);
    bool containsTimer(ZoTimer* timer, const ZoString* mode) const;
    void addSource(TQRunLoopSource* source, const ZoString* mode);
    void removeSource(TQRunLoopSource* source, const ZoString* mode);
    bool containsSource(TQRunLoopSource* source, const ZoString* mode) const;
    void addFileDescriptorSource(ZoFileDescriptorSource* source, const ZoString* mode);
    void removeFileDescriptorSource(ZoFileDescriptorSource* source, const ZoString* mode);
    bool containsFileDescriptorSource(ZoFileDescriptorSource* source, const ZoString* mode) const;

    // Queues the block for this loop's thread, in the common modes or the
    // given ones; it counts as a handled source. False once the loop is invalid.
    bool performBlock(std::function<void()> block);
    bool performInModes(const ZoArray* modes, std::function<void()> block);

    core::RunLoopCore& core() const { return *core_; }
    Ref<ZoString> description() const override;

private:
    std::shared_ptr<core::RunLoopCore> core_;
};

// ---- Delayed performs on the current thread's run loop ----

// Sends `selector` with the object to the receiver after the delay, in the
// given modes (the default mode when null). Receiver and object are retained
// until the perform runs or is cancelled.
void performSelectorWithObjectAfterDelay(ZoObject* receiver, std::string_view selector, ZoObject* object,
                                         ZoTimeInterval delay, const ZoArray* modes = nullptr);
// Cancels the current run loop's pending delayed performs of the target: all
// of them, or those of the selector whose object is equal (null matches null).
void cancelPreviousPerformRequestsWithTarget(ZoObject* target);
void cancelPreviousPerformRequestsWithTarget(ZoObject* target, std::string_view selector, ZoObject* object);

// ---- Performs on other threads ----

// Runs the message on the thread's run loop, in the given modes (the common
// modes when null). With waitUntilDone the caller blocks until it has run and
// gets its result (nil otherwise); an exception it raised is raised again in
// the caller. Called on the target thread itself with waitUntilDone, it runs at
// once. A thread that has ended raises ZoDestinationInvalidException, also
// when it ends while the caller waits.
Ref<ZoObject> performSelectorOnThread(ZoObject* receiver, std::string_view selector, ZoThread* thread,
                                      ZoObject* object, bool waitUntilDone, const ZoArray* modes = nullptr);
Ref<ZoObject> performSelectorOnMainThread(ZoObject* receiver, std::string_view selector, ZoObject* object,
                                          bool waitUntilDone, const ZoArray* modes = nullptr);
// The same for a callable.
Ref<ZoObject> performBlockOnThread(ZoThread* thread, std::function<Ref<ZoObject>()> block, bool waitUntilDone,
                                   const ZoArray* modes = nullptr);
Ref<ZoObject> performBlockOnMainThread(std::function<Ref<ZoObject>()> block, bool waitUntilDone,
                                       const ZoArray* modes = nullptr);

// ---- The call forms ----

using TQRunLoopRef = ZoRunLoop*;
using TQRunLoopSourceRef = TQRunLoopSource*;

ZoRunLoop* TQRunLoopGetCurrent();
ZoRunLoop* TQRunLoopGetMain();
void TQRunLoopRun();
TQRunLoopRunResult TQRunLoopRunInMode(const ZoString* mode, ZoTimeInterval seconds, bool returnAfterSourceHandled);
void TQRunLoopStop(ZoRunLoop* rl);
void TQRunLoopWakeUp(ZoRunLoop* rl);
Ref<ZoString> TQRunLoopCopyCurrentMode(ZoRunLoop* rl);
void TQRunLoopAddCommonMode(ZoRunLoop* rl, const ZoString* mode);
void TQRunLoopAddSource(ZoRunLoop* rl, TQRunLoopSource* source, const ZoString* mode);
void TQRunLoopRemoveSource(ZoRunLoop* rl, TQRunLoopSource* source, const ZoString* mode);
bool TQRunLoopContainsSource(ZoRunLoop* rl, TQRunLoopSource* source, const ZoString* mode);
void TQRunLoopAddTimer(ZoRunLoop* rl, ZoTimer* timer, const ZoString* mode);
void TQRunLoopRemoveTimer(ZoRunLoop* rl, ZoTimer* timer, const ZoString* mode);
bool TQRunLoopContainsTimer(ZoRunLoop* rl, ZoTimer* timer, const ZoString* mode);
void TQRunLoopPerformBlock(ZoRunLoop* rl, const ZoArray* modes, std::function<void()> block);
Ref<TQRunLoopSource> TQRunLoopSourceCreate(ZoInteger order, const TQRunLoopSourceContext* context);
void TQRunLoopSourceSignal(TQRunLoopSource* source);
void TQRunLoopSourceInvalidate(TQRunLoopSource* source);
bool TQRunLoopSourceIsValid(TQRunLoopSource* source);

}  // namespace zo
