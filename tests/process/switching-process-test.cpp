// --set and --restore in real processes sharing one rig and one session folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/process-runner.h"

namespace lv {
namespace {

constexpr const char* kRestored = "Built-in display restored.\n";
constexpr const char* kTurnedOff = "Built-in display turned off.\n";
constexpr const char* kCanceled = "Display-off canceled by a restore request.\n";

class SwitchingTest : public ::testing::Test {
protected:
    void SetUp() override { sandbox.rigOK({"reset", "desk"}); }

    void expectResult(const test::ProcessResult& result, int status, const std::string& out,
                      const std::string& err) {
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.out, out);
        EXPECT_EQ(result.err, err);
    }

    test::Sandbox sandbox;
};

TEST_F(SwitchingTest, SwitchesOffAndOnAndRejectsABadDirection) {
    expectResult(sandbox.lumenveil({"--set", "off"}), 0, kTurnedOff, "");
    EXPECT_FALSE(sandbox.panelActive());
    expectResult(sandbox.lumenveil({"--set", "on", "--builtin-id", "1"}), 0, kRestored, "");
    EXPECT_TRUE(sandbox.panelActive());
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--set"}, {"--set", "yes"}, {"--set", "ON"}, {"--builtin-id", "1", "--set"}}) {
        expectResult(sandbox.lumenveil(arguments), 2, "", "Expected --set on or off\n");
    }
}

TEST_F(SwitchingTest, RefusesToSwitchOffWhileARestoreIsRequestedOrTheSystemSleeps) {
    const std::string folder = sandbox.sessionFolder();
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::vector<std::pair<const char*, std::string>> blockers = {
        {"restore marker", folder + "/restore-request"},
        {"sleeping", folder + "/sleeping"},
    };
    for (const auto& [name, path] : blockers) {
        test::writeFile(path, "4B1C");
        expectResult(sandbox.lumenveil({"--set", "off"}), 1, "", kCanceled);
        EXPECT_TRUE(sandbox.panelActive()) << name;
        ::unlink(path.c_str());
    }
    // A marker that cannot be read counts as a request too.
    ASSERT_EQ(::mkdir((folder + "/restore-request").c_str(), 0700), 0);
    expectResult(sandbox.lumenveil({"--set", "off"}), 1, "", kCanceled);
    // Switching on is never held back.
    expectResult(sandbox.lumenveil({"--set", "on"}), 0, kRestored, "");
}

