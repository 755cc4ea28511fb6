// The app on sway: a monitor plugged (swaymsg create_output) switches the panel off, unplugging
// it brings the panel back, a killed app's guardian brings it back, and sway's own reload, which
// lights every output, is taken as any other change. Checked with wlr-randr.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "bus/desk-app-test.h"
#include "support/lid-actions.h"
#include "support/random-gaps.h"
#include "wlroots/sway-desk.h"

namespace lv::test {
namespace {

// The panel alone at first: every monitor is plugged by the test.
class WlrootsAppTest : public DeskAppTest<SwayDesk> {
protected:
    WlrootsAppTest() : DeskAppTest(1) {}

    bool panelEnabled() const { return desk.enabled("HEADLESS-1"); }
};

TEST_F(WlrootsAppTest, APlugSwitchesThePanelOffAndAnUnplugOrAKilledAppBringsItBack) {
    desk.namePanelAndMonitors(R"(, "AutomaticSwitching": true)");
    startApp();
    EXPECT_TRUE(panelEnabled()) << "no monitor yet";

    const std::string monitor = desk.plug();
    ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000))
        << ::testing::PrintToString(desk.heads());
    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));

    desk.unplug(monitor);
    ASSERT_TRUE(eventually([&] { return panelEnabled(); }, 10000)) << "the last monitor went";
    ASSERT_TRUE(appSettlesOn(kPanelOnIcon));

    desk.plug();
    ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000));
    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    app->signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return panelEnabled(); }, 10000)) << "the guardian brings it back";
}

// `swaymsg reload` lights every output again, the panel too: the app takes that as the user's
// change, and its toggle still works both ways.
TEST_F(WlrootsAppTest, SwaysReloadWhileThePanelIsOffIsTakenAsAnyOtherChange) {
    desk.namePanelAndMonitors(R"(, "AutomaticSwitching": true)");
    startApp();
    desk.plug();
    ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000));
    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));

    ASSERT_EQ(desk.swaymsg({"reload"}).status, 0);
    ASSERT_TRUE(eventually([&] { return panelEnabled(); }, 10000)) << "sway lit it";
    ASSERT_TRUE(appSettlesOn(kPanelOnIcon)) << "the app knows";

    ASSERT_EQ(command({"--toggle"}).status, 0);
    ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000));
    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    ASSERT_EQ(command({"--toggle"}).status, 0);
    ASSERT_TRUE(eventually([&] { return panelEnabled(); }, 10000));
}

// Monitors plugged and unplugged at random gaps, some shorter than a switch takes: once they
// stop, the panel is on with no monitor, and off again with one.
TEST_F(WlrootsAppTest, TwentyPlugsAndUnplugsAtRandomGapsEndInTheRightState) {
    desk.namePanelAndMonitors(R"(, "AutomaticSwitching": true)");
    startApp();
    RandomGaps gaps;
    for (int cycle = 0; cycle < 20; ++cycle) {
        const std::string monitor = desk.plug();
        gaps.wait();
        desk.unplug(monitor);
        gaps.wait();
    }
    EXPECT_TRUE(eventually([&] { return panelEnabled(); }, 10000))
        << "no monitor: " << ::testing::PrintToString(desk.heads());
    EXPECT_TRUE(appSettlesOn(kPanelOnIcon));
    desk.plug();
    EXPECT_TRUE(eventually([&] { return !panelEnabled(); }, 10000))
        << "a monitor: " << ::testing::PrintToString(desk.heads()) << "\nthe session folder:\n"
        << runProcess({"/bin/ls", "-l", desk.sandbox.sessionFolder()}, {}).out << "the menu:\n"
        << tray.menuText(trayItemOf(app->pid()));
}

// sway restarting (a crash, the user's own restart) starts its outputs anew: the app says the
// loss once, goes on answering, and switches through the new sway.
TEST_F(WlrootsAppTest, SwayGoingAwayIsSaidOnceAndTheAppGoesOnWhenItComesBack) {
    desk.namePanelAndMonitors();
    startApp();
    desk.stopSway();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--status"}, {"--set", "off"}}) {
        ProcessResult result = command(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "Lumenveil cannot reach the Wayland compositor (WAYLAND_DISPLAY): is this a "
                  "Wayland session?\n");
    }
    EXPECT_FALSE(app->waitFor(1000)) << "the app keeps running";
    EXPECT_EQ(command({"--keep-screen-on", "off"}).status, 0) << "and answers its commands";

    desk.startSway();
    desk.plug();
    EXPECT_TRUE(eventually(
        [&] {
            command({"--toggle"});
            return eventually([&] { return !panelEnabled(); }, 4000);
        },
        20000));
    app->signal(SIGKILL);
    ProcessResult ended = app->result();
    app.reset();
    std::size_t said = 0;
    for (const char* sentence :
         {"Lumenveil lost its connection to the Wayland compositor; it will keep trying to reach "
          "it.",
          "Lumenveil cannot reach the Wayland compositor's output management; it will keep "
          "trying."}) {
        for (std::size_t at = ended.err.find(sentence); at != std::string::npos;
             at = ended.err.find(sentence, at + 1))
            ++said;
    }
    EXPECT_EQ(said, 1u) << ended.err;
}

// sway has no screen saver service: Keep Screen On holds its idle timeout off through the
// compositor's idle inhibition, as swayidle, the session's own idle client, sees.
TEST_F(WlrootsAppTest, KeepScreenOnHoldsSwaysIdleTimeoutOffWhileItIsOn) {
    desk.namePanelAndMonitors();
    startApp();
    const std::string log = desk.sandbox.folder().file("idle.log");
    writeFile(log, "");
    auto events = [&] { return readFile(log); };
    std::unique_ptr<BackgroundProcess> swayidle = desk.startClient(
        {SWAYIDLE_EXE, "timeout", "1", "echo idle >>" + log, "resume", "echo resume >>" + log});
    ASSERT_TRUE(eventually([&] { return events() == "idle\n"; }, 5000))
        << "no input: idle after a second: " << events();

    ASSERT_EQ(command({"--keep-screen-on", "on"}).status, 0);
    ASSERT_TRUE(eventually([&] { return events() == "idle\nresume\n"; }, 5000))
        << "the inhibition wakes the session: " << events();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(events(), "idle\nresume\n") << "and holds the timeout off";

    ASSERT_EQ(command({"--keep-screen-on", "off"}).status, 0);
    EXPECT_TRUE(eventually([&] { return events() == "idle\nresume\nidle\n"; }, 5000))
        << "released, the timeout runs again: " << events();
}

class WlrootsLidTest : public WlrootsAppTest, public ::testing::WithParamInterface<LidAction> {};

TEST_P(WlrootsLidTest, TheCommandLeavesThePanelEnabledOnceTheLidOpens) {
    desk.namePanelAndMonitors(R"(, "AutomaticSwitching": true)");
    startApp();
    desk.plug();
    ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000))
        << ::testing::PrintToString(desk.heads()) << tray.menuText(trayItemOf(app->pid()));
    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    desk.closeLid(true);

    performLidAction(
        GetParam(), *app,
        [&](const std::vector<std::string>& arguments) { return command(arguments); },
        [&] { return panelEnabled(); });
    desk.closeLid(false);
    // sway keeps its outputs as they are when the lid opens: whoever enabled the panel, it stays.
    ASSERT_TRUE(eventually([&] { return panelEnabled(); }, 10000))
        << ::testing::PrintToString(desk.heads());
}

INSTANTIATE_TEST_SUITE_P(Actions, WlrootsLidTest, everyLidAction(), lidActionName);

}  // namespace
}  // namespace lv::test
