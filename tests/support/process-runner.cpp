#include "support/process-runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace lv::test {

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto& [key, value] : environment) envStrings.push_back(key + "=" + value);
    std::vector<char*> env;
    for (std::string& entry : envStrings) env.push_back(entry.data());
    env.push_back(nullptr);

    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("posix_spawn failed for " + argv[0]);
    }

    ProcessResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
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
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Sandbox::Sandbox() = default;

std::map<std::string, std::string> Sandbox::environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", folder_.path()},
            {"LUMENVEIL_RIG", rigPath()},
            {"XDG_CONFIG_HOME", folder_.file("config")},
            {"XDG_STATE_HOME", folder_.file("state")},
            {"XDG_RUNTIME_DIR", folder_.file("runtime")}};
}

ProcessResult Sandbox::lumenveil(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{LUMENVEIL_EXE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess(argv, environment());
}

ProcessResult Sandbox::rig(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{LUMENVEIL_RIG_EXE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess(argv, environment());
}

std::string Sandbox::rigOK(const std::vector<std::string>& arguments) const {
    ProcessResult result = rig(arguments);
    if (result.status != 0) {
        throw std::runtime_error("lumenveil-rig failed: " + result.err);
    }
    return result.out;
}

}  // namespace lv::test
