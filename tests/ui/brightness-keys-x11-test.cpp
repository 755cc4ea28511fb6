// The brightness key service on a real X server: keys pressed with xdotool on an Xvfb of the
// test's own change the rig's monitor, or reach the focused window whole when there is no
// target.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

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

// Drives the brightness key service with real key presses on a private X server and a simulated
// rig of displays. start() builds the rig, connects the service to a key tap on that server and
// records the states and events it reports. The loop is manual, so after a press a test calls
// pumpUntil() to let the service work until the expected result shows. Results are read from the
// monitor's brightness and from what a focused window received.
class BrightnessKeysX11Test : public ::testing::Test {
protected:
    void start(bool panelOff) {
        rig::Json document = rig::deskRig();
        if (panelOff) {
            document["displays"][0]["online"] = false;
            document["displays"][0]["active"] = false;
        }
        document["delays"]["topologyMs"] = 0;
        installed = std::make_unique<test::InstalledRig>(document);
        BrightnessKeys::Seams seams;
        // Every event the service is handed, as the tap hands it.
        seams.createTap = [this, tap = x11BrightnessKeyTapFactory(loop, xvfb.display())](
                              BrightnessKeyTapHandlers handlers) {
            // The capture copies the service's handler before the assignment replaces it, so the
            // wrapper calls the original and not itself. Its answer is returned unchanged, so
            // recording does not alter what happens to the key.
            handlers.onEvent = [this, onEvent = handlers.onEvent](const BrightnessKeyEvent& event) {
                events.push_back(event);
                return onEvent(event);
            };
            return tap(std::move(handlers));
        };
        seams.trust = x11BrightnessKeyTrust(xvfb.display());
        // Runs the work at once on the calling thread, which leaves no second thread to wait for.
        seams.runOnQueue = [](std::function<void()> work) { work(); };
        seams.sessionFolder = SessionFolder("test", folder.file("session"));
        keys = std::make_shared<BrightnessKeys>(loop, PreferencesStore(folder.file("prefs.json")),
                                                std::move(seams));
        keys->start([this](const BrightnessKeyState& state) { states.push_back(state); });
        // Lets the first state arrive, because tests read states.back() right after start() and
        // that needs a non-empty list.
        loop.runPending();
    }

    void switchPanelOff() {
        rig::RigDisplayStack& stack = installed->stack();
        ConfigRef config = 0;
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_EQ(stack.beginDisplayConfiguration(config), 0);
        ASSERT_EQ(stack.configureDisplayEnabled(config, 1, false), 0);
        ASSERT_EQ(stack.completeDisplayConfigurationForSession(config), 0);
    }

    // Counts since events was last cleared; the lowest bit of data1 marks a repeat, so the first
    // press is not included.
    long repeats() const {
        return std::count_if(events.begin(), events.end(),
                             [](const BrightnessKeyEvent& event) { return event.data1 & 1; });
    }

    float monitorBrightness() {
        // If the read fills in nothing, -1 remains, which matches no level the tests expect.
        float value = -1;
        LVReadExternalBrightness(2, &value, nullptr, 0);
        return value;
    }

    // Asks the server, because the keymap decides which keycode a key symbol has.
    std::vector<std::uint8_t> brightnessKeycodes() {
        return {xvfb.keycodeOf(0x1008FF02), xvfb.keycodeOf(0x1008FF03)};
    }

    // Nothing runs on the manual loop by itself, so each try runs the pending work before it asks
    // done(). A plain wait would never see a change.
    bool pumpUntil(const std::function<bool()>& done) {
        return test::eventually([&] {
            xvfb.sync();
            loop.runPending();
            return done();
        });
    }

    // Members are destroyed in reverse order, so the service is released before the rig, loop,
    // folder and server declared above it.
    test::XvfbServer xvfb;
    test::TemporaryFolder folder;
    ManualLoop loop;
    std::unique_ptr<test::InstalledRig> installed;
    std::shared_ptr<BrightnessKeys> keys;
    std::vector<BrightnessKeyState> states;
    std::vector<BrightnessKeyEvent> events;
};

