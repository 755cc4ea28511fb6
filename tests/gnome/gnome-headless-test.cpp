// The GNOME stack on Wayland, against headless mutter's virtual monitors: neither is the user's
// panel or monitor (nothing may be switched off for a screen cast), until the preferences name
// them; then the same switching path works and the layout comes back exactly.

#include <gtest/gtest.h>
#include <unistd.h>

#include "bus/tray-menu-reader.h"
#include "gnome/gnome-desk.h"

namespace lv::test {
namespace {

const std::vector<SeenLogicalMonitor> kBoth{{0, 0, true, {"Meta-0"}}, {1920, 0, false, {"Meta-1"}}};

TEST(GnomeHeadlessTest, VirtualMonitorsAloneNeverMakeAPanelToSwitch) {
    HeadlessGnome gnome;
    ASSERT_EQ(gnome.logicalMonitors(), kBoth);
    nlohmann::json status = gnome.status();
    EXPECT_EQ(status["builtinID"], 0);
    EXPECT_EQ(status["builtinOnline"], false);
    EXPECT_EQ(status["externalCount"], 0) << "a virtual monitor is no physical one";
    EXPECT_EQ(status["canDisable"], false);
    ProcessResult off = gnome.lumenveil({"--set", "off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(gnome.logicalMonitors(), kBoth) << "nothing was switched";
}

TEST(GnomeHeadlessTest, NamedByThePreferencesTheySwitchAndComeBackExactly) {
    HeadlessGnome gnome;
    gnome.writePreferences(R"({"BuiltinOutputName": "Meta-0", "PhysicalOutputNames": ["Meta-1"]})");
    nlohmann::json status = gnome.status();
    EXPECT_NE(status["builtinID"], 0);
    EXPECT_EQ(status["externalCount"], 1);
    EXPECT_EQ(status["canDisable"], true);

    ProcessResult off = gnome.lumenveil({"--set", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(gnome.logicalMonitors(), (std::vector<SeenLogicalMonitor>{{0, 0, true, {"Meta-1"}}}));
    ProcessResult on = gnome.lumenveil({"--set", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(gnome.logicalMonitors(), kBoth);
    EXPECT_FALSE(gnome.monitorsXmlWritten());
}

// A session's Xwayland (Debian 12's has no XWAYLAND extension) is no X server to switch: its
// RandR is a picture of the compositor's outputs. Known by its outputs' names, it is said so.
TEST(GnomeHeadlessTest, XwaylandIsNeverTakenForAnXServer) {
    HeadlessGnome gnome;
    std::string display;
    std::unique_ptr<StreamedProcess> xwayland = gnome.startXwayland(display);
    const std::string sentence = "The X server at " + display +
                                 " is Xwayland, whose screen settings belong to the Wayland "
                                 "compositor.";
    Environment x11 = gnome.environment();
    x11["LUMENVEIL_STACK"] = "x11";
    x11["DISPLAY"] = display;
    ProcessResult status = runProcess(gnome.sandbox.lumenveilArgv({"--status"}), x11);
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.err, sentence + "\n");

    // Chosen by itself, with neither GNOME's bus nor the compositor in reach: the same reason.
    Environment automatic = x11;
    automatic["LUMENVEIL_STACK"] = "auto";
    automatic.erase("DBUS_SESSION_BUS_ADDRESS");
    automatic.erase("WAYLAND_DISPLAY");
    ProcessResult chosen = runProcess(gnome.sandbox.lumenveilArgv({"--set", "off"}), automatic);
    EXPECT_EQ(chosen.status, 1);
    EXPECT_NE(chosen.err.find(sentence.substr(0, sentence.size() - 1)), std::string::npos)
        << chosen.err;
    EXPECT_EQ(gnome.logicalMonitors(), kBoth) << "nothing was switched";
}

// A monitor that comes and goes while the app runs: a screen-casting client's virtual stream,
// named a physical monitor by the preferences. The app switches the panel off when it comes and
// back when it goes, and the compositor shows the panel exactly where it was.
TEST(GnomeHeadlessTest, AMonitorThatComesAndGoesDrivesTheAppsAutomaticSwitching) {
    HeadlessGnome gnome({"1920x1080"}, HeadlessGnome::ScreenCasting::on);
    gnome.writePreferences(R"({"BuiltinOutputName": "Meta-0", "PhysicalOutputNames": ["Meta-1"],)"
                           R"( "AutomaticSwitching": true})");
    const std::vector<SeenLogicalMonitor> panelAlone{{0, 0, true, {"Meta-0"}}};
    ASSERT_EQ(gnome.logicalMonitors(), panelAlone);
    Environment env = gnome.environment();
    env["QT_QPA_PLATFORM"] = "offscreen";
    BackgroundProcess app(gnome.sandbox.lumenveilArgv({}), env);
    ASSERT_TRUE(eventually(
        [&] {
            return runProcess(gnome.sandbox.lumenveilArgv({"--keep-screen-on", "off"}), env)
                       .status == 0;
        },
        10000))
        << "the app never answered";

    std::unique_ptr<StreamedProcess> cast = gnome.startScreenCast();
    EXPECT_TRUE(eventually([&] { return gnome.shows("Meta-1") && !gnome.shows("Meta-0"); }, 10000))
        << gnome.currentState();
    // The worker confirms a change for a moment after the compositor shows it.
    TrayMenuReader tray(gnome.sessionBus.address(), BUSCTL_EXE);
    ASSERT_TRUE(tray.settlesOn(trayItemOf(app.pid()), kPanelOffIcon));

    ASSERT_TRUE(cast->writeLine("stop"));
    ASSERT_EQ(cast->readLine(), "stopped");
    EXPECT_TRUE(eventually([&] { return gnome.logicalMonitors() == panelAlone; }, 10000))
        << gnome.currentState();
    EXPECT_FALSE(app.waitFor(0)) << "the app keeps running";
    EXPECT_FALSE(gnome.monitorsXmlWritten());

    // mutter lit the panel itself: a restore finds it lit, and the memory of the switch-off has
    // served.
    const std::string memory = gnome.sandbox.sessionFolder() + "/panel-layout";
    ASSERT_EQ(::access(memory.c_str(), F_OK), 0) << "the switch-off was remembered";
    ProcessResult restore = gnome.lumenveil({"--restore"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(gnome.logicalMonitors(), panelAlone);
    EXPECT_NE(::access(memory.c_str(), F_OK), 0) << "nothing is left to bring back";
}

}  // namespace
}  // namespace lv::test
