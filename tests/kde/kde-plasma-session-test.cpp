// The app on KWin as a Plasma session runs it: kscreen's daemon beside KWin saves every
// configuration it sees as the layout for that set of outputs and has KWin apply it again at the
// next login and the next plug of the same monitor; monitors come and go under connector names.
// Virtual-0 is the panel, HDMI-A-1 the monitor that is plugged and unplugged; Virtual-1 is an
// output that is no monitor (no EDID, not named as one), which keeps KWin from lighting the
// panel by itself when HDMI-A-1 goes. Checked with kscreen-doctor.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bus/desk-app-test.h"
#include "kde/kwin-desk.h"
#include "support/random-gaps.h"

namespace lv::test {
namespace {

constexpr const char* kMonitor = "HDMI-A-1";

class KdePlasmaSessionTest : public DeskAppTest<KWinDesk> {
protected:
    KdePlasmaSessionTest() : DeskAppTest(2, KWinSession::plasma) {}

    void writePreferences(bool automaticSwitching) const {
        desk.writePreferences(std::string(R"({"BuiltinOutputName": "Virtual-0", )") +
                              R"("PhysicalOutputNames": [")" + kMonitor + R"("], )" +
                              R"("AutomaticSwitching": )" +
                              (automaticSwitching ? "true" : "false") + "}");
    }
    bool panelEnabled() const {
        std::optional<SeenOutput> panel = desk.output("Virtual-0");
        return panel && panel->enabled;
    }
    // What KWin shows and what the app says, for a failure's message.
    std::string outputs() const {
        std::string said = ::testing::PrintToString(desk.outputs());
        if (app) said += "\nthe menu:\n" + tray.menuText(trayItemOf(app->pid()));
        return said;
    }

    // The session ends with everything in it and a new one starts: the runtime folder anew,
    // KWin and the daemon started again, what the daemon saved kept. The monitor stays plugged:
    // KWin starts without it and sees it plugged.
    void newLogin() {
        if (app) {
            app->signal(SIGKILL);
            app.reset();
        }
        desk.stopKWin();
        std::filesystem::remove_all(desk.sandbox.sessionFolder());
        desk.startKWin();
        desk.plug(kMonitor);
    }
};

// Every plug switches the panel off and every unplug lights it, at random moments after the
// last change (some while its worker still confirms it). After the first cycle KWin also puts
// the daemon's saved layouts back at each plug and unplug: the app goes along with them. A
// monitor back within the app's debounce, before the daemon has kept the dark panel for the
// desk, finds the panel lit by KWin: no choice of the user's, which would pause the switching.
TEST_F(KdePlasmaSessionTest, TwentyPlugsAndUnplugsAtRandomGapsEachSwitchThePanel) {
    writePreferences(true);
    startApp();
    RandomGaps gaps;
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        desk.plug(kMonitor);
        ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000)) << outputs();
        gaps.wait();
        desk.unplug(kMonitor);
        ASSERT_TRUE(eventually([&] { return panelEnabled(); }, 10000)) << outputs();
        gaps.wait();
    }
    EXPECT_TRUE(appSettlesOn(kPanelOnIcon));
    EXPECT_FALSE(eventually([&] { return !panelEnabled(); }, 2000)) << "and it stays on";
}

// Quitting with the monitor plugged lights the panel; that is what the daemon keeps for the
// desk, so the next login's plug of the same monitor leaves the panel lit.
TEST_F(KdePlasmaSessionTest, TheDaemonKeepsTheQuitsSwitchOnForTheNextLogin) {
    writePreferences(true);
    startApp();
    desk.plug(kMonitor);
    ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000)) << outputs();
    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));
    desk.awaitLayoutSavedBeyond(0);
    const std::size_t savedWhileOff = desk.layoutsSaved();

    ASSERT_EQ(command({"--quit"}).status, 0);
    ASSERT_TRUE(app->waitFor(15000));
    ASSERT_TRUE(panelEnabled()) << outputs();
    desk.awaitLayoutSavedBeyond(savedWhileOff);

    newLogin();
    EXPECT_FALSE(eventually([&] { return !panelEnabled(); }, 3000))
        << "KWin put back a dark panel: " << outputs();
}

