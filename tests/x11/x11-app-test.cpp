// The menu-bar app on a real X server: automatic switching on hot-plug, the guardian after a
// SIGKILL, and an X server that goes away under the running app.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bus/tray-menu-reader.h"
#include "support/lid-actions.h"
#include "x11/x11-desk.h"

namespace lv::test {
namespace {

class X11AppTest : public ::testing::Test {
protected:
    Environment environment() const {
        Environment env = desk.environment();
        env["DBUS_SESSION_BUS_ADDRESS"] = sessionBus.address();
        env["QT_QPA_PLATFORM"] = "offscreen";
        env["QT_LOGGING_RULES"] = "qt.core.qobject.connect=false";
        return env;
    }

    ProcessResult client(const std::vector<std::string>& arguments) const {
        return runProcess(desk.sandbox.lumenveilArgv(arguments), environment());
    }

    void startApp(bool automatic = true) {
        desk.writePreferences(std::string(R"({"AutomaticSwitching": )") +
                              (automatic ? "true" : "false") + "}");
        app = std::make_unique<BackgroundProcess>(desk.sandbox.lumenveilArgv({}), environment());
        ASSERT_TRUE(eventually(
            [&] {
                return client({"--keep-screen-on", "off"}).status == 0;
            },
            10000));
    }

    bool panelLit() const {
        std::vector<std::string> names = monitorNames(desk.server.listMonitors());
        return std::find(names.begin(), names.end(), "DUMMY0") != names.end();
    }

    // The app has seen the panel change; its worker still confirms the change for a moment
    // (a monitor unplugged meanwhile undoes it), as a user's hand is never that quick. Its tray
    // icon tells when it is done.
    bool appSettlesOn(const char* icon) const {
        return tray.settlesOn(trayItemOf(app->pid()), icon);
    }

    bool guardianRunning() const {
        return runProcess(
                   {"/usr/bin/pgrep", "-f", "--", "--ready-file " + desk.sandbox.runtimePath()}, {})
                   .status == 0;
    }

    // What the app said, when a step failed: the reason is usually there.
    void TearDown() override {
        if (!HasFailure() || !app) return;
        app->signal(SIGKILL);
        std::cerr << "The app's standard error:\n" << app->result().err;
    }

    X11Desk desk;
    PrivateBus sessionBus;
    TrayMenuReader tray{sessionBus.address(), BUSCTL_EXE};
    std::unique_ptr<BackgroundProcess> app;
};

TEST_F(X11AppTest, PlugUnplugAndAKilledAppAsXrandrSeesThem) {
    desk.server.markPanel();
    startApp();
    desk.server.plug("DUMMY1", "1280x1024");
    ASSERT_TRUE(eventually([&] { return !panelLit(); }, 10000)) << "a plug switches the panel off";
    EXPECT_TRUE(guardianRunning());
    EXPECT_EQ(desk.server.listMonitors(),
              (std::vector<ListedMonitor>{{"DUMMY1", 1280, 1024, 0, 0, true}}));

    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    desk.server.unplug("DUMMY1");
    ASSERT_TRUE(eventually([&] { return panelLit(); }, 10000)) << "the unplug brings it back";
    // The monitor's CRTC, left lit by the unplug, was released: the panel alone, as before.
    EXPECT_EQ(desk.server.listMonitors(),
              (std::vector<ListedMonitor>{{"DUMMY0", 1920, 1080, 0, 0, true}}));

    ASSERT_TRUE(appSettlesOn(kPanelOnIcon));
    desk.server.replug("DUMMY1");
    desk.server.xrandr({"--output", "DUMMY1", "--auto", "--right-of", "DUMMY0"});
    ASSERT_TRUE(eventually([&] { return !panelLit(); }, 10000)) << "a second plug switches again";
    ASSERT_TRUE(eventually([&] { return guardianRunning(); }, 5000));

    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    app->signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return panelLit(); }, 10000)) << "the guardian brings it back";
}

TEST_F(X11AppTest, AnXServerThatGoesAwayIsSaidOnceAndTheAppKeepsRunning) {
    desk.server.markPanel();
    // Without automatic switching: the app keeps trying the display, and another test's server
    // may take the display number meanwhile; it must not be switched by this app.
    startApp(false);
    // The app has read the displays (and watches them) before the server goes.
    ASSERT_TRUE(eventually(
        [&] {
            return readFile(desk.sandbox.preferencesPath()).find("CachedBuiltinDisplayID") !=
                   std::string::npos;
        },
        10000));
    desk.server.stop();
    // The app still answers its commands.
    ASSERT_TRUE(eventually([&] { return client({"--keep-screen-on", "off"}).status == 0; }));
    EXPECT_FALSE(app->waitFor(500));
    app->signal(SIGKILL);
    ProcessResult ended = app->result();
    app.reset();
    const std::string lost = "Lumenveil lost its connection to the X server at " +
                             desk.server.display() + "; it will keep trying to reach it.\n";
    EXPECT_NE(ended.err.find(lost), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find(lost), ended.err.rfind(lost)) << "said once";
}

class X11LidTest : public X11AppTest, public ::testing::WithParamInterface<LidAction> {};

