// The wlroots stack against sway 1.9 itself (wlroots 0.17, headless), each change checked with
// wlr-randr, the wlroots family's own client.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "wlroots/sway-desk.h"

namespace lv::test {
namespace {

// The heads as wlr-randr shows them, laid out by `arguments` first.
std::vector<SeenHead> arranged(const SwayDesk& desk, const std::vector<std::string>& arguments) {
    // With no arguments the heads stay as sway laid them out at its start.
    if (!arguments.empty()) {
        ProcessResult done = desk.wlrRandr(arguments);
        // The function returns a value, so a fatal ASSERT cannot be used here: a refusal is
        // recorded as a failure and the caller goes on with the heads as they are.
        if (done.status != 0) ADD_FAILURE() << "wlr-randr refused: " << done.err;
    }
    return desk.heads();
}

// No gap and no overlap between the enabled heads, and the desktop beginning at 0,0, as the
// switch-off must leave it.
void expectAdjacentFromOrigin(const std::vector<SeenHead>& heads) {
    // Starting from INT32_MAX makes a desk with no enabled head fail the checks below, since
    // neither edge then comes to 0.
    int left = INT32_MAX;
    int top = INT32_MAX;
    int right = 0;
    for (const SeenHead& head : heads) {
        if (!head.enabled) continue;
        left = std::min(left, head.x);
        top = std::min(top, head.y);
        // Positions are in the compositor's logical units while the width is in pixels, hence the
        // division: a 1920 pixel head at scale 2 takes 960 units.
        right = std::max(right, head.x + static_cast<int>(head.width / head.scale));
    }
    EXPECT_EQ(left, 0) << ::testing::PrintToString(heads);
    EXPECT_EQ(top, 0) << ::testing::PrintToString(heads);
    // With the left edge at 0, the right edge equals the sum of the widths when the heads stand
    // side by side. Two 1920 wide heads at 0 and 1920 give 3840 for both; moving the second to
    // 2000 makes the right edge 3920 against 3840, and moving it to 1800 makes it 3720.
    int covered = 0;
    for (const SeenHead& head : heads) {
        if (head.enabled) covered += static_cast<int>(head.width / head.scale);
    }
    EXPECT_EQ(right, covered) << "side by side, no gap, no overlap: "
                              << ::testing::PrintToString(heads);
}

TEST(WlrootsStackTest, HeadlessHeadsAloneNeverMakeAPanelToSwitch) {
    SwayDesk desk;
    // Kept to compare with the heads after the refused switch-off: the exit status alone would not
    // show that the layout stayed untouched.
    const std::vector<SeenHead> before = desk.heads();
    ASSERT_EQ(before.size(), 2u);
    nlohmann::json status = desk.status();
    EXPECT_EQ(status["backend"], "Lumenveil wlroots display backend 1");
    EXPECT_EQ(status["builtinID"], 0) << "no connector of a panel";
    EXPECT_EQ(status["externalCount"], 0) << "no make, model or serial: no physical monitor";
    EXPECT_EQ(status["canDisable"], false);
    EXPECT_EQ(desk.lumenveil({"--set", "off"}).status, 1);
    EXPECT_EQ(desk.heads(), before) << "nothing was switched";
}

// A desk and what --status must report of it. HEADLESS-1 plays the panel, and the other heads are
// the monitors.
struct StatusCase {
    const char* name;
    int heads;
    std::vector<std::string> wlrRandr;  // what the user changed first
    bool builtinActive;
    // Counts lit monitors only: three heads with HEADLESS-3 off give 1.
    int externalCount;
    // True only with the panel lit and at least one monitor lit beside it, so either one being off
    // makes it false.
    bool canDisable;
};

// googletest finds this by the type's namespace and shows the case's name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class WlrootsStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(WlrootsStatusTest, ReadsTheDeskAsWlrRandrShowsIt) {
    const StatusCase& c = GetParam();
    SwayDesk desk(c.heads);
    desk.namePanelAndMonitors();
    // The user's change comes before --status runs, so the report is compared with a desk already
    // in its final state.
    const std::vector<SeenHead> heads = arranged(desk, c.wlrRandr);
    ProcessResult result = desk.lumenveil({"--status"});
    // Fatal, because the output of a failed run may not be JSON and the parse below would throw.
    ASSERT_EQ(result.status, 0) << result.err << ::testing::PrintToString(heads);
    nlohmann::json status = nlohmann::json::parse(result.out);
    EXPECT_EQ(status["backend"], "Lumenveil wlroots display backend 1");
    // The panel keeps an ID even when it is disabled, as the panelDisabled case needs.
    EXPECT_NE(status["builtinID"], 0);
    EXPECT_EQ(status["builtinActive"], c.builtinActive) << ::testing::PrintToString(heads);
    EXPECT_EQ(status["externalCount"], c.externalCount);
    EXPECT_EQ(status["canDisable"], c.canDisable);
}

const StatusCase kStatusCases[] = {
    {"panelAndMonitor", 2, {}, true, 1, true},
    {"panelAndTwoMonitors", 3, {}, true, 2, true},
    {"scaledMonitor", 2, {"--output", "HEADLESS-2", "--scale", "2"}, true, 1, true},
    {"rotatedMonitor", 2, {"--output", "HEADLESS-2", "--transform", "90"}, true, 1, true},
    {"monitorDisabled", 2, {"--output", "HEADLESS-2", "--off"}, true, 0, false},
    {"panelDisabled", 2, {"--output", "HEADLESS-1", "--off"}, false, 1, false},
    {"oneOfTwoMonitorsDisabled", 3, {"--output", "HEADLESS-3", "--off"}, true, 1, true},
};

// The case's name becomes the end of the test's name, so it must be unique in the table and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Desks, WlrootsStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& param) { return std::string(param.param.name); });

struct LayoutCase {
    const char* name;
    int heads;
    std::vector<std::string> wlrRandr;  // the user's layout
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class WlrootsLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Off leaves the monitors side by side from 0,0; on and --restore from other processes bring
// back exactly the layout the user had.
TEST_P(WlrootsLayoutTest, OffLeavesNoGapAndOnBringsTheLayoutBackExactly) {
    const LayoutCase& c = GetParam();
    SwayDesk desk(c.heads);
    desk.namePanelAndMonitors();
    // Taken after the user's layout is applied: both ways back are measured against this, and the
    // second round can start from it only because the first restored it.
    const std::vector<SeenHead> before = arranged(desk, c.wlrRandr);
    ASSERT_TRUE(desk.enabled("HEADLESS-1"));

    // --restore last: the request it leaves holds off every switch-off until an app takes it.
    for (const char* back : {"--set on", "--restore"}) {
        SCOPED_TRACE(back);
        ProcessResult off = desk.lumenveil({"--set", "off"});
        ASSERT_EQ(off.status, 0) << off.err;
        const std::vector<SeenHead> dark = desk.heads();
        EXPECT_FALSE(desk.enabled("HEADLESS-1")) << ::testing::PrintToString(dark);
        expectAdjacentFromOrigin(dark);
        // Asked of a new process, which has to work out from the desk that the panel is off.
        EXPECT_EQ(desk.status()["builtinActive"], false);

        std::vector<std::string> arguments{back};
        // The loop's string serves as the trace label, but the command line needs the option and
        // its value as two arguments.
        if (arguments[0] == "--set on") arguments = {"--set", "on"};
        ProcessResult on = desk.lumenveil(arguments);
        ASSERT_EQ(on.status, 0) << on.err;
        EXPECT_EQ(desk.heads(), before);
    }
}

// The positions fit 1920x1080 heads. At scale 2 the monitor is 540 units high, so the panel below
// it starts at y 540; a panel turned by 90 degrees is 1080 wide, so the monitor beside it starts
// at x 1080.
const LayoutCase kLayoutCases[] = {
    {"panelLeftOfMonitor", 2, {}},
    {"panelRightOfMonitor",
     2,
     {"--output", "HEADLESS-2", "--pos", "0,0", "--output", "HEADLESS-1", "--pos", "1920,0"}},
    {"panelBetweenMonitors",
     3,
     {"--output", "HEADLESS-2", "--pos", "0,0", "--output", "HEADLESS-1", "--pos", "1920,0",
      "--output", "HEADLESS-3", "--pos", "3840,0"}},
    {"panelBelowAScaledMonitor",
     2,
     {"--output", "HEADLESS-2", "--pos", "0,0", "--scale", "2", "--output", "HEADLESS-1", "--pos",
      "0,540"}},
    {"rotatedPanelBesideAMonitor",
     2,
     {"--output", "HEADLESS-1", "--pos", "0,0", "--transform", "90", "--output", "HEADLESS-2",
      "--pos", "1080,0"}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, WlrootsLayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& param) { return std::string(param.param.name); });

// sway takes a configuration that disables its last enabled output, and shows nothing; the
// panel stays on when it is the only head lit.
TEST(WlrootsStackTest, TheLastEnabledHeadIsNeverSwitchedOff) {
    SwayDesk desk;
    desk.namePanelAndMonitors();
    // Turned off by wlr-randr and not by Lumenveil, which must notice by itself that the panel is
    // the last head lit.
    ASSERT_EQ(desk.wlrRandr({"--output", "HEADLESS-2", "--off"}).status, 0);
    ProcessResult off = desk.lumenveil({"--set", "off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_TRUE(desk.enabled("HEADLESS-1")) << ::testing::PrintToString(desk.heads());
}

// A monitor unplugged while the panel was off: on brings the panel back, beside what is left.
TEST(WlrootsStackTest, OnAfterAMonitorWentAwayLightsThePanelBesideTheOthers) {
    // Three heads, so that HEADLESS-2 is still lit once HEADLESS-3 is gone.
    SwayDesk desk(3);
    desk.namePanelAndMonitors();
    ASSERT_EQ(desk.lumenveil({"--set", "off"}).status, 0);
    desk.unplug("HEADLESS-3");
    ProcessResult on = desk.lumenveil({"--set", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    const std::vector<SeenHead> heads = desk.heads();
    EXPECT_TRUE(desk.enabled("HEADLESS-1")) << ::testing::PrintToString(heads);
    // The earlier layout included the lost monitor and cannot come back exactly, so only adjacency
    // is checked; the panel may stand on either side.
    expectAdjacentFromOrigin(heads);
}

TEST(WlrootsStackTest, AStoppedSwayIsSaidAsSuchAndAnswersAgainOnceItGoesOn) {
    SwayDesk desk;
    desk.namePanelAndMonitors();
    // A stopped sway still has its socket, so connecting works and only the answer is missing.
    // That is why the message differs from the one for a compositor that cannot be reached.
    desk.signalSway(SIGSTOP);
    ProcessResult stopped = desk.lumenveil({"--status"});
    // The command has already ended with its result captured, so sway can go on before the checks;
    // the last one needs it to answer.
    desk.signalSway(SIGCONT);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.err,
              "The Wayland compositor did not answer in time (it may be busy or stopped). Try "
              "again in a moment.\n");
    EXPECT_EQ(desk.status()["builtinActive"], true);
}

TEST(WlrootsStackTest, AutoFindsSwayAndWlrootsWithoutItSaysWhy) {
    SwayDesk desk;
    Environment env = desk.environment();
    // Without the variable the program has to choose the stack itself from the session it finds.
    env.erase("LUMENVEIL_STACK");
    ProcessResult found = runProcess(desk.sandbox.lumenveilArgv({"--status"}), env);
    EXPECT_EQ(statusOf(found)["backend"], "Lumenveil wlroots display backend 1");

    env["LUMENVEIL_STACK"] = "wlroots";
    // A display name with no socket behind it. The stack is named outright here, so the error has
    // to be the wlroots stack's own.
    env["WAYLAND_DISPLAY"] = desk.waylandDisplay() + "-none";
    ProcessResult missing = runProcess(desk.sandbox.lumenveilArgv({"--status"}), env);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "Lumenveil cannot reach the Wayland compositor (WAYLAND_DISPLAY): is this a "
              "Wayland session?\n");
}

}  // namespace
}  // namespace lv::test
