// --status, --help, --version and dispatch through the built executable on its own rig.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/entry-point.h"
#include "recovery/session-identity.h"
#include "support/process-runner.h"

namespace lv {
namespace {

// Checks the output of the built executable against complete expected texts, so an added key or
// changed spacing counts as a failure. One process prepares the rig and another reads it, which
// means that state passes between them only through files in the sandbox. Most tests build their
// expectation with statusText and hand it to expectStatus, which also demands an empty stderr. The
// last test covers which option wins when several are given.
constexpr const char* kMirrorMessage =
    "Set your monitor to an extended display in the rig before turning the built-in "
    "screen off.\n";

// The keys are printed in alphabetical order, which is not the order of the parameters: canDisable
// comes last here but is printed before externalCount and lidClosed.
std::string statusText(std::uint32_t id, bool active, bool online, int externals, bool lid,
                       bool canDisable) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    return std::string("{\n") +
           "  \"backend\": \"Lumenveil simulated display backend 1\",\n" +
           "  \"builtinActive\": " + flag(active) + ",\n" +
           "  \"builtinID\": " + std::to_string(id) + ",\n" +
           "  \"builtinOnline\": " + flag(online) + ",\n" +
           "  \"canDisable\": " + flag(canDisable) + ",\n" +
           "  \"externalCount\": " + std::to_string(externals) + ",\n" +
           "  \"lidClosed\": " + flag(lid) + "\n}\n";
}

void expectStatus(const test::ProcessResult& result, const std::string& expected) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
}

TEST(StatusCommand, LaptopAloneThenWithAMonitor) {
    test::Sandbox sandbox;
    // A missing rig is created as a laptop.
    expectStatus(sandbox.lumenveil({"--status"}), statusText(1, true, true, 0, false, false));
    // plug prints the ID of the new display: 2, since the panel has 1.
    EXPECT_EQ(sandbox.rigOK({"plug"}), "2\n");
    expectStatus(sandbox.lumenveil({"--status"}), statusText(1, true, true, 1, false, true));
}

TEST(StatusCommand, MirroringOfEveryKindFailsWithoutJSON) {
    // The first setup uses the rig's own command; the others set a single field each, on the panel
    // or on the monitor, to show that one mark is enough.
    const std::vector<std::vector<std::string>> setups = {
        {"mirror", "on"},
        {"set", "displays.1.mirrorsDisplay", "1"},
        {"set", "displays.0.inMirrorSet", "true"},
        {"set", "displays.1.inHWMirrorSet", "true"},
    };
    for (const auto& setup : setups) {
        // A new sandbox for each setup, so that no mark from an earlier one can cause the failure.
        test::Sandbox sandbox;
        sandbox.rigOK({"reset", "desk"});
        sandbox.rigOK(setup);
        test::ProcessResult result = sandbox.lumenveil({"--status"});
        EXPECT_EQ(result.status, 1) << setup[1];
        EXPECT_EQ(result.out, "") << setup[1];
        EXPECT_EQ(result.err, kMirrorMessage) << setup[1];
    }
}

TEST(StatusCommand, UnknownLidForbidsSwitchingWithoutFailing) {
    test::Sandbox sandbox;
    sandbox.rigOK({"reset", "desk"});
    sandbox.rigOK({"lid", "unknown"});
    // An unknown lid is printed as lidClosed false, just like an open one; only canDisable being
    // false tells them apart.
    expectStatus(sandbox.lumenveil({"--status"}), statusText(1, true, true, 1, false, false));
    sandbox.rigOK({"lid", "closed"});
    expectStatus(sandbox.lumenveil({"--status"}), statusText(1, true, true, 1, true, false));
}

TEST(StatusCommand, PanelOffIsRecognisedByTheCachedID) {
    test::Sandbox sandbox;
    sandbox.rigOK({"reset", "desk"});
    // The panel keeps its entry in the rig but is neither online nor active, so its ID has to come
    // from elsewhere.
    sandbox.rigOK({"set", "displays.0.online", "false"});
    sandbox.rigOK({"set", "displays.0.active", "false"});
    // The two texts differ only in builtinID: 1 when the panel is recognised, 0 when it is not.
    const std::string off = statusText(1, false, false, 1, false, false);
    const std::string unknown = statusText(0, false, false, 1, false, false);

    expectStatus(sandbox.lumenveil({"--status"}), unknown);
    expectStatus(sandbox.lumenveil({"--builtin-id", "1", "--status"}), off);

    // The ID the app remembered in this boot session is used, one from another session is not.
    std::string saved = "{\"CachedDisplaySession\": \"" + sessionID() +
                        "\", \"CachedBuiltinDisplayID\": 1}";
    std::filesystem::create_directories(sandbox.folder().file("config/lumenveil"));
    test::writeFile(sandbox.preferencesPath(), saved);
    expectStatus(sandbox.lumenveil({"--status"}), off);
    // An ID that is not a number is ignored and the saved one is used. The 0 in the next line is a
    // number, so it overrides the saved 1 and leaves the panel unknown.
    expectStatus(sandbox.lumenveil({"--builtin-id", "x", "--status"}), off);
    expectStatus(sandbox.lumenveil({"--builtin-id", "0", "--status"}), unknown);

    test::writeFile(sandbox.preferencesPath(),
                    "{\"CachedDisplaySession\": \"another-boot\", \"CachedBuiltinDisplayID\": 1}");
    expectStatus(sandbox.lumenveil({"--status"}), unknown);
}

