#pragma once

#include <cstdint>

#include "backend/display-failure.h"
#include "backend/lumenveil-backend.h"

namespace lv {

// The typed, immutable form of the backend's DisplayStatus.
struct DisplaySnapshot {
    std::uint32_t builtinID = 0;
    bool builtinActive = false;
    bool builtinOnline = false;
    std::int64_t externalCount = 0;
    bool lidClosed = false;  // an unknown lid reads as open
    bool canDisable = false;

    static DisplaySnapshot fromStatus(const DisplayStatus& status);

    // Reads the status through the backend; throws DisplayFailure with the backend's sentence.
    static DisplaySnapshot read(std::uint32_t cachedID = 0);

    bool operator==(const DisplaySnapshot&) const = default;
};

}  // namespace lv
