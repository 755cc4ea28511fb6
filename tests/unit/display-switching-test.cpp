/*
 * Drives LVSetBuiltinEnabled against simulated rigs, with a virtual clock in place of real
 * waiting. The table covers switching off, restoring, refusals and rollback, comparing the result,
 * the exact message and the state in which the panel finally settles. A last test measures how
 * much virtual time the call spends waiting. In both tests the clock and the edited rig are
 * installed before the call is made.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/lumenveil-backend.h"
#include "platform/rig/rig-model.h"
#include "support/rig-fixture.h"
#include "support/virtual-clock.h"

namespace lv {
namespace {

using rig::Json;

// Describes a panel that is fully off: out of both display lists and with its framebuffer powered
// down. The entries stay in place, so a restore still has a panel to find.
void panelOff(Json& r) {
    r["displays"][0]["online"] = false;
    r["displays"][0]["active"] = false;
    // The power state has to agree with the flags above, since the backend reports an IO power
    // state of its own in its messages.
    r["framebuffers"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"] = 0;
}

// Removes the display and its framebuffer together, so no trace of a panel is left. The monitor
// moves to index 0 in both arrays.
void removePanel(Json& r) {
    r["displays"].erase(0);
    r["framebuffers"].erase(0);
}

// One row of the table: the rig edit, the two arguments of the call, and what must hold
// afterwards.
struct SwitchCase {
    const char* name;
    std::function<void(Json&)> setup;
    // 0 asks for the panel to be switched off, 1 for it to be restored.
    int enabled;
    std::uint32_t cachedID;
    int result;
    std::string message;
    // Judged after the delayed changes have landed, not at the moment the call returns. A failed
    // switch-off normally expects true here, because the panel was either never turned off or was
    // restored.
    bool panelActiveAfter;
};

// The value does not fit a positive 32-bit integer, so it is cast to the signed type. The messages
// print the same bits as 0xe00002c2.
constexpr std::int32_t kPowerRefused = static_cast<std::int32_t>(0xE00002C2);

const SwitchCase kCases[] = {
    {"switchOffConfirmed", [](Json&) {}, 0, 0, 0, "", false},
    {"switchOnAlreadyOn", [](Json&) {}, 1, 0, 0, "", true},
    {"switchOnFromOff", panelOff, 1, 1, 0, "", true},
    {"switchOnFindsThePanelThroughGetID", panelOff, 1, 0, 0, "", true},
    {"noMonitor", [](Json& r) { rig::unplugAllMonitors(r); }, 0, 0, 1,
     "Connect an active physical monitor before turning the built-in screen off.", true},
    {"lidUnknown", [](Json& r) { r["rootDomain"].erase("AppleClamshellState"); }, 0, 0, 1,
     "Lumenveil cannot tell whether the laptop lid is open (neither logind nor the ACPI lid "
     "answers), so it leaves the built-in screen on.",
     true},
    {"lidClosed", [](Json& r) { r["rootDomain"]["AppleClamshellState"] = true; }, 0, 0, 1,
     "Open your laptop lid before using Lumenveil.", true},
    {"mirrored", [](Json& r) { rig::setMirroring(r, true); }, 0, 0, 1,
     "Set your monitor to an extended display in the rig before turning the built-in "
     "screen off.",
     true},
    {"alreadyOff", panelOff, 0, 1, 1,
     "The built-in screen is already disconnected. Restore it before switching again.", false},
    {"panelControlsUnknown",
     [](Json& r) { r["framebuffers"][0]["properties"].erase("IONameMatched"); }, 0, 0, 1,
     "Lumenveil could not safely identify the built-in screen controls.", true},
    {"topologyRefused", [](Json& r) { r["faults"]["configure"] = 1001; }, 0, 0, 1,
     "The rig did not confirm the screen-off change (panel call 0xe00002d8, layout 1001, IO power "
     "state 2, topology off 0). The built-in screen was restored.",
     true},
    {"topologyNeverConfirmed", [](Json& r) { r["delays"]["topologyMs"] = nullptr; }, 0, 0, 1,
     "The rig did not confirm the screen-off change (panel call 0xe00002d8, layout 0, IO power "
     "state 2, topology off 0). The built-in screen was restored.",
     true},
    {"powerOffRefused", [](Json& r) { r["faults"]["powerOff"] = kPowerRefused; }, 0, 0, 1,
     "The rig did not confirm the screen-off change (panel call 0xe00002c2, layout 0, IO power "
     "state 2, topology off 1). The built-in screen was restored.",
     true},
    {"powerOffNeverConfirmed", [](Json& r) { r["faults"]["powerOffReactivates"] = true; }, 0, 0, 1,
     "The rig did not confirm the screen-off change (panel call 0x0, layout 0, IO power state 2, "
     "topology off 0). The built-in screen was restored.",
     true},
    {"rollbackFailsToo",
     [](Json& r) {
         // Both directions are refused, so the message carries two pairs of codes: the failed
         // switch-off first, then the failed restore. The panel is still expected to be active, as
         // the refused layout change never took it away.
         r["faults"]["configure"] = 1001;
         r["faults"]["powerOn"] = kPowerRefused;
     },
     0, 0, 1,
     "Could not turn the built-in screen off (panel 0xe00002d8, layout 1001). The rig has not "
     "confirmed that the built-in screen is restored (panel 0xe00002c2, layout 1001). Try the "
     "restore shortcut again or close and reopen the lid.",
     true},
    {"powerOnRefusedEveryTime",
     [](Json& r) {
         panelOff(r);
         r["faults"]["powerOn"] = kPowerRefused;
     },
     1, 1, 1,
     "The rig has not confirmed that the built-in screen is restored (panel 0xe00002c2, layout 0). "
     "Try the restore shortcut again or close and reopen the lid.",
     false},
    {"switchOnWithoutSkyLightWhenThePanelReturnsByItself",
     [](Json& r) {
         panelOff(r);
         // Undoes one of the flags cleared by panelOff, so the panel is active again without any
         // layout call. That is why the restore succeeds although the entry below is missing.
         r["displays"][0]["active"] = true;
         r["entries"]["SLSConfigureDisplayEnabled"] = false;
     },
     1, 1, 0, "", true},
    {"switchOnWithoutSkyLightReportsLayout1001",
     [](Json& r) {
         panelOff(r);
         // Here the panel stays inactive. The power call succeeds with 0x0, but the layout step
         // cannot run and is reported as 1001.
         r["entries"]["SLSConfigureDisplayEnabled"] = false;
     },
     1, 1, 1,
     "The rig has not confirmed that the built-in screen is restored (panel 0x0, layout 1001). Try "
     "the restore shortcut again or close and reopen the lid.",
     false},
    // Nothing relights the panel when the lid opens: a restore lights it behind a closed lid,
    // and says so when the panel refuses.
    {"switchOnWithTheLidClosed",
     [](Json& r) {
         panelOff(r);
         r["rootDomain"]["AppleClamshellState"] = true;
     },
     1, 1, 0, "", true},
    {"switchOnRefusedBehindAClosedLid",
     [](Json& r) {
         panelOff(r);
         r["rootDomain"]["AppleClamshellState"] = true;
         // The same refusal with an open lid gives the general message with its codes. The closed
         // lid is what selects the advice to open it.
         r["faults"]["powerOn"] = kPowerRefused;
     },
     1, 1, 1,
     "The rig does not turn the built-in screen on while the lid is closed. Open the lid, then "
     "restore it again.",
     false},
    // A desktop PC or a virtual machine: nothing to switch either way.
    {"switchOnWithoutAnyPanel", removePanel, 1, 0, 1, "No built-in display found.", false},
    {"switchOffWithoutAnyPanel", removePanel, 0, 0, 1, "No built-in display found.", false},
    {"noPanelFramebuffer",
     [](Json& r) {
         panelOff(r);
         // The display entry remains, unlike in removePanel, so the restore is attempted and fails
         // with panel code 0xe00002f0 instead of reporting that no built-in display exists.
         r["framebuffers"].erase(0);
     },
     1, 1, 1,
     "The rig has not confirmed that the built-in screen is restored (panel 0xe00002f0, layout 0). "
     "Try the restore shortcut again or close and reopen the lid.",
     false},
};

class DisplaySwitchingTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(DisplaySwitchingTest, SwitchesConfirmsAndRollsBack) {
    const SwitchCase& c = GetParam();
    test::InstalledVirtualClock clock;
    Json document = rig::deskRig();
    c.setup(document);
    test::InstalledRig installed(document);

    // Old text in the buffer shows that a successful call clears it, since those cases expect an
    // empty message.
    char message[1024] = "stale";
    EXPECT_EQ(LVSetBuiltinEnabled(c.enabled, c.cachedID, message, sizeof message), c.result);
    EXPECT_EQ(std::string(message), c.message);

    // Let every delayed change land, then look at the panel.
    clock.sleepMs(10'000);
    DisplayStatus status{};
    // The return code is ignored on purpose: a mirrored rig or a missing entry makes this read
    // return 1, yet the record is still filled.
    LVReadDisplayStatus(1, &status, nullptr, 0);
    EXPECT_EQ(status.builtinActive == 1, c.panelActiveAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplaySwitchingTest, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DisplaySwitching, WaitsOnlyAsLongAsTheChangeNeeds) {
    struct Timing {
        const char* name;
        std::function<void(Json&)> setup;
        int enabled;
        // Compared for equality, so one extra or missing wait fails the test. The sums are 1100 ms
        // for the unconfirmed topology and 3100 ms for the refused power-on.
        std::int64_t expectedMs;
    };
    const Timing timings[] = {
        // two confirmation steps of 100 ms, one per phase
        {"off", [](Json&) {}, 0, 200},
        // the first power-on wait only: the panel is active in the first attempt
        {"on while on", [](Json&) {}, 1, 300},
        // off fails after 8 checks, then the restore's first wait
        {"topology never confirmed", [](Json& r) { r["delays"]["topologyMs"] = nullptr; }, 0,
         800 + 300},
        // seven restore attempts after the first wait
        {"power on refused", [](Json& r) { r["faults"]["powerOn"] = kPowerRefused; }, 1,
         300 + 7 * 400},
    };
    for (const Timing& t : timings) {
        // A new clock for each case keeps the waits of one from adding to the next.
        test::InstalledVirtualClock clock;
        Json document = rig::deskRig();
        t.setup(document);
        test::InstalledRig installed(document);
        LVSetBuiltinEnabled(t.enabled, 1, nullptr, 0);
        EXPECT_EQ(clock.elapsedMs(), t.expectedMs) << t.name;
    }
}

}  // namespace
}  // namespace lv
