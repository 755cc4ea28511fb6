/*
 * Reads the time and sleeps in milliseconds, through the system or through an installed virtual
 * clock, which both functions look up on each call.
 */
#include "platform/runtime/clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace lv {

namespace {
std::atomic<VirtualClock*> virtualClock{nullptr};
}

std::int64_t monotonicMs() {
    if (VirtualClock* clock = virtualClock.load()) return clock->nowMs();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepMs(std::int64_t milliseconds) {
    if (VirtualClock* clock = virtualClock.load()) {
        clock->sleepMs(milliseconds);
        return;
    }
    timespec wait{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in wait, so the retry sleeps only for the
    // remainder.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

void installVirtualClock(VirtualClock* clock) { virtualClock.store(clock); }

}  // namespace lv
