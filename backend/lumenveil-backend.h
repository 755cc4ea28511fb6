#pragma once

// The native display backend. Every function returns 0 on success and 1 on failure, and
// writes its failure sentence into the caller's buffer (buffer and size last; a null buffer or
// size 0 means no message). The functions throw nothing and keep no state between calls beyond
// the loaded interface tables.

#include <cstddef>
#include <cstdint>

extern "C" {

struct DisplayStatus {
    std::uint32_t builtinID;
    std::int32_t builtinActive;
    std::int32_t builtinOnline;
    std::int32_t externalCount;
    std::int32_t lidClosed;  // 1 closed, 0 open, -1 unknown
    std::int32_t canDisable;
};

int LVReadDisplayStatus(std::uint32_t cachedID, DisplayStatus* status, char* message,
                        std::size_t messageSize) noexcept;

const char* LVBackendVersion() noexcept;

// 1 when the machine has a built-in panel, lit or not; 0 with "No built-in display found..."
// (and how to name one) on a desktop PC, a virtual machine or a remote session.
int LVBuiltinDisplayFound(std::uint32_t cachedID, char* message, std::size_t messageSize) noexcept;

// Switches the built-in panel on (enabled != 0) or off and returns only once the change is
// confirmed. A switch-off that cannot be confirmed is undone.
int LVSetBuiltinEnabled(int enabled, std::uint32_t cachedID, char* message,
                        std::size_t messageSize) noexcept;

// The external monitor whose brightness the keys and the command line drive: only while no
// built-in display is active; the main display first. 0 for none.
std::uint32_t LVPreferredBrightnessDisplay() noexcept;

// Brightness from 0 (darkest) to 1 (brightest).
int LVReadExternalBrightness(std::uint32_t display, float* value, char* message,
                             std::size_t messageSize) noexcept;
int LVSetExternalBrightness(std::uint32_t display, float value, char* message,
                            std::size_t messageSize) noexcept;

}  // extern "C"
