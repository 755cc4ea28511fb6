#pragma once

// What the tray tests share: the app as a real process on a rig laptop with a monitor plugged
// (automatic switching off), a private session bus and an 800x600 Xvfb of the test's own, and
// what they ask of the screen: a grab of it, the visible window a tray host opens under its
// panel, a picture of that for docs/take-screenshots.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bus/private-bus.h"
#include "bus/screen-image.h"
#include "bus/streamed-process.h"
#include "bus/tray-menu-reader.h"
#include "support/process-runner.h"

namespace lv::test {

template <class Base = ::testing::Test>
class TrayDeskTest : public Base {
protected:
    static constexpr int kScreenWidth = 800;
    static constexpr int kScreenHeight = 600;

    void SetUp() override {
        std::optional<std::string> number = xvfb.readLine();
        ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
        display = ":" + *number;
        sandbox.rigOK({"reset", "laptop"});
        sandbox.rigOK({"plug"});
        sandbox.writePreferences("{\"AutomaticSwitching\": false}");
    }

    Environment environment() const {
        Environment env = sandbox.environment();
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        env["QT_QPA_PLATFORM"] = "xcb";
        env["DISPLAY"] = display;
        return env;
    }

    ProcessResult client(const std::vector<std::string>& arguments) const {
        return runProcess(sandbox.lumenveilArgv(arguments), environment());
    }

    std::optional<Image> grab() const {
        return grabScreen(SCREEN_GRAB_EXE, display, sandbox.folder().file("screen.ppm"));
    }

    // Until a tray host's plugin serves the watcher on the bus (it does once its panel has
    // loaded it).
    bool awaitStatusNotifierWatcher() const {
        return eventually(
            [&] {
                return runProcess({BUSCTL_EXE, "--address=" + bus.address(), "status",
                                   "org.kde.StatusNotifierWatcher"},
                                  {{"PATH", "/usr/bin:/bin"}})
                           .status == 0;
            },
            15000);
    }

    // A visible window at least 100 pixels wide and `minimumHeight` tall, its top at
    // `minimumTop` or lower, not as tall as the screen (a desktop window): a menu.
    std::optional<Rect> menuWindow(int minimumHeight, int minimumTop = 0) const {
        const Environment x{{"DISPLAY", display}};
        for (const std::string& id :
             lines(runProcess({XDOTOOL_EXE, "search", "--onlyvisible", "--name", ""}, x).out)) {
            const Rect window = windowGeometry(XWININFO_EXE, display, id);
            if (window.y >= minimumTop && window.width > 100 && window.height > minimumHeight &&
                window.height < kScreenHeight) {
                return window;
            }
        }
        return std::nullopt;
    }

    // The menu a host opened below its panel, `panelHeight` tall at the top of the screen.
    std::optional<Rect> menuBelowPanel(int panelHeight, int minimumHeight) const {
        return menuWindow(minimumHeight, panelHeight - 1);
    }

    // With LUMENVEIL_SCREENSHOTS set to a folder, saves the screen from its top left corner to
    // a little beyond `shown` there as `file`.
    void saveScreenshot(const std::string& file, const Rect& shown) const {
        const char* folder = std::getenv("LUMENVEIL_SCREENSHOTS");
        if (folder == nullptr) return;
        const int width = std::min(kScreenWidth, shown.x + shown.width + 16);
        const int height = std::min(kScreenHeight, shown.y + shown.height + 16);
        EXPECT_EQ(runProcess({SCREEN_GRAB_EXE, std::string(folder) + "/" + file, "0", "0",
                              std::to_string(width), std::to_string(height)},
                             {{"DISPLAY", display}})
                      .status,
                  0);
    }

    PrivateBus bus;
    TrayMenuReader tray{bus.address(), BUSCTL_EXE};
    Sandbox sandbox;
    // Writes its display number on standard output once it takes clients.
    StreamedProcess xvfb{
        {XVFB_EXE, "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
         std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"},
        {{"PATH", "/usr/bin:/bin"}},
        sandbox.folder().file("xvfb.log")};
    std::string display;
};

}  // namespace lv::test