TEST_F(BrightnessKeysX11Test, APressStepsTheMonitorAndReachesNoOneElse) {
    FocusedWindow window(xvfb.display());
    start(true);
    ASSERT_TRUE(states.back().available);
    xvfb.press("XF86MonBrightnessUp");
    // One step is 1/16: 0.5 + 0.0625 = 0.5625. Such fractions are exact in a float, so == is
    // reliable.
    ASSERT_TRUE(pumpUntil([&] { return monitorBrightness() == 0.5625f; }));
    xvfb.press("shift+alt+XF86MonBrightnessDown");
    // With shift and alt the step is a quarter of that, 1/64: 0.5625 − 0.015625 = 0.546875.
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
    // Two entries are the press and its release. Waiting for both also means the key has been
    // dealt with before the brightness is checked.
    ASSERT_TRUE(pumpUntil([&] { return window.received(brightnessKeycodes()).size() == 2; }));
    EXPECT_EQ(monitorBrightness(), 0.5f) << "no target: the monitor is not driven";
}

// Holding a key: the decision for its first press, captured or passed on, holds for every
// repeat and the release, even when the target goes or comes meanwhile.
TEST_F(BrightnessKeysX11Test, EveryRepeatOfAHeldKeyFollowsItsFirstPress) {
    // captured says whether the service keeps the key from the window, stepsOnRepeats whether
    // repeats still move the brightness. They differ when the target goes: the repeats stay
    // swallowed but change nothing.
    struct Case {
        const char* name;
        bool panelOff;
        std::function<void()> afterFirstPress;
        bool captured;
        bool stepsOnRepeats;
    };
    const std::vector<Case> cases = {
        {"captured, the target stays", true, [] {}, true, true},
        {"captured, the target goes", true, [this] { keys->invalidateTarget(); }, true, false},
        {"passed on, a target comes", false,
         [this] {
             switchPanelOff();
             keys->refreshTarget();
             // Waits for the target while the key is still down, so that later repeats arrive with
             // one available.
             ASSERT_TRUE(pumpUntil([&] { return states.back().available; }));
         },
         false, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        events.clear();
        FocusedWindow window(xvfb.display());
        start(each.panelOff);
        // The sign that the first press was handled: one step on the monitor if captured,
        // otherwise one entry in the window.
        auto firstPress = [&] {
            return each.captured ? monitorBrightness() == 0.5625f
                                 : window.received(brightnessKeycodes()).size() == 1;
        };
        xvfb.xdotool({"keydown", "XF86MonBrightnessUp"});
        bool held = pumpUntil(firstPress);
        if (held) each.afterFirstPress();
        // Failures are kept in held rather than asserted here, so the keyup below is sent in
        // either case and the key does not stay down.
        held = held && pumpUntil([&] { return repeats() >= 3; });
        xvfb.xdotool({"keyup", "XF86MonBrightnessUp"});
        ASSERT_TRUE(held);
        const std::vector<std::uint8_t> codes = brightnessKeycodes();
        if (each.captured) {
            // Once the release is the newest event, no repeat is still to come and the count used
            // below is final. The mask leaves out the repeat bit.
            ASSERT_TRUE(pumpUntil([&] { return (events.back().data1 & 0xFF00) == 0x0B00; }));
            EXPECT_TRUE(window.received(codes).empty());
        } else {
            // Each event the service saw must appear as a press in the window, with the release
            // last, so no repeat was swallowed after the target came.
            ASSERT_TRUE(pumpUntil([&] {
                std::vector<std::string> received = window.received(codes);
                return !received.empty() && received.back() == "release" &&
                       std::count(received.begin(), received.end(), "press") ==
                           static_cast<long>(events.size());
            }));
        }
        // The number of repeats varies, so the level is worked out from it: 3 repeats and the
        // first press give 0.5 + 4/16 = 0.75, and from 7 repeats on it stays at 1.
        float expected = each.stepsOnRepeats
                             ? std::min(1.0f, 0.5f + static_cast<float>(1 + repeats()) / 16)
                         : each.captured ? 0.5625f
                                         : 0.5f;
        EXPECT_EQ(monitorBrightness(), expected);
        // The next case's grab and rig replace these.
        keys.reset();
        // Without this, start() would construct the next rig while the old one still existed,
        // since the assignment frees the old one last.
        installed.reset();
        states.clear();
    }
}

}  // namespace
}  // namespace lv
