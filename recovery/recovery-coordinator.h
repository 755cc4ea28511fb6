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

namespace lv {

// One session folder. RecoveryCoordinator below is the process's own; tests make others.
class SessionFolder {
public:
    SessionFolder(std::string sessionID, std::string path);

    const std::string& sessionID() const { return sessionID_; }
    const std::string& path() const { return path_; }

    void prepare() const;
    std::optional<std::string> restoreToken() const;  // never fails
    std::string requestRestore() const;
    void allowOff() const;
    // Runs `body` while holding the display lock; waits up to 4 s for another holder.
    void withMutationLock(const std::function<void()>& body) const;

    // Whether the folder holds an entry with this name (such as "sleeping").
    bool hasEntry(const std::string& name) const;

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
inline constexpr const char* kLockBusyMessage =
    "Another display change is still running. Wait a moment, then use Restore Built-in Display.";

}  // namespace lv
