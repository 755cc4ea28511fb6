// The app on KWin: a monitor that KWin starts showing switches the panel off (the watch),
// `--toggle` switches it, a killed app's guardian brings the panel back, and KWin going away is
// said once while the app goes on. Checked with kscreen-doctor.

#include <gtest/gtest.h>
#include <signal.h>

#include "bus/desk-app-test.h"
#include "bus/streamed-process.h"
#include "kde/kwin-desk.h"
#include "support/lid-actions.h"

namespace lv::test {
namespace {

class KdeAppTest : public DeskAppTest<KWinDesk> {
protected:
    bool panelEnabled() const {
        std::optional<SeenOutput> panel = desk.output("Virtual-0");
        return panel && panel->enabled;
    }
};

// A Plasma Wayland session need not run Xwayland: the app draws through Qt's own Wayland
// platform, as Qt chooses it in such a session, and has nothing to complain about.
TEST_F(KdeAppTest, StartsAndQuitsWithoutXwaylandAndSaysNothing) {
    StreamedProcess watcher({FAKE_STATUS_NOTIFIER_WATCHER_EXE},
                            {{"DBUS_SESSION_BUS_ADDRESS", desk.sessionBus.address()}});
    ASSERT_EQ(watcher.readLine(), "ready");
    Environment env = desk.environment();
    ASSERT_EQ(env.count("DISPLAY"), 0u);
    env.erase("QT_QPA_PLATFORM");
    env["XDG_SESSION_TYPE"] = "wayland";
    BackgroundProcess waylandApp(desk.sandbox.lumenveilArgv({}), env);
    std::optional<std::string> service = watcher.readLine();
    ASSERT_TRUE(service) << "the tray item registered";
    // Its first read of the displays done (no output is named the panel here): a quit asked
    // before waits for it.
    const std::vector<MenuRow> rows = tray.rowsOnceShown(*service, "No built-in display found");
    ASSERT_TRUE(findRow(rows, "No built-in display found"));
    ASSERT_EQ(runProcess(desk.sandbox.lumenveilArgv({"--quit"}), env).status, 0);
    ASSERT_TRUE(waylandApp.waitFor(10000));
    ProcessResult ended = waylandApp.result();
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.err, "");
}

// A Wayland session without a tray, as on X11: one notification says the app runs, and a launch
// again opens its window, which KWin shows.
TEST_F(KdeAppTest, WithoutATrayALaunchAgainOpensTheAppsWindow) {
    StreamedProcess notifications({FAKE_NOTIFICATIONS_EXE},
                                  {{"DBUS_SESSION_BUS_ADDRESS", desk.sessionBus.address()}});
    ASSERT_EQ(notifications.readLine(), "ready");
    Environment env = desk.environment();
    env.erase("QT_QPA_PLATFORM");
    env["XDG_SESSION_TYPE"] = "wayland";
    BackgroundProcess waylandApp(desk.sandbox.lumenveilArgv({}), env);
    EXPECT_EQ(notifications.readLine(), kNoTrayNotification);
    auto windowShown = [&] {
        for (const nlohmann::json& window : desk.windows()) {
            if (window.value("caption", "") == "Lumenveil" && window.value("width", 0) > 100)
                return true;
        }
        return false;
    };
    EXPECT_FALSE(windowShown());

    const ProcessResult again = runProcess(desk.sandbox.lumenveilArgv({}), env);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "") << "the second copy says nothing and leaves";
    EXPECT_TRUE(eventually(windowShown, 10000)) << desk.windows().dump();

    EXPECT_EQ(runProcess(desk.sandbox.lumenveilArgv({"--quit"}), env).status, 0);
    ASSERT_TRUE(waylandApp.waitFor(15000));
    notifications.kill();
    // Others may say what else this bare session lacks (a portal for the brightness keys).
    while (std::optional<std::string> more = notifications.readLine()) {
        EXPECT_NE(*more, kNoTrayNotification) << "the tray's absence, said once";
    }
}

