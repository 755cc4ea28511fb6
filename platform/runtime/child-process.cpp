/*
 * Starts helper programs with posix_spawn and follows each one to its end on a thread of its own.
 * That thread waits for the process, then publishes the exit status in a state block it shares
 * with the ChildProcess object. Waiting, status queries and signals go through that block's mutex,
 * so they can be used while the thread is still waiting.
 */
#include "platform/runtime/child-process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace lv {

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& path,
                                                  const std::vector<std::string>& arguments,
                                                  const Streams& streams, bool ownSession) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative descriptor connects that stream to /dev/null. File actions run in the order they
    // are added, so the sources are duplicated onto 0, 1 and 2 before everything from 3 up is
    // closed.
    const int sources[3] = {streams.input, streams.output, streams.error};
    for (int target = 0; target < 3; ++target) {
        if (sources[target] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, sources[target], target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    // Nothing else passes: a descriptor someone left open without close-on-exec (the shell
    // that started us, a library) would otherwise take a place under the helper's limit.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with default signal handling and no blocked signals.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Ignored signals stay ignored across an exec, so each one has to be reset explicitly.
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        // posix_spawn returns its error instead of setting errno. It is stored after the cleanup
        // calls, which therefore cannot overwrite it.
        errno = error;
        return nullptr;
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess(pid));
    // The thread holds its own reference to the state, which keeps it alive if the object goes
    // first.
    child->reaper_ = std::thread(reap, pid, child->state_);
    return child;
}

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {}

// Sends no signal: a child still running here keeps running.
ChildProcess::~ChildProcess() {
    if (!reaper_.joinable()) return;
    if (running()) {
        reaper_.detach();  // a child that survived every signal; its reaper keeps waiting
    } else {
        reaper_.join();
    }
}

void ChildProcess::reap(pid_t pid, const std::shared_ptr<State>& state) {
    // Wait for the end without reaping, so that the PID stays ours while we mark it ended.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    // signal() takes the same mutex, so no kill can fall between the reaping, which frees the PID
    // for reuse, and the ended mark.
    std::lock_guard lock(state->mutex);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
    state->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    state->ended = true;
    state->endedCondition.notify_all();
}

// True once the child has ended, immediately if it already had; false when the time runs out
// first.
bool ChildProcess::waitFor(std::int64_t milliseconds) {
    std::unique_lock lock(state_->mutex);
    return state_->endedCondition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                           [this] { return state_->ended; });
}

bool ChildProcess::running() {
    std::lock_guard lock(state_->mutex);
    return !state_->ended;
}

// Tells how the child ended only after running() is false or waitFor() returned true.
int ChildProcess::exitStatus() {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

void ChildProcess::signal(int number) {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended) ::kill(pid_, number);
}

}  // namespace lv
