// The display worker's parent side: each change runs in a child whose outcome and log become
// success or one sentence, within a time limit.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include "support/process-runner.h"

namespace lv {
namespace {

// The sentence that arrives through the worker's completion. It differs from the one a --restore
// process prints itself after 14 seconds.
constexpr const char* kTimedOut =
    "The display server did not answer the display change in time, so it may still happen. "
    "Lumenveil reads the displays again; use Restore Built-in Display if the built-in screen "
    "stays off.";

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { sandbox.rigOK({"reset", "desk"}); }

    // Runs the driver with the given helper and pairs of direction and display ID. The driver
    // passes the sandbox's environment on, so a real helper works on this test's rig.
    test::ProcessResult drive(const std::string& executable, std::vector<std::string> changes) {
        std::vector<std::string> argv = {WORKER_DRIVER_EXE, executable};
        argv.insert(argv.end(), changes.begin(), changes.end());
        return test::runProcess(argv, sandbox.environment());
    }

    // A stand-in helper executable written as a shell script.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = sandbox.folder().file(name);
        test::writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Returns the names that start with "worker-" in the session folder. A folder that cannot be
    // opened gives an empty list, the same as one without logs.
    std::vector<std::string> logsLeft() const {
        std::vector<std::string> logs;
        if (DIR* folder = ::opendir(sandbox.sessionFolder().c_str())) {
            while (dirent* entry = ::readdir(folder)) {
                if (std::string(entry->d_name).rfind("worker-", 0) == 0) logs.push_back(entry->d_name);
            }
            ::closedir(folder);
        }
        return logs;
    }

    test::Sandbox sandbox;
};

TEST_F(WorkerTest, RunsChangesInOrderAndLeavesNoLog) {
    // The driver submits all four changes before it handles the first completion, so the numbers
    // in its output show that they finished in the order they were submitted.
    test::ProcessResult result =
        drive(LUMENVEIL_EXE, {"off", "0", "on", "1", "off", "0", "on", "1"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "1: ok\n2: ok\n3: ok\n4: ok\n");
    EXPECT_TRUE(sandbox.panelActive());
    EXPECT_TRUE(logsLeft().empty());
}

TEST_F(WorkerTest, TurnsTheChildsOutcomeIntoOneSentence) {
    // With every monitor unplugged the real helper has to refuse. The scripts do not look at the
    // rig.
    sandbox.rigOK({"unplug", "--all"});
    // 8190 ASCII bytes, then a three-byte character cut by the 8192-byte read.
    const std::string longLine(8190, 'x');
    struct Case {
        const char* name;
        std::string executable;
        std::string expected;
    };
    // In the long case the read takes 8190 letters and two of the character's three bytes, 8192 in
    // all. The broken pair becomes a single U+FFFD, written EF BF BD, and "tail" is lost.
    const Case cases[] = {
        {"refused by the backend", LUMENVEIL_EXE,
         "1: Connect an active physical monitor before turning the built-in screen off."},
        {"failed without output", script("silent", "exit 3"), "1: Display change failed."},
        {"killed by a signal", script("crash", "kill -9 $$"), "1: Display change failed."},
        {"output trimmed", script("padded", "printf '\\n  Panel refused.\\t\\n'; exit 1"),
         "1: Panel refused."},
        {"log cut at 8192 bytes", script("long", "printf '" + longLine + "\\342\\202\\254tail'; exit 1"),
         "1: " + longLine + "\xEF\xBF\xBD"},
        {"success ignores output", script("chatty", "echo 'all fine'; exit 0"), "1: ok"},
        {"not startable", sandbox.folder().file("missing"),
         "1: Lumenveil could not start its display helper " + sandbox.folder().file("missing") +
             ": No such file or directory."},
    };
    for (const Case& c : cases) {
        test::ProcessResult result = drive(c.executable, {"off", "0"});
        EXPECT_EQ(result.out, c.expected + "\n") << c.name;
        EXPECT_TRUE(logsLeft().empty()) << c.name;
    }
}

TEST_F(WorkerTest, StopsAHelperThatHangs) {
    struct Case {
        const char* name;
        std::string executable;
    };
    // One honours the termination signal, one must be killed, one is our own child hanging in
    // the display stack; all three end as a timeout.
    sandbox.rigOK({"set", "faults.hang", "\"requestPowerChange\""});
    // In the first script exec replaces the shell, so the signal reaches sleep directly. In the
    // second the empty trap makes the shell ignore SIGTERM, and the sleep it starts inherits that.
    const Case cases[] = {
        {"stops on SIGTERM", script("slow", "exec sleep 60")},
        {"ignores SIGTERM", script("stubborn", "trap '' TERM; while :; do sleep 1; done")},
        {"hangs in the display stack", LUMENVEIL_EXE},
    };
    // All three drivers are started before any result is collected, so their time limits run side
    // by side and the test takes about as long as the slowest, not the sum.
    std::vector<std::unique_ptr<test::BackgroundProcess>> drivers;
    for (const Case& c : cases) {
        drivers.push_back(std::make_unique<test::BackgroundProcess>(
            std::vector<std::string>{WORKER_DRIVER_EXE, c.executable, "off", "0"},
            sandbox.environment()));
    }
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        test::ProcessResult result = drivers[i]->result();
        EXPECT_EQ(result.out, std::string("1: ") + kTimedOut + "\n") << cases[i].name;
    }
    // The log has to be removed even when the helper was killed and could not clean up.
    EXPECT_TRUE(logsLeft().empty());

    // The stopped helper took its lock with it: the next change runs.
    sandbox.rigOK({"unset", "faults.hang"});
    EXPECT_EQ(sandbox.lumenveil({"--set", "on"}).status, 0);
}

}  // namespace
}  // namespace lv
