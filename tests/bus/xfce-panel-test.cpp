// The app in XFCE's own panel (xfce4-panel with its status tray plugin) on an Xvfb and a private
// session bus of the test's own, judged by what the panel really draws: the icon readable against
// the panel in the light theme and the dark one, and the menu the panel opens no wider with a long
// message than without one.
//
// With LUMENVEIL_SCREENSHOTS set to a folder, each case also saves the panel with the menu open
// there (tray-xfce-light.png, tray-xfce-dark.png): docs/take-screenshots uses them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/private-bus.h"
#include "bus/screen-image.h"
#include "bus/streamed-process.h"
#include "bus/tray-desk-test.h"
#include "bus/tray-menu-reader.h"
#include "support/process-runner.h"

namespace lv {
namespace {

using test::contrast;
using test::Image;
using test::luminance;
using test::Rect;
using test::Rgb;

constexpr int kPanelHeight = 28;

// One panel across the top of the screen with nothing on it but the status tray.
constexpr char kPanelConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

struct Theme {
    const char* name;
    const char* gtkTheme;  // GTK_THEME for the panel
    bool dark;
};

class XfcePanelTest : public test::TrayDeskTest<::testing::TestWithParam<Theme>> {
protected:
    void SetUp() override {
        TrayDeskTest::SetUp();
        if (HasFatalFailure()) return;

        const std::string config = sandbox.folder().file("panel-config");
        std::filesystem::create_directories(config + "/xfce4/xfconf/xfce-perchannel-xml");
        test::writeFile(config + "/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml", kPanelConfig);
        const std::string runtime = sandbox.folder().file("panel-runtime");
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        // The panel's settings service is started by the bus: it must read the same folder.
        ASSERT_EQ(
            test::runProcess(
                {BUSCTL_EXE, "--address=" + bus.address(), "call", "org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus", "UpdateActivationEnvironment",
                 "a{ss}", "2", "XDG_CONFIG_HOME", config, "HOME", sandbox.folder().path()},
                {{"PATH", "/usr/bin:/bin"}})
                .status,
            0);
        panel = std::make_unique<test::BackgroundProcess>(
            std::vector<std::string>{XFCE4_PANEL_EXE, "--disable-wm-check"},
            test::Environment{{"DISPLAY", display},
                              {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                              {"PATH", "/usr/bin:/bin"},
                              {"HOME", sandbox.folder().path()},
                              {"XDG_CONFIG_HOME", config},
                              {"XDG_RUNTIME_DIR", runtime},
                              {"GTK_THEME", GetParam().gtkTheme},
                              {"NO_AT_BRIDGE", "1"}});
        ASSERT_TRUE(awaitStatusNotifierWatcher()) << "xfce4-panel's status tray never came";
    }

    // The panel's own colour, far from the tray at its left end.
    static Rgb panelColour(const Image& screen) {
        return screen.at(kScreenWidth - 4, kPanelHeight / 2);
    }

    // Where on the panel something other than the panel is drawn: the tray's icon.
    static std::optional<Rect> iconOn(const Image& screen) {
        const Rgb panelRgb = panelColour(screen);
        int left = kScreenWidth, top = kPanelHeight, right = -1, bottom = -1;
        for (int y = 0; y < kPanelHeight - 1; ++y) {
            for (int x = 0; x < kScreenWidth / 2; ++x) {
                if (contrast(screen.at(x, y), panelRgb) < 1.2) continue;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
        if (right < 0) return std::nullopt;
        return Rect{left, top, right - left + 1, bottom - top + 1};
    }

    // The menu the panel opened.
    std::optional<Rect> menuWindow() const { return menuBelowPanel(kPanelHeight, 100); }

    // Clicks the icon until the menu opens (the panel reads the item's menu a moment after the
    // item comes); its window's place and size.
    std::optional<Rect> openMenu(const Rect& icon) {
        const test::Environment x{{"DISPLAY", display}};
        std::optional<Rect> menu;
        test::eventually(
            [&] {
                test::runProcess({XDOTOOL_EXE, "mousemove", std::to_string(icon.x + icon.width / 2),
                                  std::to_string(icon.y + icon.height / 2), "click", "1"},
                                 x);
                return test::eventually([&] { return (menu = menuWindow()).has_value(); }, 2000);
            },
            15000);
        // Away from the icon, so that its tooltip stays closed.
        test::runProcess({XDOTOOL_EXE, "mousemove", "700", "500"}, x);
        return menu;
    }

    void closeMenu() {
        const test::Environment x{{"DISPLAY", display}};
        test::runProcess({XDOTOOL_EXE, "key", "Escape"}, x);
        EXPECT_TRUE(test::eventually([&] { return !menuWindow(); })) << "the menu closes";
    }

    std::unique_ptr<test::BackgroundProcess> panel;
};

TEST_P(XfcePanelTest, TheIconIsReadableAndALongMessageLeavesTheMenuAsWide) {
    test::BackgroundProcess app(sandbox.lumenveilArgv({}), environment());

    // The icon as the panel draws it, once it has settled.
    std::optional<Image> screen;
    std::optional<Rect> icon;
    ASSERT_TRUE(test::eventually(
        [&] {
            screen = grab();
            icon = screen ? iconOn(*screen) : std::nullopt;
            return icon && icon->width >= 12 && icon->height >= 12;
        },
        15000))
        << "no icon on the panel";
    const Rgb panelRgb = panelColour(*screen);
    EXPECT_EQ(luminance(panelRgb) < 0.2, GetParam().dark) << "the panel has the theme asked for";
    const test::IconContrast measured = test::iconContrast(*screen, *icon, panelRgb);
    const double best = measured.best;
    const int readable = measured.readable;
    RecordProperty("iconContrast", std::to_string(best));
    std::cout << GetParam().name << " panel: icon contrast " << best << ":1, " << readable
              << " pixels at 3:1 or more\n";
    EXPECT_GE(best, 3.0);
    EXPECT_GE(readable, 30) << "the shape, not a speck, stands out from the panel";

    const std::optional<Rect> plain = openMenu(*icon);
    ASSERT_TRUE(plain) << "a click on the icon opens the panel's menu";
    closeMenu();

    // No screen saver service on this bus: Keep Screen On fails with a long sentence.
    const std::string failure =
        "Could not keep the screen on: no screen saver service (org.freedesktop.ScreenSaver) "
        "runs in this session; the desktop's screen saver or power manager provides one (error "
        "0xe0db0002).";
    ASSERT_EQ(client({"--keep-screen-on", "on"}).status, 0);
    ASSERT_TRUE(test::findRow(tray.rowsOnceShown(test::trayItemOf(app.pid()), failure), failure))
        << tray.menuText(test::trayItemOf(app.pid()));
    const std::optional<Rect> withMessage = openMenu(*icon);
    ASSERT_TRUE(withMessage);
    EXPECT_LE(withMessage->width, plain->width) << "the message is cut to the menu's width";
    EXPECT_GT(withMessage->height, plain->height) << "and shown on a row of its own";

    saveScreenshot(std::string("tray-xfce-") + GetParam().name + ".png", *withMessage);
    closeMenu();

    EXPECT_EQ(client({"--quit"}).status, 0);
    ASSERT_TRUE(app.waitFor(15000));
    EXPECT_EQ(app.result().err, "") << "a tray was there: nothing to say";
}

INSTANTIATE_TEST_SUITE_P(Themes, XfcePanelTest,
                         ::testing::Values(Theme{"light", "Adwaita", false},
                                           Theme{"dark", "Adwaita:dark", true}),
                         [](const ::testing::TestParamInfo<Theme>& shown) {
                             return std::string(shown.param.name);
                         });

}  // namespace
}  // namespace lv
