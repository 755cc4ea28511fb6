/*
 * Runs a child program whose output, and on request its input, the test handles line by line. The
 * constructor forks and executes it; readLine serves lines from buffer_, which readMore fills from
 * the pipe. An output_ of -1 means that the child's output has ended. status_ is set only by reap,
 * so while it is empty pid_ still belongs to the child and may be signalled.
 */
#include "bus/streamed-process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/process-runner.h"

namespace lv::test {

StreamedProcess::StreamedProcess(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& environment,
                                 const std::string& errorLog, Input input) {
    // Everything the child needs is prepared here: between fork and exec only plain system
    // calls are safe in a process that may have threads.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [key, value] : withSanitizerOptions(environment)) {
        entries.push_back(key + "=" + value);
    }
    std::vector<char*> env;
    // Pointers are taken only once `entries` is complete, because a vector that grows may move its
    // strings.
    for (std::string& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);

    int pipeFDs[2];
    // Close-on-exec keeps these descriptors out of other programs the test starts; a copy of the
    // write end held there would delay the end of output. The copies dup2 makes in the child lack
    // the flag and survive.
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A socket rather than a pipe for its input: writing to a program that has gone then fails
    // (MSG_NOSIGNAL) instead of raising SIGPIPE in the test.
    int inputFDs[2] = {-1, -1};
    if (input == Input::Lines) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputFDs) != 0) {
            throw std::runtime_error("socketpair failed");
        }
    } else {
        inputFDs[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    int error = errorLog.empty()
                    ? -1
                    : ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that crashes must not leave a bus daemon or a fake app behind: nobody would
        // reap them here.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent id reveals that.
        if (::getppid() != parent) ::_exit(127);
        if (::dup2(inputFDs[0], 0) < 0 || ::dup2(pipeFDs[1], 1) < 0) ::_exit(127);
        if (error >= 0 && ::dup2(error, 2) < 0) ::_exit(127);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(pipeFDs[1]);
    ::close(inputFDs[0]);
    if (error >= 0) ::close(error);
    if (pid_ < 0) {
        ::close(pipeFDs[0]);
        if (inputFDs[1] >= 0) ::close(inputFDs[1]);
        throw std::runtime_error("fork failed for " + argv.at(0));
    }
    // Set only on success: a constructor that throws runs no destructor, so the failing path above
    // closes the descriptors itself.
    output_ = pipeFDs[0];
    input_ = inputFDs[1];
}

StreamedProcess::~StreamedProcess() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        reap();
    }
    if (output_ >= 0) ::close(output_);
    if (input_ >= 0) ::close(input_);
}

// True means it is worth trying again: bytes arrived or a signal interrupted the call. False
// leaves output_ open at the deadline but sets it to -1 at the end of output, and waitForExit
// tells the two apart by that.
bool StreamedProcess::readMore(std::chrono::steady_clock::time_point deadline) {
    pollfd watch{output_, POLLIN, 0};
    int ready = ::poll(&watch, 1, millisecondsUntil(deadline));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    char chunk[4096];
    ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) return true;
    ::close(output_);
    output_ = -1;
    return false;
}

// One deadline covers the whole line, however many reads it takes. If "ready\nok\n" arrives at
// once, this returns "ready" and the next call finds "ok" without reading. A last line without a
// newline is not returned.
std::optional<std::string> StreamedProcess::readLine() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (output_ < 0 || !readMore(deadline)) return std::nullopt;
    }
}

bool StreamedProcess::writeLine(const std::string& line) {
    if (input_ < 0) return false;
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        // send may take only part of the text, so the loop goes on from what was written.
        ssize_t n = ::send(input_, text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

void StreamedProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

int StreamedProcess::waitForExit() {
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Reads on so that a child with much to say cannot block on a full pipe; the lines stay in
    // buffer_ for readLine.
    while (output_ >= 0 && readMore(deadline)) {
    }
    // Output still open here means that the deadline has passed.
    if (output_ >= 0 || !awaitEnd(pid_, deadline)) ::kill(pid_, SIGKILL);
    return reap();
}

void StreamedProcess::kill() {
    // Once reaped, the process id may belong to another process.
    if (!status_) ::kill(pid_, SIGKILL);
}

int StreamedProcess::reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit status of 3 gives 3; death by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
}

}  // namespace lv::test
