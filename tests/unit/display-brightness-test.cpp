/*
 * Exercises reading and setting a monitor's brightness, and the choice of the display to control,
 * against a simulated desk described as JSON. A test starts from a desk whose panel is off, edits
 * the document, then installs it with InstalledRig and calls the LV functions. Edits come before
 * the installation. The functions return 0 for success and 1 for failure, and explain a failure in
 * the caller's message buffer, which the tests compare word for word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "backend/lumenveil-backend.h"
#include "platform/rig/rig-model.h"
#include "support/rig-fixture.h"

namespace lv {
namespace {

using rig::Json;

constexpr const char* kActiveMonitor = "Brightness control requires an active external monitor.";
constexpr const char* kIdentify =
    "Lumenveil could not identify this monitor as a physical external display.";

// A desk whose panel is off: display 2 is the monitor with framebuffer 1.
Json deskWithPanelOff() {
    Json rig = rig::deskRig();
    rig["displays"][0]["online"] = false;
    rig["displays"][0]["active"] = false;
    rig["displays"][1]["main"] = true;
    return rig;
}

// Returns a reference into the document, so that a case can assign to a key in place. The
// framebuffer is an index from 0, so 1 is the entry that belongs to display 2.
Json& attributes(Json& r, std::size_t framebuffer) {
    return r["framebuffers"][framebuffer]["properties"]["DisplayAttributes"]["ProductAttributes"];
}

// One row of the table. The setup edits the standard desk before it is installed, preferred is the
// expected target with 0 for none, and value counts just when result is 0.
struct ReadCase {
    const char* name;
    std::function<void(Json&)> setup;
    std::uint32_t preferred;  // LVPreferredBrightnessDisplay
    std::uint32_t display;    // what is read
    int result;
    float value;
    std::string message;
};

// The target and the reading are judged separately. With the panel on there is no target, yet
// display 2 still reads 0.5. When the reading fails or is out of range the target stays 2, so the
// choice does not depend on the reading.
const ReadCase kReadCases[] = {
    {"monitor read", [](Json&) {}, 2, 2, 0, 0.5f, ""},
    {"panel on: no target", [](Json& r) { r = rig::deskRig(); }, 0, 2, 0, 0.5f, ""},
    {"not a monitor", [](Json&) {}, 2, 1, 1, 0, kActiveMonitor},
    {"no framebuffer", [](Json& r) { r["framebuffers"].erase(1); }, 0, 2, 1, 0, kIdentify},
    {"only dispext framebuffers identify",
     [](Json& r) { r["framebuffers"][1]["properties"]["IONameMatched"] = "disp1,t8112"; }, 0, 2,
     1, 0, kIdentify},
    {"no product attributes",
     [](Json& r) { r["framebuffers"][1]["properties"].erase("DisplayAttributes"); }, 0, 2, 1, 0,
     kIdentify},
    {"vendor 0", [](Json& r) { r["displays"][1]["vendor"] = 0; }, 0, 2, 1, 0, kIdentify},
    {"serial 0 matches any serial", [](Json& r) { attributes(r, 1)["SerialNumber"] = 0; }, 2, 2,
     0, 0.5f, ""},
    {"serial mismatch", [](Json& r) { attributes(r, 1)["SerialNumber"] = 9; }, 0, 2, 1, 0,
     kIdentify},
    {"no native controls", [](Json& r) { r["displays"][1]["canChangeBrightness"] = 2; }, 0, 2, 1,
     0, "This monitor does not support native rig brightness controls."},
    {"brightness entries missing",
     [](Json& r) { r["entries"]["DisplayServicesGetBrightness"] = false; }, 0, 2, 1, 0,
     "Native monitor brightness controls are unavailable on this rig version."},
    {"entries missing, no monitor: the monitor message first",
     [](Json& r) {
         r["entries"]["DisplayServicesGetBrightness"] = false;
         r["displays"][1]["active"] = false;
     },
     0, 2, 1, 0, kActiveMonitor},
    {"reading fails", [](Json& r) { r["faults"]["getBrightness"] = 5; }, 2, 2, 1, 0,
     "The rig could not read this monitor's brightness (error 5)."},
    {"reading above 1", [](Json& r) { r["displays"][1]["brightness"] = 1.2; }, 2, 2, 1, 0,
     "The monitor returned an invalid brightness value."},
    {"reading not a number", [](Json& r) { r["displays"][1]["brightness"] = "nan"; }, 2, 2, 1, 0,
     "The monitor returned an invalid brightness value."},
};

class BrightnessReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BrightnessReadTest, ChoosesValidatesAndReads) {
    const ReadCase& c = GetParam();
    Json document = deskWithPanelOff();
    c.setup(document);
    test::InstalledRig installed(document);
    EXPECT_EQ(LVPreferredBrightnessDisplay(), c.preferred);
    // The -7 and the stale text are marks. Success must replace the text with an empty string, and
    // failure must leave the -7 alone, a number no valid brightness can equal.
    float value = -7;
    char message[512] = "stale";
    EXPECT_EQ(LVReadExternalBrightness(c.display, &value, message, sizeof message), c.result);
    EXPECT_EQ(std::string(message), c.message);
    EXPECT_EQ(value, c.result == 0 ? c.value : -7) << "nothing stored on failure";
}

INSTANTIATE_TEST_SUITE_P(Cases, BrightnessReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& param) {
                             // Googletest accepts letters, digits and underscores here, so "panel
                             // on: no target" becomes panel_on__no_target. Names must stay
                             // distinct after this. The cast matters because isalnum is undefined
                             // for negative chars.
                             std::string name = param.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(BrightnessTarget, PrefersTheMainDisplayThenTheFirstThatPasses) {
    Json document = deskWithPanelOff();
    document["displays"][1]["main"] = false;
    std::uint32_t second = rig::plugMonitor(document, {.main = true});
    {
        // The inner block ends this installation before the document is edited and installed
        // again.
        test::InstalledRig installed(document);
        EXPECT_EQ(LVPreferredBrightnessDisplay(), second);
    }
    document["displays"][2]["canChangeBrightness"] = 0;  // the main display fails validation
    test::InstalledRig installed(document);
    EXPECT_EQ(LVPreferredBrightnessDisplay(), 2u);
}

TEST(BrightnessSet, ChecksTheValueFirstThenSets) {
    Json document = deskWithPanelOff();
    test::InstalledRig installed(document);
    char message[512];
    // Display 0 means no target elsewhere, yet the message is about the value, so the value is
    // checked first. NaN is listed because it compares false with both bounds.
    const float refused[] = {1.01f, -0.1f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity()};
    for (float value : refused) {
        EXPECT_EQ(LVSetExternalBrightness(0, value, message, sizeof message), 1) << value;
        EXPECT_STREQ(message, "Monitor brightness must be a finite value between 0 and 1.");
    }
    // Both ends of the range are accepted. EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign
    // needs its own check.
    for (float value : {1.0f, 0.0f, -0.0f, 0.25f}) {
        ASSERT_EQ(LVSetExternalBrightness(2, value, message, sizeof message), 0) << message;
        float read = -1;
        ASSERT_EQ(LVReadExternalBrightness(2, &read, message, sizeof message), 0);
        EXPECT_EQ(read, value);
        EXPECT_FALSE(std::signbit(read)) << "negative zero is stored as zero";
    }
    EXPECT_EQ(LVReadExternalBrightness(2, nullptr, message, sizeof message), 1);
    EXPECT_STREQ(message, "No destination was supplied for monitor brightness.");
}

TEST(BrightnessSet, ReportsTheMonitorsRefusal) {
    Json document = deskWithPanelOff();
    document["faults"]["setBrightness"] = -3;
    test::InstalledRig installed(document);
    char message[512];
    EXPECT_EQ(LVSetExternalBrightness(2, 0.5f, message, sizeof message), 1);
    EXPECT_STREQ(message, "The rig could not set this monitor's brightness (error -3).");
}

}  // namespace
}  // namespace lv
