// --set and --restore in real processes sharing one rig and one session folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process-runner.h"

namespace lv {
namespace {

// The three texts are compared whole, newline included. The first two are expected on standard
// output and kCanceled on standard error, where it stands for a switch-off refused before it
// began; one interrupted midway prints a longer sentence.
constexpr const char* kRestored = "Built-in display restored.\n";
constexpr const char* kTurnedOff = "Built-in display turned off.\n";
constexpr const char* kCanceled = "Display-off canceled by a restore request.\n";

// gtest builds a new fixture for each test, so each has its own Sandbox and starts from the rig
// "desk" with the panel lit. State carries over between the steps of one test, which is why many
// steps below first undo what the last one left.
class SwitchingTest : public ::testing::Test {
protected:
    // rigOK throws when the reset fails, which gtest counts as a fatal failure, so the test body
    // does not run on a rig in an unknown state.
    void SetUp() override { sandbox.rigOK({"reset", "desk"}); }

    // Both streams must match exactly, so an empty `err` also asserts that no warning was printed.
    // The checks are EXPECTs: a wrong status still shows the two texts, and the test goes on.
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
    // The value missing, an unknown word, the wrong case, and the value missing after another
    // option. All end with status 2, which marks a bad command line; a change that was refused or
    // failed ends with 1.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--set"}, {"--set", "yes"}, {"--set", "ON"}, {"--builtin-id", "1", "--set"}}) {
        expectResult(sandbox.lumenveil(arguments), 2, "", "Expected --set on or off\n");
    }
}

TEST_F(SwitchingTest, RefusesToSwitchOffWhileARestoreIsRequestedOrTheSystemSleeps) {
    const std::string folder = sandbox.sessionFolder();
    // The mkdir must return 0, so nothing may have made the session folder yet: up to here the
    // test has run only the rig tool, from SetUp.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::vector<std::pair<const char*, std::string>> blockers = {
        {"restore marker", folder + "/restore-request"},
        {"sleeping", folder + "/sleeping"},
    };
    for (const auto& [name, path] : blockers) {
        test::writeFile(path, "4B1C");
        // Held as the app holds its sleeping entry while it lives.
        int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The lock belongs to the open file, and O_CLOEXEC keeps that descriptor out of the child,
        // so the command meets a lock held by another process. The restore marker is locked as
        // well, which does not stop it from counting as a request.
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        expectResult(sandbox.lumenveil({"--set", "off"}), 1, "", kCanceled);
        EXPECT_TRUE(sandbox.panelActive()) << name;
        ::close(held);
        ::unlink(path.c_str());
    }
    // A sleeping entry that a killed app left behind holds nothing back.
    test::writeFile(blockers[1].second, "");
    expectResult(sandbox.lumenveil({"--set", "off"}), 0, kTurnedOff, "");
    // Lights the panel again, so that the refusal below is tested from the same state as the
    // earlier ones.
    sandbox.lumenveil({"--set", "on"});
    // A marker that cannot be read counts as a request too.
    ASSERT_EQ(::mkdir((folder + "/restore-request").c_str(), 0700), 0);
    expectResult(sandbox.lumenveil({"--set", "off"}), 1, "", kCanceled);
    // Switching on is never held back.
    expectResult(sandbox.lumenveil({"--set", "on"}), 0, kRestored, "");
}

