// The GNOME stack against mutter itself (over the dummy X server), each change checked with
// gdbus, GNOME's own client: what Lumenveil did is what the compositor reports.

#include <gtest/gtest.h>

#include "gnome/gnome-desk.h"

namespace lv::test {
namespace {

const SeenLogicalMonitor kPanelAtLeft{0, 0, true, {"DUMMY0"}};
const SeenLogicalMonitor kMonitorRight{1920, 0, false, {"DUMMY1"}};
const SeenLogicalMonitor kMonitorAlone{0, 0, true, {"DUMMY1"}};

TEST(GnomeDisplayStackTest, StatusIsWhatTheCompositorReports) {
    GnomeDesk gnome;
    ASSERT_EQ(gnome.logicalMonitors(),
              (std::vector<SeenLogicalMonitor>{kPanelAtLeft, kMonitorRight}));
    nlohmann::json status = gnome.status();
    EXPECT_EQ(status["backend"], "Lumenveil GNOME display backend 1");
    EXPECT_EQ(status["builtinActive"], true);
    EXPECT_EQ(status["builtinOnline"], true);
    EXPECT_EQ(status["externalCount"], 1);
    EXPECT_EQ(status["canDisable"], true);
    EXPECT_EQ(status["lidClosed"], false);

    gnome.desk.closeLid(true);
    status = gnome.status();
    EXPECT_EQ(status["lidClosed"], true);
}

TEST(GnomeDisplayStackTest, OffAndOnAreTemporaryAndComeBackExactly) {
    GnomeDesk gnome;
    ProcessResult off = gnome.lumenveil({"--set", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, "Built-in display turned off.\n");
    // The monitor alone, moved to 0,0 and primary, as the compositor requires.
    EXPECT_EQ(gnome.logicalMonitors(), (std::vector<SeenLogicalMonitor>{kMonitorAlone}));
    EXPECT_EQ(gnome.status()["builtinActive"], false);

    ProcessResult on = gnome.lumenveil({"--set", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(gnome.logicalMonitors(),
              (std::vector<SeenLogicalMonitor>{kPanelAtLeft, kMonitorRight}));
    EXPECT_FALSE(gnome.monitorsXmlWritten()) << "nothing reached the user's monitors.xml";
}

TEST(GnomeDisplayStackTest, RestoreBringsThePanelBackFromAnotherProcess) {
    GnomeDesk gnome;
    ASSERT_EQ(gnome.lumenveil({"--set", "off"}).status, 0);
    ProcessResult restored = gnome.lumenveil({"--restore"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(gnome.logicalMonitors(),
              (std::vector<SeenLogicalMonitor>{kPanelAtLeft, kMonitorRight}));
}

TEST(GnomeDisplayStackTest, WithoutTheRememberedLayoutThePanelComesBackLeftOfTheMonitor) {
    GnomeDesk gnome;
    ASSERT_EQ(gnome.lumenveil({"--set", "off"}).status, 0);
    ::unlink((gnome.desk.sandbox.sessionFolder() + "/panel-layout").c_str());
    ASSERT_EQ(gnome.lumenveil({"--set", "on"}).status, 0);
    // At its preferred mode (1920 wide) left of the monitor, which stays the primary one.
    EXPECT_EQ(
        gnome.logicalMonitors(),
        (std::vector<SeenLogicalMonitor>{{0, 0, false, {"DUMMY0"}}, {1920, 0, true, {"DUMMY1"}}}));
}

TEST(GnomeDisplayStackTest, AMirroredPanelIsReportedAndLeftAlone) {
    GnomeDesk gnome;
    // Both monitors in one logical monitor, as GNOME Settings' "Mirror" makes it.
    ProcessResult mirrored =
        gnome.gdbus({"call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                     "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                     "org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", gnome.serial(), "1",
                     "[(0, 0, 1.0, 0, true, [('DUMMY0', '1920x1080@59.963', @a{sv} {}), "
                     "('DUMMY1', '1920x1080@59.963', @a{sv} {})])]",
                     "@a{sv} {}"});
    ASSERT_EQ(mirrored.status, 0) << mirrored.err;
    ASSERT_EQ(gnome.logicalMonitors(),
              (std::vector<SeenLogicalMonitor>{{0, 0, true, {"DUMMY0", "DUMMY1"}}}));
    expectStatusAndSwitchOffSay(
        [&](const std::vector<std::string>& arguments) { return gnome.lumenveil(arguments); }, 1,
        "Set your monitor to an extended display in the display configuration before turning "
        "the built-in screen off.\n");
    EXPECT_EQ(gnome.logicalMonitors(),
              (std::vector<SeenLogicalMonitor>{{0, 0, true, {"DUMMY0", "DUMMY1"}}}));
}

TEST(GnomeDisplayStackTest, WithoutTheCompositorOneSentence) {
    GnomeDesk gnome;
    gnome.stopMutter();
    expectStatusAndSwitchOffSay(
        [&](const std::vector<std::string>& arguments) { return gnome.lumenveil(arguments); }, 1,
        "GNOME's display configuration (org.gnome.Mutter.DisplayConfig) is not served on the "
        "session bus: is this a GNOME session?\n");
}

}  // namespace
}  // namespace lv::test

namespace lv::test {
namespace {

// auto: GNOME while mutter serves its display configuration on the session bus, else X11.
TEST(GnomeDisplayStackTest, AutoChoosesGnomeWhileTheCompositorServes) {
    GnomeDesk gnome;
    Environment env = gnome.environment();
    env.erase("LUMENVEIL_STACK");
    auto backend = [&] {
        return statusOf(runProcess(gnome.desk.sandbox.lumenveilArgv({"--status"}), env))["backend"];
    };
    EXPECT_EQ(backend(), "Lumenveil GNOME display backend 1");
    gnome.stopMutter();
    EXPECT_EQ(backend(), "Lumenveil X11 display backend 1");
}

}  // namespace
}  // namespace lv::test
