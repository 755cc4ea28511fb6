#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lv::test {

// How long a helper waits for a line or an end before it gives up, so that a broken program
// fails its test instead of hanging it. Never a measure of speed.
inline constexpr std::chrono::seconds kPatience{20};

// A program that runs beside the test, its standard output read line by line while it runs (a
// daemon's address, a fake app's "ready"), and its standard input, when asked for, written line
// by line (a fake service's commands). It dies with the test process, and is killed and reaped
// when the object goes.
class StreamedProcess {
  public:
    enum class Input { None, Lines };

    // It gets `environment` and the test's sanitizer options (withSanitizerOptions) alone.
    // `errorLog`: a file for its standard error; empty to share the test's. `input`: Lines to
    // write to its standard input with writeLine; None gives it /dev/null.
    StreamedProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& environment,
                    const std::string& errorLog = {}, Input input = Input::None);
    ~StreamedProcess();
    StreamedProcess(const StreamedProcess&) = delete;
    StreamedProcess& operator=(const StreamedProcess&) = delete;

    // The next line of standard output without its line end; nothing once the output has
    // ended, or when no whole line comes within kPatience.
    std::optional<std::string> readLine();

    // Writes `line` and a line feed to its standard input (Input::Lines); false when it no
    // longer reads it.
    bool writeLine(const std::string& line);
    // Ends its standard input: it reads the end of it.
    void closeInput();

    // Waits until the output ends and reaps the process: its exit status, or 128 + signal. A
    // process that does not end within kPatience is killed. Unread output stays readable.
    int waitForExit();

    // Sends SIGKILL unless the process has been reaped.
    void kill();
    pid_t pid() const { return pid_; }

  private:
    // Reads once more, waiting until `deadline`; false when the output has ended or time is up.
    bool readMore(std::chrono::steady_clock::time_point deadline);
    int reap();

    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

}  // namespace lv::test