TEST_F(SwitchingTest, ADelayBeyondRangeIsARigThatCannotBeReadNotAnInstantChange) {
    // The rig's whole description, compared again after the refused command to show that it left
    // nothing half changed.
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
    // Guards the replace below: with the text not found, find gives npos and replace would throw
    // instead of showing the rig's contents.
    ASSERT_NE(text.find(delay), std::string::npos) << text;
    text.replace(text.find(delay), delay.size(), "\"topologyMs\": 1e300");
    test::writeFile(sandbox.rigPath(), text);
    expectResult(sandbox.lumenveil({"--set", "off"}), 1, "",
                 "The rig file " + sandbox.rigPath() +
                     " is not a valid rig (the field delays.topologyMs must be null or a whole "
                     "number from 0 to 1000000000000000); fix it or run 'lumenveil-rig reset'.\n");
    // Compared byte for byte: the command neither recorded a change nor wrote the field back in a
    // corrected form.
    EXPECT_EQ(test::readFile(sandbox.rigPath()), text) << "nothing was switched";
    test::ProcessResult show = sandbox.rig({"show"});
    // Status 1, against 2 above: there the value on the command line was refused, here the rig
    // file itself cannot be used.
    EXPECT_EQ(show.status, 1);
    EXPECT_NE(show.err.find("is not a valid rig (the field delays.topologyMs must be"),
              std::string::npos)
        << show.err;
}

TEST_F(SwitchingTest, ARestoreDuringASwitchOffWins) {
    // A slow topology change keeps the switch-off under way long enough to interrupt it.
    sandbox.rigOK({"set", "delays.topologyMs", "600"});
    test::BackgroundProcess worker(sandbox.lumenveilArgv({"--set", "off"}), sandbox.environment());
    // The restore must not start before the rig's file shows a topology entry. A request that came
    // earlier would stop the worker before it touched the panel, and it would print the short
    // kCanceled text instead of the one expected below.
    ASSERT_TRUE(test::eventually([&] {
        return test::readFile(sandbox.rigPath()).find("\"kind\": \"topology\"") != std::string::npos;
    })) << "the worker started its change";

    expectResult(sandbox.lumenveil({"--restore"}), 0, kRestored, "");
    // result() blocks until the worker has ended, so the panel is checked after both processes are
    // done and a late write by the worker would show.
    expectResult(worker.result(), 1, "",
                 "Display-off canceled by a restore request. The built-in screen is on again.\n");
    EXPECT_TRUE(sandbox.panelActive());
}

TEST_F(SwitchingTest, WithoutFileDescriptorsTheRestoreSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own runtime needs more descriptors than this leaves";
#endif
    // The panel is switched off under the normal limit, so the low limit below applies to the
    // restore alone.
    ASSERT_EQ(sandbox.lumenveil({"--set", "off"}).status, 0);
    // A limit of n allows descriptors 0 to n - 1. With 5, the standard streams take 0 to 2 and
    // leave 3 and 4; with 6 there is one more, so the shortage comes at a different point of the
    // restore.
    for (int limit : {5, 6}) {
        // The argument after the script becomes $0, so the shell lowers its own limit and then
        // turns into lumenveil, which inherits it.
        test::ProcessResult result = test::runProcess(
            {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + "; exec \"$0\" --restore",
             LUMENVEIL_EXE},
            sandbox.environment());
        EXPECT_EQ(result.status, 1) << limit;
        EXPECT_NE(result.err.find("Cannot read " + sandbox.rigPath() + ": Too many open files."),
                  std::string::npos)
            << limit << ": " << result.err;
        // The message has to name the cause, not fall back on the general one for a rig that did
        // not respond.
        EXPECT_EQ(result.err.find("has not confirmed"), std::string::npos) << limit;
    }
}

