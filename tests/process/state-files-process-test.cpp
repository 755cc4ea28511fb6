// The executables meeting something other than a small regular file where their preferences or
// their rig should be.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/rig/rig-model.h"
#include "recovery/session-identity.h"
#include "support/process-runner.h"

namespace lv {
namespace {

struct Oddity {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    const char* reason;  // what the sentence says of it
};

const Oddity kOddities[] = {
    {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "it is a named pipe, not a regular file"},
    {"link to a device",
     [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
     "it is a device, not a regular file"},
    // Holes only, so the disk is not filled.
    {"huge file",
     [](const std::string& p) {
         test::writeFile(p, "{}");
         ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 36), 0);
     },
     "it is larger than 1048576 bytes"},
};

struct FileIdentity {
    mode_t type = 0;
    off_t size = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {static_cast<mode_t>(info.st_mode & S_IFMT), info.st_size};
}

// Runs an executable with its address space bounded, so that a reader trying to hold a device's
// endless content fails instead of taking the machine's memory, and gives up on one that never
// ends (it is killed with its process group).
test::ProcessResult runBounded(const test::Sandbox& sandbox, const char* executable,
                               const std::vector<std::string>& arguments) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of address space for its shadow memory; its own
    // allocator stops a runaway read there.
    const char* bound = "exec \"$0\" \"$@\"";
#else
    const char* bound = "ulimit -v 4000000; exec \"$0\" \"$@\"";
#endif
    std::vector<std::string> argv = {"/bin/sh", "-c", bound, executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    test::BackgroundProcess process(argv, sandbox.environment());
    if (!process.waitFor(30000)) {
        ADD_FAILURE() << arguments[0] << " did not end";
        return {};
    }
    return process.result();
}

TEST(StateFiles, EveryRoleGetsPastAnOddityInPlaceOfThePreferences) {
    for (const Oddity& oddity : kOddities) {
        SCOPED_TRACE(oddity.name);
        test::Sandbox sandbox;
        sandbox.rigOK({"reset", "laptop"});
        const std::string preferences = sandbox.preferencesPath();
        std::filesystem::create_directories(std::filesystem::path(preferences).parent_path());
        oddity.prepare(preferences);
        const FileIdentity before = identityOf(preferences);

        test::ProcessResult version = runBounded(sandbox, LUMENVEIL_EXE, {"--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, "Lumenveil 0.1.0\n");
        EXPECT_EQ(version.err, "");

        test::ProcessResult status = runBounded(sandbox, LUMENVEIL_EXE, {"--status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_NE(status.out.find("\"builtinActive\": true"), std::string::npos) << status.out;
        EXPECT_EQ(status.err, "");

        // The restore command also switches automatic switching off, which it cannot store here:
        // it says so in one line and restores all the same.
        test::ProcessResult restore = runBounded(sandbox, LUMENVEIL_EXE, {"--restore"});
        EXPECT_EQ(restore.status, 0) << restore.err;
        EXPECT_EQ(restore.out, "Built-in display restored.\n");
        EXPECT_EQ(restore.err, "Cannot read " + preferences + ": " + oddity.reason +
                                   "; the preferences were left unchanged.\n");

        EXPECT_EQ(identityOf(preferences), before) << "nothing replaced it";
    }
}

TEST(StateFiles, AnOddityInPlaceOfTheRigFailsEveryRoleAtOnceAndIsKept) {
    for (const Oddity& oddity : kOddities) {
        SCOPED_TRACE(oddity.name);
        test::Sandbox sandbox;
        oddity.prepare(sandbox.rigPath());
        const FileIdentity before = identityOf(sandbox.rigPath());
        const std::string unreadable =
            "Cannot read " + sandbox.rigPath() + ": " + oddity.reason + ".\n";
        struct Run {
            const char* executable;
            std::vector<std::string> arguments;
            std::string err;
        };
        const Run runs[] = {
            {LUMENVEIL_EXE, {"--status"}, unreadable},
            {LUMENVEIL_EXE, {"--set", "off"}, unreadable},
            {LUMENVEIL_RIG_EXE, {"show"}, unreadable},
            {LUMENVEIL_RIG_EXE, {"plug"}, unreadable},
        };
        for (const Run& run : runs) {
            test::ProcessResult result = runBounded(sandbox, run.executable, run.arguments);
            EXPECT_EQ(result.status, 1) << run.arguments[0];
            EXPECT_EQ(result.out, "") << run.arguments[0];
            EXPECT_EQ(result.err, run.err) << run.arguments[0];
        }
        EXPECT_EQ(identityOf(sandbox.rigPath()), before) << "nothing replaced it";
    }
}

TEST(StateFiles, PreferencesAndRigBehindLinksToRegularFilesAreRead) {
    test::Sandbox sandbox;
    const std::string realRig = sandbox.folder().file("rigs/desk.json");
    const std::string realPreferences = sandbox.folder().file("dotfiles/preferences.json");
    std::filesystem::create_directories(sandbox.folder().file("rigs"));
    std::filesystem::create_directories(sandbox.folder().file("dotfiles"));
    std::filesystem::create_directories(sandbox.folder().file("config/lumenveil"));
    ASSERT_EQ(::symlink(realRig.c_str(), sandbox.rigPath().c_str()), 0);
    ASSERT_EQ(::symlink(realPreferences.c_str(), sandbox.preferencesPath().c_str()), 0);

    // Written beside the links: a write through one replaces the link, and only reads are
    // looked at here.
    rig::Json desk = rig::deskRig();
    desk["displays"][0]["online"] = false;
    desk["displays"][0]["active"] = false;
    test::writeFile(realRig, desk.dump());
    test::writeFile(realPreferences, "{\"CachedDisplaySession\": \"" + sessionID() +
                                         "\", \"CachedBuiltinDisplayID\": 1}");
    test::ProcessResult status = sandbox.lumenveil({"--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // The remembered ID comes from the linked preferences, the displays from the linked rig.
    EXPECT_NE(status.out.find("\"builtinID\": 1,"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\"externalCount\": 1,"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\"builtinActive\": false,"), std::string::npos) << status.out;
    EXPECT_EQ(nlohmann::json::parse(sandbox.rigOK({"show"})), desk);
}

// A umask without the owner's search bit must not shut the user out of the folders we make.
TEST(StateFiles, FoldersMadeUnderAStrictUmaskStayUsable) {
    test::Sandbox sandbox;
    sandbox.rigOK({"reset", "desk"});
    const std::vector<std::string> restore = {"/bin/sh", "-c", "umask 0177; exec \"$0\" \"$@\"",
                                              LUMENVEIL_EXE, "--restore"};
    for (int run = 0; run < 2; ++run) {
        test::ProcessResult result = test::runProcess(restore, sandbox.environment());
        EXPECT_EQ(result.status, 0) << run;
        EXPECT_EQ(result.err, "") << run;
    }
    struct stat info {};
    ASSERT_EQ(::stat(std::filesystem::path(sandbox.preferencesPath()).parent_path().c_str(), &info),
              0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace lv
