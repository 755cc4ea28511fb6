// The guardian in real processes: it must bring the panel back whatever happened to its app.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/process-runner.h"

namespace lv {
namespace {

// A child of the test that waits to be killed: a stand-in for the app, or a stranger.
class FakeParent {
public:
    // The child never leaves this constructor, so it cannot run the rest of the test as a second
    // copy. The loop puts it back to sleep if pause() returns after a handled signal.
    FakeParent() {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) ::pause();
        }
    }
    // Each object owns one child process; a copy would kill and wait for the same PID a second
    // time.
    FakeParent(const FakeParent&) = delete;
    FakeParent& operator=(const FakeParent&) = delete;
    // Kills and reaps a child that is still owned, so none outlives its test. After reap() the PID
    // may already belong to another process, so it is not signalled again.
    ~FakeParent() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    pid_t pid() const { return pid_; }
    // The child stays a zombie, with its PID still taken, until reap() is called.
    void kill() { ::kill(pid_, SIGKILL); }
    // Blocks until the child has ended, which it does not do by itself: call kill() first.
    void reap() {
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Every test starts with the panel already off and a monitor plugged in, so a panel found active
// later shows that something restored it. A failed assertion in SetUp keeps the test body from
// running.
class GuardianTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.rigOK({"reset", "desk"});
        ASSERT_EQ(sandbox.lumenveil({"--set", "off"}).status, 0);
        readyFile = sandbox.runtimePath() + "/ready-test";
    }

    // The guardian is told which PID to watch, and that process is not the one that started it:
    // both are children of the test. Without the ready file there is no sign of when it has begun
    // to watch.
    std::unique_ptr<test::BackgroundProcess> startGuardian(pid_t parent, bool withReadyFile = true) {
        std::vector<std::string> arguments = {"--guardian", std::to_string(parent),
                                              "--builtin-id", "1"};
        if (withReadyFile) {
            arguments.push_back("--ready-file");
            arguments.push_back(readyFile);
        }
        return std::make_unique<test::BackgroundProcess>(sandbox.lumenveilArgv(arguments),
                                                         sandbox.environment());
    }

    // Compares the whole content, so a file that exists but is not fully written does not count as
    // ready.
    bool ready() const { return test::readFile(readyFile) == "ready"; }

    test::Sandbox sandbox;
    std::string readyFile;
};

// Waiting for readiness before the kill matters: otherwise the parent could be gone before the
// guardian had seen it alive, which is a different case.
TEST_F(GuardianTest, BringsThePanelBackWhenItsParentIsKilled) {
    FakeParent parent;
    auto guardian = startGuardian(parent.pid());
    ASSERT_TRUE(test::eventually([&] { return ready(); }));
    EXPECT_FALSE(guardian->waitFor(1500)) << "watches while the parent lives and a monitor is in";
    EXPECT_FALSE(sandbox.panelActive());

    parent.kill();
    parent.reap();
    ASSERT_TRUE(guardian->waitFor(8000));
    test::ProcessResult result = guardian->result();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(sandbox.panelActive());
    EXPECT_EQ(test::readFile(sandbox.sessionFolder() + "/restore-request").size(), 36u)
        << "a restore request was published first";
    EXPECT_TRUE(ready()) << "the ready file stays";
}

TEST_F(GuardianTest, SeesAnUnreapedParentAsGone) {
    // PID 1 here does not reap orphans, and a zombie still answers a signal-0 probe.
    pid_t zombie = ::fork();
    // _exit() skips the exit handlers and stream buffers the child inherited from the test
    // program. Nobody waits for the child until the end of the test, so it stays a zombie.
    if (zombie == 0) ::_exit(0);
    // fork() returns before the child has exited, so this polls for it. The third field of the
    // stat file is the process state, and Z means zombie.
    ASSERT_TRUE(test::eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return state == "Z";
    }));
    ASSERT_EQ(::kill(zombie, 0), 0) << "the zombie answers the probe";

    auto guardian = startGuardian(zombie);
    ASSERT_TRUE(guardian->waitFor(8000));
    EXPECT_EQ(guardian->result().status, 0);
    EXPECT_TRUE(sandbox.panelActive());
    ::waitpid(zombie, nullptr, 0);
}

