/*
 * Turns raw key events into brightness steps and remembers for each key whether its press was
 * captured. Decoding and stepping keep no state, while the routing relies on seeing a press's
 * first key-down before its repeats and release.
 */
#include "brightness/brightness-key-input.h"

#include <bit>
#include <cmath>

namespace lv {

std::optional<BrightnessKeyInput> BrightnessKeyInput::decode(std::int64_t data1,
                                                             std::int64_t subtype, bool shift,
                                                             bool option, bool control,
                                                             bool command) {
    if (subtype != 8) return std::nullopt;
    auto word = static_cast<std::uint32_t>(data1);
    // The mask skips bit 16, bit 8 and the flag byte, so one comparison admits keys 2 and 3, down
    // or up.
    if ((word & 0xFFFEFE00u) != 0x00020A00u) return std::nullopt;
    if (control || command || shift != option) return std::nullopt;
    std::uint32_t key = word >> 16;
    std::uint32_t state = (word >> 8) & 0xFF;
    return BrightnessKeyInput{key == 2 ? 1 : -1, state == 0x0A, shift && option};
}

float BrightnessKeyInput::applying(float level) const {
    const float steps = fine ? 64.0f : 16.0f;
    const float step = 1.0f / steps;
    // Within 1/10000 of a step of a grid point counts as on it.
    const float tolerance = std::bit_cast<float>(0x38D1B717u);
    const float scaled = level * steps;
    // At 16 steps, 0.53 scales to 8.48: up gives 9/16, down 8/16.
    const float index =
        direction > 0 ? std::floor(scaled + tolerance) + 1.0f : std::ceil(scaled - tolerance) - 1.0f;
    const float result = index * step;
    // NaN fails both range comparisons, so it needs its own test.
    if (std::isnan(result) || result < 0.0f) return 0.0f;
    return result > 1.0f ? 1.0f : result;
}

bool BrightnessPressRouting::consumes(std::int64_t key, bool isDown, bool isRepeat,
                                      bool eligible) {
    if (key != 2 && key != 3) return false;
    if (isDown && !isRepeat) {
        captured[key] = eligible;
        return eligible;
    }
    auto entry = captured.find(key);
    // A repeat or release without a recorded key-down is not consumed.
    if (entry == captured.end()) return false;
    bool wasCaptured = entry->second;
    // Repeats leave the entry in place for the release to read.
    if (!isDown) captured.erase(entry);
    return wasCaptured;
}

}  // namespace lv
