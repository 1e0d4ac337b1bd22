/*
 * Starts short-lived threads and checks what they see of themselves: their own object, dictionary,
 * name, run loop and the notification posted as they end. The blocks write what they find into
 * captured locals, and the test thread compares those after waitUntilFinished has returned true.
 * Notification observers, the log sink, the main-thread override and the test thread's dictionary
 * outlast a single test, so each test that changes one puts it back at its end.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "concurrency_util.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;
using namespace std::chrono_literals;

namespace {

using zotest::Tracked;

class Worker : public ZoObject {
    ZO_DECLARE_CLASS(Worker)
public:
    // Atomic because the worker thread stores it; argument is a plain Ref and is read only after
    // the wait for the thread has succeeded.
    std::atomic<ZoThread*> ranOn{nullptr};
    Ref<ZoObject> argument;
};

ZO_DEFINE_CLASS(Worker, ZoObject)
[[maybe_unused]] const bool workerMethods = [] {
    // Runs during static initialization, so the "work:" selector is in place before a test looks
    // it up by name.
    Worker::staticClass()->addMethod("work:", [](ZoObject* self, ZoObject* arg, ZoObject*) -> Ref<ZoObject> {
        auto* w = static_cast<Worker*>(self);
        w->argument = arg;
        w->ranOn = ZoThread::currentThread();
        return nullptr;
    });
    return true;
}();

}  // namespace

TEST(ZoThread, OneStableObjectPerThreadAndTheMainThread) {
    ZoThread* here = ZoThread::currentThread();
    EXPECT_EQ(here, ZoThread::currentThread());
    EXPECT_TRUE(ZoThread::isMainThread());  // tests run on the process's main thread
    EXPECT_EQ(ZoThread::mainThread(), here);
    EXPECT_TRUE(here->isMain());

    ZoThread* seen[2] = {nullptr, nullptr};
    // Starts as true so that the later EXPECT_FALSE can pass only if the block really stored its
    // answer.
    bool mainThere = true;
    ZoThread* mainSeenThere = nullptr;
    auto t = ZoThread::threadWithBlock([&] {
        seen[0] = ZoThread::currentThread();
        seen[1] = ZoThread::currentThread();
        mainThere = ZoThread::isMainThread();
        mainSeenThere = ZoThread::mainThread();
    });
    t->start();
    ASSERT_TRUE(t->waitUntilFinished(10));
    EXPECT_EQ(seen[0], t.get());
    EXPECT_EQ(seen[1], t.get());
    EXPECT_FALSE(mainThere);
    EXPECT_EQ(mainSeenThere, here);
    EXPECT_TRUE(t->isFinished());
    EXPECT_FALSE(t->isExecuting());

    // A thread the layer did not start gets its own object too.
    ZoThread* adopted = nullptr;
    // std::thread knows nothing of ZoThread, so currentThread has to supply an object on demand.
    // The pointer is compared as an address only, since its thread has ended by then.
    std::thread plain([&] { adopted = ZoThread::currentThread(); });
    plain.join();
    EXPECT_NE(adopted, nullptr);
    EXPECT_NE(adopted, here);
}

TEST(ZoThread, MainThreadCanBeRenamedForTests) {
    std::atomic<bool> isMainThere{false};
    std::atomic<bool> go{false};
    auto t = ZoThread::threadWithBlock([&] {
        while (!go) std::this_thread::sleep_for(1ms);
        isMainThere = ZoThread::isMainThread();
    });
    // Set before start, and the block waits for go besides, so isMainThread is asked while t
    // already counts as the main thread.
    ZoThread::setMainThreadForTesting(t);
    t->start();
    go = true;
    ASSERT_TRUE(t->waitUntilFinished(10));
    EXPECT_TRUE(isMainThere.load());
    EXPECT_FALSE(ZoThread::isMainThread());
    EXPECT_EQ(ZoRunLoop::mainRunLoop(), t->runLoop());
    // Null hands the role back to the real main thread; without it, later tests would run under
    // the override.
    ZoThread::setMainThreadForTesting(nullptr);
    EXPECT_TRUE(ZoThread::isMainThread());
}

TEST(ZoThread, DictionaryIsPerThreadAndGoesWithTheThread) {
    std::atomic<int> gone{0};
    auto key = ZoStr("key");
    // The same key is filled here first: if the threads shared one dictionary, the new thread
    // would find this string instead of null.
    ZoThread::currentThread()->threadDictionary()->setObject(ZoStr("main's"), key);
    bool emptyThere = false;
    auto t = ZoThread::threadWithBlock([&] {
        auto* d = ZoThread::currentThread()->threadDictionary();
        emptyThere = d->objectForKey(key) == nullptr;
        // The dictionary holds the only lasting reference, so the count of 1 after the wait shows
        // that the dictionary let go of its contents.
        d->setObject(make<Tracked>(&gone), key);
    });
    t->start();
    ASSERT_TRUE(t->waitUntilFinished(10));
    EXPECT_TRUE(emptyThere);
    EXPECT_EQ(gone.load(), 1);  // released as the thread ended
    auto* mine = cast<ZoString>(ZoThread::currentThread()->threadDictionary()->objectForKey(key));
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(mine->isEqualToString("main's"));
    ZoThread::currentThread()->threadDictionary()->removeObjectForKey(key);
}

TEST(ZoThread, WillExitNotificationOnTheEndingThread) {
    auto* center = ZoNotificationCenter::defaultCenter();
    std::atomic<ZoThread*> object{nullptr};
    std::atomic<ZoThread*> postedOn{nullptr};
    std::atomic<bool> loopStillValid{false};
    // Only the address matters: it is the token by which the same observer is removed again.
    int observer = 0;
    center->addObserver(&observer, [&](ZoNotification* n) {
        object = cast<ZoThread>(n->object());
        postedOn = ZoThread::currentThread();
        loopStillValid = ZoRunLoop::currentRunLoop()->isValid();
    }, ZoThreadWillExitNotification, nullptr);
    auto t = ZoThread::threadWithBlock([] {});
    t->start();
    ASSERT_TRUE(t->waitUntilFinished(10));
    // The block refers to locals of this test, so it must be gone from the shared center before
    // they are.
    center->removeObserver(&observer);
    EXPECT_EQ(object.load(), t.get());
    EXPECT_EQ(postedOn.load(), t.get());
    EXPECT_TRUE(loopStillValid.load());
    // Together with loopStillValid this fixes the order: notification first, then the loop is
    // invalidated, and only then does the wait return.
    EXPECT_FALSE(t->runLoop()->isValid());  // gone after the observers ran
}

TEST(ZoThread, TargetSelectorThreadsAndUncaughtExceptions) {
    auto w = make<Worker>();
    auto arg = ZoStr("payload");
    auto t = ZoThread::threadWithTarget(w, "work:", arg);
    t->start();
    ASSERT_TRUE(t->waitUntilFinished(10));
    EXPECT_EQ(w->ranOn.load(), t.get());
    // Compares pointers: the selector must receive the very object that was handed over.
    EXPECT_EQ(w->argument.get(), arg.get());

    std::vector<std::string> lines;
    std::mutex m;
    // The sink may be called from another thread, hence the mutex. The previous sink is kept and
    // put back before lines is read.
    auto old = ZoLogSetSink([&](const ZoString* s) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(s->utf8());
    });
    std::atomic<bool> exitPosted{false};
    int observer = 0;
    ZoNotificationCenter::defaultCenter()->addObserver(
        &observer, [&](ZoNotification*) { exitPosted = true; }, ZoThreadWillExitNotification, nullptr);
    // An exception leaving a thread's entry function would normally end the process. Here it must
    // be caught and logged, and the thread must still post its exit and finish.
    auto bad = ZoThread::threadWithBlock([] { throw std::runtime_error("thread boom"); });
    bad->start();
    ASSERT_TRUE(bad->waitUntilFinished(10));
    ZoNotificationCenter::defaultCenter()->removeObserver(&observer);
    ZoLogSetSink(old);
    EXPECT_TRUE(exitPosted.load());
    bool logged = false;
    for (auto& l : lines) logged = logged || l.find("thread boom") != std::string::npos;
    EXPECT_TRUE(logged);

    EXPECT_THROW(bad->start(), ZoRaised);  // once only
}

TEST(ZoThread, NamesAndDescriptions) {
#ifdef _WIN32
    // Windows keeps the whole name, as the thread's description.
    std::wstring osName;
    auto t = ZoThread::threadWithBlock([&] {
        using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
        // Looked up at run time, so the test program still loads on a Windows whose kernel32 lacks
        // the function; osName then stays empty.
        const auto get = reinterpret_cast<Get>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
        PWSTR d = nullptr;
        if (get && SUCCEEDED(get(GetCurrentThread(), &d)) && d) osName = d;
        // The caller owns the returned text; LocalFree accepts null, so a failed call needs no
        // branch.
        LocalFree(d);
    });
    t->setName(ZoStr("worker seven of nine"));
    t->start();
    ASSERT_TRUE(t->waitUntilFinished(10));
    EXPECT_EQ(osName, L"worker seven of nine");
#else
    char osName[32] = {};
    auto t = ZoThread::threadWithBlock([&] { pthread_getname_np(pthread_self(), osName, sizeof osName); });
    // Named before start, so the name has to be kept and given to the system thread once that
    // exists.
    t->setName(ZoStr("worker seven of nine"));
    t->start();
    ASSERT_TRUE(t->waitUntilFinished(10));
    // Linux keeps 15 characters and a terminator, and "worker seven of" is exactly 15 long.
    EXPECT_STREQ(osName, "worker seven of");  // what the system keeps of it
#endif
    // The object's own description keeps the full name even where the system cut it.
    EXPECT_NE(t->description()->utf8().find("worker seven of nine"), std::string::npos) << t->description()->utf8();
    EXPECT_NE(ZoThread::mainThread()->description()->utf8().find("main = 1"), std::string::npos);
    EXPECT_NE(ZoRunLoop::currentRunLoop()->description()->utf8().find("ZoRunLoop"), std::string::npos);
}

TEST(ZoThread, SleepAndWaitingLimits) {
    auto t0 = std::chrono::steady_clock::now();
    ZoThread::sleepForTimeInterval(0.05);
    // One millisecond of slack below the 50 asked for, against rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 49ms);
    ZoThread::sleepForTimeInterval(-1);  // nothing

    std::atomic<bool> release{false};
    auto t = ZoThread::threadWithBlock([&] {
        while (!release) ZoThread::sleepForTimeInterval(0.001);
    });
    EXPECT_FALSE(t->waitUntilFinished(0.01));  // not started
    t->start();
    // The block is held by release, so the time limit must run out and give false.
    EXPECT_FALSE(t->waitUntilFinished(0.05));
    release = true;
    EXPECT_TRUE(t->waitUntilFinished(10));
    // A thread cannot see its own end, so waiting for itself must time out rather than hang.
    EXPECT_FALSE(ZoThread::currentThread()->waitUntilFinished(0.01));
}

TEST(ZoThread, AnEndingThreadCanStopTheRunLoopThatWaitsForIt) {
    // The request thread turns its loop in long slices; the worker's exit
    // observer, on the worker, stops it and clears the flag.
    ZoRunLoop* requestLoop = ZoRunLoop::currentRunLoop();
    std::atomic<bool> keepRunning{true};
    Ref<ZoThread> worker = ZoThread::threadWithBlock([] { ZoThread::sleepForTimeInterval(0.05); });
    int observer = 0;
    ZoNotificationCenter::defaultCenter()->addObserver(&observer, [&](ZoNotification* n) {
        // The center is shared and no object filter is given, so exits of other threads arrive
        // here too.
        if (n->object() != worker.get()) return;
        // The flag goes down before the stop. The other way round, the loop could return, find the
        // flag still set and begin another slice of 5 seconds.
        keepRunning = false;
        TQRunLoopStop(requestLoop);
    }, ZoThreadWillExitNotification, nullptr);
    // Something to wait on, as a real request thread has.
    auto keep = ZoTimer::timerWithFireDate(ZoDate::dateWithTimeIntervalSinceNow(1e6), 0, false, [](ZoTimer*) {});
    // Due in 1e6 seconds, over eleven days, so it never fires during the test.
    requestLoop->addTimer(keep, ZoDefaultRunLoopMode);
    auto t0 = std::chrono::steady_clock::now();
    worker->start();
    while (keepRunning) requestLoop->runInMode(ZoDefaultRunLoopMode, 5.0, true);
    double waited = zotest::secondsSince(t0);
    ZoNotificationCenter::defaultCenter()->removeObserver(&observer);
    keep->invalidate();
    // The worker needs about 0.05 seconds; a lost stop would cost the whole 5-second slice. A
    // limit of 2 tells the two apart even on a slow machine.
    EXPECT_LT(waited, 2.0);
    EXPECT_TRUE(worker->waitUntilFinished(10));
}
