/*
 * Lets separate processes coordinate through files in one per-session folder. A SessionFolder
 * keeps only two strings, so each operation opens and checks the folder anew, then works relative
 * to that descriptor rather than the path. Presence of the restore marker carries one signal,
 * while file locks tell a living holder from one that has gone. Operations that change state throw
 * a DisplayFailure, whereas most queries turn it into an answer their callers can act on.
 * RecoveryCoordinator supplies the one folder object that the whole process shares.
 */
#include "recovery/recovery-coordinator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/runtime/clock.h"
#include "platform/runtime/file-descriptor.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/utf8.h"
#include "platform/runtime/uuid.h"
#include "recovery/session-identity.h"

namespace lv {

namespace {

constexpr const char* kMarker = "restore-request";
constexpr const char* kLockFile = "mutation.lock";
constexpr std::int64_t kLockWaitNs = 4'000'000'000;
constexpr std::size_t kTokenBytes = 128;

[[noreturn]] void failWith(const char* message) { throw DisplayFailure(message); }

// A failed system call, described with the error number it left.
[[noreturn]] void posixFailure(const char* action, int error) {
    throw DisplayFailure(std::string("Lumenveil recovery coordination could not ") + action +
                         ": " + errorText(error) + ".");
}

// Same sentence as posixFailure but the derived type, so that callers can tell an unusable folder
// or lock from a failed step inside a usable one.
[[noreturn]] void unavailable(const char* action, int error) {
    throw CoordinationUnavailable(std::string("Lumenveil recovery coordination could not ") +
                                  action + ": " + errorText(error) + ".");
}

// The checks that come first in every operation; returns the folder's descriptor.
FileDescriptor openCheckedFolder(const std::string& sessionID, const std::string& path) {
    // This is the last fallback of the session ID. Going on would give different sessions the same
    // folder name, and one could obey a marker left by another.
    if (sessionID == "unavailable") {
        throw CoordinationUnavailable(
            "Lumenveil could not identify this login session. Restart the app before "
            "switching displays.");
    }
    // An existing folder is normal and passes through the same checks below as a new one.
    const bool created = ::mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) unavailable("create its session folder", errno);
    // O_NOFOLLOW refuses a symbolic link in the folder's place, and O_DIRECTORY anything else that
    // is not a folder.
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) unavailable("open its session folder", errno);
    // The umask must not decide who may enter the folder we just made.
    if (created && ::fchmod(folder.get(), 0700) != 0) {
        unavailable("protect its session folder", errno);
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) unavailable("inspect its session folder", errno);
    // The match is exact: 0750 is refused, and so is 0500. Only a folder made by this call has its
    // mode set; an existing one with another mode is rejected, not repaired.
    if (info.st_uid != ::getuid() || (info.st_mode & 0777) != 0700) {
        throw CoordinationUnavailable(
            "Lumenveil's session folder has unexpected permissions. Display switching has "
            "been stopped.");
    }
    return folder;
}

