// The brightness key service on a real X server: keys pressed with xdotool on an Xvfb of the
// test's own change the rig's monitor, or reach the focused window whole when there is no
// target.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "backend/lumenveil-backend.h"
#include "brightness/brightness-keys.h"
#include "brightness/x11-brightness-key-tap.h"
#include "platform/rig/rig-model.h"
#include "platform/runtime/manual-loop.h"
#include "support/process-runner.h"
#include "support/rig-fixture.h"
#include "support/temporary-folder.h"
#include "ui/focused-window.h"
#include "ui/xvfb-server.h"

namespace lv {
namespace {

using test::FocusedWindow;

class BrightnessKeysX11Test : public ::testing::Test {
protected:
    void start(bool panelOff) {
        rig::Json document = rig::deskRig();
        if (panelOff) {
            document["displays"][0]["online"] = false;
            document["displays"][0]["active"] = false;
        }
        installed = std::make_unique<test::InstalledRig>(document);
        BrightnessKeys::Seams seams;
        seams.createTap = x11BrightnessKeyTapFactory(loop, xvfb.display());
        seams.trust = x11BrightnessKeyTrust(xvfb.display());
        seams.runOnQueue = [](std::function<void()> work) { work(); };
        seams.sessionFolder = SessionFolder("test", folder.file("session"));
        keys = std::make_shared<BrightnessKeys>(loop, PreferencesStore(folder.file("prefs.json")),
                                                std::move(seams));
        keys->start([this](const BrightnessKeyState& state) { states.push_back(state); });
        loop.runPending();
    }

    float monitorBrightness() {
        float value = -1;
        LVReadExternalBrightness(2, &value, nullptr, 0);
        return value;
    }

    std::vector<std::uint8_t> brightnessKeycodes() {
        return {xvfb.keycodeOf(0x1008FF02), xvfb.keycodeOf(0x1008FF03)};
    }

    bool pumpUntil(const std::function<bool()>& done) {
        return test::eventually([&] {
            xvfb.sync();
            loop.runPending();
            return done();
        });
    }

    test::XvfbServer xvfb;
    test::TemporaryFolder folder;
    ManualLoop loop;
    std::unique_ptr<test::InstalledRig> installed;
    std::shared_ptr<BrightnessKeys> keys;
    std::vector<BrightnessKeyState> states;
};

TEST_F(BrightnessKeysX11Test, APressStepsTheMonitorAndReachesNoOneElse) {
    FocusedWindow window(xvfb.display());
    start(true);
    ASSERT_TRUE(states.back().available);
    xvfb.press("XF86MonBrightnessUp");
    ASSERT_TRUE(pumpUntil([&] { return monitorBrightness() == 0.5625f; }));
    xvfb.press("shift+alt+XF86MonBrightnessDown");
    ASSERT_TRUE(pumpUntil([&] { return monitorBrightness() == 0.546875f; }));
    EXPECT_TRUE(window.received(brightnessKeycodes()).empty());
    EXPECT_EQ(test::readFile(folder.file("session/brightness-state.json")),
              "{\"displayID\":2,\"enabled\":true,\"eventTapActive\":true,"
              "\"needsAccessibility\":false,\"processID\":" +
                  std::to_string(::getpid()) + "}");
}

TEST_F(BrightnessKeysX11Test, WithThePanelOnPressesReachTheFocusedWindow) {
    FocusedWindow window(xvfb.display());
    start(false);
    EXPECT_FALSE(states.back().available);
    xvfb.press("XF86MonBrightnessUp");
    ASSERT_TRUE(pumpUntil([&] { return window.received(brightnessKeycodes()).size() == 2; }));
    EXPECT_EQ(monitorBrightness(), 0.5f) << "no target: the monitor is not driven";
}

}  // namespace
}  // namespace lv