// The parent is dead and reaped, and a new live process holds its number. A guardian that only
// asked whether the PID exists would go on watching forever.
TEST_F(GuardianTest, IsNotFooledByAStrangerReusingTheParentsPID) {
    FakeParent parent;
    auto guardian = startGuardian(parent.pid());
    ASSERT_TRUE(test::eventually([&] { return ready(); }));
    // Stop the guardian's clock between checks, so the stranger is in place before it looks.
    guardian->signal(SIGSTOP);
    parent.kill();
    parent.reap();

    std::unique_ptr<FakeParent> stranger;
    // ns_last_pid holds the last PID given out, so for a parent 4321 the loop writes 4320 and the
    // next fork should get 4321. Another process may fork in between and take the number, hence
    // the repeated attempts.
    for (int attempt = 0; attempt < 50 && !(stranger && stranger->pid() == parent.pid());
         ++attempt) {
        std::ofstream lastPID("/proc/sys/kernel/ns_last_pid");
        lastPID << parent.pid() - 1;
        lastPID.close();
        // The write is buffered, so a refusal shows only once close() has flushed it. The loop
        // then ends without a stranger and the test is skipped below.
        if (!lastPID) break;
        stranger = std::make_unique<FakeParent>();
    }
    // Comes before the skip, so that the guardian runs again on both paths.
    guardian->signal(SIGCONT);
    if (!stranger || stranger->pid() != parent.pid()) {
        GTEST_SKIP() << "this machine does not let us choose a PID";
    }

    ASSERT_TRUE(guardian->waitFor(8000)) << "the stranger was taken for the parent";
    EXPECT_EQ(guardian->result().status, 0);
    EXPECT_TRUE(sandbox.panelActive());
}

TEST_F(GuardianTest, WaitsForTheLidToOpen) {
    sandbox.rigOK({"lid", "closed"});
    FakeParent parent;
    auto guardian = startGuardian(parent.pid());
    ASSERT_TRUE(test::eventually([&] { return ready(); }));
    parent.kill();
    parent.reap();
    // The parent is already gone, so only the lid holds the restore back; opening it is the one
    // change made before the guardian finishes.
    EXPECT_FALSE(guardian->waitFor(2500));
    EXPECT_FALSE(sandbox.panelActive());

    sandbox.rigOK({"lid", "open"});
    ASSERT_TRUE(guardian->waitFor(8000));
    EXPECT_EQ(guardian->result().status, 0);
    EXPECT_TRUE(sandbox.panelActive());
}

// The parent is not killed before the checks, so the loss of the monitor alone has to set off the
// restore.
TEST_F(GuardianTest, RestoresWhenTheMonitorStaysAwayWhileTheAppLives) {
    FakeParent parent;
    auto guardian = startGuardian(parent.pid(), false);
    EXPECT_FALSE(guardian->waitFor(1500)) << "watches without a ready file";
    EXPECT_NE(::access(readyFile.c_str(), F_OK), 0);
    sandbox.rigOK({"unplug", "--all"});
    ASSERT_TRUE(guardian->waitFor(8000));
    EXPECT_EQ(guardian->result().status, 0);
    EXPECT_TRUE(sandbox.panelActive());
    EXPECT_NE(::access((sandbox.sessionFolder() + "/restore-request").c_str(), F_OK), 0)
        << "no request while the app lives";
}

TEST_F(GuardianTest, KeepsTryingAfterFailedRestoresAndSaysWhyOnce) {
    // Taken as an unsigned 32-bit number, -536870206 is 0xe00002c2, the panel code in the message
    // expected below.
    sandbox.rigOK({"set", "faults.powerOn", "-536870206"});
    FakeParent parent;
    auto guardian = startGuardian(parent.pid());
    ASSERT_TRUE(test::eventually([&] { return ready(); }));
    parent.kill();
    parent.reap();
    // Each failed restore takes its own retries; two have failed by now.
    EXPECT_FALSE(guardian->waitFor(12000)) << "it did not give up";
    EXPECT_FALSE(sandbox.panelActive());

    sandbox.rigOK({"unset", "faults.powerOn"});
    ASSERT_TRUE(guardian->waitFor(30000));
    test::ProcessResult result = guardian->result();
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(sandbox.panelActive());
    // The whole of stderr is compared, so a second copy of the message after another failed round
    // would fail here.
    EXPECT_EQ(result.err,
              "Lumenveil recovery: The rig has not confirmed that the built-in screen is restored "
              "(panel 0xe00002c2, layout 0). Try the restore shortcut again or close and reopen "
              "the lid.\n")
        << "the same reason is said once";
}

