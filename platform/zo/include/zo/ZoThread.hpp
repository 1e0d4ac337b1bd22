#pragma once
// Threads: one stable ZoThread object per thread, started ones and adopted
// ones (threads that asked for their current thread) alike.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "zo/ZoDate.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"

namespace zo {

class ZoArray;
class ZoRunLoop;

// Posted on the default centre by a started thread as it ends, on that
// thread, with the thread as object.
extern const ZoConstantString ZoThreadWillExitNotification;

class ZoThread : public ZoObject {
    ZO_DECLARE_CLASS(ZoThread)
public:
    ZoThread() = default;
    ~ZoThread() override;

    // Not started yet.
    static Ref<ZoThread> threadWithBlock(std::function<void()> body);
    // The thread sends `selector` to the target with the argument; both are
    // retained until the thread ends.
    static Ref<ZoThread> threadWithTarget(ZoObject* target, std::string_view selector, ZoObject* argument);
    static void detachNewThreadWithBlock(std::function<void()> body);
    static void detachNewThreadSelector(std::string_view selector, ZoObject* target, ZoObject* argument);

    // Starts the thread; a second start raises ZoInvalidArgumentException.
    void start();

    static ZoThread* currentThread();
    static ZoThread* mainThread();
    static bool isMainThread();
    bool isMain() const;
    // Tests may name another thread the main one; null restores the process's.
    static void setMainThreadForTesting(ZoThread* thread);

    // The thread's own dictionary; use it only from that thread.
    ZoMutableDictionary* threadDictionary();

    static void sleepForTimeInterval(ZoTimeInterval seconds);
    static void sleepUntilDate(const ZoDate* date);

    Ref<ZoString> name() const;
    void setName(const ZoString* name);
    bool isExecuting() const;
    bool isFinished() const;
    bool isCancelled() const;
    // Only marks the thread; its body decides what to do with it.
    void cancel();

    // Waits for a started thread to end (its will-exit observers have run and
    // its run loop is gone). False when the time ran out first, or when the
    // thread was never started or is the calling thread.
    bool waitUntilFinished(ZoTimeInterval seconds = 1e9);

    // The thread's run loop, made on first use. Only that thread runs it;
    // other threads may stop it, wake it or queue work into it.
    ZoRunLoop* runLoop();

    Ref<ZoString> description() const override;

private:
    friend struct ThreadSlot;
    static ZoThread* processMainThread();
    void body();
    // The thread is ending: its run loop drops everything, its dictionary goes.
    void tearDown();

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> body_;
    std::thread thread_;
    Ref<ZoString> name_;
    Ref<ZoMutableDictionary> dictionary_;
    Ref<ZoRunLoop> runLoop_;
    bool started_ = false;
    bool launched_ = false;  // started by start(), not adopted
    bool executing_ = false;
    bool finished_ = false;
    bool cancelled_ = false;
    bool tornDown_ = false;
    bool processMain_ = false;
};

}  // namespace zo