TEST_F(SwitchingTest, ADelayBeyondRangeIsARigThatCannotBeReadNotAnInstantChange) {
    const std::string before = sandbox.rigOK({"show"});
    test::ProcessResult refused = sandbox.rig({"set", "delays.topologyMs", "1e300"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "The rig cannot hold that value: the field delays.topologyMs must be null or a "
              "whole number from 0 to 1000000000000000.\n");
    EXPECT_EQ(sandbox.rigOK({"show"}), before);

    // Written by hand, it reaches the worker: once converted without a check, it made the
    // change show at once and the panel "turned off".
    sandbox.rigOK({"reset", "desk"});
    std::string text = test::readFile(sandbox.rigPath());
    const std::string delay = "\"topologyMs\": 30";
    ASSERT_NE(text.find(delay), std::string::npos) << text;
    text.replace(text.find(delay), delay.size(), "\"topologyMs\": 1e300");
    test::writeFile(sandbox.rigPath(), text);
    expectResult(sandbox.lumenveil({"--set", "off"}), 1, "",
                 "Cannot read active displays (macOS error 1000).\n");
    EXPECT_EQ(test::readFile(sandbox.rigPath()), text) << "nothing was switched";
    test::ProcessResult show = sandbox.rig({"show"});
    EXPECT_EQ(show.status, 1);
    EXPECT_NE(show.err.find("is not a valid rig (the field delays.topologyMs must be"),
              std::string::npos)
        << show.err;
}

TEST_F(SwitchingTest, ARestoreDuringASwitchOffWins) {
    // A slow topology change keeps the switch-off under way long enough to interrupt it.
    sandbox.rigOK({"set", "delays.topologyMs", "600"});
    test::BackgroundProcess worker(sandbox.lumenveilArgv({"--set", "off"}), sandbox.environment());
    ASSERT_TRUE(test::eventually([&] {
        return test::readFile(sandbox.rigPath()).find("\"kind\": \"topology\"") != std::string::npos;
    })) << "the worker started its change";

    expectResult(sandbox.lumenveil({"--restore"}), 0, kRestored, "");
    expectResult(worker.result(), 1, "", "");
    EXPECT_TRUE(sandbox.panelActive());
}

TEST_F(SwitchingTest, ASecondChangeGivesUpWhenTheLockStaysTaken) {
    const std::string folder = sandbox.sessionFolder();
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string lock = folder + "/mutation.lock";
    test::writeFile(lock, "");
    ::chmod(lock.c_str(), 0600);
    test::BackgroundProcess holder({"/usr/bin/flock", "-x", lock, "/bin/sleep", "8"},
                                   sandbox.environment());
    ASSERT_TRUE(test::eventually([&] {
        return test::runProcess({"/usr/bin/flock", "-n", lock, "/bin/true"}, {}).status != 0;
    }));
    const std::string rigBefore = test::readFile(sandbox.rigPath());

    expectResult(sandbox.lumenveil({"--set", "off"}), 1, "",
                 "Another display change is still running. Wait a moment, then use Restore "
                 "Built-in Display.\n");
    EXPECT_EQ(test::readFile(sandbox.rigPath()), rigBefore) << "the rig was never touched";
}

TEST_F(SwitchingTest, RestoreWorksWithoutAnAppAndTurnsAutomaticSwitchingOff) {
    sandbox.lumenveil({"--set", "off"});
    expectResult(sandbox.lumenveil({"--restore", "--builtin-id", "1"}), 0, kRestored, "");
    EXPECT_TRUE(sandbox.panelActive());
    EXPECT_NE(test::readFile(sandbox.preferencesPath()).find("\"AutomaticSwitching\": false"),
              std::string::npos);
    // The request stays published: no switch-off until someone withdraws it.
    expectResult(sandbox.lumenveil({"--set", "off"}), 1, "", kCanceled);

    // With the lid closed there is nothing to bring back, and that counts as restored.
    sandbox.rigOK({"lid", "closed"});
    sandbox.rigOK({"set", "faults.powerOn", "-536870206"});
    expectResult(sandbox.lumenveil({"--restore"}), 0, kRestored, "");
}

TEST_F(SwitchingTest, RestoreReportsWhatItCannotDo) {
    sandbox.rigOK({"set", "faults.powerOn", "-536870206"});
    expectResult(sandbox.lumenveil({"--restore"}), 1, "",
                 "macOS has not confirmed that the built-in screen is restored (panel 0xe00002c2, "
                 "layout 0). Try the restore shortcut again or close and reopen the lid.\n");

    ASSERT_EQ(::chmod(sandbox.sessionFolder().c_str(), 0755), 0);
    expectResult(sandbox.lumenveil({"--restore"}), 1, "",
                 "Lumenveil's session folder has unexpected permissions. Display switching has "
                 "been stopped.\n");
}

TEST_F(SwitchingTest, ALockFileTheUserCannotOpenIsReported) {
    // Checked as an unprivileged user: root could open a read-only file for writing.
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chmod(sandbox.folder().path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sandbox.runtimePath().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sandbox.rigPath().c_str(), 0644), 0);
    const std::string folder = sandbox.sessionFolder(kNobody);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    test::writeFile(folder + "/mutation.lock", "");
    ASSERT_EQ(::chmod((folder + "/mutation.lock").c_str(), 0400), 0);
    ASSERT_EQ(::chown((folder + "/mutation.lock").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);

    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups"};
    for (const std::string& part : sandbox.lumenveilArgv({"--set", "on"})) argv.push_back(part);
    expectResult(test::runProcess(argv, sandbox.environment()), 1, "",
                 "Lumenveil recovery coordination could not open the display lock: Permission "
                 "denied.\n");
}

}  // namespace
}  // namespace lv
