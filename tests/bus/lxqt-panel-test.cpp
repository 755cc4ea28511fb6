// The app in LXQt's own panel (lxqt-panel with its status notifier plugin) on an Xvfb with a
// compositor and a private session bus of the test's own, Lumenveil's icons installed in the
// hicolor theme as its package installs them. LXQt draws a theme's symbolic icon in the colour
// it was drawn in, dark on its dark panel too: judged by what the panel really draws, the icon is
// readable against the panel in the light theme and the dark one, and a right click opens the
// panel's menu of the item.
//
// With LUMENVEIL_SCREENSHOTS set to a folder, each case also saves the panel with that menu open
// there (tray-lxqt-light.png, tray-lxqt-dark.png): docs/take-screenshots uses them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/private-bus.h"
#include "bus/screen-image.h"
#include "bus/streamed-process.h"
#include "bus/tray-desk-test.h"
#include "support/process-runner.h"

namespace lv {
namespace {

using test::Image;
using test::Rect;
using test::Rgb;

constexpr int kPanelHeight = 28;

// One panel across the top of the screen with nothing on it but the status notifier plugin.
constexpr char kPanelConfig[] = R"([General]
__userfile__=true
panels=panel1

[panel1]
alignment=-1
hidable=false
iconSize=22
lineCount=1
lockPanel=true
panelSize=28
plugins=statusnotifier
position=Top
width=100
widthPercent=true

[statusnotifier]
type=statusnotifier
)";

struct Theme {
    const char* name;  // LXQt's theme of that name
    bool dark;
};

class LxqtPanelTest : public test::TrayDeskTest<::testing::TestWithParam<Theme>> {
protected:
    void SetUp() override {
        TrayDeskTest::SetUp();
        if (HasFatalFailure()) return;

        const std::string config = sandbox.folder().file("panel-config");
        std::filesystem::create_directories(config + "/lxqt");
        test::writeFile(config + "/lxqt/panel.conf", kPanelConfig);
        test::writeFile(
            config + "/lxqt/lxqt.conf",
            std::string("[General]\n__userfile__=true\ntheme=") + GetParam().name + "\n");
        // Where the package puts the status icons.
        const std::string share = sandbox.folder().file("share");
        std::filesystem::create_directories(share + "/icons/hicolor/symbolic/apps");
        for (const char* icon :
             {"org.lumenveil.Lumenveil-symbolic.svg", "org.lumenveil.Lumenveil-off-symbolic.svg",
              "org.lumenveil.Lumenveil-busy-symbolic.svg"}) {
            std::filesystem::copy_file(std::string(ICON_SOURCE_DIR) + "/" + icon,
                                       share + "/icons/hicolor/symbolic/apps/" + icon);
        }
        const std::string runtime = sandbox.folder().file("panel-runtime");
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        const test::Environment x{{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}};
        test::runProcess({"/usr/bin/xsetroot", "-solid", "#30343f"}, x);
        // The panel's themes are translucent: without a compositor it is not drawn.
        compositor = std::make_unique<test::BackgroundProcess>(
            std::vector<std::string>{XCOMPMGR_EXE, "-n"}, x);
        panel = std::make_unique<test::BackgroundProcess>(
            std::vector<std::string>{LXQT_PANEL_EXE},
            test::Environment{{"DISPLAY", display},
                              {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                              {"PATH", "/usr/bin:/bin"},
                              {"HOME", sandbox.folder().path()},
                              {"XDG_CONFIG_HOME", config},
                              {"XDG_DATA_DIRS", share + ":/usr/share"},
                              {"XDG_RUNTIME_DIR", runtime},
                              {"XDG_CURRENT_DESKTOP", "LXQt"},
                              {"NO_AT_BRIDGE", "1"}});
        ASSERT_TRUE(awaitStatusNotifierWatcher())
            << "lxqt-panel's status notifier plugin never came";
    }

    test::Environment environment() const {
        test::Environment env = TrayDeskTest::environment();
        env["XDG_CURRENT_DESKTOP"] = "LXQt";
        return env;
    }

    // The panel's colour on row `y`, at its right end, far from the tray: themes shade it
    // from top to bottom.
    static Rgb panelAt(const Image& screen, int y) { return screen.at(kScreenWidth - 2, y); }

    // Where on the panel something other than the panel is drawn: the tray's icon, the widest
    // run of such columns (the panel's grip, a few dots, beside it is no icon).
    static std::optional<Rect> iconOn(const Image& screen) {
        // Between the panel's edges, which themes draw as lines of their own.
        constexpr int kInside = 3;
        auto drawnIn = [&](int x) {
            for (int y = kInside; y < kPanelHeight - kInside; ++y) {
                if (test::contrast(screen.at(x, y), panelAt(screen, y)) >= 1.2) return true;
            }
            return false;
        };
        int bestLeft = -1, bestRight = -1;
        for (int x = 0; x < kScreenWidth;) {
            if (!drawnIn(x)) {
                ++x;
                continue;
            }
            int right = x;
            while (right + 1 < kScreenWidth && drawnIn(right + 1)) ++right;
            if (right - x > bestRight - bestLeft) {
                bestLeft = x;
                bestRight = right;
            }
            x = right + 1;
        }
        if (bestLeft < 0) return std::nullopt;
        int top = kPanelHeight, bottom = -1;
        for (int y = kInside; y < kPanelHeight - kInside; ++y) {
            for (int x = bestLeft; x <= bestRight; ++x) {
                if (test::contrast(screen.at(x, y), panelAt(screen, y)) < 1.2) continue;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
        return Rect{bestLeft, top, bestRight - bestLeft + 1, bottom - top + 1};
    }

    // The menu the panel opened for the item, with its eleven rows; the panel's own has four.
    std::optional<Rect> menuWindow() const { return menuBelowPanel(kPanelHeight, 250); }

    std::unique_ptr<test::BackgroundProcess> compositor;
    std::unique_ptr<test::BackgroundProcess> panel;
};

TEST_P(LxqtPanelTest, TheIconIsReadableOnThePanelAndARightClickOpensItsMenu) {
    test::BackgroundProcess app(sandbox.lumenveilArgv({}), environment());

    // The icon as the panel draws it, once it has settled.
    std::optional<Image> screen;
    std::optional<Rect> icon;
    Rgb panelRgb;
    test::IconContrast measured;
    const bool readable = test::eventually(
        [&] {
            screen = grab();
            if (!screen) return false;
            icon = iconOn(*screen);
            if (!icon) return false;
            panelRgb = panelAt(*screen, icon->y + icon->height / 2);
            measured = test::iconContrast(*screen, *icon, panelRgb);
            return measured.readable >= 30;
        },
        15000);
    std::cout << GetParam().name << " LXQt panel: icon contrast " << measured.best << ":1, "
              << measured.readable << " pixels at 3:1 or more\n";
    RecordProperty("iconContrast", std::to_string(measured.best));
    EXPECT_TRUE(readable) << "the shape stands out from the panel at 3:1 or more";
    EXPECT_GE(measured.best, 3.0);
    EXPECT_EQ(test::luminance(panelRgb) < 0.2, GetParam().dark)
        << "the panel has the theme asked for";
    ASSERT_TRUE(icon) << "no icon on the panel";

    // The panel's own menu of the item.
    const test::Environment x{{"DISPLAY", display}};
    std::optional<Rect> menu;
    EXPECT_TRUE(test::eventually(
        [&] {
            test::runProcess({XDOTOOL_EXE, "mousemove", std::to_string(icon->x + icon->width / 2),
                              std::to_string(icon->y + icon->height / 2), "click", "3"},
                             x);
            return test::eventually([&] { return (menu = menuWindow()).has_value(); }, 2000);
        },
        15000))
        << "a right click opens the panel's menu";
    if (menu) {
        test::runProcess({XDOTOOL_EXE, "mousemove", "700", "500"}, x);
        saveScreenshot(std::string("tray-lxqt-") + GetParam().name + ".png", *menu);
    }
    test::runProcess({XDOTOOL_EXE, "key", "Escape"}, x);

    EXPECT_EQ(test::runProcess(sandbox.lumenveilArgv({"--quit"}), environment()).status, 0);
    ASSERT_TRUE(app.waitFor(15000));
    EXPECT_EQ(app.result().err, "") << "a tray was there: nothing to say";
}

INSTANTIATE_TEST_SUITE_P(Themes, LxqtPanelTest,
                         ::testing::Values(Theme{"light", false}, Theme{"dark", true}),
                         [](const ::testing::TestParamInfo<Theme>& shown) {
                             return std::string(shown.param.name);
                         });

}  // namespace
}  // namespace lv
