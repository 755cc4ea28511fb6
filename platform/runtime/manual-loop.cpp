/*
 * Runs tasks by hand on a virtual clock: nothing happens until runPending or advance is called,
 * and the tasks then run on the caller's thread. Posted tasks wait in a vector under a mutex,
 * timers in a map sorted by due time and then by scheduling order, and descriptor watches in a
 * list of weak references. A handle shares its Timer with the loop and cancels by setting a flag,
 * which the run methods check before they call a task.
 */
#include "platform/runtime/manual-loop.h"

#include <poll.h>

namespace lv {

namespace {
std::int64_t microseconds(double seconds) { return std::llround(seconds * 1e6); }
}  // namespace

struct ManualLoop::Timer {
    Task task;
    std::int64_t intervalUs = 0;  // 0: once
    int fd = -1;          // a readability watch rather than a timer
    bool cancelled = false;
};

// Cancelling leaves a timer's map entry in place until runDueTimer reaches it, which is why
// nextDeadline and pendingTimers skip flagged entries.
class ManualLoop::TimerHandle : public Cancellable {
public:
    explicit TimerHandle(std::shared_ptr<Timer> timer) : timer_(std::move(timer)) {}
    ~TimerHandle() override { cancel(); }
    void cancel() override { timer_->cancelled = true; }

private:
    std::shared_ptr<Timer> timer_;
};

void ManualLoop::post(Task task) {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(task));
}

TaskHandle ManualLoop::schedule(double delay, double interval, Task task) {
    auto timer = std::make_shared<Timer>();
    timer->task = std::move(task);
    timer->intervalUs = microseconds(interval);
    timers_.emplace(std::pair{nowUs_ + microseconds(delay), nextOrder_++}, timer);
    return std::make_shared<TimerHandle>(timer);
}

TaskHandle ManualLoop::postAfter(double seconds, Task task) {
    return schedule(seconds, 0, std::move(task));
}

TaskHandle ManualLoop::repeat(double seconds, Task task) {
    return schedule(seconds, seconds, std::move(task));
}

TaskHandle ManualLoop::watchReadable(int fd, Task task) {
    auto watch = std::make_shared<Timer>();
    watch->task = std::move(task);
    watch->fd = fd;
    watches_.push_back(watch);
    return std::make_shared<TimerHandle>(watch);
}

int ManualLoop::runPosted() {
    std::vector<Task> batch;
    {
        std::lock_guard lock(postedMutex_);
        // Swapping the batch out releases the mutex before the tasks run, so a task can post
        // without deadlocking; what it posts waits for the next batch.
        batch.swap(posted_);
    }
    for (Task& task : batch) task();
    return static_cast<int>(batch.size());
}

int ManualLoop::runReadableWatches() {
    int ran = 0;
    // An index survives a task that adds a watch and so reallocates the vector; the local shared
    // pointer keeps the Timer alive if the task drops its own handle.
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        std::shared_ptr<Timer> watch = watches_[i].lock();
        if (!watch || watch->cancelled) continue;
        pollfd probe{watch->fd, POLLIN, 0};
        if (::poll(&probe, 1, 0) == 1) {
            watch->task();
            ++ran;
        }
    }
    std::erase_if(watches_, [](const std::weak_ptr<Timer>& weak) {
        std::shared_ptr<Timer> watch = weak.lock();
        return !watch || watch->cancelled;
    });
    return ran;
}

// Returns only after a round in which nothing ran, so a watch's task has to drain its descriptor
// or cancel itself.
int ManualLoop::runPending() {
    int total = 0;
    for (;;) {
        int ran = runPosted() + runReadableWatches();
        if (ran == 0) return total;
        total += ran;
    }
}

bool ManualLoop::runDueTimer(std::int64_t untilUs) {
    while (!timers_.empty()) {
        auto first = timers_.begin();
        if (first->first.first > untilUs) return false;
        auto [key, timer] = *first;
        timers_.erase(first);
        if (timer->cancelled) continue;
        nowUs_ = key.first;
        // The next run counts from the due time: under advance(1.0) from zero, a 0.4 s repeat runs
        // at 0.4 and 0.8 and is then due at 1.2.
        if (timer->intervalUs > 0) {
            timers_.emplace(std::pair{nowUs_ + timer->intervalUs, nextOrder_++}, timer);
        }
        timer->task();
        return true;
    }
    return false;
}

void ManualLoop::advance(double seconds) {
    const std::int64_t untilUs = nowUs_ + microseconds(seconds);
    runPending();
    while (runDueTimer(untilUs)) runPending();
    nowUs_ = untilUs;
    runPending();
}

bool ManualLoop::nextDeadline(double& when) const {
    for (const auto& [key, timer] : timers_) {
        if (!timer->cancelled) {
            when = static_cast<double>(key.first) / 1e6;
            return true;
        }
    }
    return false;
}

std::size_t ManualLoop::pendingTimers() const {
    std::size_t count = 0;
    for (const auto& entry : timers_) count += entry.second->cancelled ? 0 : 1;
    return count;
}

}  // namespace lv