TEST_P(X11LidTest, TheCommandLeavesThePanelLitOnceTheLidOpens) {
    desk.panelAndMonitor();
    startApp();
    ASSERT_TRUE(eventually([&] { return !panelLit(); }, 10000));
    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    desk.closeLid(true);

    performLidAction(
        GetParam(), *app,
        [&](const std::vector<std::string>& arguments) { return client(arguments); },
        [&] { return panelLit(); });
    desk.closeLid(false);
    desk.server.unplug("DUMMY1");
    ASSERT_TRUE(eventually([&] { return panelLit(); }, 10000));
    // The monitor's CRTC, left lit by the unplug, is released by whoever restored last, or by the
    // app still running; the panel is lit either way, and where it was.
    std::vector<ListedMonitor> monitors = desk.server.listMonitors();
    ASSERT_FALSE(monitors.empty());
    EXPECT_EQ(monitors[0].name, "DUMMY0");
    EXPECT_EQ(monitors[0].x, 0);
    EXPECT_EQ(monitors[0].y, 0);
}

INSTANTIATE_TEST_SUITE_P(Actions, X11LidTest, everyLidAction(), lidActionName);

TEST_F(X11AppTest, OpeningTheLidWithAMonitorAttachedSwitchesThePanelOff) {
    desk.panelAndMonitor();
    desk.closeLid(true);
    startApp();
    ASSERT_TRUE(appSettlesOn(kPanelOnIcon));
    EXPECT_TRUE(panelLit()) << "a closed lid holds switching off back";
    desk.closeLid(false);
    EXPECT_TRUE(eventually([&] { return !panelLit(); }, 5000))
        << "the lid opening is a display event of its own";
}

// A session that ended with the panel dark (the logout took the guardian along): the next app
// brings it back when Lumenveil had switched it off, and leaves alone a panel the user switched
// off in the desktop's own settings.
class X11LeftDarkTest : public X11AppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(X11LeftDarkTest, ThePanelComesBackAtTheNextStartOnlyIfLumenveilDarkenedIt) {
    const bool byLumenveil = GetParam();
    desk.panelAndMonitor();
    if (byLumenveil) {
        ASSERT_EQ(desk.lumenveil({"--set", "off"}).status, 0);
    } else {
        desk.server.xrandr({"--output", "DUMMY0", "--off"});
    }
    ASSERT_FALSE(panelLit());
    // A new login: a new runtime folder; the state folder stays.
    std::filesystem::remove_all(desk.sandbox.sessionFolder());
    startApp(false);
    if (byLumenveil) {
        EXPECT_TRUE(eventually([&] { return panelLit(); }, 10000));
        ASSERT_TRUE(appSettlesOn(kPanelOnIcon));
    } else {
        ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
        EXPECT_FALSE(panelLit()) << "the user's own choice";
    }
}

INSTANTIATE_TEST_SUITE_P(Who, X11LeftDarkTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& who) {
                             return std::string(who.param ? "lumenveil" : "theUser");
                         });

// A desktop PC, a virtual machine or a remote session: no output is a panel. The app says so,
// switches nothing, notifies nothing, and ends at once when asked (or told by the session).
class X11NoPanelTest : public X11AppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(X11NoPanelTest, TheMenuSaysNoPanelWasFoundAndTheAppEndsAtOnce) {
    const bool terminated = GetParam();
    StreamedProcess notifications({FAKE_NOTIFICATIONS_EXE},
                                  {{"DBUS_SESSION_BUS_ADDRESS", sessionBus.address()}});
    ASSERT_EQ(notifications.readLine(), "ready");
    // DUMMY0 carries no EDID and is not marked as a panel: a remote or virtual output.
    desk.server.plug("DUMMY1", "1280x1024");
    const std::vector<ListedMonitor> before = desk.server.listMonitors();
    startApp();
    const std::vector<MenuRow> rows =
        tray.rowsOnceShown(trayItemOf(app->pid()), "No built-in display found");
    ASSERT_TRUE(findRow(rows, "No built-in display found"));
    std::optional<MenuRow> toggle = findRow(rows, "Turn Off Built-in Display");
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->enabled);
    const bool advised = std::any_of(rows.begin(), rows.end(), [](const MenuRow& row) {
        return row.text.rfind("No built-in display found. If this computer has one, set", 0) == 0;
    });
    EXPECT_TRUE(advised) << "what to do is in the menu";

    auto asked = std::chrono::steady_clock::now();
    if (terminated) {
        app->signal(SIGTERM);
    } else {
        ASSERT_EQ(client({"--quit"}).status, 0);
    }
    ASSERT_TRUE(app->waitFor(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(app->result().status, 0);
    EXPECT_EQ(desk.server.listMonitors(), before) << "nothing was switched";
    notifications.kill();
    EXPECT_EQ(notifications.readLine(), kNoTrayNotification) << "no tray runs here";
    EXPECT_EQ(notifications.readLine(), std::nullopt) << "nothing else to notify at start";

    // The command line says the same, a switch-off after the restore's request included.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--restore"}, {"--set", "off"}, {"--set", "on"}}) {
        ProcessResult result = client(command);
        EXPECT_EQ(result.status, 1) << command.back();
        EXPECT_EQ(
            result.err,
            "No built-in display found. If this computer has one, set \"BuiltinOutputName\" "
            "in ~/.config/lumenveil/preferences.json to its output name as xrandr shows it.\n")
            << command.back();
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, X11NoPanelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& ending) {
                             return std::string(ending.param ? "sigterm" : "quit");
                         });

}  // namespace
}  // namespace lv::test
