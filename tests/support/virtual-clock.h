#pragma once

#include <cstdint>

#include "platform/runtime/clock.h"

namespace lv::test {

// A clock that stands still until someone sleeps; installed for the life of the object.
class InstalledVirtualClock : public VirtualClock {
public:
    InstalledVirtualClock() { installVirtualClock(this); }
    ~InstalledVirtualClock() override { installVirtualClock(nullptr); }

    std::int64_t nowMs() override { return now_; }
    void sleepMs(std::int64_t milliseconds) override { now_ += milliseconds; }
    std::int64_t elapsedMs() const { return now_ - start_; }

private:
    static constexpr std::int64_t kStart = 1'000'000;
    std::int64_t now_ = kStart;
    std::int64_t start_ = kStart;
};

}  // namespace lv::test