// Worker logs and ready files are locked by their writers while they live (createHeldEntry):
// one whose lock is free belongs to a process that has gone.
void removeAbandonedEntries(int folder) {
    // A descriptor of its own, because fdopendir takes it over and closedir closes it; the
    // caller's `folder` stays open with its own read position.
    int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        std::string_view name = entry->d_name;
        if (!name.starts_with("worker-") && !name.starts_with("ready-") &&
            name != kSleepingEntry) {
            continue;
        }
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
        FileDescriptor file(
            ::openat(folder, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::getuid()) {
            continue;
        }
        // A living writer's lock makes this attempt fail at once, and its entry stays. Otherwise
        // the lock is ours until `file` closes at the end of this pass, so the entry is unlinked
        // while we hold it.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(entries);
}

constexpr off_t kEntryLimit = 64 * 1024;

std::optional<std::string> readToken(int folder) {
    FileDescriptor marker(
        ::openat(folder, kMarker, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!marker.valid()) {
        // Only a missing marker means that no restore is requested. Any other failure throws,
        // which restoreToken reports as a pending request.
        if (errno == ENOENT) return std::nullopt;
        posixFailure("read the restore request", errno);
    }
    struct stat info {};
    if (::fstat(marker.get(), &info) != 0 || info.st_uid != ::getuid() ||
        !S_ISREG(info.st_mode)) {
        failWith("Lumenveil's restore marker is not a regular file owned by this user.");
    }
    char bytes[kTokenBytes];
    ssize_t n = ::read(marker.get(), bytes, sizeof bytes);
    // An empty file sets no errno, so EIO stands in for it. An empty marker is therefore a
    // failure, not an absent request.
    if (n <= 0) posixFailure("read the restore request", n == 0 ? EIO : errno);
    return decodeUTF8Lossy(std::string_view(bytes, static_cast<std::size_t>(n)));
}

}  // namespace

SessionFolder::SessionFolder(std::string sessionID, std::string path)
    : sessionID_(std::move(sessionID)), path_(std::move(path)) {}

// The sweep is best effort: if the folder cannot be listed, the checked descriptor is still
// returned.
FileDescriptor SessionFolder::prepare() const {
    FileDescriptor folder = openCheckedFolder(sessionID_, path_);
    removeAbandonedEntries(folder.get());
    return folder;
}

FileDescriptor SessionFolder::open() const { return openCheckedFolder(sessionID_, path_); }

std::optional<std::string> SessionFolder::restoreToken() const {
    try {
        FileDescriptor folder = openCheckedFolder(sessionID_, path_);
        return readToken(folder.get());
    } catch (const DisplayFailure&) {
        // Unreadable coordination state counts as a pending restore request.
        return std::string(kCoordinationUnavailable);
    }
}

// Writes the token under a temporary name and renames it over the marker, so a reader finds the
// old marker or the complete new one, never half a token. A later request replaces an earlier one.
std::string SessionFolder::requestRestore() const {
    const std::string token = makeUUID();
    FileDescriptor folder = openCheckedFolder(sessionID_, path_);
    const std::string temporary = "restore-" + token + ".tmp";
    FileDescriptor file(::openat(folder.get(), temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) posixFailure("save the restore request", errno);

    auto abandon = [&](const char* action) {
        // Saved first, since closing and unlinking may overwrite errno before the failure is
        // described.
        int error = errno;
        file.reset();
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        posixFailure(action, error);
    };
    if (!writeAll(file.get(), token)) abandon("save the restore request");
    // The bytes must be written out before the rename gives them the marker's name, or a crash
    // could leave an empty marker.
    if (::fsync(file.get()) != 0) abandon("save the restore request");
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), kMarker) != 0) {
        abandon("publish the restore request");
    }
    return token;
}

void SessionFolder::allowOff() const {
    FileDescriptor folder = openCheckedFolder(sessionID_, path_);
    // A marker that is already gone counts as success, so calling this twice is harmless.
    if (::unlinkat(folder.get(), kMarker, 0) != 0 && errno != ENOENT) {
        posixFailure("clear the restore request", errno);
    }
}

