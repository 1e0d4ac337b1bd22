// Cross-thread performs and signalled sources between two run loops.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "zo/ZoRunLoop.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;

namespace {

// A ZoThread that serves its run loop until the benchmark ends.
struct Served {
    // Assigned in the constructor body, after quit and loop are initialised, because the new
    // thread uses both through the captured this.
    Ref<ZoThread> thread;
    std::atomic<bool> quit{false};
    std::atomic<ZoRunLoop*> loop{nullptr};
    explicit Served(std::function<void(ZoRunLoop*)> setUp = {}) {
        thread = ZoThread::threadWithBlock([this, setUp] {
            auto* rl = ZoRunLoop::currentRunLoop();
            // Due in 1e8 seconds, about three years, so it does not fire during a run; it gives
            // the mode something to wait on while no other work is there.
            auto keep = ZoTimer::timerWithFireDate(ZoDate::dateWithTimeIntervalSinceNow(1e8), 0, false,
                                                   [](ZoTimer*) {});
            rl->addTimer(keep, ZoDefaultRunLoopMode);
            // Runs on the served thread before loop is published, so whatever it adds is in place
            // when the constructor returns.
            if (setUp) setUp(rl);
            loop = rl;
            while (!quit) rl->runInMode(ZoDefaultRunLoopMode, 10, false);
            keep->invalidate();
        });
        thread->start();
        while (!loop) std::this_thread::yield();
    }
    // quit is set before the stop so that the loop sees it once runInMode returns. The wait must
    // come last: the thread's block still reads the members.
    ~Served() {
        quit = true;
        loop.load()->stop();
        thread->waitUntilFinished();
    }
};

void BM_WaitingPerformRoundTrip(benchmark::State& state) {
    Served served;
    for (auto _ : state) {
        // The final true makes the call wait for the block, so one iteration covers the way there
        // and back.
        auto r = performBlockOnThread(served.thread, [] { return Ref<ZoObject>(); }, true);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time, since the calling thread spends much of the round trip waiting and its CPU time would
// leave that out.
BENCHMARK(BM_WaitingPerformRoundTrip)->UseRealTime();

void BM_QueuedPerformsThroughput(benchmark::State& state) {
    Served served;
    const int batch = static_cast<int>(state.range(0));
    std::atomic<int> ran{0};
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            performBlockOnThread(served.thread, [&] {
                ran.fetch_add(1, std::memory_order_relaxed);
                return Ref<ZoObject>();
            }, false);
        // Waits behind the queued batch, so with performs served in order the iteration ends after
        // all its blocks have run. It is not counted as an item: Arg(100) gives 100 items per
        // iteration.
        performBlockOnThread(served.thread, [] { return Ref<ZoObject>(); }, true);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_QueuedPerformsThroughput)->Arg(100)->UseRealTime();

// From the signal on one thread to the source's callback on the other.
void BM_SignalledSourceLatency(benchmark::State& state) {
    // 0 means not handled yet. Declared before served, so it outlives the thread that writes it.
    std::atomic<int64_t> handledAt{0};
    Ref<TQRunLoopSource> source = TQRunLoopSource::sourceWithBlock(0, [&] {
        handledAt.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    });
    Served served([&](ZoRunLoop* rl) { rl->addSource(source, ZoDefaultRunLoopMode); });
    for (auto _ : state) {
        // Must be cleared before the signal, or the spin below could accept the previous
        // iteration's time.
        handledAt.store(0, std::memory_order_relaxed);
        auto sent = std::chrono::steady_clock::now();
        source->signal();
        int64_t at;
        while ((at = handledAt.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
        // Both instants come from steady_clock, so the raw tick count turns back into a time point
        // that can be subtracted from.
        auto latency = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at)) - sent;
        state.SetIterationTime(std::chrono::duration<double>(latency).count());
    }
    source->invalidate();
}
BENCHMARK(BM_SignalledSourceLatency)->UseManualTime();

}  // namespace
