// The menu's messages on GNOME's compositor (mutter over the dummy Xorg), in a Wayland session
// without a desktop portal: what stands (the emergency shortcut is unavailable) stays beside
// the outcome of the last change, and what a change or a read once said goes when it is no
// longer true. Each row starts from the panel switched off by automatic switching.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "bus/tray-menu-reader.h"
#include "gnome/gnome-desk.h"

namespace lv::test {
namespace {

constexpr const char* kShortcutUnavailable =
    "Emergency shortcut unavailable: This desktop gives apps no global shortcuts on Wayland";
// A read that failed, in the backend's words or GNOME's own.
constexpr const char* kReadFailure = "Cannot read active displays";
constexpr const char* kNoMutter = "GNOME's display configuration";
constexpr const char* kLitElsewhere =
    "The built-in display was turned on outside Lumenveil, so automatic switching waits until "
    "the monitors change.";

struct MessageRow {
    const char* name;
    std::function<void(GnomeDesk&)> act;
    std::optional<bool> panelLit;       // afterwards, as mutter shows it, where it matters
    std::vector<std::string> shown;     // rows the menu shows afterwards (their beginnings)
    std::vector<std::string> notShown;  // rows it no longer shows
};

class GnomeMenuMessagesTest : public ::testing::TestWithParam<MessageRow> {
protected:
    Environment environment() const {
        Environment env = gnome.environment();
        env["WAYLAND_DISPLAY"] = "wayland-0";  // a Wayland session: no portal answers for keys
        env["QT_QPA_PLATFORM"] = "offscreen";
        env["QT_LOGGING_RULES"] = "qt.core.qobject.connect=false";
        return env;
    }

    // Whether a menu row says `text` (cut to the menu's width, whole beside its label).
    bool menuShows(const std::string& text) const {
        for (const MenuRow& row : rows()) {
            if (row.text.rfind(text, 0) == 0) return true;
        }
        return false;
    }
    std::vector<MenuRow> rows() const {
        const std::string service = trayItemOf(app->pid());
        std::optional<std::string> path = tray.menuPath(service);
        return path ? tray.rows(service, *path) : std::vector<MenuRow>{};
    }

    void TearDown() override {
        if (!app) return;
        app->signal(SIGKILL);
        if (HasFailure()) std::cerr << "The app's standard error:\n" << app->result().err;
    }

    GnomeDesk gnome{[](X11Desk& desk) { desk.panelAndMonitor(); }};
    TrayMenuReader tray{gnome.sessionBus.address(), BUSCTL_EXE};
    std::unique_ptr<BackgroundProcess> app;
};

TEST_P(GnomeMenuMessagesTest, StandingWarningsStayAndStaleMessagesGo) {
    const MessageRow& row = GetParam();
    gnome.desk.writePreferences(R"({"AutomaticSwitching": true})");
    app = std::make_unique<BackgroundProcess>(gnome.desk.sandbox.lumenveilArgv({}), environment());
    ASSERT_TRUE(eventually([&] { return !gnome.shows("DUMMY0"); }, 10000)) << "switched off";
    ASSERT_TRUE(tray.settlesOn(trayItemOf(app->pid()), kPanelOffIcon));

    row.act(gnome);
    if (row.panelLit) {
        ASSERT_TRUE(eventually([&] { return gnome.shows("DUMMY0") == *row.panelLit; }, 10000))
            << gnome.currentState();
    }
    std::vector<std::string> labels;
    const bool settled = eventually(
        [&] {
            for (const std::string& text : row.shown) {
                if (!menuShows(text)) return false;
            }
            for (const std::string& text : row.notShown) {
                if (menuShows(text)) return false;
            }
            return true;
        },
        15000);
    for (const MenuRow& shown : rows()) labels.push_back(shown.text);
    EXPECT_TRUE(settled) << ::testing::PrintToString(labels);
    if (row.panelLit) {
        EXPECT_EQ(gnome.shows("DUMMY0"), *row.panelLit) << "and it stays so";
    }
}

const MessageRow kMessageRows[] = {
    {"aWarningOutlivesTheSwitch", [](GnomeDesk&) {}, false, {kShortcutUnavailable}, {}},
    {"aReadFailureGoesOnceMutterIsBack",
     [](GnomeDesk& gnome) {
         gnome.stopMutter();
         // The app reads while mutter is gone (the desktop tells it the displays changed).
         gnome.desk.server.xrandr({"--output", "DUMMY1", "--set", "non-desktop", "1"});
         gnome.desk.server.xrandr({"--output", "DUMMY1", "--set", "non-desktop", "0"});
         std::this_thread::sleep_for(std::chrono::seconds(2));
         gnome.restartMutter();
     },
     std::nullopt,
     {kShortcutUnavailable},
     {kReadFailure, kNoMutter}},
    {"thePanelTurnedOnOutsideLumenveilPausesSwitching",
     [](GnomeDesk& gnome) {
         gnome.desk.server.light({"--output", "DUMMY0", "--auto", "--left-of", "DUMMY1"});
     },
     true,
     {kShortcutUnavailable, kLitElsewhere},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, GnomeMenuMessagesTest, ::testing::ValuesIn(kMessageRows),
                         [](const ::testing::TestParamInfo<MessageRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace lv::test
