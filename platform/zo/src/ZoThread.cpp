/*
 * Runs work on operating system threads and gives every calling thread, whoever started it, a
 * ZoThread with a dictionary and a run loop. A per-thread slot ties the two together: body() fills
 * it for threads begun by start(), and currentThread() fills it on first use for the others.
 * Flags, name, dictionary and run loop are guarded by m_. A started thread runs its work, posts
 * the exit notification, tears down its dictionary and run loop, and only then counts as finished
 * and wakes those in waitUntilFinished().
 */
#include "zo/ZoThread.hpp"

#include "sys/zo_sys.hpp"

#include <chrono>

#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo_clock.hpp"

namespace zo {

const ZoConstantString ZoThreadWillExitNotification("ZoThreadWillExitNotification");

ZO_DEFINE_CLASS(ZoThread, ZoObject)

namespace {

bool onProcessMainThread() { return sys::onProcessMainThread(); }

// Debuggers and process listings show the name.
void nameOsThread(const ZoString* name) {
    // Without a name the thread keeps the one the system gave it.
    if (!name) return;
    sys::nameThread(name->utf8());
}

std::mutex gMainMutex;
ZoThread* gTestMain = nullptr;  // retained while set

}  // namespace

// The calling thread's ZoThread. Adopted threads (not started by ZoThread)
// are torn down when the thread's own storage goes; the process's main thread
// never is (its objects live until the process ends).
struct ThreadSlot {
    ZoThread* thread = nullptr;  // retained while set
    bool adopted = false;
    ~ThreadSlot() {
        ZoThread* t = thread;
        if (!t || t->processMain_) return;
        // Teardown comes before the release, which may destroy the object.
        if (adopted) t->tearDown();
        thread = nullptr;
        t->release();
    }
};

namespace {
#ifdef _WIN32
// Not thread_local there: its destructor and the emulated thread storage
// holding it are both undone at thread end, in no set order.
ThreadSlot& slot() {
    // The key is made once per process. Each thread stores its own slot under it, and the callback
    // deletes that slot when the thread ends.
    static const std::intptr_t key = sys::newThreadValue([](void* p) { delete static_cast<ThreadSlot*>(p); });
    auto* s = static_cast<ThreadSlot*>(sys::threadValue(key));
    if (!s) {
        s = new ThreadSlot;
        sys::setThreadValue(key, s);
    }
    return *s;
}
#else
thread_local ThreadSlot tSlot;
ThreadSlot& slot() { return tSlot; }
#endif
}  // namespace

ZoThread::~ZoThread() {
    if (thread_.joinable()) {
        // start() gives the thread a reference to its own object, so the last one may go on that
        // very thread. A thread cannot join itself, and a std::thread destroyed while joinable
        // ends the process, so it is detached.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();  // its body has returned; it is only leaving
        }
    }
}

ZoThread* ZoThread::processMainThread() {
    static ZoThread* const main = [] {
        auto t = make<ZoThread>();
        t->processMain_ = true;
        // Marked as started so that start() raises on it.
        t->started_ = true;
        t->executing_ = true;
        return t.leak();  // lives as long as the process
    }();
    return main;
}

Ref<ZoThread> ZoThread::threadWithBlock(std::function<void()> body) {
    auto t = make<ZoThread>();
    t->body_ = std::move(body);
    return t;
}

Ref<ZoThread> ZoThread::threadWithTarget(ZoObject* target, std::string_view selector, ZoObject* argument) {
    // The references keep target and argument alive until body() clears body_. The selector is
    // copied because a view may not outlast the caller's text.
    Ref<ZoObject> tgt(target), arg(argument);
    std::string sel(selector);
    return threadWithBlock([tgt, sel, arg] {
        if (tgt) tgt->performSelector(sel, arg);
    });
}

void ZoThread::detachNewThreadWithBlock(std::function<void()> body) { threadWithBlock(std::move(body))->start(); }

void ZoThread::detachNewThreadSelector(std::string_view selector, ZoObject* target, ZoObject* argument) {
    threadWithTarget(target, selector, argument)->start();
}

void ZoThread::start() {
    std::lock_guard<std::mutex> g(m_);
    if (started_) ZoException::raise(ZoInvalidArgumentException, "*** -[ZoThread start]: attempt to start the thread again");
    started_ = true;
    // Tells a real launch from an adopted thread, which is also marked as started;
    // waitUntilFinished() depends on it.
    launched_ = true;
    Ref<ZoThread> self(this);
    // m_ is still held here and body() takes it before the work, so thread_ is assigned before the
    // work runs.
    thread_ = std::thread([self] { self->body(); });
}

