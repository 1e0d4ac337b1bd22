// The serial queue: items in order, one at a time, all on one thread, the
// ones submitted before the end all run; a once-guard runs its body once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "workqueue/SerialQueue.hpp"

namespace {

using workqueue::SerialQueue;

TEST(SerialQueue, RunsItemsInOrderOneAtATimeOnOneThread) {
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    bool overlapped = false;
    {
        auto q = SerialQueue::create("test.queue");
        EXPECT_EQ(q->label(), "test.queue");
        for (int i = 0; i < 200; ++i) {
            q->async([&, i] {
                if (running.fetch_add(1) != 0) overlapped = true;
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
                EXPECT_TRUE(q->isCurrent());
                running.fetch_sub(1);
            });
        }
        EXPECT_FALSE(q->isCurrent());
    }  // the end waits for every item submitted
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SerialQueue, ItemsFromManyThreadsAllRun) {
    std::atomic<int> ran{0};
    {
        auto q = SerialQueue::create("many");
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t)
            ts.emplace_back([&] {
                for (int i = 0; i < 50; ++i) q->async([&] { ran.fetch_add(1); });
            });
        for (auto& t : ts) t.join();
    }
    EXPECT_EQ(ran.load(), 200);
}

TEST(RunOnce, TheBodyRunsOnce) {
    workqueue::OnceFlag flag;
    std::atomic<int> n{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) ts.emplace_back([&] { workqueue::runOnce(flag, [&] { n.fetch_add(1); }); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(n.load(), 1);
}

}  // namespace
