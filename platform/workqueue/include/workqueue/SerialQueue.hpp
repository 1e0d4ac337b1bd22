#pragma once
// The serial task queue the tools run their work on: items submitted
// asynchronously run one at a time, in order, on the queue's own thread;
// and a guard that runs a piece of set-up once.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace workqueue {

class SerialQueue {
public:
    // A queue whose thread starts with its first item.
    static std::shared_ptr<SerialQueue> create(const std::string& label);
    // Waits for the items already submitted, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // Runs the item later on the queue's thread, after those before it.
    void async(std::function<void()> item);
    // True on the queue's own thread.
    bool isCurrent() const;

private:
    explicit SerialQueue(std::string label) : label_(std::move(label)) {}
    void drain();
    std::string label_;
    mutable std::mutex guard_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool ending_ = false;
    std::thread thread_;
};

// Runs the body once per flag, whichever thread comes first; the others
// wait until it has run.
using OnceFlag = std::once_flag;
template <class F>
void runOnce(OnceFlag& flag, F&& body) {
    std::call_once(flag, std::forward<F>(body));
}

}  // namespace workqueue
