// The brightness keys on sway, where no app can capture them: sway's own key bindings run
// lumenveil --brightness-up and --brightness-down, and the running app steps the monitor that
// HEADLESS-2 shows (an emulated DDC/CI monitor whose EDID the kernel's connector carries), with
// its indicator on a layer surface. Keys sent with wtype, levels read with ddcutil.

#include <gtest/gtest.h>

#include "ddc/monitor-script.h"
#include "support/edid-builder.h"
#include "wlroots/sway-desk.h"

namespace lv::test {
namespace {

constexpr const char* kBindings =
    "bindsym XF86MonBrightnessUp exec " LUMENVEIL_EXE " --brightness-up\n"
    "bindsym Shift+Mod1+XF86MonBrightnessDown exec " LUMENVEIL_EXE " --brightness-down --fine\n";

TEST(WlrootsBrightnessTest, SwaysKeyBindingsStepTheMonitorThroughTheAppWithTheIndicator) {
    SwayDesk desk(2, kBindings, /*debugLog=*/true);
    // HEADLESS-2 is a monitor by its connector's EDID; only the panel needs naming.
    desk.writePreferences(R"({"BuiltinOutputName": "HEADLESS-1"})");
    const std::string log = desk.sandbox.folder().file("monitor.log");
    const MonitorIdentity identity = madeUpMonitor("HEADLESS-2");
    Environment env = desk.environment();
    env["LUMENVEIL"] = LUMENVEIL_EXE;
    env["MONITOR_LOG"] = log;
    env["QT_QPA_PLATFORM"] = "offscreen";
    const std::string script = R"("$LUMENVEIL" --set off >/dev/null || exit 1
       "$LUMENVEIL" 2>/dev/null & app=$!)" + kAwaitAppOnMonitor +
                               R"(
       wtype -k XF86MonBrightnessUp; settle 5; level
       wtype -M shift -M alt -k XF86MonBrightnessDown -m alt -m shift; settle 5; level
       "$LUMENVEIL" --quit >/dev/null; wait $app)";
    ProcessResult result = runProcess(
        {DDC_MONITOR_TESTBED_EXE, "--brightness", "50", "--maximum", "100", "--log", log,
         "--manufacturer", identity.manufacturer, "--product",
         std::to_string(identity.productCode), "--serial", std::to_string(identity.serialNumber),
         "--name", *identity.name, "--connector", "card0-HEADLESS-2", "--", "/bin/bash", "-c",
         script},
        env);
    ASSERT_EQ(result.status, 0) << result.err << readFile(log);
    EXPECT_EQ(result.out, "VCP 10 C 56 100\nVCP 10 C 55 100\n")
        << "a step up, then a fine step down\n"
        << readFile(log);
    EXPECT_NE(readFile(desk.swayLog()).find("new layer surface: namespace on-screen-display"),
              std::string::npos)
        << "the indicator is drawn over everything";
    EXPECT_TRUE(desk.enabled("HEADLESS-1")) << "the app brought the panel back as it quit";
}

}  // namespace
}  // namespace lv::test
