// The KDE stack against KWin 5.27 itself (its virtual backend), each change checked with
// kscreen-doctor, Plasma's own client.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kde/kwin-desk.h"

namespace lv::test {
namespace {

// Runs the lumenveil executable against a live KWin and compares what it reports or switches with
// the layout kscreen-doctor reads back. A test first builds a KWinDesk, then usually names the
// panel and monitors in the preferences, changes the layout as a user would, and calls --status,
// --set or --restore. Each call is a process of its own, so whatever a switch-on needs from the
// switch-off has to outlive the process. The names must be written before the first call that
// depends on them. The constants here are the layout a desk of two outputs starts with.
const SeenOutput kPanel{"Virtual-0", true, 0, 0, 1920, 1080};
const SeenOutput kMonitor{"Virtual-1", true, 1920, 0, 1920, 1080};
const std::vector<SeenOutput> kBoth{kPanel, kMonitor};

TEST(KdeStackTest, KWinsVirtualOutputsAloneNeverMakeAPanelToSwitch) {
    // No preferences are written here, unlike in the other tests, so nothing names Virtual-0 as a
    // panel or Virtual-1 as a monitor.
    KWinDesk desk;
    ASSERT_EQ(desk.outputs(), kBoth);
    nlohmann::json status = desk.status();
    EXPECT_EQ(status["backend"], "Lumenveil KDE display backend 1");
    EXPECT_EQ(status["builtinID"], 0) << "no connector of a panel";
    EXPECT_EQ(status["externalCount"], 0) << "no EDID: no physical monitor";
    EXPECT_EQ(status["canDisable"], false);
    EXPECT_EQ(desk.lumenveil({"--set", "off"}).status, 1);
    EXPECT_EQ(desk.outputs(), kBoth) << "nothing was switched";
}

struct StatusCase {
    const char* name;
    std::vector<std::string> kscreenDoctor;  // what the user changed first
    int exitStatus;
    // This and the next two fields are compared only when exitStatus is 0; message is compared
    // only when it is not.
    bool builtinActive;
    int externalCount;
    bool canDisable;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in a failure.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class KdeStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(KdeStatusTest, ReadsTheDeskAsKScreenDoctorShowsIt) {
    const StatusCase& c = GetParam();
    KWinDesk desk;
    desk.namePanelAndMonitor();
    if (!c.kscreenDoctor.empty()) desk.kscreenDoctor(c.kscreenDoctor);
    ProcessResult result = desk.lumenveil({"--status"});
    ASSERT_EQ(result.status, c.exitStatus)
        << result.err << ::testing::PrintToString(desk.outputs());
    // A refusal must print exactly the message and a newline on standard error. The return keeps
    // the output from being parsed as JSON.
    if (c.exitStatus != 0) {
        EXPECT_EQ(result.err, std::string(c.message) + "\n");
        return;
    }
    nlohmann::json status = nlohmann::json::parse(result.out);
    EXPECT_EQ(status["backend"], "Lumenveil KDE display backend 1");
    // The ID is only told apart from 0, the value reported when no panel is known.
    EXPECT_NE(status["builtinID"], 0);
    EXPECT_EQ(status["builtinActive"], c.builtinActive);
    EXPECT_EQ(status["externalCount"], c.externalCount);
    EXPECT_EQ(status["canDisable"], c.canDisable);
}

// canDisable is true only with both outputs lit and apart. With Virtual-0 dark the monitor still
// counts, but there is nothing left to switch off; with Virtual-1 dark externalCount falls to 0.
// Moving Virtual-1 from 1920,0 to 0,0 lays it over the panel, which makes a mirror, and --status
// then exits with 1.
const StatusCase kStatusCases[] = {
    {"panelAndMonitor", {}, 0, true, 1, true, ""},
    {"panelSwitchedOffByKScreenDoctor", {"output.Virtual-0.disable"}, 0, false, 1, false, ""},
    {"monitorSwitchedOffByKScreenDoctor", {"output.Virtual-1.disable"}, 0, true, 0, false, ""},
    {"mirroredByKScreenDoctor",
     {"output.Virtual-1.position.0,0"},
     1,
     true,
     1,
     false,
     "Set your monitor to an extended display in the display configuration before turning the "
     "built-in screen off."},
};

// The outer param is GoogleTest's TestParamInfo, the inner one the row. The names become part of
// the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Desks, KdeStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(KdeStackTest, OffAndOnComeBackExactlyAndRestoreWorksFromAnotherProcess) {
    KWinDesk desk;
    desk.namePanelAndMonitor();
    ProcessResult off = desk.lumenveil({"--set", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    // The comparison covers disabled outputs too: the panel must still be listed with its old
    // geometry, while the monitor goes from x 1920 to 0.
    EXPECT_EQ(desk.outputs(), (std::vector<SeenOutput>{{"Virtual-0", false, 0, 0, 1920, 1080},
                                                       {"Virtual-1", true, 0, 0, 1920, 1080}}))
        << "the monitor moved to 0,0, as KWin keeps the desktop there";
    EXPECT_EQ(desk.status()["builtinActive"], false);

    ProcessResult on = desk.lumenveil({"--set", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(desk.outputs(), kBoth);

    // Dark again first, or the restore would start from the very layout it has to reach and the
    // check would prove nothing.
    ASSERT_EQ(desk.lumenveil({"--set", "off"}).status, 0);
    ProcessResult restore = desk.lumenveil({"--restore"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(desk.outputs(), kBoth) << "the old position, from the session's memory";
}

TEST(KdeStackTest, AutoFindsKWinAndKdeWithoutItSaysWhy) {
    KWinDesk desk;
    Environment env = desk.environment();
    // desk.lumenveil() would set the variable again, so the process is run directly with this
    // changed copy of the environment.
    env.erase("LUMENVEIL_STACK");
    ProcessResult found = runProcess(desk.sandbox.lumenveilArgv({"--status"}), env);
    EXPECT_EQ(statusOf(found)["backend"], "Lumenveil KDE display backend 1");

    // The stack is named again so that the failure comes from the KDE stack itself; KWin keeps
    // running, only the socket's path is wrong.
    env["LUMENVEIL_STACK"] = "kde";
    env["WAYLAND_DISPLAY"] = desk.waylandDisplay() + "-none";
    ProcessResult missing = runProcess(desk.sandbox.lumenveilArgv({"--status"}), env);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "Lumenveil cannot reach the Wayland compositor (WAYLAND_DISPLAY): is this a KDE "
              "Plasma session on Wayland?\n");
}

// The enabled outputs side by side from 0,0: no gap, no overlap.
void expectSideBySide(const std::vector<SeenOutput>& seen) {
    // Disabled outputs still report a position, so they are left out before the check.
    std::vector<SeenOutput> byX;
    for (const SeenOutput& output : seen) {
        if (output.enabled) byX.push_back(output);
    }
    std::sort(byX.begin(), byX.end(),
              [](const SeenOutput& a, const SeenOutput& b) { return a.x < b.x; });
    // The x where the next output must start, which is the right edge of the last one. With widths
    // 1280 and 1920 the outputs must start at 0 and 1280.
    int x = 0;
    for (const SeenOutput& output : byX) {
        EXPECT_EQ(output.x, x) << output.name;
        EXPECT_EQ(output.y, 0) << output.name;
        x += output.width;
    }
}

// Switching off and on as a Plasma session sees it, kscreen's daemon saving every change: KWin
// 5.27 takes an output order only when it names every output, disabled ones too, so each row's
// changes must pass whatever else the user has disabled, enabled or rescaled, and what the user
// changed while the panel was off stays.
TEST(KdeStackTest, EveryChangeNamesEveryOutputWhateverTheUserChanged) {
    struct Case {
        const char* name;
        std::function<void(KWinDesk&)> before;    // before the switch-off
        std::function<void(KWinDesk&)> whileOff;  // with the panel off (or instead of it)
        bool switchOff;
        bool monitorEnabledAfter;  // Virtual-2 at the end
        bool exactlyAsBefore;      // the whole layout back as it was
    };
    const auto disable = [](const char* output) {
        // The pointer is captured by value because the returned function outlives this call; the
        // names passed in are string literals, which last.
        return [output](KWinDesk& d) {
            d.kscreenDoctor({std::string("output.") + output + ".disable"});
        };
    };
    const Case cases[] = {
        {"nothing else changed: the memory puts it back", nullptr, nullptr, true, true, true},
        {"another output disabled at the switch-off", disable("Virtual-2"), nullptr, true, false,
         true},
        {"a monitor disabled while the panel is off", nullptr, disable("Virtual-2"), true, false,
         false},
        {"a monitor enabled while the panel is off", disable("Virtual-2"),
         [](KWinDesk& d) { d.kscreenDoctor({"output.Virtual-2.enable"}); }, true, true, false},
        {"the monitor's scale changed while the panel is off", nullptr,
         [](KWinDesk& d) {
             d.kscreenDoctor({"output.Virtual-1.scale.1.5"});
             // 1920 / 1.5 = 1280. A failed ASSERT leaves only this lambda, and the row goes on.
             ASSERT_EQ(d.output("Virtual-1")->width, 1280) << "a scale of 1.5";
         },
         true, true, false},
        {"the panel disabled by the user, no memory", nullptr, disable("Virtual-0"), false, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new desk for each row, so no memory or saved layout carries over. It has to be a
        // Plasma session: the wait for a saved layout below reads the daemon's log.
        KWinDesk desk(3, KWinSession::plasma);
        desk.writePreferences(R"({"BuiltinOutputName": "Virtual-0", )"
                              R"("PhysicalOutputNames": ["Virtual-1", "Virtual-2"]})");
        if (c.before) c.before(desk);
        // Taken after the row's first change, so "as before" includes a Virtual-2 the user had
        // already disabled.
        const std::vector<SeenOutput> before = desk.outputs();
        if (c.switchOff) {
            ProcessResult off = desk.lumenveil({"--set", "off"});
            EXPECT_EQ(off.status, 0) << off.err;
            EXPECT_FALSE(desk.output("Virtual-0")->enabled);
            expectSideBySide(desk.outputs());
            // Saved by the daemon as the user's layout for these outputs, as in a session.
            desk.awaitLayoutSavedBeyond(0);
        }
        if (c.whileOff) c.whileOff(desk);
        // Read after the user's change: in the scale row this holds 1280, where the layout from
        // before still has 1920.
        const std::optional<SeenOutput> monitorWhileOff = desk.output("Virtual-1");
        ProcessResult on = desk.lumenveil({"--set", "on"});
        EXPECT_EQ(on.status, 0) << on.err;
        const std::vector<SeenOutput> after = desk.outputs();
        EXPECT_TRUE(desk.output("Virtual-0")->enabled);
        EXPECT_TRUE(desk.output("Virtual-1")->enabled);
        EXPECT_EQ(desk.output("Virtual-2")->enabled, c.monitorEnabledAfter);
        EXPECT_EQ(desk.output("Virtual-1")->width, monitorWhileOff->width) << "its scale stays";
        expectSideBySide(after);
        if (c.exactlyAsBefore) {
            EXPECT_EQ(after, before);
        }
    }
}

// Where the panel sits among the monitors: the switch-off closes the gap it leaves (the monitors
// side by side from 0,0) and the switch-on puts every output back where it was.
TEST(KdeStackTest, EveryLayoutClosesUpWhenThePanelGoesAndComesBackWhole) {
    struct Case {
        const char* name;
        const char* panel;
        std::vector<std::string> arrangement;  // kscreen-doctor's settings, before
    };
    // The three outputs start at x 0, 1920 and 3840. With the middle one off, Virtual-2 must move
    // from 3840 to 1920; with the right one off, nothing has to move. In the last row the panel
    // spans x 960 to 2880 beneath monitors that already start at 0 and 1920.
    const Case cases[] = {
        {"the panel left of two monitors", "Virtual-0", {}},
        {"the panel between two monitors", "Virtual-1", {}},
        {"the panel right of two monitors", "Virtual-2", {}},
        {"the panel below two monitors",
         "Virtual-0",
         {"output.Virtual-0.position.960,1080", "output.Virtual-1.position.0,0",
          "output.Virtual-2.position.1920,0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KWinDesk desk(3);
        std::string monitors;
        for (const char* name : {"Virtual-0", "Virtual-1", "Virtual-2"}) {
            // Compared as a string, since two char pointers would compare addresses. For the panel
            // Virtual-1 the list becomes "Virtual-0", "Virtual-2".
            if (std::string(name) == c.panel) continue;
            monitors += std::string(monitors.empty() ? "" : ", ") + "\"" + name + "\"";
        }
        desk.writePreferences(std::string(R"({"BuiltinOutputName": ")") + c.panel +
                              R"(", "PhysicalOutputNames": [)" + monitors + "]}");
        if (!c.arrangement.empty()) desk.kscreenDoctor(c.arrangement);
        const std::vector<SeenOutput> before = desk.outputs();

        ProcessResult off = desk.lumenveil({"--set", "off"});
        // A failure here ends the whole test, so the layouts after it are not tried.
        ASSERT_EQ(off.status, 0) << off.err;
        EXPECT_FALSE(desk.output(c.panel)->enabled);
        expectSideBySide(desk.outputs());

        ProcessResult on = desk.lumenveil({"--set", "on"});
        ASSERT_EQ(on.status, 0) << on.err;
        EXPECT_EQ(desk.outputs(), before);
    }
}

}  // namespace
}  // namespace lv::test
