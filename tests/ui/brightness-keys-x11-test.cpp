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
#include "ui/xvfb-server.h"

namespace lv {
namespace {

// A focused window that counts the events of the brightness keys it receives (modifier keys
// held with them reach it as they should).
class FocusedWindow {
public:
    FocusedWindow(const std::string& display, std::vector<std::uint8_t> keycodes)
        : xcb_(xcb_connect(display.c_str(), nullptr)), keycodes_(std::move(keycodes)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(xcb_)).data;
        xcb_window_t window = xcb_generate_id(xcb_);
        std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
        xcb_create_window(xcb_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 50, 50, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                          &events);
        xcb_map_window(xcb_, window);
        xcb_set_input_focus(xcb_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(xcb_, xcb_get_input_focus(xcb_), nullptr));
    }
    ~FocusedWindow() { xcb_disconnect(xcb_); }

    int keyEvents() {
        std::free(xcb_get_input_focus_reply(xcb_, xcb_get_input_focus(xcb_), nullptr));
        while (xcb_generic_event_t* event = xcb_poll_for_event(xcb_)) {
            std::uint8_t type = event->response_type & 0x7f;
            auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
            bool brightness = std::find(keycodes_.begin(), keycodes_.end(), key->detail) !=
                              keycodes_.end();
            if ((type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) && brightness) ++count_;
            std::free(event);
        }
        return count_;
    }

private:
    xcb_connection_t* xcb_;
    std::vector<std::uint8_t> keycodes_;
    int count_ = 0;
};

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
    FocusedWindow window(xvfb.display(), brightnessKeycodes());
    start(true);
    ASSERT_TRUE(states.back().available);
    xvfb.press("XF86MonBrightnessUp");
    ASSERT_TRUE(pumpUntil([&] { return monitorBrightness() == 0.5625f; }));
    xvfb.press("shift+alt+XF86MonBrightnessDown");
    ASSERT_TRUE(pumpUntil([&] { return monitorBrightness() == 0.546875f; }));
    EXPECT_EQ(window.keyEvents(), 0);
    EXPECT_EQ(test::readFile(folder.file("session/brightness-state.json")),
              "{\"displayID\":2,\"enabled\":true,\"eventTapActive\":true,"
              "\"needsAccessibility\":false,\"processID\":" +
                  std::to_string(::getpid()) + "}");
}

TEST_F(BrightnessKeysX11Test, WithThePanelOnPressesReachTheFocusedWindow) {
    FocusedWindow window(xvfb.display(), brightnessKeycodes());
    start(false);
    EXPECT_FALSE(states.back().available);
    xvfb.press("XF86MonBrightnessUp");
    ASSERT_TRUE(pumpUntil([&] { return window.keyEvents() == 2; }));
    EXPECT_EQ(monitorBrightness(), 0.5f) << "no target: the monitor is not driven";
}

}  // namespace
}  // namespace lv
