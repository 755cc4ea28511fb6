#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lv {

struct BootTime {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
};

// Where the boot session is read from. Each source yields nothing when it cannot be read.
struct SessionSources {
    // The boot-session identifier's raw text, without the terminating NUL.
    std::function<std::optional<std::string>()> bootSessionUUID;
    std::function<std::optional<BootTime>()> bootTime;
};

// The kernel's boot id file (its line end dropped) and the btime line of a /proc/stat file.
SessionSources sessionSourcesFromFiles(std::string bootIDPath, std::string statPath);

// The session name by the fallback chain: a usable boot-session UUID, else "<seconds>-<micro>",
// else "unavailable".
std::string computeSessionID(const SessionSources& sources);

// This boot's session ID, computed once per process from /proc.
const std::string& sessionID();

}  // namespace lv
