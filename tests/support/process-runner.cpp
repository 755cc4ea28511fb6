/*
 * Runs programs for tests, collects what they print and how they end, and gives them a folder and
 * environment of their own. BackgroundProcess spawns the child and leaves a thread to read both
 * pipes, reap the child and deliver one ProcessResult through a future, so the test can watch or
 * signal it meanwhile. That result can be taken once, so waitFor and signal must come before
 * result(). runProcess adds a time limit, and Sandbox sends both the program and the rig tool
 * through it.
 */
#include "support/process-runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "recovery/session-identity.h"

namespace lv::test {

namespace {

// Reads both pipes in turn as data comes. Reading one to its end first could block a child that
// had filled the other. It ends when both report end of file, which takes every process holding a
// write end, so a grandchild that inherited one keeps it going.
std::pair<std::string, std::string> drain(int outFd, int errFd) {
    std::string out;
    std::string err;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips an entry with a negative descriptor, so the other pipe can still be
                // waited for.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return {out, err};
}

}  // namespace

// The child gets only the variables it is given, so the sanitizer settings of the test run have to
// be added. try_emplace keeps a value the caller has set.
Environment withSanitizerOptions(Environment environment) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment.try_emplace(name, value);
    }
    return environment;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const Environment& environment) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 stay open across exec, while the pipes' own descriptors close there
    // because of O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto& [key, value] : withSanitizerOptions(environment)) {
        envStrings.push_back(key + "=" + value);
    }
    // Pointers are taken only when envStrings is complete, since its growth could move the strings
    // they point to.
    std::vector<char*> env;
    for (std::string& entry : envStrings) env.push_back(entry.data());
    env.push_back(nullptr);

    // Its own process group, so that whatever it starts can be stopped with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // posix_spawn does not search PATH, so argv[0] has to be a path.
    int spawned = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("posix_spawn failed for " + argv[0]);
    }
    // The thread gets copies of the pid and descriptors and does not touch the object. The parent
    // has closed its write ends by now; otherwise drain would not see the end of the output.
    result_ = std::async(std::launch::async, [pid = pid_, out = outPipe[0], err = errPipe[0]] {
        ProcessResult result;
        std::tie(result.out, result.err) = drain(out, err);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // As a shell reports it: exit code 3 stays 3, and death by SIGKILL, signal 9, gives 128 +
        // 9 = 137.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    });
}

// A process whose result was not collected is killed with its whole group, as a survivor could
// hold the pipes open and keep the wait from ending.
BackgroundProcess::~BackgroundProcess() {
    if (!collected_ && result_.valid()) {
        if (!waitFor(0)) ::kill(-pid_, SIGKILL);
        result_.wait();
    }
}

bool BackgroundProcess::waitFor(int milliseconds) {
    return result_.wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready;
}

// get() empties the future, so a second call, or a waitFor after this one, is not allowed.
ProcessResult BackgroundProcess::result() {
    collected_ = true;
    return result_.get();
}

// Reaches the process alone, not its group. Nothing is sent once the result is ready, because the
// pid may then belong to another process.
void BackgroundProcess::signal(int number) {
    if (!waitFor(0)) ::kill(pid_, number);
}

// On a timeout the group is killed, and the result still carries what was printed until then, with
// timedOut set and a note added to `err`, so comparisons of the text fail visibly.
ProcessResult runProcess(const std::vector<std::string>& argv, const Environment& environment,
                         int milliseconds) {
    BackgroundProcess process(argv, environment);
    if (process.waitFor(milliseconds)) return process.result();
    ::kill(-process.pid(), SIGKILL);
    ProcessResult result = process.result();
    result.timedOut = true;
    result.err += "[" + argv.front() + " had not ended after " + std::to_string(milliseconds) +
                  " ms and was killed]\n";
    return result;
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Not below 0, because poll takes a negative timeout as no limit.
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Also works for a process that is not a child, which waitpid cannot wait for. A pid that no
// longer exists makes pidfd_open fail and counts as ended. The time left is worked out anew after
// each interruption, so signals do not extend the deadline.
bool awaitEnd(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return true;
    pollfd watch{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watch, 1, millisecondsUntil(deadline));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    return ready > 0;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

// The condition is checked before the clock, so it runs at least once, even with a limit of 0. A
// slow condition can overrun the limit, since it is not interrupted.
bool eventually(const std::function<bool()>& condition, int milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Sandbox::Sandbox() { ::mkdir(runtimePath().c_str(), 0700); }

void Sandbox::writePreferences(const std::string& json) const {
    ::mkdir(folder_.file("config").c_str(), 0700);
    ::mkdir(folder_.file("config/lumenveil").c_str(), 0700);
    writeFile(preferencesPath(), json);
}

// This is the whole environment, not an addition to the test's own, so the user's real settings
// and session stay out of reach.
Environment Sandbox::environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", folder_.path()},
            {"LUMENVEIL_RIG", rigPath()},
            {"LUMENVEIL_STACK", "rig"},
            {"XDG_CONFIG_HOME", folder_.file("config")},
            {"XDG_STATE_HOME", folder_.file("state")},
            {"XDG_RUNTIME_DIR", runtimePath()}};
}

// sessionID() is asked in the test process, so the path fits as long as the child finds itself in
// the same session.
std::string Sandbox::sessionFolder(uid_t uid) const {
    return runtimePath() + "/lumenveil-" + std::to_string(uid) + "-" + sessionID();
}

std::vector<std::string> Sandbox::lumenveilArgv(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{LUMENVEIL_EXE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

ProcessResult Sandbox::lumenveil(const std::vector<std::string>& arguments) const {
    return runProcess(lumenveilArgv(arguments), environment());
}

ProcessResult Sandbox::rig(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{LUMENVEIL_RIG_EXE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess(argv, environment());
}

// For steps that prepare a test: a failure throws, so the test does not go on with a rig it did
// not ask for.
std::string Sandbox::rigOK(const std::vector<std::string>& arguments) const {
    ProcessResult result = rig(arguments);
    if (result.status != 0) {
        throw std::runtime_error("lumenveil-rig failed: " + result.err);
    }
    return result.out;
}

// Asks the program itself through --status. A command that fails counts as not active, and its
// output is then not parsed.
bool Sandbox::panelActive() const {
    ProcessResult status = lumenveil({"--builtin-id", "1", "--status"});
    return status.status == 0 && nlohmann::json::parse(status.out).value("builtinActive", false);
}

void Sandbox::stopOutsideRigWrites(BackgroundProcess& process) const {
    // Writers take this lock around each write; holding it, we know none is under way.
    const std::string lockPath = rigPath() + ".lock";
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock " + lockPath);
    }
    // Sent while the lock is ours, so the process cannot be stopped as its holder. Closing the
    // descriptor then gives the lock back.
    process.signal(SIGSTOP);
    ::close(lock);
}

}  // namespace lv::test