TEST_F(SwitchingTest, ARestoreGoesAheadPastAStoppedChangeThatHoldsTheLock) {
    // What Ctrl+Z does to a switch-off under way: it keeps the lock, and no time limit can act.
    sandbox.rigOK({"set", "delays.topologyMs", "600"});
    test::BackgroundProcess worker(sandbox.lumenveilArgv({"--set", "off"}), sandbox.environment());
    ASSERT_TRUE(test::eventually([&] {
        return test::readFile(sandbox.rigPath()).find("\"kind\": \"topology\"") != std::string::npos;
    }));
    // The worker is stopped between two writes of the rig's file. Stopped inside one, it would
    // also keep the rig's own lock, and the restore could not get at the rig.
    sandbox.stopOutsideRigWrites(worker);
    // Success with a note on standard error: the restore waits its 4 seconds for the display lock,
    // then acts without it.
    expectResult(sandbox.lumenveil({"--restore"}), 0, kRestored,
                 "Another display change has held the display lock for 4 seconds; Lumenveil "
                 "turns the built-in screen on without waiting for it.\n");
    EXPECT_TRUE(sandbox.panelActive());

    // Once it goes on, the stopped change sees the restore request and undoes itself.
    worker.signal(SIGCONT);
    // A stopped process has not ended, so the SIGCONT reaches it, and result() then waits for it
    // to finish. Status 1 says that the switch-off did not go through, although it resumed after
    // the restore had returned.
    EXPECT_EQ(worker.result().status, 1);
    EXPECT_TRUE(sandbox.panelActive());
}

TEST_F(SwitchingTest, ASecondChangeGivesUpWhenTheLockStaysTaken) {
    const std::string folder = sandbox.sessionFolder();
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string lock = folder + "/mutation.lock";
    test::writeFile(lock, "");
    ::chmod(lock.c_str(), 0600);
    // The 8 seconds have to outlast the command's own wait for the lock, or the switch-off would
    // go through. The test does not sit them out: the destructor of `holder` kills the process
    // group, sleep included.
    test::BackgroundProcess holder({"/usr/bin/flock", "-x", lock, "/bin/sleep", "8"},
                                   sandbox.environment());
    // The probe fails once the lock is taken. If it gets the lock first, it gives it back at once,
    // and the holder, which waits without -n, takes it next.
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
    // The restore runs with no preferences file prepared by the test, so finding this text shows
    // that the command wrote the file itself.
    EXPECT_NE(test::readFile(sandbox.preferencesPath()).find("\"AutomaticSwitching\": false"),
              std::string::npos);
    // The request stays published: no switch-off until someone withdraws it.
    expectResult(sandbox.lumenveil({"--set", "off"}), 1, "", kCanceled);

    // A closed lid changes nothing: the panel is lit behind it, or the refusal is said; never
    // "restored" while it is dark.
    auto closeLidOverADarkPanel = [&] {
        sandbox.rigOK({"lid", "open"});
        sandbox.lumenveil({"--set", "off"});
        sandbox.rigOK({"lid", "closed"});
        ASSERT_FALSE(sandbox.panelActive());
    };
    // Without this, the marker of the restore above would cancel the --set off in the helper, and
    // the panel would stay lit.
    std::filesystem::remove(sandbox.sessionFolder() + "/restore-request");
    closeLidOverADarkPanel();
    expectResult(sandbox.lumenveil({"--restore", "--builtin-id", "1"}), 0, kRestored, "");
    EXPECT_TRUE(sandbox.panelActive());
    std::filesystem::remove(sandbox.sessionFolder() + "/restore-request");
    closeLidOverADarkPanel();
    // Set once the panel is dark, so the restore is what meets the fault. The same fault with the
    // lid open gives the general message checked in the next test; here the closed lid is named as
    // the reason.
    sandbox.rigOK({"set", "faults.powerOn", "-536870206"});
    expectResult(sandbox.lumenveil({"--restore", "--builtin-id", "1"}), 1, "",
                 "The rig does not turn the built-in screen on while the lid is closed. Open the "
                 "lid, then restore it again.\n");
    EXPECT_FALSE(sandbox.panelActive());
}

TEST_F(SwitchingTest, RestoreReportsWhatItCannotDo) {
    sandbox.rigOK({"set", "faults.powerOn", "-536870206"});
    // The panel code is the fault's value as an unsigned 32-bit number: 4294967296 - 536870206 =
    // 3758097090, or 0xe00002c2. The panel was not switched off first, so the failure is reported
    // even though the screen was lit all along.
    expectResult(sandbox.lumenveil({"--restore"}), 1, "",
                 "The rig has not confirmed that the built-in screen is restored (panel 0xe00002c2, "
                 "layout 0). Try the restore shortcut again or close and reopen the lid.\n");
}

