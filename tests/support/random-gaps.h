#pragma once

// Waits of 0 to 600 ms at random, for events that come at awkward moments (some shorter than a
// switch takes). The start value is in the test's trace, so that a failing run can be replayed.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace lv::test {

class RandomGaps {
public:
    RandomGaps() = default;

    void wait() { std::this_thread::sleep_for(std::chrono::milliseconds(gap_(random_))); }

private:
    unsigned start_ = std::random_device{}();
    std::mt19937 random_{start_};
    std::uniform_int_distribution<int> gap_{0, 600};
    ::testing::ScopedTrace trace_{__FILE__, __LINE__, "random start " + std::to_string(start_)};
};

}  // namespace lv::test
