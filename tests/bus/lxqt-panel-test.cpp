// The app in LXQt's own panel (lxqt-panel with its status notifier plugin) on an Xvfb with a
// compositor and a private session bus of the test's own, as an LXQt session starts them (LXQt's
// Qt platform theme, its configuration folders), Lumenveil's icons installed in the hicolor theme
// as its package installs them. LXQt draws a theme's symbolic icon in the colour it was drawn in,
// dark on its dark panel too: judged by what the panel really draws, the icon is readable against
// the panel in the light theme and the dark one, and a right click opens the panel's menu of the
// item. A left click opens the app's own menu (the panel sends Activate), which looks as the
// panel's does.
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
    const char* name;     // LXQt's theme of that name
    bool dark;            // whether its panel is dark
    const char* palette;  // LXQt's palette of that name, or none
    bool bottom;          // the panel along the bottom of the screen (LXQt's own default)
};

class LxqtPanelTest : public test::TrayDeskTest<::testing::TestWithParam<Theme>> {
protected:
    void SetUp() override {
        TrayDeskTest::SetUp();
        if (HasFatalFailure()) return;

        // The same user's settings as the app's.
        const std::string config = sandbox.folder().file("config");
        std::filesystem::create_directories(config + "/lxqt");
        std::string panelConfig = kPanelConfig;
        if (GetParam().bottom) {
            panelConfig.replace(panelConfig.find("position=Top"), 12, "position=Bottom");
        }
        test::writeFile(config + "/lxqt/panel.conf", panelConfig);
        std::string settings =
            std::string("[General]\n__userfile__=true\ntheme=") + GetParam().name + "\n\n";
        if (GetParam().palette != nullptr) {
            settings += test::readFile(std::string("/usr/share/lxqt/palettes/") + GetParam().palette);
        }
        test::writeFile(config + "/lxqt/lxqt.conf", settings);
        // Where the package puts the status icons.
        std::filesystem::create_directories(share() + "/icons/hicolor/symbolic/apps");
        for (const char* icon :
             {"org.lumenveil.Lumenveil-symbolic.svg", "org.lumenveil.Lumenveil-off-symbolic.svg",
              "org.lumenveil.Lumenveil-busy-symbolic.svg"}) {
            std::filesystem::copy_file(std::string(ICON_SOURCE_DIR) + "/" + icon,
                                       share() + "/icons/hicolor/symbolic/apps/" + icon);
        }
        const std::string runtime = sandbox.folder().file("panel-runtime");
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        const test::Environment x{{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}};
        test::runProcess({"/usr/bin/xsetroot", "-solid", "#30343f"}, x);
        // What the window manager of an LXQt session (openbox) leaves free beside the panel.
        test::runProcess({XPROP_EXE, "-root", "-f", "_NET_WORKAREA", "32c", "-set",
                          "_NET_WORKAREA",
                          "0, " + std::to_string(GetParam().bottom ? 0 : kPanelHeight) + ", " +
                              std::to_string(kScreenWidth) + ", " +
                              std::to_string(kScreenHeight - kPanelHeight)},
                         x);
        // The panel's themes are translucent: without a compositor it is not drawn.
        compositor = std::make_unique<test::BackgroundProcess>(
            std::vector<std::string>{XCOMPMGR_EXE, "-n"}, x);
        test::Environment panelEnvironment = session();
        panelEnvironment.insert({{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                 {"PATH", "/usr/bin:/bin"},
                                 {"HOME", sandbox.folder().path()},
                                 {"XDG_CONFIG_HOME", config},
                                 {"XDG_RUNTIME_DIR", runtime},
                                 {"NO_AT_BRIDGE", "1"}});
        panel = std::make_unique<test::BackgroundProcess>(
            std::vector<std::string>{LXQT_PANEL_EXE}, panelEnvironment);
        ASSERT_TRUE(awaitStatusNotifierWatcher())
            << "lxqt-panel's status notifier plugin never came";
    }

    std::string share() const { return sandbox.folder().file("share"); }

    // What an LXQt session (startlxqt) sets for every program in it.
    test::Environment session() const {
        return {{"DISPLAY", display},
                {"XDG_CURRENT_DESKTOP", "LXQt"},
                {"QT_QPA_PLATFORMTHEME", "lxqt"},
                {"XDG_CONFIG_DIRS", "/etc:/etc/xdg:/usr/share"},
                {"XDG_DATA_DIRS", share() + ":/usr/share"}};
    }

    test::Environment environment() const {
        test::Environment env = TrayDeskTest::environment();
        for (const auto& [name, value] : session()) env[name] = value;
        return env;
    }

    // The panel's colour on row `y`, at its right end, far from the tray: themes shade it
    // from top to bottom.
    static Rgb panelAt(const Image& screen, int y) { return screen.at(kScreenWidth - 2, y); }

    // The panel's top row.
    static int panelTop() { return GetParam().bottom ? kScreenHeight - kPanelHeight : 0; }

    // Where on the panel something other than the panel is drawn: the tray's icon, the widest
    // run of such columns (the panel's grip, a few dots, beside it is no icon).
    static std::optional<Rect> iconOn(const Image& screen) {
        // Between the panel's edges, which themes draw as lines of their own.
        constexpr int kInside = 3;
        const int first = panelTop() + kInside, end = panelTop() + kPanelHeight - kInside;
        auto drawnIn = [&](int x) {
            for (int y = first; y < end; ++y) {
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
        int top = end, bottom = -1;
        for (int y = first; y < end; ++y) {
            for (int x = bestLeft; x <= bestRight; ++x) {
                if (test::contrast(screen.at(x, y), panelAt(screen, y)) < 1.2) continue;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
        return Rect{bestLeft, top, bestRight - bestLeft + 1, bottom - top + 1};
    }

    // The icon as the panel draws it, once it has settled: where, on what colour, how it stands
    // out.
    struct DrawnIcon {
        std::optional<Rect> where;
        Rgb panel;
        test::IconContrast measured;
    };
    DrawnIcon settledIcon() const {
        DrawnIcon drawn;
        test::eventually(
            [&] {
                const std::optional<Image> screen = grab();
                if (!screen) return false;
                drawn.where = iconOn(*screen);
                if (!drawn.where) return false;
                drawn.panel = panelAt(*screen, drawn.where->y + drawn.where->height / 2);
                drawn.measured = test::iconContrast(*screen, *drawn.where, drawn.panel);
                return drawn.measured.readable >= 30;
            },
            15000);
        return drawn;
    }

    // The menu a click with `button` on `icon` opens, with its eleven rows (the panel's own menu
    // has four), clicking again until it is there.
    std::optional<Rect> openMenu(int button, const Rect& icon) const {
        const test::Environment x{{"DISPLAY", display}};
        std::optional<Rect> menu;
        test::eventually(
            [&] {
                test::runProcess(
                    {XDOTOOL_EXE, "mousemove", std::to_string(icon.x + icon.width / 2),
                     std::to_string(icon.y + icon.height / 2), "click", std::to_string(button)},
                    x);
                return test::eventually([&] { return (menu = menuWindow(250)).has_value(); },
                                        2000);
            },
            15000);
        // The pointer away, so that no row is highlighted.
        if (menu) test::runProcess({XDOTOOL_EXE, "mousemove", "790", "590"}, x);
        return menu;
    }

    void closeMenu() const {
        const test::Environment x{{"DISPLAY", display}};
        test::runProcess({XDOTOOL_EXE, "key", "Escape"}, x);
        test::eventually([&] { return !menuWindow(250); }, 5000);
    }

    std::unique_ptr<test::BackgroundProcess> compositor;
    std::unique_ptr<test::BackgroundProcess> panel;
};

TEST_P(LxqtPanelTest, TheIconIsReadableOnThePanelAndARightClickOpensItsMenu) {
    test::BackgroundProcess app(sandbox.lumenveilArgv({}), environment());

    const DrawnIcon icon = settledIcon();
    std::cout << GetParam().name << " LXQt panel: icon contrast " << icon.measured.best << ":1, "
              << icon.measured.readable << " pixels at 3:1 or more\n";
    RecordProperty("iconContrast", std::to_string(icon.measured.best));
    EXPECT_GE(icon.measured.readable, 30) << "the shape stands out from the panel at 3:1 or more";
    EXPECT_GE(icon.measured.best, 3.0);
    EXPECT_EQ(test::luminance(icon.panel) < 0.2, GetParam().dark)
        << "the panel has the theme asked for";
    ASSERT_TRUE(icon.where) << "no icon on the panel";

    const std::optional<Rect> menu = openMenu(3, *icon.where);
    EXPECT_TRUE(menu) << "a right click opens the panel's menu";
    if (menu && GetParam().bottom) {
        EXPECT_LE(menu->y + menu->height, panelTop() + 1) << "the panel's menu, above the panel";
    } else if (menu) {
        EXPECT_GE(menu->y, kPanelHeight - 1) << "the panel's menu, under the panel";
        if (GetParam().palette == nullptr) {
            saveScreenshot(std::string("tray-lxqt-") + GetParam().name + ".png", *menu);
        }
    }
    closeMenu();

    EXPECT_EQ(test::runProcess(sandbox.lumenveilArgv({"--quit"}), environment()).status, 0);
    ASSERT_TRUE(app.waitFor(15000));
    EXPECT_EQ(app.result().err, "") << "a tray was there: nothing to say";
}

// The panel's menu of the item (a right click) and the app's own (a left click) show the same
// rows in one look: the background, the text's colour and the rows' height of the panel's theme,
// beside the panel (under a top one, above a bottom one).
TEST_P(LxqtPanelTest, ALeftClickOpensTheMenuInThePanelsLook) {
    test::BackgroundProcess app(sandbox.lumenveilArgv({}), environment());
    const DrawnIcon icon = settledIcon();
    ASSERT_TRUE(icon.where) << "no icon on the panel";

    struct Look {
        Rgb background, text;
        int top = 0, height = 0;
    };
    auto lookOfMenu = [&](int button) -> std::optional<Look> {
        const std::optional<Rect> menu = openMenu(button, *icon.where);
        if (!menu) return std::nullopt;
        // Inside its border, once it has been drawn.
        const Rect inside{menu->x + 4, menu->y + 4, menu->width - 8, menu->height - 8};
        Look look;
        test::eventually(
            [&] {
                const std::optional<Image> screen = grab();
                if (!screen) return false;
                look.background = test::commonestColour(*screen, inside);
                look.text = test::commonestColour(*screen, inside, look.background);
                return !(look.text == look.background);
            },
            5000);
        look.top = menu->y;
        look.height = menu->height;
        closeMenu();
        return look;
    };
    const std::optional<Look> host = lookOfMenu(3);
    const std::optional<Look> own = lookOfMenu(1);
    ASSERT_TRUE(host) << "a right click opens the panel's menu";
    ASSERT_TRUE(own) << "a left click opens the app's menu";
    auto shown = [](Rgb c) {
        return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) +
               ")";
    };
    std::cout << GetParam().name << " theme, " << (GetParam().palette ? GetParam().palette : "Qt's")
              << " palette: the panel's menu " << shown(host->background) << " "
              << shown(host->text) << " " << host->height << " px at y " << host->top
              << ", the app's " << shown(own->background) << " " << shown(own->text) << " "
              << own->height << " px at y " << own->top << "\n";
    EXPECT_LT(test::contrast(own->background, host->background), 1.1) << "the same background";
    EXPECT_LT(test::contrast(own->text, host->text), 1.25) << "the same text colour";
    EXPECT_NEAR(own->height, host->height, host->height / 10) << "rows as tall";
    EXPECT_NEAR(own->top, host->top, 2) << "beside the panel, not over it";

    EXPECT_EQ(test::runProcess(sandbox.lumenveilArgv({"--quit"}), environment()).status, 0);
    ASSERT_TRUE(app.waitFor(15000));
}

INSTANTIATE_TEST_SUITE_P(Themes, LxqtPanelTest,
                         ::testing::Values(Theme{"light", false, nullptr, false},
                                           Theme{"dark", true, nullptr, false},
                                           Theme{"light", false, "Dark", false},
                                           Theme{"dark", true, nullptr, true}),
                         [](const ::testing::TestParamInfo<Theme>& shown) {
                             return std::string(shown.param.name) +
                                    (shown.param.palette ? std::string("_") + shown.param.palette +
                                                               "Palette"
                                                         : std::string()) +
                                    (shown.param.bottom ? "_BottomPanel" : "");
                         });

}  // namespace
}  // namespace lv
