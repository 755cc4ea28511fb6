// The X11 display stack against a real X server (Xorg, dummy driver) and a fake logind for the
// lid, through the built executable, side by side with the server's own client, xrandr.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/x11/x11-connection.h"
#include "platform/x11/x11-display-source.h"
#include "x11/x11-desk.h"

namespace lv::test {
namespace {

// The two mirror cases below expect this text on standard error, where a status run exits with 1
// and reports no facts about the desk. It is stored without the line end, which the test appends
// before comparing.
constexpr const char* kMirrorMessage =
    "Set your monitor to an extended display in your display settings before turning the "
    "built-in screen off.";

// A row gives the desk to arrange and what a status run must then say. With a nonzero exitStatus
// the test compares only that status and the message, so the four facts between them document the
// desk but are not checked.
struct StatusCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores, which is all GoogleTest accepts there.
    const char* name;
    std::function<void(X11Desk&)> setup;
    int exitStatus;
    bool builtinActive;
    int externalCount;
    bool lidClosed;
    // In the rows that exit with 0 this is true just where the panel is lit, at least one external
    // monitor counts and the lid is open. A new row should keep to that rule or show why it
    // differs.
    bool canDisable;
    const char* message;
};

// GoogleTest finds this overload by the argument's namespace when it prints a parameter. Without
// it a failure would show the struct as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

// The rows are filled by position, so the order of the fields above matters: two booleans swapped
// here would still compile. After the setup come the exit status, panel lit, monitors counted, lid
// closed, may switch off, and the message.
const StatusCase kStatusCases[] = {
    {"panelAlone", [](X11Desk& d) { d.server.markPanel(); }, 0, true, 0, false, false, ""},
    {"panelAndMonitor", [](X11Desk& d) { d.panelAndMonitor(); }, 0, true, 1, false, true, ""},
    {"lidClosed",
     [](X11Desk& d) {
         d.panelAndMonitor();
         // closeLid returns once the fake logind has answered "ok", so the status run that follows
         // cannot start before the change was taken.
         d.closeLid(true);
     },
     0, true, 1, true, false, ""},
    {"monitorWithoutEdid",
     [](X11Desk& d) {
         d.server.markPanel();
         // The null last argument plugs the monitor in without an EDID. It is connected and
         // showing a picture, yet the expected count is 0, and with no external monitor the panel
         // may not be switched off.
         d.server.plug("DUMMY1", "1280x1024", "DUMMY0", std::nullopt);
     },
     0, true, 0, false, false, ""},
    {"monitorWithoutEdidNamedPhysical",
     [](X11Desk& d) {
         // This preference is the one difference from the row above: naming DUMMY1 turns the count
         // from 0 to 1 and lets the panel be switched off, although the monitor still has no EDID.
         d.writePreferences(R"({"PhysicalOutputNames": ["DUMMY1"]})");
         d.server.markPanel();
         d.server.plug("DUMMY1", "1280x1024", "DUMMY0", std::nullopt);
     },
     0, true, 1, false, true, ""},
    {"garbageEdid",
     [](X11Desk& d) {
         d.panelAndMonitor();
         // Replaces the EDID of a monitor that was plugged in normally. Nine bytes are far short
         // of the 128 of an EDID's base block, and the expected result is the same as with no
         // EDID: the monitor is not counted.
         d.server.fixture({"edid-hex", "DUMMY1", "00ffffffffff0012ab"});
     },
     0, true, 0, false, false, ""},
    {"unpluggedMonitorWithItsCrtcStillLit",
     [](X11Desk& d) {
         d.panelAndMonitor();
         // Unplugging changes the connection but leaves the CRTC showing a picture, so a count of
         // lit CRTCs would still find one monitor. The expected 0 holds the reader to the
         // connection.
         d.server.unplug("DUMMY1");
     },
     0, true, 0, false, false, ""},
    {"panelSwitchedOffByXrandr",
     [](X11Desk& d) {
         d.panelAndMonitor();
         // The monitor still counts, but there is nothing left to switch off, so canDisable is
         // false. The test also wants a nonzero builtinID here: a dark panel is still found.
         d.server.xrandr({"--output", "DUMMY0", "--off"});
     },
     0, false, 1, false, false, ""},
    {"softwareMirrorByXrandr",
     [](X11Desk& d) {
         // 1920x1080 is the panel's own mode, so placing both outputs at one position gives two
         // identical rectangles.
         d.panelAndMonitor("1920x1080");
         d.server.xrandr({"--output", "DUMMY1", "--same-as", "DUMMY0"});
     },
     1, true, 1, false, false, kMirrorMessage},
    {"mirrorWithAnotherMode",
     [](X11Desk& d) {
         d.panelAndMonitor("1920x1080");
         // xrandr sets only modes an output already has, so the smaller one is added first. The
         // monitor then covers 1280x1024 of the panel's 1920x1080 from the same corner: the
         // rectangles differ, and it must still be taken for a mirror.
         d.server.xrandr({"--addmode", "DUMMY1", "1280x1024"});
         d.server.xrandr({"--output", "DUMMY1", "--mode", "1280x1024", "--same-as", "DUMMY0"});
     },
     1, true, 1, false, false, kMirrorMessage},
    {"panelFoundByPreferenceWhenUnmarked",
     [](X11Desk& d) {
         // markPanel is left out on purpose, so the preference alone says which output is the
         // panel. AnUnmarkedOutputIsNoPanel shows the same desk without it, where no panel is
         // found.
         d.writePreferences(R"({"BuiltinOutputName": "DUMMY0"})");
         d.server.plug("DUMMY1", "1280x1024");
     },
     0, true, 1, false, true, ""},
};

class X11StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(X11StatusTest, ReadsTheDeskAsXrandrShowsIt) {
    const StatusCase& c = GetParam();
    X11Desk desk;
    c.setup(desk);
    ProcessResult result = desk.lumenveil({"--status"});
    ASSERT_EQ(result.status, c.exitStatus) << result.err;
    // A failed run is judged by its sentence alone. Returning here keeps the JSON parser, which
    // throws on bad input, away from output that is not a status.
    if (c.exitStatus != 0) {
        EXPECT_EQ(result.err, std::string(c.message) + "\n");
        return;
    }
    nlohmann::json status = nlohmann::json::parse(result.out);
    EXPECT_EQ(status["backend"], "Lumenveil X11 display backend 1");
    EXPECT_EQ(status["builtinActive"], c.builtinActive);
    EXPECT_NE(status["builtinID"], 0);
    EXPECT_EQ(status["externalCount"], c.externalCount);
    EXPECT_EQ(status["lidClosed"], c.lidClosed);
    EXPECT_EQ(status["canDisable"], c.canDisable);
}

INSTANTIATE_TEST_SUITE_P(Desks, X11StatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Neither a mark nor a preference names a panel here. The run still succeeds, and an ID of 0 is
// how it says that there is no panel.
TEST(X11StackTest, AnUnmarkedOutputIsNoPanel) {
    X11Desk desk;
    desk.server.plug("DUMMY1", "1280x1024");
    nlohmann::json status = desk.status();
    EXPECT_EQ(status["builtinID"], 0);
    EXPECT_EQ(status["canDisable"], false);
}

TEST(X11StackTest, OffAndRestoreFromAnotherProcessPutThePanelBackExactly) {
    X11Desk desk;
    desk.panelAndMonitor();
    const std::vector<ListedMonitor> before = desk.server.listMonitors();
    ASSERT_EQ(monitorNames(before), (std::vector<std::string>{"DUMMY0", "DUMMY1"}));
    // The panel has to start as the primary monitor, so that the comparison after the restore also
    // proves that the primary flag came back from DUMMY1, which holds it in between.
    ASSERT_TRUE(before[0].primary);

    ProcessResult off = desk.lumenveil({"--set", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, "Built-in display turned off.\n");
    // The monitor alone, moved to the origin and made primary; the screen shrank to it.
    EXPECT_EQ(desk.server.listMonitors(),
              (std::vector<ListedMonitor>{{"DUMMY1", 1280, 1024, 0, 0, true}}));
    // The list of monitors does not give the size of the whole screen. This catches a screen left
    // at its old width with nothing shown beyond the monitor.
    EXPECT_NE(desk.server.xrandr({"-q"}).find("current 1280 x 1024"), std::string::npos);
    EXPECT_EQ(desk.status()["builtinActive"], false);

    ProcessResult restore = desk.lumenveil({"--restore"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(desk.server.listMonitors(), before);
    EXPECT_EQ(desk.status()["builtinActive"], true);
}

TEST(X11StackTest, SwitchingOnReleasesTheCrtcOfAMonitorThatIsGone) {
    X11Desk desk;
    desk.panelAndMonitor();
    ASSERT_EQ(desk.lumenveil({"--set", "off"}).status, 0);
    // With the panel off, the CRTC of the absent monitor is the only one still lit. Switching on
    // must release it as well as light the panel, or the list below would hold a second entry and
    // the screen would stay wider than 1920.
    desk.server.unplug("DUMMY1");
    ProcessResult on = desk.lumenveil({"--set", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(desk.server.listMonitors(),
              (std::vector<ListedMonitor>{{"DUMMY0", 1920, 1080, 0, 0, true}}));
    EXPECT_NE(desk.server.xrandr({"-q"}).find("current 1920 x 1080"), std::string::npos);
}

TEST(X11StackTest, WithoutItsRememberedLayoutThePanelComesBackLeftOfTheMonitor) {
    X11Desk desk;
    desk.panelAndMonitor();
    ASSERT_EQ(desk.lumenveil({"--set", "off"}).status, 0);
    const std::string memory = desk.sandbox.sessionFolder() + "/panel-layout";
    // The file is damaged between the two commands, so the restore finds a layout it cannot read
    // rather than none. The panel then goes to the origin and the monitor moves right by the
    // panel's width, to 1920. The monitor also stays primary, since nothing says any more that the
    // panel was.
    writeFile(memory, "{ damaged");
    ASSERT_EQ(desk.lumenveil({"--restore"}).status, 0);
    EXPECT_EQ(desk.server.listMonitors(),
              (std::vector<ListedMonitor>{{"DUMMY1", 1280, 1024, 1920, 0, true},
                                          {"DUMMY0", 1920, 1080, 0, 0, false}}));
}

// The monitor left of the panel shrank while the panel was off: the panel comes back beside it,
// not where it was with a strip of nothing between them.
TEST(X11StackTest, AMonitorThatShrankWhileThePanelWasOffLeavesNoGap) {
    X11Desk desk;
    desk.server.markPanel();
    // Makes the smaller mode available now, because the monitor is switched to it below while the
    // panel is off.
    desk.server.xrandr({"--addmode", "DUMMY1", "1280x1024"});
    desk.server.plug("DUMMY1", "1920x1080");
    desk.server.light(
        {"--output", "DUMMY1", "--pos", "0x0", "--output", "DUMMY0", "--pos", "1920x0"});
    ASSERT_EQ(desk.lumenveil({"--set", "off"}).status, 0);
    // The panel was at x = 1920, the monitor's old width. The monitor is now 1280 wide, so the old
    // position would leave 640 empty pixels; the panel is expected at x = 1280, and primary again.
    desk.server.light({"--output", "DUMMY1", "--mode", "1280x1024"});
    ProcessResult on = desk.lumenveil({"--set", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(desk.server.listMonitors(),
              (std::vector<ListedMonitor>{{"DUMMY0", 1920, 1080, 1280, 0, true},
                                          {"DUMMY1", 1280, 1024, 0, 0, false}}));
}

// Layouts users arrange, checked with xrandr after the switch-off and after the switch-on: no
// gap, no overlap, a screen the size of its monitors, and everything back where it was.
TEST(X11StackTest, EveryLayoutClosesUpWhenThePanelGoesAndComesBackWhole) {
    struct Case {
        const char* name;
        std::function<void(X11Desk&)> arrange;
        std::vector<ListedMonitor> off;  // the monitors with the panel off
        const char* offScreen;           // xrandr's "current W x H"
        int dpi = 96;                    // the screen's, as xdpyinfo shows it, after each switch
    };
    const Case cases[] = {
        {"the panel between two monitors",
         [](X11Desk& d) {
             // The three stand at 0, 1920 and 3840. Without the panel DUMMY2 moves from 3840 to
             // 1920, which makes the screen 1920 + 1280 = 3200 wide and as high as the taller
             // monitor, 1080.
             d.server.markPanel();
             d.server.plug("DUMMY1", "1920x1080", "DUMMY0");
             d.server.plug("DUMMY2", "1280x1024", "DUMMY1");
             d.server.light({"--output", "DUMMY1", "--pos", "0x0", "--output", "DUMMY0", "--pos",
                             "1920x0", "--output", "DUMMY2", "--pos", "3840x0"});
         },
         {{"DUMMY1", 1920, 1080, 0, 0, true}, {"DUMMY2", 1280, 1024, 1920, 0, false}},
         "current 3200 x 1080"},
        {"the panel left of two monitors",
         [](X11Desk& d) {
             // Here plug's own placement is enough, each output to the right of the one named.
             // Both monitors move left by the panel's 1920, and the result equals that of the case
             // before.
             d.server.markPanel();
             d.server.plug("DUMMY1", "1920x1080", "DUMMY0");
             d.server.plug("DUMMY2", "1280x1024", "DUMMY1");
         },
         {{"DUMMY1", 1920, 1080, 0, 0, true}, {"DUMMY2", 1280, 1024, 1920, 0, false}},
         "current 3200 x 1080"},
        {"the panel below a monitor",
         [](X11Desk& d) {
             d.server.markPanel();
             d.server.plug("DUMMY1", "1920x1080", "DUMMY0");
             d.server.light(
                 {"--output", "DUMMY1", "--pos", "0x0", "--output", "DUMMY0", "--pos", "0x1080"});
         },
         {{"DUMMY1", 1920, 1080, 0, 0, true}},
         "current 1920 x 1080"},
        {"a panel panning an area larger than its mode",
         [](X11Desk& d) {
             // The panel occupies 2560 pixels across although its mode is 1920 wide, so the
             // monitor starts at 2560. Moving it by the width of the mode would leave it at 640
             // instead of the origin.
             d.server.markPanel();
             d.server.plug("DUMMY1", "1920x1080", "DUMMY0");
             d.server.xrandr({"--output", "DUMMY0", "--panning", "2560x1440", "--output", "DUMMY1",
                              "--pos", "2560x0"});
         },
         {{"DUMMY1", 1920, 1080, 0, 0, true}},
         "current 1920 x 1080"},
        {"a screen the user set to 192 DPI",
         [](X11Desk& d) {
             d.server.markPanel();
             d.server.plug("DUMMY1", "1280x1024", "DUMMY0");
             // X keeps a screen's DPI only as a size in millimetres beside the size in pixels. A
             // switch that changes the pixels must therefore work out new millimetres, or the DPI
             // drifts from 192.
             d.server.xrandr({"--dpi", "192"});
         },
         {{"DUMMY1", 1280, 1024, 0, 0, true}},
         "current 1280 x 1024",
         192},
    };
    // The screen's DPI across and down, as xdpyinfo shows it ("  resolution:    96x96 dots per
    // inch").
    auto resolution = [](const X11Desk& d) {
        ProcessResult info = runProcess({"/usr/bin/xdpyinfo"}, {{"DISPLAY", d.server.display()}});
        const std::size_t at = info.out.find("resolution:");
        // Stays at zero if the line is not found, so the comparison with the expected DPI fails
        // too. The search result is tested before sscanf runs, because adding npos to the pointer
        // would read outside the text.
        std::pair<int, int> dpi{0, 0};
        EXPECT_TRUE(at != std::string::npos &&
                    std::sscanf(info.out.c_str() + at, "resolution: %dx%d", &dpi.first,
                                &dpi.second) == 2)
            << info.out << info.err;
        return dpi;
    };
    // The DPI kept, give or take the rounding of the screen's size to whole millimetres.
    auto near = [](std::pair<int, int> seen, int dpi) {
        // For example, 1024 pixels at 192 DPI are 135.47 mm. Stored as 135 mm they read back as
        // 192.7, which is shown as 193.
        return std::abs(seen.first - dpi) <= 1 && std::abs(seen.second - dpi) <= 1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server and session, so no layout or remembered panel position
        // carries over from the case before. A failed ASSERT ends the whole test, and the cases
        // after it do not run.
        X11Desk desk;
        c.arrange(desk);
        std::vector<ListedMonitor> before = desk.server.listMonitors();
        ProcessResult off = desk.lumenveil({"--set", "off"});
        ASSERT_EQ(off.status, 0) << off.err;
        std::vector<ListedMonitor> seen = desk.server.listMonitors();
        // The cases list the monitors from left to right, while the server's list need not be in
        // that order.
        std::sort(seen.begin(), seen.end(),
                  [](const ListedMonitor& a, const ListedMonitor& b) { return a.x < b.x; });
        EXPECT_EQ(seen, c.off);
        EXPECT_NE(desk.server.xrandr({"-q"}).find(c.offScreen), std::string::npos);
        EXPECT_TRUE(near(resolution(desk), c.dpi)) << "with the panel off";

        ProcessResult on = desk.lumenveil({"--set", "on"});
        ASSERT_EQ(on.status, 0) << on.err;
        // Compared without sorting, so the order of the list has to return along with the
        // positions, sizes and primary flag.
        EXPECT_EQ(desk.server.listMonitors(), before);
        EXPECT_TRUE(near(resolution(desk), c.dpi)) << "with the panel back";
    }
}

// The monitor goes between the read that allowed the switch and the switch itself: under the
// server's grab the switch finds no monitor lit and leaves the panel alone.
TEST(X11StackTest, ASwitchOffWhoseLastMonitorWentSinceTheReadChangesNothing) {
    X11Desk desk;
    desk.server.markPanel();
    desk.server.plug("DUMMY1", "1280x1024");
    ::setenv("DISPLAY", desk.server.display().c_str(), 1);
    std::string error;
    // The display source is driven inside the test process here, because a run of the executable
    // would leave no point between its read and its switch at which to unplug the monitor.
    std::unique_ptr<x11::X11Connection> connection = x11::X11Connection::open(error);
    ASSERT_TRUE(connection) << error;
    x11::X11DisplaySource source(std::move(connection), nullptr);
    std::int32_t readError = 0;
    std::optional<DisplayFacts> facts = source.read(readError);
    ASSERT_TRUE(facts) << readError;
    auto panel = std::find_if(facts->outputs.begin(), facts->outputs.end(),
                              [](const OutputFacts& output) { return output.builtin; });
    ASSERT_NE(panel, facts->outputs.end());

    desk.server.unplug("DUMMY1");  // its CRTC stays lit, as after a real unplug
    // Taken after the unplug, so that any difference found later comes from the switch and not
    // from the monitor's going.
    const std::vector<ListedMonitor> before = desk.server.listMonitors();
    // Uses the panel's ID from the earlier read with no new read in between: the facts are out of
    // date on purpose, and the check made during the switch has to notice.
    std::int32_t status = source.setOutputLit(panel->id, false);
    EXPECT_EQ(source.describeFailure(status),
              "No monitor was lit any more when the switch came (it was unplugged or turned "
              "off).");
    EXPECT_EQ(desk.server.listMonitors(), before) << "nothing changed";
    ::unsetenv("DISPLAY");
}

// An X server gives its clients no time limit: a stopped one would hold every command for ever.
TEST(X11StackTest, AStoppedXServerEndsEveryCommandWithASentence) {
    X11Desk desk;
    desk.panelAndMonitor();
    // A stopped process keeps its sockets open, so the commands get silence rather than a
    // connection error. That makes their own time limit the only way out.
    ASSERT_EQ(::kill(desk.server.pid(), SIGSTOP), 0);
    std::vector<std::unique_ptr<BackgroundProcess>> commands;
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"--status"}, {"--set", "off"}, {"--restore"}}) {
        // All three are started before the first result is awaited, so their 15-second waits run
        // side by side instead of adding up to 45.
        commands.push_back(std::make_unique<BackgroundProcess>(
            desk.sandbox.lumenveilArgv(arguments), desk.environment()));
    }
    for (auto& command : commands) {
        ProcessResult result = command->result();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "The display server did not answer within 15 seconds (it may be busy or "
                  "stopped). Try again in a moment.\n");
    }
    // The server must run again before the status below, which would otherwise end in the same
    // time limit.
    ASSERT_EQ(::kill(desk.server.pid(), SIGCONT), 0);
    EXPECT_EQ(desk.status()["builtinActive"], true) << "nothing was switched";
}

TEST(X11StackTest, TheServersOwnChangesAreWhatTheNextStatusReads) {
    X11Desk desk;
    desk.panelAndMonitor();
    ASSERT_EQ(desk.lumenveil({"--set", "off"}).status, 0);
    // The position matters: the monitor sits at the origin since the switch-off, and a panel lit
    // on top of it would be a mirror, for which a status run exits with 1.
    desk.server.xrandr({"--output", "DUMMY0", "--auto", "--left-of", "DUMMY1"});
    EXPECT_EQ(desk.status()["builtinActive"], true);
    desk.server.xrandr({"--output", "DUMMY0", "--off"});
    EXPECT_EQ(desk.status()["builtinActive"], false);
}

// The function edits a copy of a working desk's environment, so a row spells out only what is
// wrong with it. In the table an exit status of 1 means that no display server could be used, and
// 2 that the setting itself is invalid.
struct BadServerCase {
    const char* name;
    std::function<void(Environment&)> environment;
    int exitStatus;
    const char* sentence;  // what standard error says, in full or from its start
};

void PrintTo(const BadServerCase& c, std::ostream* out) { *out << c.name; }

const BadServerCase kBadServerCases[] = {
    {"noServerOnTheDisplay", [](Environment& e) { e["DISPLAY"] = ":4711"; }, 1,
     "Lumenveil cannot reach the X server at :4711.\n"},
    {"noDisplayWithAuto",
     [](Environment& e) {
         // Both variables go: the desk's environment asks for the x11 stack by name, and the
         // automatic choice is reached only when that request is gone.
         e.erase("DISPLAY");
         e.erase("LUMENVEIL_STACK");
     },
     1,
     "No supported display server was found (No X server was found: DISPLAY is not set); "
     "LUMENVEIL_STACK=rig runs the simulation instead.\n"},
    {"unknownStack", [](Environment& e) { e["LUMENVEIL_STACK"] = "quartz"; }, 2,
     "Unknown display stack \"quartz\": LUMENVEIL_STACK must be auto, gnome, kde, wlroots, x11 or rig.\n"},
};

class X11BadServerTest : public ::testing::TestWithParam<BadServerCase> {};

TEST_P(X11BadServerTest, OneSentenceAndTheStatusForEveryRole) {
    const BadServerCase& c = GetParam();
    X11Desk desk;
    // The server itself is healthy and lit, and only the environment passed to the commands is
    // wrong. That gives the last check something to protect: both monitors must still be listed
    // after the switch-off was tried.
    desk.panelAndMonitor();
    Environment env = desk.environment();
    c.environment(env);
    // The first element spells out its type because the compiler cannot deduce the list's type
    // from nested braces alone; the other two are converted to it.
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"--status"}, {"--set", "off"}, {"--restore"}}) {
        SCOPED_TRACE(arguments[0]);
        ProcessResult result = runProcess(desk.sandbox.lumenveilArgv(arguments), env);
        EXPECT_EQ(result.status, c.exitStatus);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.sentence);
    }
    // The panel was never touched.
    EXPECT_EQ(monitorNames(desk.server.listMonitors()),
              (std::vector<std::string>{"DUMMY0", "DUMMY1"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, X11BadServerTest, ::testing::ValuesIn(kBadServerCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(X11StackTest, AServerWithoutRandRGetsOneSentence) {
    // X11Desk starts its server without extra arguments, so this test puts together its own
    // server, sandbox and environment.
    XorgDummyServer withoutRandR({"-extension", "RANDR"});
    Sandbox sandbox;
    Environment env = sandbox.environment();
    env["LUMENVEIL_STACK"] = "x11";
    env["DISPLAY"] = withoutRandR.display();
    ProcessResult result = runProcess(sandbox.lumenveilArgv({"--status"}), env);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "The X server at " + withoutRandR.display() +
                              " has no RandR extension, which Lumenveil needs.\n");
}

TEST(X11StackTest, AStatusReadLoadsNoBrightnessLibrary) {
    X11Desk desk;
    desk.panelAndMonitor();
    Environment env = desk.environment();
    env["LD_DEBUG"] = "files";  // the loader names every library it maps, on standard error
    ProcessResult result = runProcess(desk.sandbox.lumenveilArgv({"--status"}), env);
    ASSERT_EQ(result.status, 0) << result.err;
    // Guards the check below: if the loader wrote no trace, the absence of libddcutil would prove
    // nothing. Standard error holds the trace here, so it is searched and not compared with a
    // sentence.
    EXPECT_NE(result.err.find("libxcb-randr"), std::string::npos) << "the trace is there";
    EXPECT_EQ(result.err.find("libddcutil"), std::string::npos)
        << "libddcutil is for brightness alone, not for every role on its way out";
}

}  // namespace
}  // namespace lv::test