TEST(StatusCommand, CountsOnlyMonitorsThatAFramebufferDescribes) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;
        int externals;
    };
    // Index 1 is the framebuffer that plug adds on a laptop, whose panel comes first. The setups
    // therefore plug the monitor in before they change it.
    const char* productID = "framebuffers.1.properties.DisplayAttributes.ProductAttributes.ProductID";
    const char* serial =
        "framebuffers.1.properties.DisplayAttributes.ProductAttributes.SerialNumber";
    // In the last case the second monitor has no framebuffer of its own, but the first one's
    // describes both, so the count is 2. With 555 against 556 the only framebuffer describes
    // another monitor and the count is 0.
    const Case cases[] = {
        {"no framebuffer", {{"plug", "--no-framebuffer"}}, 0},
        {"no product ID", {{"plug"}, {"unset", productID}}, 0},
        {"serial 0 matches any serial", {{"plug", "--serial", "555"}, {"set", serial, "0"}}, 1},
        {"serial mismatch", {{"plug", "--serial", "555"}, {"set", serial, "556"}}, 0},
        {"two identical monitors",
         {{"plug", "--serial", "0"}, {"plug", "--serial", "0", "--no-framebuffer"}}, 2},
    };
    for (const Case& c : cases) {
        test::Sandbox sandbox;
        sandbox.rigOK({"reset", "laptop"});
        for (const auto& step : c.setup) sandbox.rigOK(step);
        // The panel is on and the lid open in all cases, so canDisable depends on the count alone.
        expectStatus(sandbox.lumenveil({"--status"}),
                     statusText(1, true, true, c.externals, false, c.externals > 0));
    }
}

TEST(StatusCommand, PendingChangesResolveOnReadInAnotherProcess) {
    test::Sandbox sandbox;
    sandbox.rigOK({"reset", "desk"});
    // The time lies far in the future, so the first status still shows the panel active. Setting
    // it to 0 makes the change due, and the next read applies it: the panel turns inactive but
    // stays online.
    sandbox.rigOK({"set", "pending",
                   R"([{"kind":"topology","display":1,"enabled":false,"atMs":9000000000000000}])"});
    expectStatus(sandbox.lumenveil({"--status"}), statusText(1, true, true, 1, false, true));
    sandbox.rigOK({"set", "pending.0.atMs", "0"});
    expectStatus(sandbox.lumenveil({"--status"}), statusText(1, false, true, 1, false, false));
}

TEST(StatusCommand, AnUnreadableRigFailsAndIsKept) {
    test::Sandbox sandbox;
    // JSON that breaks off in the middle. Unlike a missing rig, which is replaced by a laptop, a
    // damaged one is reported and kept byte for byte.
    test::writeFile(sandbox.rigPath(), "{\"displays\": [");
    test::ProcessResult result = sandbox.lumenveil({"--status"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "The rig file " + sandbox.rigPath() +
                              " is not a valid rig; fix it or run 'lumenveil-rig reset'.\n");
    EXPECT_EQ(test::readFile(sandbox.rigPath()), "{\"displays\": [");
}

TEST(StatusCommand, UnwritableOutputIsAFailure) {
    test::Sandbox sandbox;
    // /dev/full can be opened like any file but fails each write with "No space left on device",
    // so the command must notice the failed output and not report success.
    std::vector<std::string> argv = {"/bin/sh", "-c", std::string(LUMENVEIL_EXE) +
                                                          " --status > /dev/full"};
    test::ProcessResult result = test::runProcess(argv, sandbox.environment());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Cannot write the result: No space left on device.\n");
}

TEST(Dispatch, HelpVersionAndTheOrderOfRules) {
    const std::string help = std::string(kHelpText) + "\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    };
    // No rig is set up: the first run that needs one creates the laptop. The rows can share it
    // because --restore loses to the other option in both rows that have it.
    test::Sandbox sandbox;
    const std::string status = statusText(1, true, true, 0, false, false);
    // --status wins over --help and --restore although they are also given, and --version wins
    // over --status and --restore. An unknown option or a bad guardian PID prints the help on
    // stdout, with status 2 and nothing on stderr.
    const Case cases[] = {
        {{"--help"}, 0, help},
        {{"--bogus"}, 2, help},
        {{"--guardian", "abc"}, 2, help},
        {{"--status", "--help"}, 0, status},
        {{"--status", "--restore"}, 0, status},
        {{"--restore", "--version"}, 0, "Lumenveil 0.1.0\n"},
        {{"--version", "--status"}, 0, "Lumenveil 0.1.0\n"},
    };
    for (const Case& c : cases) {
        test::ProcessResult result = sandbox.lumenveil(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[0];
        EXPECT_EQ(result.out, c.out) << c.arguments[0];
        EXPECT_EQ(result.err, "") << c.arguments[0];
    }
    // Counts the newline appended above as well, so kHelpText itself holds 11.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 12);
}

}  // namespace
}  // namespace lv
