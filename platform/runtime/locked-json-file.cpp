/*
 * Reads and updates a JSON document shared between processes. An update takes the lock on a
 * companion file, reads the document afresh, runs the caller's change on it and publishes the
 * result by rename. The lock lasts until its descriptor closes on return, so reading, changing and
 * writing form one step among processes that update this way. Plain reads take no lock.
 */
#include "platform/runtime/locked-json-file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime/file-descriptor.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/regular-file.h"

namespace lv {

namespace {

constexpr std::int64_t kLockWaitMs = 2000;
constexpr std::int64_t kLockPollMs = 10;

std::string sentence(const std::string& what, const std::string& path, int error) {
    return "Cannot " + what + " " + path + ": " + errorText(error) + ".";
}

}  // namespace

JsonFileRead readJsonFile(const std::string& path) {
    JsonFileRead result;
    FileRead file = readRegularFile(path);
    if (file.status != FileReadStatus::ok) {
        result.status = file.status == FileReadStatus::missing ? JsonFileStatus::missing
                                                                : JsonFileStatus::unreadable;
        result.error = std::move(file.error);
        return result;
    }
    // With exceptions turned off, malformed text gives a discarded value, which the next check
    // catches together with valid JSON that is not an object.
    result.value = nlohmann::json::parse(file.content, nullptr, false);
    if (result.value.is_discarded() || !result.value.is_object()) {
        result.status = JsonFileStatus::corrupt;
        result.value = nlohmann::json();
        result.error = "The file " + path + " does not hold a JSON object.";
        return result;
    }
    result.status = JsonFileStatus::ok;
    return result;
}

bool updateJsonFile(const std::string& path,
                    const std::function<bool(JsonFileRead& current, std::string& error)>& change,
                    std::string& error) {
    std::string folder = parentDirectory(path);
    if (!makeDirectories(folder, 0700)) {
        error = sentence("create the folder", folder, errno);
        return false;
    }
    // The lock needs a file of its own: each rename puts a new file under the document's name, so
    // a lock on the old one would not stop a writer that opens the new one.
    std::string lockPath = path + ".lock";
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
        error = sentence("open", lockPath, errno);
        return false;
    }
    // Bounded like the display lock: a process that keeps the file locked must not hold up
    // whoever writes next.
    if (int failure = lockWithin(lock.get(), kLockWaitMs, kLockPollMs); failure != 0) {
        error = failure != EWOULDBLOCK
                    ? sentence("lock", lockPath, failure)
                    : "Another process has kept " + lockPath + " locked for " +
                          std::to_string(kLockWaitMs / 1000) + " seconds; " + path +
                          " was left unchanged.";
        return false;
    }

    JsonFileRead current = readJsonFile(path);
    // A copy taken before the callback edits the value in place, to tell afterwards whether
    // anything changed.
    const nlohmann::json before = current.value;
    // A missing, unreadable or corrupt document also reaches the callback, which can check the
    // status and refuse. If it accepts, the result is written even when the value is unchanged.
    const bool existed = current.status == JsonFileStatus::ok;
    if (!change(current, error)) return false;
    if (existed && current.value == before) return true;  // nothing to publish

    // The PID keeps the temporary names of different processes apart, and staying in the
    // document's folder lets the rename work within one file system.
    std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    if (auto failure = writeFileAtomically(path, temporary, current.value.dump(2) + "\n", 0600)) {
        error = sentence(failure->publishing ? "replace" : "write", failure->path, failure->error);
        return false;
    }
    return true;
}

}  // namespace lv
