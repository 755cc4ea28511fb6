// The menu-bar app on GNOME's compositor: automatic switching as monitors come and go, and the
// guardian after a SIGKILL, each step as mutter reports it to gdbus.

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "bus/tray-menu-reader.h"
#include "gnome/gnome-desk.h"
#include "support/lid-actions.h"

namespace lv::test {
namespace {

class GnomeAppTest : public ::testing::Test {
protected:
    Environment environment() const {
        Environment env = gnome.environment();
        env["QT_QPA_PLATFORM"] = "offscreen";
        env["QT_LOGGING_RULES"] = "qt.core.qobject.connect=false";
        return env;
    }

    void startApp(bool automatic = true) {
        gnome.desk.writePreferences(std::string(R"({"AutomaticSwitching": )") +
                                    (automatic ? "true" : "false") + "}");
        app = std::make_unique<BackgroundProcess>(gnome.desk.sandbox.lumenveilArgv({}),
                                                  environment());
        ASSERT_TRUE(eventually(
            [&] {
                return runProcess(gnome.desk.sandbox.lumenveilArgv({"--keep-screen-on", "off"}),
                                  environment())
                           .status == 0;
            },
            10000));
    }

    bool panelLit() const { return gnome.shows("DUMMY0"); }

    // The app's worker still confirms a change for a moment after the compositor shows it; its
    // tray icon tells when it is done.
    bool appSettlesOn(const char* icon) const {
        return tray.settlesOn(trayItemOf(app->pid()), icon);
    }

    void TearDown() override {
        if (!HasFailure() || !app) return;
        app->signal(SIGKILL);
        std::cerr << "The app's standard error:\n" << app->result().err;
    }

    GnomeDesk gnome{[](X11Desk& desk) { desk.server.markPanel(); }};
    TrayMenuReader tray{gnome.sessionBus.address(), BUSCTL_EXE};
    std::unique_ptr<BackgroundProcess> app;
};

TEST_F(GnomeAppTest, PlugUnplugAndAKilledAppAsTheCompositorSeesThem) {
    startApp();
    gnome.plug("DUMMY1", "1280x1024");
    ASSERT_TRUE(eventually([&] { return !panelLit(); }, 10000)) << gnome.currentState();
    EXPECT_FALSE(gnome.monitorsXmlWritten());

    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    gnome.desk.server.unplug("DUMMY1");
    ASSERT_TRUE(eventually([&] { return panelLit(); }, 10000))
        << "the unplug brings it back: " << gnome.currentState();
    EXPECT_EQ(gnome.logicalMonitors(), (std::vector<SeenLogicalMonitor>{{0, 0, true, {"DUMMY0"}}}));

    ASSERT_TRUE(appSettlesOn(kPanelOnIcon));
    gnome.replug("DUMMY1");
    ASSERT_TRUE(eventually([&] { return !panelLit(); }, 10000))
        << "a second plug switches again: " << gnome.currentState();

    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    app->signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return panelLit(); }, 10000)) << "the guardian brings it back";
    EXPECT_FALSE(gnome.monitorsXmlWritten());
}

// The compositor goes with the panel off (a crash, a restart of the shell) and comes back: the
// configuration was temporary, so the panel is lit again, and the app goes on.
TEST_F(GnomeAppTest, ACompositorThatRestartsBringsThePanelBackAndTheAppGoesOn) {
    gnome.plug("DUMMY1", "1280x1024");
    startApp(false);
    ProcessResult off =
        runProcess(gnome.desk.sandbox.lumenveilArgv({"--set", "off"}), environment());
    ASSERT_EQ(off.status, 0) << off.err;
    ASSERT_FALSE(panelLit());

    gnome.restartMutter();
    EXPECT_TRUE(eventually([&] { return panelLit(); }, 10000)) << gnome.currentState();
    EXPECT_FALSE(gnome.monitorsXmlWritten());
    EXPECT_FALSE(app->waitFor(500)) << "the app keeps running";
    ProcessResult status =
        runProcess(gnome.desk.sandbox.lumenveilArgv({"--status"}), environment());
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(
        runProcess(gnome.desk.sandbox.lumenveilArgv({"--keep-screen-on", "off"}), environment())
            .status,
        0)
        << "and answers its commands";
}

// mutter on X11 reads the lid from UPower, which does not run here: to mutter the lid stays
// open, while logind, which Lumenveil reads, says it is closed. The panel must be lit once the
// lid opens and the monitor goes, whatever the command did.
class GnomeLidTest : public GnomeAppTest, public ::testing::WithParamInterface<LidAction> {};

TEST_P(GnomeLidTest, TheCommandLeavesThePanelLitOnceTheLidOpens) {
    startApp();
    gnome.plug("DUMMY1", "1280x1024");
    ASSERT_TRUE(eventually([&] { return !panelLit(); }, 10000)) << gnome.currentState();
    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    gnome.desk.closeLid(true);

    performLidAction(
        GetParam(), *app,
        [&](const std::vector<std::string>& arguments) {
            return runProcess(gnome.desk.sandbox.lumenveilArgv(arguments), environment());
        },
        [&] { return panelLit(); });
    gnome.desk.closeLid(false);
    gnome.desk.server.unplug("DUMMY1");
    ASSERT_TRUE(eventually([&] { return panelLit(); }, 10000)) << gnome.currentState();
    EXPECT_FALSE(gnome.monitorsXmlWritten());
}

INSTANTIATE_TEST_SUITE_P(Actions, GnomeLidTest, everyLidAction(), lidActionName);

}  // namespace
}  // namespace lv::test