// Not reentrant: a nested call opens the lock file anew and competes with the lock its own process
// holds.
void SessionFolder::withMutationLock(const std::function<void()>& body) const {
    FileDescriptor folder = openCheckedFolder(sessionID_, path_);
    // The sweep in prepare leaves this file in place. Were it unlinked while held, a newcomer
    // would create and lock a second file, and two changes could run at once.
    FileDescriptor lock(::openat(folder.get(), kLockFile,
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock.valid()) unavailable("open the display lock", errno);
    struct stat info {};
    if (::fstat(lock.get(), &info) != 0 || info.st_uid != ::getuid() ||
        !S_ISREG(info.st_mode) || (info.st_mode & 0077) != 0) {
        throw CoordinationUnavailable(
            "Lumenveil's display lock has unexpected ownership or permissions.");
    }

    // 4'000'000'000 ns / 1'000'000 gives a wait of 4000 ms. EWOULDBLOCK means that the wait ran
    // out; other errors are reported as system failures.
    if (int failure = lockQueued(lock.get(), kLockWaitNs / 1'000'000); failure != 0) {
        if (failure == EWOULDBLOCK) throw LockBusy(kLockBusyMessage);
        posixFailure("acquire the display lock", failure);
    }
    // Releases the lock even when `body` throws. Unlocking explicitly matters because a child
    // forked by `body` may still have a copy of the descriptor, and closing ours alone would then
    // leave the lock held.
    struct Unlock {
        int fd;
        ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{lock.get()};
    body();
}

bool SessionFolder::hasEntry(const std::string& name) const {
    try {
        FileDescriptor folder = openCheckedFolder(sessionID_, path_);
        struct stat info {};
        // The link itself is examined, so even a dangling symbolic link counts as an entry.
        return ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    } catch (const DisplayFailure&) {
        return false;
    }
}

bool SessionFolder::hasHeldEntry(const std::string& name) const {
    try {
        FileDescriptor folder = openCheckedFolder(sessionID_, path_);
        FileDescriptor entry(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid()) return errno != ENOENT;  // there, though we cannot look inside
        // A shared probe, so that two processes asking at once do not take each other for the
        // holder. If it succeeds, nobody holds the entry exclusively, and closing `entry` drops
        // the probe.
        if (::flock(entry.get(), LOCK_SH | LOCK_NB) == 0) return false;
        return errno == EWOULDBLOCK;
    } catch (const DisplayFailure&) {
        return false;
    }
}

// The probe opens the file separately, so a lock held by this very process counts as well.
bool SessionFolder::changeUnderWay() const { return hasHeldEntry(kLockFile); }

std::optional<std::string> SessionFolder::readEntry(const std::string& name) const {
    try {
        FileDescriptor folder = openCheckedFolder(sessionID_, path_);
        FileDescriptor entry(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        // The size is checked before it decides the allocation below: 65536 bytes are accepted,
        // 65537 are not.
        if (!entry.valid() || ::fstat(entry.get(), &info) != 0 || info.st_uid != ::getuid() ||
            !S_ISREG(info.st_mode) || info.st_size > kEntryLimit) {
            return std::nullopt;
        }
        std::string content(static_cast<std::size_t>(info.st_size), '\0');
        ssize_t n = ::read(entry.get(), content.data(), content.size());
        // A failed or short read yields nothing rather than part of the content. An empty file
        // gives 0 for both values and yields an empty string.
        if (n != info.st_size) return std::nullopt;
        return content;
    } catch (const DisplayFailure&) {
        return std::nullopt;
    }
}

void SessionFolder::removeEntry(const std::string& name) const {
    try {
        FileDescriptor folder = openCheckedFolder(sessionID_, path_);
        ::unlinkat(folder.get(), name.c_str(), 0);
    } catch (const DisplayFailure&) {
    }
}

void SessionFolder::writeEntry(const std::string& name, const std::string& content,
                               FileDescriptor* held) const {
    FileDescriptor folder = openCheckedFolder(sessionID_, path_);
    // The process ID keeps two processes that publish the same entry from sharing a temporary
    // file, as in "sleeping.tmp-4242".
    const std::string temporary = name + ".tmp-" + std::to_string(::getpid());
    if (auto failure = writeFileAtomicallyAt(folder.get(), name, temporary, content, 0600, held)) {
        posixFailure(failure->publishing ? "publish an entry of its session folder"
                                         : "write an entry of its session folder",
                     failure->error);
    }
}

const std::string& RecoveryCoordinator::sessionID() { return lv::sessionID(); }

const std::string& RecoveryCoordinator::directory() {
    // Built on the first call and then fixed, so later changes to the environment cannot move a
    // running process to another folder.
    static const std::string path =
        runtimeDirectory() + "/lumenveil-" + std::to_string(::getuid()) + "-" + sessionID();
    return path;
}

const SessionFolder& RecoveryCoordinator::folder() {
    static const SessionFolder current(sessionID(), directory());
    return current;
}

}  // namespace lv
