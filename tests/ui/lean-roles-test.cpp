// The roles that start often or run for hours (the command line, the worker, the guardian)
// never map Qt or the X libraries: those live in lumenveil-desktop.so, for the menu-bar role.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process-runner.h"

namespace lv {
namespace {

const char* const kToolkitLibraries[] = {"libQt6", "libX11", "libxcb"};

TEST(LeanRoles, CommandLineRolesLoadNoToolkitLibrary) {
    test::Sandbox sandbox;
    sandbox.rigOK({"reset", "desk"});
    test::Environment environment = sandbox.environment();
    // The dynamic loader reports every object it maps, at start-up and through dlopen alike.
    environment["LD_DEBUG"] = "files";
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--status"}, {"--version"}, {"--set", "on"}, {"--restore"}, {"--help"}}) {
        SCOPED_TRACE(arguments[0]);
        test::ProcessResult result =
            test::runProcess(sandbox.lumenveilArgv(arguments), environment);
        EXPECT_EQ(result.status, 0) << result.err;
        ASSERT_NE(result.err.find("file=libc.so.6"), std::string::npos) << "nothing was traced";
        for (const char* library : kToolkitLibraries) {
            EXPECT_EQ(result.err.find(library), std::string::npos) << library;
        }
    }
}

TEST(LeanRoles, TheGuardianMapsNoToolkitLibraryWhileItWatches) {
    test::Sandbox sandbox;
    sandbox.rigOK({"reset", "desk"});
    pid_t parent = ::fork();
    if (parent == 0) {
        for (;;) ::pause();
    }
    std::string readyFile = sandbox.runtimePath() + "/ready";
    {
        test::BackgroundProcess guardian(
            sandbox.lumenveilArgv({"--guardian", std::to_string(parent), "--builtin-id", "1",
                                   "--ready-file", readyFile}),
            sandbox.environment());
        ASSERT_TRUE(test::eventually([&] { return test::readFile(readyFile) == "ready"; }));
        std::string maps = test::readFile("/proc/" + std::to_string(guardian.pid()) + "/maps");
        EXPECT_NE(maps.find("libc.so.6"), std::string::npos) << "the maps were not read";
        for (const char* library : kToolkitLibraries) {
            EXPECT_EQ(maps.find(library), std::string::npos) << library;
        }
        EXPECT_FALSE(guardian.waitFor(0)) << "the guardian stopped watching";
    }  // killed and reaped
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
}

}  // namespace
}  // namespace lv
