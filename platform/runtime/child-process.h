#pragma once

// A child process of ours: started with argv and three standard streams, its end observed by
// a reaper thread. The child is never reaped before `ended()` says so, so a signal sent while
// it has not ended can never reach a stranger that reused its PID.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lv {

class ChildProcess {
public:
    struct Streams {
        int input = -1;   // -1: the null device
        int output = -1;
        int error = -1;
    };

    // Starts `path` with `arguments` (argv[1...]). Null with errno set when it cannot start.
    // With `ownSession`, the child leads a session of its own, out of reach of a signal sent to
    // our process group (a shell's `kill %1`).
    static std::unique_ptr<ChildProcess> spawn(const std::string& path,
                                               const std::vector<std::string>& arguments,
                                               const Streams& streams, bool ownSession = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until the child has ended or `milliseconds` have passed; true when it has ended.
    bool waitFor(std::int64_t milliseconds);
    bool running();
    // The exit status once ended; a child ended by a signal gives 128 + the signal number.
    int exitStatus();

    // Sends a signal unless the child has ended already.
    void signal(int number);

private:
    // Shared with the reaper thread, which may outlive this object when a child never ends.
    struct State {
        std::mutex mutex;
        std::condition_variable endedCondition;
        bool ended = false;
        int status = 0;
    };

    explicit ChildProcess(pid_t pid);
    static void reap(pid_t pid, const std::shared_ptr<State>& state);

    pid_t pid_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread reaper_;
};

}  // namespace lv
