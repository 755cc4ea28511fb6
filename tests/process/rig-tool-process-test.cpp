/*
 * Runs the rig tool as a separate process and checks its exit status, its output and the rig file
 * it leaves behind. Each test has its own sandbox, and the commands within a test build on one
 * another through that file. Wrong arguments end with status 2 and an unreadable rig with status
 * 1, and in both cases the file must stay as it was.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process-runner.h"

namespace lv {
namespace {

TEST(RigTool, BadArgumentsGetOneLineAndStatus2AndChangeNothing) {
    test::Sandbox sandbox;
    sandbox.rigOK({"reset", "laptop"});
    const std::string before = test::readFile(sandbox.rigPath());
    // Several rows are wrong only for the laptop rig, which has a single display: there is no 99
    // to unplug, 1 is the panel itself, mirroring has no second display, and displays.7 is past
    // the end. Others are well-formed JSON with a value the rig does not accept, such as an ID of
    // -1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"reset", "office"},
        {"show", "extra"},
        {"plug", "--vendor"},
        {"plug", "--vendor", "x"},
        {"plug", "--model", "-3"},
        {"plug", "--shiny"},
        {"unplug"},
        {"unplug", "99"},
        {"unplug", "1"},
        {"lid", "ajar"},
        {"mirror", "on"},
        {"mirror", "sideways"},
        {"sleep", "now"},
        {"set", "arm64"},
        {"set", "arm64", "{"},
        {"set", "displays.7.active", "true"},
        {"set", "delays.topologyMs", "1e300"},
        {"set", "displays.0.id", "-1"},
        {"unset", "nothing.here"},
    };
    for (const auto& arguments : cases) {
        test::ProcessResult result = sandbox.rig(arguments);
        std::string shown = arguments.empty() ? "(none)" : arguments[0];
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(test::readFile(sandbox.rigPath()), before) << shown;
    }
}

TEST(RigTool, CommandsShapeTheSharedRig) {
    test::Sandbox sandbox;
    sandbox.rigOK({"reset", "desk"});
    // Plugging prints the new display's ID. The desk already uses 1 and 2, so this one gets 3.
    EXPECT_EQ(sandbox.rigOK({"plug", "--vendor", "1", "--model", "2", "--serial", "3", "--name",
                             "Studio", "--main"}),
              "3\n");
    sandbox.rigOK({"lid", "closed"});
    sandbox.rigOK({"sleep"});
    sandbox.rigOK({"set", "faults.activeList", "1000"});
    // Removing the desk's own monitor moves Studio from index 2 to index 1, in the displays and in
    // the framebuffers alike, which is where the checks below look.
    sandbox.rigOK({"unplug", "2"});
    auto rig = nlohmann::json::parse(sandbox.rigOK({"show"}));
    ASSERT_EQ(rig["displays"].size(), 2u);
    EXPECT_EQ(rig["displays"][1]["name"], "Studio");
    EXPECT_EQ(rig["displays"][1]["main"], true);
    EXPECT_EQ(rig["framebuffers"][1]["properties"]["DisplayAttributes"]["ProductAttributes"]
                 ["SerialNumber"],
              3);
    EXPECT_EQ(rig["rootDomain"]["AppleClamshellState"], true);
    EXPECT_EQ(rig["sleeping"], true);
    EXPECT_EQ(rig["faults"]["activeList"], 1000);

    sandbox.rigOK({"wake"});
    sandbox.rigOK({"unplug", "--all"});
    sandbox.rigOK({"unset", "faults.activeList"});
    rig = nlohmann::json::parse(sandbox.rigOK({"show"}));
    // Unplugging all leaves the built-in panel in place.
    EXPECT_EQ(rig["displays"].size(), 1u);
    EXPECT_EQ(rig["sleeping"], false);
}

TEST(RigTool, ADamagedRigIsReportedNotReplacedUntilReset) {
    test::Sandbox sandbox;
    test::writeFile(sandbox.rigPath(), "not json");
    // One command only reads and the other would write, so both ways of touching a damaged file
    // are covered.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"show"}, std::vector<std::string>{"plug"}}) {
        test::ProcessResult result = sandbox.rig(arguments);
        EXPECT_EQ(result.status, 1) << arguments[0];
        EXPECT_NE(result.err.find("is not a valid rig"), std::string::npos) << result.err;
    }
    EXPECT_EQ(test::readFile(sandbox.rigPath()), "not json");
    sandbox.rigOK({"reset"});
    EXPECT_EQ(nlohmann::json::parse(sandbox.rigOK({"show"}))["displays"].size(), 1u);
}

}  // namespace
}  // namespace lv
