#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/command-line.h"

namespace lv {

// `--brightness-status` and `--brightness-set N`: the external monitor's brightness as
// {"brightness":…,"displayID":…}, after setting it when asked. When the main monitor cannot be
// reached and another one is driven instead, "monitor" names the one that is.
int runBrightnessCommand(const CommandLine& commandLine);

// The brightness argument: the whole text must be a number from 0 to 1.
std::optional<float> parseBrightness(const std::string& text);

// Compact, sorted JSON of a reading, with the shortest digits that give back the same float.
std::string brightnessJSON(float brightness, std::uint32_t displayID,
                           const std::optional<std::string>& monitor = std::nullopt);

}  // namespace lv
