#pragma once

// Decoding brightness key events, stepping a level on a fixed grid, and deciding per press
// whether it is captured. Key codes: 2 brightness up, 3 brightness down. An event is described
// as the system-defined event it would be on the machine this was first written for: subtype 8
// and data1 = key code << 16 | key state << 8 | flags, with key state 0x0A down and 0x0B up
// and flag bit 0 set on automatic repeats.

#include <cstdint>
#include <map>
#include <optional>

namespace lv {

struct BrightnessKeyInput {
    std::int64_t direction = 0;  // +1 up, -1 down
    bool isDown = false;
    bool fine = false;  // Shift and Option (Alt) held: a 1/64 step

    static std::optional<BrightnessKeyInput> decode(std::int64_t data1, std::int64_t subtype,
                                                    bool shift, bool option, bool control,
                                                    bool command);

    // The next point of the 16-step (or 64-step) grid in this input's direction.
    float applying(float level) const;

    bool operator==(const BrightnessKeyInput&) const = default;
};

// Whether each brightness key's press under way is captured: decided at its first key-down and
// kept for its repeats and its release, so the system never sees half a press.
struct BrightnessPressRouting {
    std::map<std::int64_t, bool> captured;

    bool consumes(std::int64_t key, bool isDown, bool isRepeat, bool eligible);
};

}  // namespace lv
