#include "display/display-worker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "backend/display-failure.h"
#include "platform/runtime/application-id.h"
#include "platform/runtime/child-process.h"
#include "platform/runtime/file-descriptor.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/utf8.h"
#include "platform/runtime/uuid.h"
#include "recovery/recovery-coordinator.h"

namespace lv {

namespace {

constexpr std::int64_t kTimeLimitMs = 12'000;
constexpr std::int64_t kTerminationGraceMs = 1'000;
constexpr std::int64_t kKillGraceMs = 2'000;
constexpr std::size_t kLogBytes = 8192;

std::string trimmed(const std::string& text) {
    constexpr const char* kSpace = " \t\n\r\v\f";
    std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    std::size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// The helper's output, kept for exactly one change: an entry of the session folder, locked for as
// long as the helper or we live (the helper shares the locked descriptor), so that one left behind
// by a killed app is recognised and removed later. Without a usable folder, an anonymous file.
struct WorkerLog {
    FileDescriptor folder;
    std::string name;
    FileDescriptor fd;

    WorkerLog() {
        try {
            folder = RecoveryCoordinator::folder().prepare();
            name = "worker-" + makeUUID() + ".log";
            fd = createHeldEntry(folder.get(), name);
        } catch (const DisplayFailure&) {
            // The helper reports the folder itself.
        }
        if (fd.valid()) return;
        // A folder that cannot be used, or a file system without a free inode: the change never
        // depends on an entry, so its output goes to a file without one.
        folder.reset();
        fd = FileDescriptor(::memfd_create("lumenveil-worker-log", MFD_CLOEXEC));
        // Without even that (no descriptor left), the helper writes where we do: switching on
        // never waits for a file.
    }

    ChildProcess::Streams streams() const {
        if (fd.valid()) return {-1, fd.get(), fd.get()};
        return {STDIN_FILENO, STDERR_FILENO, STDERR_FILENO};
    }

    ~WorkerLog() {
        if (folder.valid()) ::unlinkat(folder.get(), name.c_str(), 0);
    }

    std::string message() const {
        char bytes[kLogBytes] = {};
        ssize_t n = fd.valid() ? ::pread(fd.get(), bytes, sizeof bytes, 0) : 0;
        if (n <= 0) return "Display change failed.";
        return trimmed(decodeUTF8Lossy(std::string_view(bytes, static_cast<std::size_t>(n))));
    }
};

}  // namespace

void performDisplayChange(const std::string& executable, bool enabled, std::uint32_t cachedID) {
    WorkerLog log;
    std::unique_ptr<ChildProcess> child = ChildProcess::spawn(
        executable, {"--set", enabled ? "on" : "off", "--builtin-id", std::to_string(cachedID)},
        log.streams());
    if (!child) {
        throw LaunchFailure("Lumenveil could not start its display helper " + executable + ": " +
                            errorText(errno) + ".");
    }

    if (child->waitFor(kTimeLimitMs)) {
        if (child->exitStatus() == 0) return;
        throw DisplayFailure(log.message());
    }
    child->signal(SIGTERM);
    if (!child->waitFor(kTerminationGraceMs)) {
        child->signal(SIGKILL);
        if (!child->waitFor(kKillGraceMs) && child->running()) {
            throw DisplayFailure(
                "The display helper has not exited after termination. Its safety lock remains "
                "held; no competing display change will run. Try Restore Built-in Display again "
                "in a moment.");
        }
    }
    // The helper is gone, but the request it made may still be carried out by the display
    // server (a compositor that paused): never say the change was stopped.
    throw DisplayFailure(
        "The display server did not answer the display change in time, so it may still happen. "
        "Lumenveil reads the displays again; use Restore Built-in Display if the built-in screen "
        "stays off.");
}

DisplayWorker::DisplayWorker(std::string executable, PostToMain postToMain)
    : executable_(std::move(executable)),
      postToMain_(std::move(postToMain)),
      queue_(std::string(kApplicationID) + ".worker") {}

void DisplayWorker::setEnabled(bool enabled, std::uint32_t cachedID, Completion completion) {
    queue_.async([this, enabled, cachedID, completion = std::move(completion)] {
        std::optional<std::string> failure;
        try {
            performDisplayChange(executable_, enabled, cachedID);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        postToMain_([completion, failure] { completion(failure); });
    });
}

}  // namespace lv
