// Shared by the operation tests: running the calling thread's run loop until
// something holds, a latch, and operations that record what happens to them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "async/QLOAYOperation.hpp"
#include "base/ZoError_QLO.hpp"
#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoRunLoop.hpp"

namespace async_teste {

// Runs the calling thread's run loop in short turns until `done` holds or
// the time passes; answers whether it held.
inline bool runUntil(const std::function<bool()>& done, double seconds = 5.0) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        zo::TQRunLoopRunInMode(zo::ZoDefaultRunLoopMode, 0.02, true);
    }
    return true;
}

class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    // False when the time passed first.
    bool wait(double seconds = 10.0) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::duration<double>(seconds), [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts the hooks and keeps the notifications its children hand it.
class RecordingOperation : public async::QLOAYOperation {
public:
    std::atomic<int> finalized{0};
    std::atomic<int> posted{0};
    std::atomic<int> willAbort{0};
    std::mutex m;
    std::vector<std::string> childNotifications;

    void finalizeOperation() override { ++finalized; }
    void postOperation() override {
        ++posted;
        QLOAYOperation::postOperation();
    }
    void operationWillAbort() override { ++willAbort; }
    void handleNotificationOfChildOperation(async::QLOAYOperation*, zo::ZoNotification* n) override {
        std::lock_guard<std::mutex> g(m);
        childNotifications.push_back(n->name()->utf8());
    }
};

// The end notifications posted on the default centre for one operation.
class EndCounter {
public:
    explicit EndCounter(zo::ZoObject* op) : op_(op) {
        zo::ZoNotificationCenter::defaultCenter()->addObserver(
            static_cast<const void*>(this),
            [this](zo::ZoNotification* n) {
                ++count;
                thread = zo::ZoThread::currentThread();
                (void)n;
            },
            async::QLOAYOperationEndedNotification, op_);
    }
    ~EndCounter() { zo::ZoNotificationCenter::defaultCenter()->removeObserver(static_cast<const void*>(this)); }
    std::atomic<int> count{0};
    std::atomic<zo::ZoThread*> thread{nullptr};

private:
    zo::ZoObject* op_;
};

// Every test program ends only once the workers are idle, so that no worker
// runs while the process takes its statics down.
class IdleWorkersAtEnd : public ::testing::Environment {
public:
    void TearDown() override { EXPECT_TRUE(async::QLOAYOperation::waitUntilIdle(30)); }
};
inline ::testing::Environment* const kIdleWorkersAtEnd = ::testing::AddGlobalTestEnvironment(new IdleWorkersAtEnd);

inline bool isAYError(const zo::ZoError* e, zo::ZoInteger code) {
    return e && e->domain() && e->domain()->isEqualToString(base::AYErrorDomain.get()) && e->code() == code;
}

}  // namespace async_teste
