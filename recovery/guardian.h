#pragma once

// The guardian: a second process that watches the app while the built-in panel is off and
// brings the panel back when the app has gone, or when the app has left it off with no monitor
// seen for two checks in a row. It checks once a second, after five failed restores every five
// seconds, for as long as the session lasts, and never switches the panel off.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "backend/display-snapshot.h"

namespace lv {

// What one guardian check consults and does; the real ones are wired by runGuardian.
struct GuardianEnvironment {
    std::function<bool()> parentAlive;
    std::function<bool()> sleepingEntry;
    std::function<std::optional<DisplaySnapshot>()> readSnapshot;  // nothing when it fails
    std::function<bool()> lidClosed;                               // the clamshell Boolean
    std::function<void()> requestRestore;                          // throws DisplayFailure
    std::function<void()> restore;                                 // throws on failure
    std::function<bool()> changeUnderWay;  // another process holds the display lock (empty: no)
    std::function<bool()> sessionGone;     // the session's runtime folder is gone (empty: no)
    std::function<void(std::int64_t milliseconds)> sleep;
    std::function<void(const std::string& line)> report;
    // Whether the app asked the guardian to stop (empty: never). Consulted between checks only,
    // so that a restore under way always finishes and its helper is never left behind.
    std::function<bool()> stopRequested;
};

inline constexpr int kGuardianStopped = -1;
inline constexpr int kGuardianSessionGone = 3;

// The watching loop: 0 once the panel is restored, kGuardianStopped when asked to stop,
// kGuardianSessionGone when the session has ended.
int runGuardianLoop(const GuardianEnvironment& environment);

// `--guardian PID`: start-up, then the loop. 2 when the guardian cannot start.
int runGuardian(std::int32_t parentPID, std::uint32_t cachedID,
                const std::optional<std::string>& readyFile);

}  // namespace lv
