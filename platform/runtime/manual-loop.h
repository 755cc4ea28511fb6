#pragma once

// A main loop for tests: nothing runs until the test says so, and time is virtual, so "0.4 s
// after the last of ten events" is asserted exactly and instantly.

#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/runtime/main-loop.h"

namespace lv {

class ManualLoop : public MainLoop {
public:
    void post(Task task) override;
    TaskHandle postAfter(double seconds, Task task) override;
    TaskHandle repeat(double seconds, Task task) override;
    TaskHandle watchReadable(int fd, Task task) override;
    double now() override { return static_cast<double>(nowUs_) / 1e6; }

    // Runs posted tasks (and the ones they post) and the watches of readable descriptors,
    // without moving the clock. Returns how many tasks ran.
    int runPending();
    // Moves the clock forward, running everything that falls due on the way, in time order.
    void advance(double seconds);
    // The time of the next timer, if any; lets a test jump straight to it.
    bool nextDeadline(double& when) const;
    std::size_t pendingTimers() const;

private:
    struct Timer;
    class TimerHandle;

    TaskHandle schedule(double delay, double interval, Task task);
    bool runDueTimer(std::int64_t untilUs);
    int runPosted();
    int runReadableWatches();

    // Whole microseconds, so that fifty steps of 0.05 s land on 2.5 s exactly.
    std::int64_t nowUs_ = 0;
    std::uint64_t nextOrder_ = 0;
    std::multimap<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Timer>> timers_;
    std::vector<std::weak_ptr<Timer>> watches_;
    std::mutex postedMutex_;
    std::vector<Task> posted_;
};

}  // namespace lv