TEST_F(SwitchingTest, RestoreBringsThePanelBackWhenTheSessionFolderCannotBeUsed) {
    const std::string folder = sandbox.sessionFolder();
    const std::string missing = sandbox.folder().file("missing");
    // One way to spoil the session folder. `arrange` runs when the folder has just been removed,
    // `environment` may be null and edits a copy of the sandbox's environment, and `error` is the
    // whole standard error expected beside a successful restore.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> argv;
        std::function<void(test::Environment&)> environment;
        std::string error;
    };
    // The first part of the lumenveil command line becomes $0 and the others "$@", so the shell
    // sets its umask and then turns into that command. The umask 0177 takes the owner's execute
    // bit, without which an ordinary user cannot enter a folder.
    auto umask0177 = [&] {
        std::vector<std::string> argv = {"/bin/sh", "-c", "umask 0177; exec \"$0\" \"$@\""};
        for (const std::string& part : sandbox.lumenveilArgv({"--restore"})) argv.push_back(part);
        return argv;
    };
    const std::vector<Case> cases = {
        {"a umask that leaves the owner out", [] {}, umask0177(), nullptr, ""},
        {"TMPDIR names a missing folder", [] {}, sandbox.lumenveilArgv({"--restore"}),
         [&](test::Environment& env) {
             // The runtime folder has to go from the environment for TMPDIR to decide where the
             // session folder is made.
             env.erase("XDG_RUNTIME_DIR");
             env["TMPDIR"] = missing;
         },
         "Lumenveil recovery coordination could not create its session folder: No such file or "
         "directory.\n"},
        {"another user's folder",
         [&] {
             ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
             // Giving a folder away takes root's rights, so without them this case fails at the
             // ASSERT.
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         sandbox.lumenveilArgv({"--restore"}), nullptr,
         "Lumenveil's session folder has unexpected permissions. Display switching has been "
         "stopped.\n"},
        {"a folder in place of the restore marker",
         [&] {
             ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
             ASSERT_EQ(::mkdir((folder + "/restore-request").c_str(), 0700), 0);
         },
         sandbox.lumenveilArgv({"--restore"}), nullptr,
         "Lumenveil recovery coordination could not publish the restore request: Is a "
         "directory.\n"},
    };
    for (const Case& c : cases) {
        // Removed twice: first because the marker of the previous case would cancel the
        // switch-off, then because that switch-off may have made the folder anew and the mkdir in
        // `arrange` must find nothing there.
        std::filesystem::remove_all(folder);
        ASSERT_EQ(sandbox.lumenveil({"--set", "off"}).status, 0) << c.name;
        std::filesystem::remove_all(folder);
        c.arrange();
        test::Environment env = sandbox.environment();
        if (c.environment) c.environment(env);
        // Trouble with the session folder costs a warning, not the restore: the status is 0 and
        // the panel lit in each case.
        expectResult(test::runProcess(c.argv, env), 0, kRestored, c.error);
        EXPECT_TRUE(sandbox.panelActive()) << c.name;
    }
    // The folder made under that umask is the owner's alone, and usable.
    std::filesystem::remove_all(folder);
    test::runProcess(umask0177(), sandbox.environment());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // A plain mkdir with mode 0700 under the umask 0177 would give 0600, so the program has to set
    // the mode itself.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The unlink must succeed, which shows that the request was really published in this folder;
    // with it gone, the switch-off below is allowed again.
    ASSERT_EQ(::unlink((folder + "/restore-request").c_str()), 0);
    expectResult(sandbox.lumenveil({"--set", "off"}), 0, kTurnedOff, "");
}

