#pragma once

#include <sys/types.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "support/temporary-folder.h"

namespace lv::test {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool timedOut = false;  // killed by runProcess when its time was up
};

using Environment = std::map<std::string, std::string>;

// `environment` plus this process's ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS where it sets
// none of its own: in a sanitized build, children report and suppress the same way as the test.
Environment withSanitizerOptions(Environment environment);

// A program started with the given environment (withSanitizerOptions), both output streams
// captured.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const Environment& environment);
    ~BackgroundProcess();  // kills its process group and reaps it if it still runs

    pid_t pid() const { return pid_; }
    // Waits for the end; true when it ended within `milliseconds`.
    bool waitFor(int milliseconds);
    ProcessResult result();  // waits for the end
    void signal(int number);

private:
    pid_t pid_ = -1;
    std::future<ProcessResult> result_;
    bool collected_ = false;
};

// Runs a program to its end. One that has not ended after `milliseconds` (a peer's client that
// waits for ever on a stuck peer, say) is killed with its process group: its result is then
// timedOut, status 128 + SIGKILL, with a line saying so after what it wrote to standard error.
constexpr int kProcessTimeLimitMs = 120000;
ProcessResult runProcess(const std::vector<std::string>& argv, const Environment& environment,
                         int milliseconds = kProcessTimeLimitMs);

// Milliseconds from now to `deadline`, never below 0: a poll timeout.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

// Waits until the child `pid` has ended, without reaping it; false when time is up first. True
// at once where pidfds are missing: waitpid then blocks, as there is nothing better to wait on.
bool awaitEnd(pid_t pid, std::chrono::steady_clock::time_point deadline);

// `text` cut at its line feeds, the line feeds left out.
std::vector<std::string> lines(const std::string& text);

// Polls `condition` every 10 ms for up to `milliseconds`; true once it holds.
bool eventually(const std::function<bool()>& condition, int milliseconds = 5000);

// A private world for the executables: its own rig, config, state and runtime folders.
class Sandbox {
public:
    Sandbox();

    Environment environment() const;
    std::string rigPath() const { return folder_.file("rig.json"); }
    std::string preferencesPath() const {
        return folder_.file("config/lumenveil/preferences.json");
    }
    // Writes `json` as the preferences, making their folder.
    void writePreferences(const std::string& json) const;
    std::string runtimePath() const { return folder_.file("runtime"); }
    // The session folder of `uid` in this sandbox's runtime folder.
    std::string sessionFolder(uid_t uid = 0) const;
    const TemporaryFolder& folder() const { return folder_; }

    std::vector<std::string> lumenveilArgv(const std::vector<std::string>& arguments) const;
    ProcessResult lumenveil(const std::vector<std::string>& arguments) const;
    ProcessResult rig(const std::vector<std::string>& arguments) const;
    // Runs a rig command that must succeed, returning its standard output.
    std::string rigOK(const std::vector<std::string>& arguments) const;
    // Whether the rig's built-in panel is in the active display list now.
    bool panelActive() const;
    // Stops `process` (SIGSTOP) at a moment it is not writing the rig: a stop inside a write
    // would keep the rig's writer lock, which the simulation has and a display server has not.
    void stopOutsideRigWrites(BackgroundProcess& process) const;

private:
    TemporaryFolder folder_;
};

}  // namespace lv::test
