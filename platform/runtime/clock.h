#pragma once

// The monotonic clock and plain sleeps of the calling thread. Every process of one boot shares
// the clock. Tests of in-process code may install a virtual clock, whose sleeps advance it.

#include <cstdint>

namespace lv {

class VirtualClock {
public:
    virtual ~VirtualClock() = default;
    virtual std::int64_t nowMs() = 0;
    virtual void sleepMs(std::int64_t milliseconds) = 0;
};

std::int64_t monotonicMs();
void sleepMs(std::int64_t milliseconds);

// Tests only: route monotonicMs and sleepMs through `clock` (null restores the real clock).
void installVirtualClock(VirtualClock* clock);

}  // namespace lv