void ZoThread::body() {
    // This reference belongs to the slot and is given back at the end of body().
    retain();
    slot().thread = this;
    slot().adopted = false;
    Ref<ZoString> n;
    {
        std::lock_guard<std::mutex> g(m_);
        executing_ = true;
        n = name_;
    }
    nameOsThread(n);
    // An exception leaving a std::thread's function would end the process, so each one is logged
    // and dropped.
    try {
        if (body_) body_();
    } catch (const ZoRaised& e) {
        ZoLog("*** Thread %@ ended by an uncaught exception: %@", this, e.exception());
    } catch (const std::exception& e) {
        ZoLog("*** Thread %@ ended by an uncaught exception: %s", this, e.what());
    } catch (...) {
        ZoLog("*** Thread %@ ended by an uncaught exception", this);
    }
    body_ = nullptr;  // the target and argument go with the thread's work
    try {
        // Posted before the teardown, so observers on this thread still find its dictionary and
        // run loop.
        ZoNotificationCenter::defaultCenter()->postNotificationName(ZoThreadWillExitNotification, this);
    } catch (...) {
        ZoLog("*** An observer of the thread-exit notification of %@ raised", this);
    }
    tearDown();
    {
        std::lock_guard<std::mutex> g(m_);
        executing_ = false;
        finished_ = true;
    }
    cv_.notify_all();
    // Cleared before the release, or ~ThreadSlot would release the object a second time.
    slot().thread = nullptr;
    release();
}

void ZoThread::tearDown() {
    Ref<ZoRunLoop> loop;
    Ref<ZoMutableDictionary> dictionary;
    {
        std::lock_guard<std::mutex> g(m_);
        if (tornDown_) return;
        tornDown_ = true;
        loop = runLoop_;
        // Swapped out so that the dictionary is released after m_ is unlocked; destructors of its
        // values may then call back into this thread object.
        dictionary.swap(dictionary_);
    }
    if (loop) loop->core().invalidate();
}

ZoThread* ZoThread::currentThread() {
    if (slot().thread) return slot().thread;
    if (onProcessMainThread()) {
        slot().thread = processMainThread();
    } else {
        auto t = make<ZoThread>();
        t->started_ = true;
        t->executing_ = true;
        slot().thread = t.leak();
    }
    slot().adopted = true;
    return slot().thread;
}

ZoThread* ZoThread::mainThread() {
    {
        std::lock_guard<std::mutex> g(gMainMutex);
        if (gTestMain) return gTestMain;
    }
    return processMainThread();
}

bool ZoThread::isMainThread() { return currentThread() == mainThread(); }

bool ZoThread::isMain() const { return this == mainThread(); }

void ZoThread::setMainThreadForTesting(ZoThread* thread) {
    // Retained before the old one is released, so setting the same thread twice cannot destroy it.
    if (thread) thread->retain();
    ZoThread* old;
    {
        std::lock_guard<std::mutex> g(gMainMutex);
        old = gTestMain;
        gTestMain = thread;
    }
    if (old) old->release();
}

ZoMutableDictionary* ZoThread::threadDictionary() {
    std::lock_guard<std::mutex> g(m_);
    if (!dictionary_) dictionary_ = ZoMutableDictionary::dictionary();
    return dictionary_;
}

void ZoThread::sleepForTimeInterval(ZoTimeInterval seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(detail::clampSeconds(seconds)));
}

void ZoThread::sleepUntilDate(const ZoDate* date) { sleepForTimeInterval(detail::secondsUntil(date)); }

Ref<ZoString> ZoThread::name() const {
    std::lock_guard<std::mutex> g(m_);
    return name_;
}

void ZoThread::setName(const ZoString* name) {
    Ref<ZoString> copy = name ? ZoString::stringWithString(name) : nullptr;
    {
        std::lock_guard<std::mutex> g(m_);
        name_ = copy;
    }
    // Only the thread itself passes its name to the system here. A name set before start() is
    // applied by body().
    if (slot().thread == this) nameOsThread(copy);
}

bool ZoThread::isExecuting() const {
    std::lock_guard<std::mutex> g(m_);
    return executing_;
}

bool ZoThread::isFinished() const {
    std::lock_guard<std::mutex> g(m_);
    return finished_;
}

bool ZoThread::isCancelled() const {
    std::lock_guard<std::mutex> g(m_);
    return cancelled_;
}

void ZoThread::cancel() {
    std::lock_guard<std::mutex> g(m_);
    cancelled_ = true;
}

bool ZoThread::waitUntilFinished(ZoTimeInterval seconds) {
    std::thread joinable;
    {
        std::unique_lock<std::mutex> g(m_);
        // Adopted threads and threads never started have no end to wait for.
        if (!launched_) return false;
        if (currentThread() == this) return false;
        if (!cv_.wait_until(g, detail::deadlineIn(seconds), [&] { return finished_; })) return false;
        // Moved out under the lock so that just one waiter joins; the others return true once
        // finished_ is set. The join itself runs without m_.
        if (thread_.joinable()) joinable = std::move(thread_);
    }
    if (joinable.joinable()) joinable.join();
    return true;
}

ZoRunLoop* ZoThread::runLoop() {
    std::lock_guard<std::mutex> g(m_);
    if (!runLoop_) {
        runLoop_ = make<ZoRunLoop>();
        // A run loop first asked for after the teardown is invalidated at once, as tearDown() will
        // not run again.
        if (tornDown_) runLoop_->core().invalidate();
    }
    return runLoop_;
}

Ref<ZoString> ZoThread::description() const {
    Ref<ZoString> n = name();
    return ZoString::stringWithFormat("<ZoThread: %p>{name = %@, main = %d}", static_cast<const void*>(this),
                                      n.get(), isMain() ? 1 : 0);
}

}  // namespace zo