TEST_F(SwitchingTest, RestoreIsNotHeldUpByALockOnThePreferences) {
    ASSERT_EQ(sandbox.lumenveil({"--set", "off"}).status, 0);
    const std::string lock = sandbox.preferencesPath() + ".lock";
    // The sandbox makes only its runtime folder by itself, so the folder of the preferences may
    // not exist yet.
    std::filesystem::create_directories(std::filesystem::path(lock).parent_path());
    int holder = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // The whole restore runs while the lock stays held.
    test::ProcessResult restore = sandbox.lumenveil({"--restore"});
    EXPECT_EQ(restore.status, 0);
    EXPECT_EQ(restore.out, kRestored);
    // The wait is limited and ends in a warning. The text is searched for, not compared whole.
    EXPECT_NE(restore.err.find("locked for 2 seconds"), std::string::npos) << restore.err;
    EXPECT_TRUE(sandbox.panelActive());
    EXPECT_TRUE(std::filesystem::exists(sandbox.sessionFolder() + "/restore-request"));
    ::close(holder);
}

TEST_F(SwitchingTest, AHungChangeEndsAndReleasesTheDisplayLock) {
    ASSERT_EQ(sandbox.lumenveil({"--set", "off"}).status, 0);
    // Set after the switch-off, so the hang meets the restore alone.
    sandbox.rigOK({"set", "faults.hang", "\"requestPowerChange\""});
    // The command must give up by itself. Had runProcess killed it, the status would be 137 and a
    // note about the kill would follow the text.
    expectResult(sandbox.lumenveil({"--restore"}), 1, "",
                 "The display server did not answer the display change within 14 seconds, so it "
                 "may still happen. Check the screens, and run lumenveil --restore if the built-in "
                 "screen stays off.\n");
    sandbox.rigOK({"unset", "faults.hang"});
    // The empty standard error is the proof that the lock is free: a lock still held would have
    // added the note about going on without it.
    expectResult(sandbox.lumenveil({"--restore"}), 0, kRestored, "");
    EXPECT_TRUE(sandbox.panelActive());
}

TEST_F(SwitchingTest, ALockFileTheUserCannotOpenIsReported) {
    // Checked as an unprivileged user: root could open a read-only file for writing.
    constexpr uid_t kNobody = 65534;
    // The rig is shared with that user, so that the change itself can be made.
    ASSERT_EQ(::chmod(sandbox.folder().path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sandbox.runtimePath().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sandbox.rigPath().c_str(), 0666), 0);
    ::chmod((sandbox.rigPath() + ".lock").c_str(), 0666);
    // The folder's name contains the user's number, so it is asked for the user the command will
    // run as, not for the one running the test.
    const std::string folder = sandbox.sessionFolder(kNobody);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    test::writeFile(folder + "/mutation.lock", "");
    // Mode 0400 leaves the owner reading but not writing, while the folder is made in proper form,
    // 0700 and owned by that user. The lock file is thus the one thing wrong.
    ASSERT_EQ(::chmod((folder + "/mutation.lock").c_str(), 0400), 0);
    ASSERT_EQ(::chown((folder + "/mutation.lock").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);

    // The supplementary groups are cleared so that none of the test's own can give access to the
    // files.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups"};
    for (const std::string& part : sandbox.lumenveilArgv({"--set", "on"})) argv.push_back(part);
    // Switching on goes ahead without the lock; switching off never does.
    const std::string unusable =
        "Lumenveil recovery coordination could not open the display lock: Permission denied.\n";
    expectResult(test::runProcess(argv, sandbox.environment()), 0, kRestored, unusable);
    // Keeps the four setpriv words and drops the first lumenveil command line, so that another can
    // follow.
    argv.resize(4);
    for (const std::string& part : sandbox.lumenveilArgv({"--set", "off"})) argv.push_back(part);
    expectResult(test::runProcess(argv, sandbox.environment()), 1, "", unusable);
    EXPECT_TRUE(sandbox.panelActive());
}

}  // namespace
}  // namespace lv
