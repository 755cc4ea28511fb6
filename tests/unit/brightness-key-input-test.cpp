/*
 * Checks the brightness key logic that needs no system, in three tables: decoding a raw key event
 * into a direction and step size, moving a brightness value along a grid, and deciding which
 * events of a key press are consumed. The first two tables test independent calls, while the
 * routing table feeds whole event sequences to one object, because each answer depends on the
 * events before it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "brightness/brightness-key-input.h"

namespace lv {
namespace {

// The key code sits above bit 16, the key state in the byte at bit 8 (0x0A down, 0x0B up), and bit
// 0 marks a repeat.
constexpr std::int64_t kUpDown = 0x00020A00;    // key 2, key down
constexpr std::int64_t kDownUp = 0x00030B00;    // key 3, key up

TEST(BrightnessKeyInput, DecodesOnlyBrightnessKeysWithAllowedModifiers) {
    using Input = std::optional<BrightnessKeyInput>;
    struct Case {
        const char* name;
        std::int64_t data1;
        std::int64_t subtype;
        bool shift, option, control, command;
        Input expected;
    };
    // The expected value holds direction, key down and fine, in that order. Fine needs shift and
    // option together; either one alone, or control or command in addition, gives no input at all.
    const Case cases[] = {
        {"up, down", kUpDown, 8, false, false, false, false, BrightnessKeyInput{1, true, false}},
        {"down, up", kDownUp, 8, false, false, false, false, BrightnessKeyInput{-1, false, false}},
        {"repeat flag", kUpDown | 1, 8, false, false, false, false, BrightnessKeyInput{1, true, false}},
        {"low flag bits", kUpDown | 0xFE, 8, false, false, false, false,
         BrightnessKeyInput{1, true, false}},
        {"high bits ignored", kUpDown | (std::int64_t{1} << 40), 8, false, false, false, false,
         BrightnessKeyInput{1, true, false}},
        {"shift and option: fine", kUpDown, 8, true, true, false, false,
         BrightnessKeyInput{1, true, true}},
        {"shift alone", kUpDown, 8, true, false, false, false, std::nullopt},
        {"option alone", kUpDown, 8, false, true, false, false, std::nullopt},
        {"control", kUpDown, 8, false, false, true, false, std::nullopt},
        {"command with shift and option", kUpDown, 8, true, true, false, true, std::nullopt},
        {"other subtype", kUpDown, 7, false, false, false, false, std::nullopt},
        {"keyboard backlight key", 0x00150A00, 8, false, false, false, false, std::nullopt},
        {"other key state", 0x00020C00, 8, false, false, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BrightnessKeyInput::decode(c.data1, c.subtype, c.shift, c.option, c.control,
                                             c.command),
                  c.expected)
            << c.name;
    }
}

TEST(BrightnessKeyInput, StepsOnTheGrid) {
    struct Case {
        std::int64_t direction;
        bool fine;
        float in;
        float out;
    };
    // Coarse steps go to the next multiple of 1/16, fine ones to the next of 1/64. From 0.52 (8.32
    // sixteenths) up leads to 9/16 = 0.5625 and down to 8/16 = 0.5. The result is limited to 0..1,
    // not the input: 1.5 down gives 1.0, where limiting first would give 0.9375.
    const Case cases[] = {
        {1, false, 0.5f, 0.5625f},  {1, false, 0.52f, 0.5625f},   {-1, false, 0.5f, 0.4375f},
        {-1, false, 0.52f, 0.5f},   {1, true, 0.5f, 0.515625f},   {-1, true, 0.5f, 0.484375f},
        {1, false, 0.0f, 0.0625f},  {1, false, 1.0f, 1.0f},       {-1, false, 0.0f, 0.0f},
        {-1, false, 0.0625f, 0.0f}, {-1, false, 1.5f, 1.0f},      {1, false, -0.5f, 0.0f},
        // within the tolerance of a grid point counts as on it
        {1, false, 0.499999f, 0.5625f},
        {1, false, 0.4999f, 0.5f},
        {-1, false, std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    for (const Case& c : cases) {
        // Exact comparison works because multiples of 1/64 have an exact float form.
        EXPECT_EQ((BrightnessKeyInput{c.direction, true, c.fine}.applying(c.in)), c.out)
            << c.direction << (c.fine ? " fine " : " ") << c.in;
    }
}

TEST(BrightnessPressRouting, DecidesAtTheFirstKeyDownOfEachKey) {
    struct Event {
        std::int64_t key;
        bool isDown, isRepeat, eligible;
        bool consumed;
    };
    // Eligibility counts only at the first key-down: a captured press is consumed to its release
    // even when later events are not eligible, and a repeat without that key-down captures
    // nothing.
    const std::vector<std::pair<const char*, std::vector<Event>>> sequences = {
        {"captured press stays captured",
         {{2, true, false, true, true}, {2, true, true, false, true}, {2, false, false, false, true}}},
        {"uncaptured press stays with the system",
         {{2, true, false, false, false}, {2, true, true, true, false}, {2, false, false, true, false}}},
        {"no key-down before", {{2, true, true, true, false}, {2, false, false, true, false}}},
        {"keys are independent",
         {{2, true, false, true, true}, {3, true, false, false, false}, {3, false, false, true, false},
          {2, false, false, false, true}}},
        {"other keys pass", {{21, true, false, true, false}}},
        {"released entry is forgotten",
         {{3, true, false, true, true}, {3, false, false, true, true}, {3, false, false, true, false}}},
    };
    for (const auto& [name, events] : sequences) {
        // A fresh object for each sequence, so that no captured key carries over into the next
        // one.
        BrightnessPressRouting routing;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Event& e = events[i];
            EXPECT_EQ(routing.consumes(e.key, e.isDown, e.isRepeat, e.eligible), e.consumed)
                << name << ", event " << i;
        }
    }
}

}  // namespace
}  // namespace lv