// A session that ended with the panel switched off (no app left to light it) leaves "panel off"
// as the daemon's layout for the desk, and KWin darkens the panel at the next plug of the
// monitor: the next app brings it back as it starts.
TEST_F(KdePlasmaSessionTest, APanelTheDaemonDarkensAtTheNextLoginComesBackWithTheApp) {
    writePreferences(false);
    desk.plug(kMonitor);
    ProcessResult off = desk.lumenveil({"--set", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    desk.awaitLayoutSavedBeyond(0);

    newLogin();
    ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000))
        << "KWin applies the saved layout: " << outputs();
    startApp();
    EXPECT_TRUE(eventually([&] { return panelEnabled(); }, 10000)) << outputs();
    EXPECT_TRUE(appSettlesOn(kPanelOnIcon));
}

// A login whose KWin starts with the panel off (the daemon kept it so for these outputs, and the
// session that switched it off ended without lighting it): the restore needs no memory of ours.
TEST_F(KdePlasmaSessionTest, ALoginThatStartsWithThePanelOffIsPutRightByTheRestore) {
    desk.namePanelAndMonitor();
    ProcessResult off = desk.lumenveil({"--set", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    desk.awaitLayoutSavedBeyond(0);
    desk.stopKWin();
    std::filesystem::remove_all(desk.sandbox.sessionFolder());
    desk.startKWin();
    ASSERT_TRUE(eventually([&] { return !panelEnabled(); }, 10000))
        << "KWin starts with the saved layout: " << outputs();

    ProcessResult restore = desk.lumenveil({"--restore"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(panelEnabled()) << outputs();
}

// Plasma's own lid handling: kscreen's daemon knows an eDP connector as the panel; a second
// after the lid closes with a monitor in, it switches a lit panel off, and lights it again when
// the lid opens. The app and the daemon never fight: a panel the app has off stays off through
// the lid, and one the user turned on from the app's menu comes back with the lid.
TEST_F(KdePlasmaSessionTest, ThePlasmaDaemonsOwnLidHandlingAndTheAppAgree) {
    // A laptop's connector for the panel, which the app also knows without preferences.
    desk.plug("eDP-1");
    desk.unplug("Virtual-0");
    desk.writePreferences(R"({"PhysicalOutputNames": ["Virtual-1"], "AutomaticSwitching": true})");
    const auto panelLit = [&] {
        std::optional<SeenOutput> panel = desk.output("eDP-1");
        return panel && panel->enabled;
    };
    const auto lidClosedFor = [&](int milliseconds) {
        desk.closeLid(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    };
    startApp();
    ASSERT_TRUE(eventually([&] { return !panelLit(); }, 10000)) << outputs();
    ASSERT_TRUE(appSettlesOn(kPanelOffIcon));

    lidClosedFor(2000);
    desk.closeLid(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(panelLit()) << outputs();
    EXPECT_FALSE(eventually(panelLit, 2000)) << "and it stays off: " << outputs();

    // The user wants the panel on beside the monitor.
    ASSERT_EQ(command({"--toggle"}).status, 0);
    ASSERT_TRUE(eventually(panelLit, 10000)) << outputs();
    ASSERT_TRUE(appSettlesOn(kPanelOnIcon));
    lidClosedFor(0);
    EXPECT_TRUE(eventually([&] { return !panelLit(); }, 10000))
        << "the daemon switches it off behind the closed lid: " << outputs();
    desk.closeLid(false);
    EXPECT_TRUE(eventually(panelLit, 10000)) << "and back on: " << outputs();
    EXPECT_FALSE(eventually([&] { return !panelLit(); }, 2000)) << "and it stays on: " << outputs();

    desk.unplug("Virtual-1");
    EXPECT_TRUE(eventually(panelLit, 10000)) << outputs();
    EXPECT_TRUE(appSettlesOn(kPanelOnIcon));
}

}  // namespace
}  // namespace lv::test
