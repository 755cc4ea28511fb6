// --brightness-status and --brightness-set through the built executable.

#include <gtest/gtest.h>

#include "support/process-runner.h"

namespace lv {
namespace {

// Takes one rig through a fixed sequence of real command runs and compares the exit status, stdout
// and stderr of most of them exactly. State carries over between runs: a brightness written by one
// process is what the next one reads, so the steps cannot be reordered. The sequence goes from
// panel on to panel off, then to a second monitor taking over, and ends with a monitor that
// reports a value out of range.
TEST(BrightnessCommands, ReadAndSetTheMonitorWhileThePanelIsOff) {
    test::Sandbox sandbox;
    sandbox.rigOK({"reset", "desk"});
    const std::string noTarget =
        "No supported external brightness target. The built-in screen must be off.\n";
    const std::string badValue = "Brightness must be a number from 0 to 1.\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    auto expectResults = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            test::ProcessResult result = sandbox.lumenveil(c.arguments);
            EXPECT_EQ(result.status, c.status) << c.arguments.back();
            EXPECT_EQ(result.out, c.out) << c.arguments.back();
            EXPECT_EQ(result.err, c.err) << c.arguments.back();
        }
    };
    // With the panel on there is no target, and that comes before any check of the value.
    expectResults({
        {{"--brightness-status"}, 1, "", noTarget},
        {{"--brightness-set", "abc"}, 1, "", noTarget},
    });

    // Everything below needs the panel off, so a failure here ends the test.
    ASSERT_EQ(sandbox.lumenveil({"--set", "off"}).status, 0);
    // The monitor starts at 0.5. A set without a value changes nothing and prints the current
    // brightness, 0.8 after the row before it. The refused values leave 1.0 in place, which the
    // last row reads back.
    expectResults({
        {{"--brightness-status"}, 0, "{\"brightness\":0.5,\"displayID\":2}\n", ""},
        {{"--brightness-set", "0.8"}, 0, "{\"brightness\":0.8,\"displayID\":2}\n", ""},
        {{"--brightness-set"}, 0, "{\"brightness\":0.8,\"displayID\":2}\n", ""},
        {{"--brightness-set", "1"}, 0, "{\"brightness\":1.0,\"displayID\":2}\n", ""},
        {{"--brightness-set", "0.99999999999"}, 0, "{\"brightness\":1.0,\"displayID\":2}\n", ""},
        {{"--brightness-set", "1.5"}, 1, "", badValue},
        // Out of range, though a 32-bit float rounds them to 1 and -0.
        {{"--brightness-set", "1.00000001"}, 1, "", badValue},
        {{"--brightness-set", "-1e-50"}, 1, "", badValue},
        {{"--brightness-set", "nan"}, 1, "", badValue},
        {{"--brightness-set", "abc"}, 1, "", badValue},
        {{"--brightness-set", "-0.1"}, 1, "", badValue},
        {{"--brightness-set", " 0.5"}, 1, "", badValue},
        {{"--brightness-set", "0.5x"}, 1, "", badValue},
        {{"--brightness-status", "--restore"}, 0, "{\"brightness\":1.0,\"displayID\":2}\n", ""},
    });
    EXPECT_FALSE(sandbox.panelActive()) << "a brightness option wins over --restore";

    // The main monitor's brightness out of reach: the other one is driven, and named.
    sandbox.rigOK({"plug", "--name", "Studio Display"});
    // Index 1 in the rig is the desk's own monitor, display 2; the one just plugged in is display
    // 3 and has its own brightness.
    sandbox.rigOK({"set", "displays.1.canChangeBrightness", "0"});
    expectResults({
        {{"--brightness-status"},
         0,
         "{\"brightness\":0.5,\"displayID\":3,\"monitor\":\"Studio Display\"}\n",
         ""},
        {{"--brightness-set", "0.25"},
         0,
         "{\"brightness\":0.25,\"displayID\":3,\"monitor\":\"Studio Display\"}\n",
         ""},
    });
    sandbox.rigOK({"set", "displays.1.canChangeBrightness", "1"});
    EXPECT_EQ(sandbox.lumenveil({"--brightness-status"}).out,
              "{\"brightness\":1.0,\"displayID\":2}\n")
        << "the main monitor, untouched by the change of the other";
    // Leaves display 2 as the only monitor, so the reading below cannot come from the other one.
    sandbox.rigOK({"unplug", "3"});

    // 1.2 lies above the range of 0 to 1: the reading is refused, not clamped to 1.
    sandbox.rigOK({"set", "displays.1.brightness", "1.2"});
    test::ProcessResult invalid = sandbox.lumenveil({"--brightness-status"});
    EXPECT_EQ(invalid.status, 1);
    EXPECT_EQ(invalid.err, "The monitor returned an invalid brightness value.\n");
}

}  // namespace
}  // namespace lv
