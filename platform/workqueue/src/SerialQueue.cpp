/*
 * Runs submitted items in order on one thread, which async starts with the first item. Under
 * guard_, async adds to the list and the destructor sets ending_; both notify wake_, where drain
 * waits between items.
 */
#include "workqueue/SerialQueue.hpp"

namespace workqueue {

std::shared_ptr<SerialQueue> SerialQueue::create(const std::string& label) {
    return std::shared_ptr<SerialQueue>(new SerialQueue(label));
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> g(guard_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        // An item that drops the last reference runs on the thread itself.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

void SerialQueue::async(std::function<void()> item) {
    std::lock_guard<std::mutex> g(guard_);
    items_.push_back(std::move(item));
    if (!thread_.joinable()) thread_ = std::thread([this] { drain(); });
    wake_.notify_one();
}

bool SerialQueue::isCurrent() const {
    std::lock_guard<std::mutex> g(guard_);
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void SerialQueue::drain() {
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock<std::mutex> g(guard_);
            wake_.wait(g, [this] { return ending_ || !items_.empty(); });
            // An empty list here means ending_ is set; items still queued at that point run first.
            if (items_.empty()) return;
            item = std::move(items_.front());
            items_.pop_front();
        }
        // Called with guard_ released, so an item may itself call async or isCurrent without
        // deadlock.
        item();
    }
}

}  // namespace workqueue
