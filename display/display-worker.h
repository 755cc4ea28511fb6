#pragma once

// Every change of the built-in panel runs in a short-lived child process of this executable
// (`--set on|off --builtin-id N`), so that a change that hangs or crashes takes only the child
// with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/runtime/serial-queue.h"

namespace lv {

// The child could not be started at all.
class LaunchFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs one child and waits for it, at most 12 s plus the grace after stopping it. Returns on
// success; throws DisplayFailure (or LaunchFailure) with the sentence to show otherwise.
void performDisplayChange(const std::string& executable, bool enabled, std::uint32_t cachedID);

// Runs changes one after another on its own queue and reports each on the main thread.
class DisplayWorker {
public:
    // Called on the main thread: nothing on success, the failure's description otherwise.
    using Completion = std::function<void(const std::optional<std::string>& failure)>;

    DisplayWorker(std::string executable, PostToMain postToMain);

    const std::string& executable() const { return executable_; }
    void setEnabled(bool enabled, std::uint32_t cachedID, Completion completion);

private:
    std::string executable_;
    PostToMain postToMain_;
    SerialQueue queue_;
};

}  // namespace lv
