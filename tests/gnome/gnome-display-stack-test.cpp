// The GNOME stack against mutter itself (over the dummy X server), each change checked with
// gdbus, GNOME's own client: what Lumenveil did is what the compositor reports.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <functional>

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

namespace lv::test {
namespace {

// Another client's grab of the X server: mutter, which applies a configuration through the X
// server, pauses mid-change until it ends, as a stopped or busy compositor would.
class ServerGrab {
public:
    explicit ServerGrab(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_)) throw std::runtime_error("no X server");
        xcb_grab_server(connection_);
        xcb_flush(connection_);
    }
    ~ServerGrab() {
        xcb_ungrab_server(connection_);
        xcb_flush(connection_);
        xcb_disconnect(connection_);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    xcb_connection_t* connection_;
};

// A switch-off whose answer never came has an unknown outcome: mutter carries it out once it
// can. The panel's remembered layout survives, so the restore afterwards is exact, primary role
// and all, and no sentence said the change was stopped.
TEST(GnomeDisplayStackTest, AnUnansweredSwitchOffKeepsItsMemoryAndTheRestoreIsExact) {
    GnomeDesk gnome;
    const std::vector<SeenLogicalMonitor> before = gnome.logicalMonitors();
    ASSERT_TRUE(gnome.shows("DUMMY0"));
    // The case: mutter takes the change but cannot carry it out (the X server grabbed). A mutter
    // that the grab catches inside an X request of its own (a timer's) answers nothing at all,
    // not even the reads before the change: it is let go, and caught again.
    ProcessResult off;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ServerGrab paused(gnome.desk.server.display());
        off = gnome.lumenveil({"--set", "off"});
        if (off.err.find("did not answer in time") == std::string::npos) break;
    }
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.err.find("stopped"), std::string::npos) << off.err;
    EXPECT_NE(off.err.find("may still happen"), std::string::npos) << off.err;
    ASSERT_TRUE(eventually([&] { return !gnome.shows("DUMMY0"); }, 10000))
        << "mutter carried the change out once it could: " << gnome.currentState();
    ProcessResult restored = gnome.lumenveil({"--restore"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(gnome.logicalMonitors(), before);
}

}  // namespace
}  // namespace lv::test

namespace lv::test {
namespace {

// The id mutter gives `size` ("1024x768") among the modes it lists, e.g. "1024x768@60.004".
std::string modeIdOf(const MutterSession& gnome, const std::string& size) {
    const std::string text = gnome.currentState();
    const std::size_t at = text.find("'" + size + "@");
    if (at == std::string::npos) return "";
    return text.substr(at + 1, text.find('\'', at + 1) - at - 1);
}

ProcessResult applyLayout(const MutterSession& gnome, const std::string& method,
                          const std::string& layout) {
    return gnome.gdbus({"call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                        "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                        "org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", gnome.serial(),
                        method, layout, "@a{sv} {}"});
}

// What the panel finds when it comes back after the world changed while it was off: mutter
// accepts a layout for it whatever else happened, and the monitors keep what the user gave them
// meanwhile.
struct ChangedWorld {
    const char* name;
    std::function<void(GnomeDesk&)> shape;  // before the switch-off
    std::function<void(GnomeDesk&)> changeWhileOff;
    std::vector<SeenLogicalMonitor> expected;  // empty: only "the panel is lit" is known
    std::vector<ListedMonitor> sizes;          // as xrandr lists them; empty: not checked
};

class GnomeChangedWorldTest : public ::testing::TestWithParam<ChangedWorld> {};

TEST_P(GnomeChangedWorldTest, TheRestoreLightsThePanelAndKeepsTheMonitorsAsTheyAreNow) {
    const ChangedWorld& row = GetParam();
    GnomeDesk gnome([](X11Desk& desk) {
        desk.server.markPanel();
        desk.server.xrandr({"--addmode", "DUMMY1", "1024x768"});
        desk.server.plug("DUMMY1", "1280x1024");
        desk.server.plug("DUMMY2", "1280x1024", "DUMMY1");
        desk.server.xrandr({"--output", "DUMMY2", "--off"});
    });
    if (row.shape) row.shape(gnome);
    ProcessResult off = gnome.lumenveil({"--set", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    row.changeWhileOff(gnome);

    ProcessResult restored = gnome.lumenveil({"--restore"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(gnome.shows("DUMMY0")) << gnome.currentState();
    if (!row.expected.empty()) {
        EXPECT_EQ(gnome.logicalMonitors(), row.expected);
    }
    if (!row.sizes.empty()) {
        EXPECT_EQ(gnome.desk.server.listMonitors(), row.sizes);
    }
}

const ChangedWorld kChangedWorlds[] = {
    {"AnXClientLightsAMonitorOverTheOther",
     nullptr,
     [](GnomeDesk& gnome) {
         // Lit where xrandr puts a new output, at 0,0, right over the monitor: mutter reads it
         // as it is, overlapping.
         gnome.desk.server.xrandr({"--addmode", "DUMMY3", "1024x768"});
         gnome.desk.server.light({"--output", "DUMMY3", "--mode", "1024x768"});
     },
     {},
     {}},
    {"TheMonitorsModeChangedForGood",
     nullptr,
     [](GnomeDesk& gnome) {
         ProcessResult changed = applyLayout(gnome, "2",
                                             "[(0, 0, 1.0, 0, true, [('DUMMY1', '" +
                                                 modeIdOf(gnome, "1024x768") + "', @a{sv} {})])]");
         ASSERT_EQ(changed.status, 0) << changed.err;
     },
     // The panel as it was (primary), the monitor at the mode the user chose, beside it.
     {{0, 0, true, {"DUMMY0"}}, {1920, 0, false, {"DUMMY1"}}},
     {{"DUMMY0", 1920, 1080, 0, 0, true}, {"DUMMY1", 1024, 768, 1920, 0, false}}},
    {"OneOfTwoMonitorsUnpluggedWithThePanelPrimaryBelowThem",
     [](GnomeDesk& gnome) {
         gnome.desk.server.light({"--output", "DUMMY2", "--auto", "--right-of", "DUMMY1"});
         const std::string mode = modeIdOf(gnome, "1280x1024");
         ProcessResult shaped =
             applyLayout(gnome, "1",
                         "[(0, 1024, 1.0, 0, true, [('DUMMY0', '" + modeIdOf(gnome, "1920x1080") +
                             "', @a{sv} {})]), (0, 0, 1.0, 0, false, [('DUMMY1', '" + mode +
                             "', @a{sv} {})]), (1280, 0, 1.0, 0, false, [('DUMMY2', '" + mode +
                             "', @a{sv} {})])]");
         ASSERT_EQ(shaped.status, 0) << shaped.err;
     },
     [](GnomeDesk& gnome) { gnome.desk.server.unplug("DUMMY2"); },
     // Below the monitor that stayed, and primary, as it was.
     {{0, 1024, true, {"DUMMY0"}}, {0, 0, false, {"DUMMY1"}}},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, GnomeChangedWorldTest, ::testing::ValuesIn(kChangedWorlds),
                         [](const ::testing::TestParamInfo<ChangedWorld>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace lv::test
