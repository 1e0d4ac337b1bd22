// Operations launched and ended per second on the worker pool, and the
// latency of a message proxied into another thread's run loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "async/IRLProxy.hpp"
#include "async/QLOAYOperation.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;
using namespace async;

namespace {

class EndCount : public AYNotificationDelegate {
public:
    std::mutex m;
    std::condition_variable cv;
    long ended = 0;
    void operation(QLOAYOperation*, ZoNotification* n) override {
        if (!n->name()->isEqualToString(QLOAYOperationEndedNotification.get())) return;
        std::lock_guard<std::mutex> g(m);
        ++ended;
        cv.notify_all();
    }
    // The count is a running total, because ended is never set back: with batches of 64 the second
    // round waits for 128. Checking it under the mutex means an end that comes just before the
    // wait is not missed.
    void waitFor(long count) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return ended >= count; });
    }
};

void BM_LaunchAndEndOnThePool(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    // Declared before ops, so it is destroyed after the vector of operations that were given its
    // address.
    EndCount ends;
    std::vector<Ref<QLOAYOperation>> ops;
    for (int i = 0; i < batch; ++i) {
        ops.push_back(make<QLOAYOperation>());
        ops.back()->setNotificationDelegate(&ends);
        ops.back()->setSilent(true);
    }
    long expected = 0;
    for (auto _ : state) {
        // The same operations are launched again in each round, which is why the round waits for
        // all of its ends before the next one starts.
        for (auto& op : ops) op->async()->call<QLOAYOperation>("work", [](QLOAYOperation&) {});
        expected += batch;
        ends.waitFor(expected);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
// The work runs on other threads, so wall-clock time is measured; this thread's CPU time would
// leave most of it out.
BENCHMARK(BM_LaunchAndEndOnThePool)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

class Echo : public ZoObject {};

void BM_ProxiedMessageLatency(benchmark::State& state) {
    const bool wait = state.range(0) != 0;
    std::atomic<ZoRunLoop*> loop{nullptr};
    std::atomic<bool> quit{false};
    std::atomic<long> seen{0};
    auto thread = ZoThread::threadWithBlock([&] {
        // The run loop has to be fetched on the new thread itself. Storing it also tells the
        // spinning main thread that the loop exists.
        loop = ZoRunLoop::currentRunLoop();
        while (!quit.load()) TQRunLoopRunInMode(ZoDefaultRunLoopMode, 0.1, false);
    });
    thread->start();
    while (!loop.load()) std::this_thread::yield();
    auto target = make<Echo>();
    auto proxy = _IRLProxy::initWithObject(target, nullptr, loop.load(), wait);
    long sent = 0;
    for (auto _ : state) {
        proxy->call<Echo>("echo", [&](Echo&) { seen.fetch_add(1, std::memory_order_release); });
        ++sent;
        // Without waiting, call may return before the block has run, so the iteration spins until
        // seen catches up with sent and the time covers delivery.
        if (!wait)
            while (seen.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
    // Set before the wake-up, so that the woken loop finds it; otherwise the thread could sleep
    // through another 0.1 second turn.
    quit = true;
    loop.load()->wakeUp();
    thread->waitUntilFinished(10);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProxiedMessageLatency)->Arg(0)->Arg(1)->ArgName("wait")->UseRealTime();

}  // namespace
