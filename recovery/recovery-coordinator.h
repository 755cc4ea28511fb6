#pragma once

// The per-user, per-boot session folder through which every Lumenveil process coordinates:
// the display lock `mutation.lock`, which serialises changes of the built-in panel across
// processes, and the restore marker `restore-request`, whose presence forbids turning the
// panel off. Every failure is a DisplayFailure carrying one sentence.

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "backend/display-failure.h"
#include "platform/runtime/file-descriptor.h"

namespace lv {

// The session folder, or the display lock in it, cannot be used at all (as opposed to a lock
// that another change holds). Switching the panel on goes ahead without coordination then.
class CoordinationUnavailable : public DisplayFailure {
public:
    using DisplayFailure::DisplayFailure;
};

// Another process has held the display lock for the whole wait (a change that hangs, or one
// stopped with Ctrl+Z).
class LockBusy : public DisplayFailure {
public:
    using DisplayFailure::DisplayFailure;
};

// One session folder. RecoveryCoordinator below is the process's own; tests make others.
class SessionFolder {
public:
    SessionFolder(std::string sessionID, std::string path);

    const std::string& sessionID() const { return sessionID_; }
    const std::string& path() const { return path_; }

    // Creates and checks the folder, and removes the worker logs and ready files of processes
    // that have died; returns the folder. Throws CoordinationUnavailable.
    FileDescriptor prepare() const;
    // The checked folder, for entries that are opened relative to it. Throws
    // CoordinationUnavailable.
    FileDescriptor open() const;
    std::optional<std::string> restoreToken() const;  // never fails
    std::string requestRestore() const;
    void allowOff() const;
    // Runs `body` while holding the display lock; waits up to 4 s for another holder, in turn
    // with other waiters, then throws LockBusy.
    void withMutationLock(const std::function<void()>& body) const;

    // Whether the folder holds an entry with this name; false when the folder cannot be used.
    bool hasEntry(const std::string& name) const;
    // Whether it holds one that a living process keeps locked (written with `held`, such as
    // "sleeping"): an entry left by a process that has gone does not count.
    bool hasHeldEntry(const std::string& name) const;
    // Whether another process holds the display lock now.
    bool changeUnderWay() const;
    // An entry's content when it is a regular file of this user's of at most 64 KiB; nothing
    // when it is missing, is anything else, or the folder cannot be used.
    std::optional<std::string> readEntry(const std::string& name) const;
    // Removes an entry if it is there; a folder that cannot be used has nothing to remove.
    void removeEntry(const std::string& name) const;
    // Publishes an entry atomically; with `held`, it stays locked while `held` is open (see
    // createHeldEntry). Throws DisplayFailure.
    void writeEntry(const std::string& name, const std::string& content,
                    FileDescriptor* held = nullptr) const;

private:
    std::string sessionID_;
    std::string path_;
};

struct RecoveryCoordinator {
    static const std::string& sessionID();
    // $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp) + "/lumenveil-<uid>-<session ID>".
    static const std::string& directory();
    static const SessionFolder& folder();

    static void prepare() { folder().prepare(); }
    static std::optional<std::string> restoreToken() { return folder().restoreToken(); }
    static std::string requestRestore() { return folder().requestRestore(); }
    static void allowOff() { folder().allowOff(); }

    template <typename Body>
    static auto withMutationLock(Body body) -> decltype(body()) {
        if constexpr (std::is_void_v<decltype(body())>) {
            folder().withMutationLock(body);
        } else {
            std::optional<decltype(body())> result;
            folder().withMutationLock([&] { result.emplace(body()); });
            return std::move(*result);
        }
    }
};

inline constexpr const char* kCoordinationUnavailable = "coordination-unavailable";
// Present while the app's system is asleep; held by the app, so it dies with it.
inline constexpr const char* kSleepingEntry = "sleeping";
inline constexpr const char* kLockBusyMessage =
    "Another display change is still running. Wait a moment, then use Restore Built-in Display.";

}  // namespace lv