TEST_F(GuardianTest, AStoppedGuardianFinishesTheRestoreItHasBegun) {
    FakeParent parent;
    // Idle, it ends by the signal, as always.
    auto idle = startGuardian(parent.pid());
    ASSERT_TRUE(test::eventually([&] { return ready(); }));
    idle->signal(SIGTERM);
    // 128 plus the signal's number, so 143 for SIGTERM: the mark of an end by signal, unlike the 0
    // expected further down.
    EXPECT_EQ(idle->result().status, 128 + SIGTERM);

    // Restoring (no monitor for two checks, slowly here), it brings the panel back first, so
    // that its helper is never left running without it.
    sandbox.rigOK({"set", "delays.powerMs", "800"});
    sandbox.rigOK({"unplug", "--all"});
    auto restoring = startGuardian(parent.pid());
    // The rig file lists changes that have not taken effect yet. Finding the power change there
    // means that the restore has begun but not finished; a signal sent any earlier would meet an
    // idle guardian.
    auto powerChangePending = [&] {
        return test::readFile(sandbox.rigPath()).find("\"kind\": \"power\"") != std::string::npos;
    };
    ASSERT_TRUE(test::eventually(powerChangePending, 8000));
    restoring->signal(SIGTERM);
    EXPECT_EQ(restoring->result().status, 0);
    EXPECT_TRUE(sandbox.panelActive());
}

// Giving a folder to another user takes root's rights; without them the assertion on chown ends
// the test.
TEST_F(GuardianTest, RestoresEvenWhenItsSessionFolderCannotBeUsed) {
    FakeParent parent;
    // Another user's folder in its place: no coordination, and no readiness to act on.
    ASSERT_EQ(::chown(sandbox.sessionFolder().c_str(), 65534, 65534), 0);
    auto guardian = startGuardian(parent.pid());
    EXPECT_FALSE(guardian->waitFor(1500)) << "it watches";
    EXPECT_NE(::access(readyFile.c_str(), F_OK), 0) << "the app must not switch off behind it";
    parent.kill();
    parent.reap();
    ASSERT_TRUE(guardian->waitFor(8000));
    test::ProcessResult result = guardian->result();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(sandbox.panelActive());
    // rfind with position 0 can match only at the start, so this checks the beginning of stderr
    // and leaves open what follows.
    EXPECT_EQ(result.err.rfind("Lumenveil guardian coordination: Lumenveil's session folder has "
                               "unexpected permissions. Display switching has been stopped.\n",
                               0),
              0u)
        << result.err;
}

TEST_F(GuardianTest, FailsToStartWithoutItsReadyFileOrAParent) {
    FakeParent parent;
    readyFile = sandbox.runtimePath() + "/missing/ready-test";
    // The temporary guardian lives until the end of this statement, long enough for its result to
    // be collected. The parent is alive, so status 2 comes from the ready file alone.
    test::ProcessResult unready = startGuardian(parent.pid())->result();
    EXPECT_EQ(unready.status, 2);
    EXPECT_EQ(unready.err.rfind("Lumenveil guardian could not signal readiness: Cannot write ", 0),
              0u)
        << unready.err;

    // None of these names a parent that could be watched: kill() takes 0 and negative numbers as
    // process groups, and PID 1 is the init process.
    for (const char* pid : {"0", "1", "-5"}) {
        EXPECT_EQ(sandbox.lumenveil({"--guardian", pid, "--builtin-id", "1"}).status, 2) << pid;
    }
}

}  // namespace
}  // namespace lv
