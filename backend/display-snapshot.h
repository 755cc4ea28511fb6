#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/display-failure.h"
#include "backend/lumenveil-backend.h"

namespace lv {

// The display helper's refusal to switch the panel off when it finds no monitor lit.
inline constexpr char kNoActiveMonitor[] =
    "Connect an active physical monitor before turning the built-in screen off.";

// The typed, immutable form of the backend's DisplayStatus.
struct DisplaySnapshot {
    std::uint32_t builtinID = 0;
    bool builtinActive = false;
    bool builtinOnline = false;
    std::int64_t externalCount = 0;
    bool lidClosed = false;  // an unknown lid reads as open
    bool canDisable = false;
    // Set, to the sentence that says so and what to do, when the machine has no built-in panel
    // at all (a desktop PC, a virtual machine, a remote session): nothing to switch or restore.
    std::optional<std::string> noBuiltin = std::nullopt;

    static DisplaySnapshot fromStatus(const DisplayStatus& status);

    // Reads the status through the backend; throws DisplayFailure with the backend's sentence.
    static DisplaySnapshot read(std::uint32_t cachedID = 0);

    bool operator==(const DisplaySnapshot&) const = default;
};

}  // namespace lv
