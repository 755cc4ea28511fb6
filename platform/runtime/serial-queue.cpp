/*
 * Runs queued closures one by one on a thread that lives as long as the queue. The mutex guards
 * the pending closures and the stop flag, and the condition variable wakes the thread when either
 * changes.
 */
#include "platform/runtime/serial-queue.h"

#include <pthread.h>

namespace lv {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.clear();
    }
    wake_.notify_all();
    // The queue must not be destroyed from one of its own closures, as a thread cannot join
    // itself.
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::run() {
    // Thread names are limited to 15 characters; the end of the label is the telling part.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    ::pthread_setname_np(::pthread_self(), name.c_str());
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        // Runs without the lock, so a closure may queue more work.
        work();
    }
}

}  // namespace lv
