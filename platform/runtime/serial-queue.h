#pragma once

// A serial queue: one thread running closures one at a time, in the order they were queued.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace lv {

// Hands a closure to the main thread. The app's main loop provides the real one.
using PostToMain = std::function<void(std::function<void()>)>;

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Finishes the closure under way, drops the rest, and joins the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> work);

private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace lv