TEST_F(KdeAppTest, AMonitorKWinStartsShowingToggleAndAKilledAppAsKScreenDoctorSeesThem) {
    desk.namePanelAndMonitor(R"(, "AutomaticSwitching": true)");
    desk.kscreenDoctor({"output.Virtual-1.disable"});
    ASSERT_EQ(desk.output("Virtual-1")->enabled, false);
    startApp();
    EXPECT_TRUE(panelEnabled()) << "no monitor yet";

    // Shown again (as after a plug), the monitor is the app's cue: the panel goes.
    desk.kscreenDoctor({"output.Virtual-1.enable"});
    ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000))
        << ::testing::PrintToString(desk.outputs());

    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    ASSERT_EQ(command({"--toggle"}).status, 0);
    ASSERT_TRUE(eventually([&] { return panelEnabled(); }, 10000)) << "toggled back on";
    ASSERT_TRUE(appSettlesOn(kPanelOnIcon));
    ASSERT_EQ(command({"--toggle"}).status, 0);
    ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000)) << "and off";

    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    app->signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return panelEnabled(); }, 10000)) << "the guardian brings it back";
}

TEST_F(KdeAppTest, KWinGoingAwayIsSaidOnceAndTheAppGoesOnWhenItComesBack) {
    desk.namePanelAndMonitor();
    startApp();
    desk.stopKWin();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--status"}, {"--set", "off"}}) {
        ProcessResult result = desk.lumenveil(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "Lumenveil cannot reach the Wayland compositor (WAYLAND_DISPLAY): is this a KDE "
                  "Plasma session on Wayland?\n");
    }
    EXPECT_FALSE(app->waitFor(1000)) << "the app keeps running";
    EXPECT_EQ(command({"--keep-screen-on", "off"}).status, 0) << "and answers its commands";
    // A toggle while KWin is away fails, and the menu says why; no longer once KWin is back.
    EXPECT_EQ(command({"--toggle"}).status, 0);
    const auto saysItCannotRead = [&] {
        const std::string menu = tray.menuText(trayItemOf(app->pid()));
        return menu.find("Cannot read") != std::string::npos ||
               menu.find("cannot reach") != std::string::npos;
    };
    EXPECT_TRUE(eventually(saysItCannotRead, 10000)) << tray.menuText(trayItemOf(app->pid()));

    // KWin is back (a restart): the app reads through it again, and its toggle works.
    desk.startKWin();
    EXPECT_TRUE(eventually(
        [&] {
            command({"--toggle"});
            return eventually([&] { return !desk.output("Virtual-0")->enabled; }, 4000);
        },
        20000));
    EXPECT_TRUE(eventually([&] { return !saysItCannotRead(); }, 5000))
        << "the stale message is gone:\n"
        << tray.menuText(trayItemOf(app->pid()));
    app->signal(SIGKILL);
    ProcessResult ended = app->result();
    app.reset();
    // Lost under way, or not there when the app first looked: either is said, once.
    std::size_t said = 0;
    for (const char* sentence :
         {"Lumenveil lost its connection to the Wayland compositor, where KDE serves its display "
          "configuration; it will keep trying to reach it.",
          "Lumenveil cannot reach KDE's display configuration on the Wayland compositor; it will "
          "keep trying."}) {
        for (std::size_t at = ended.err.find(sentence); at != std::string::npos;
             at = ended.err.find(sentence, at + 1))
            ++said;
    }
    EXPECT_EQ(said, 1u) << ended.err;
}

class KdeLidTest : public KdeAppTest, public ::testing::WithParamInterface<LidAction> {};

TEST_P(KdeLidTest, TheCommandLeavesThePanelEnabledOnceTheLidOpens) {
    desk.namePanelAndMonitor(R"(, "AutomaticSwitching": true)");
    startApp();
    ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000));
    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    desk.closeLid(true);

    performLidAction(
        GetParam(), *app,
        [&](const std::vector<std::string>& arguments) { return command(arguments); },
        [&] { return panelEnabled(); });
    desk.closeLid(false);
    // KWin keeps its configuration when the lid opens: whoever enabled the panel, it stays.
    ASSERT_TRUE(eventually([&] { return panelEnabled(); }, 10000))
        << ::testing::PrintToString(desk.outputs());
}

INSTANTIATE_TEST_SUITE_P(Actions, KdeLidTest, everyLidAction(), lidActionName);

}  // namespace
}  // namespace lv::test
