/*
 * Reads a whole file into memory under a size limit, refusing what is not a regular file. The name
 * is checked before the open and the descriptor again after it, and the read loop enforces the
 * limit a third time on the bytes that really arrive. Each failure leaves through failed or
 * unreadable, so the caller gets either a missing status or a complete sentence.
 */
#include "platform/runtime/regular-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/runtime/file-descriptor.h"
#include "platform/runtime/paths.h"

namespace lv {

namespace {

FileRead unreadable(const std::string& path, const std::string& reason) {
    return FileRead{FileReadStatus::unreadable, {}, "Cannot read " + path + ": " + reason + "."};
}

FileRead failed(const std::string& path, int error) {
    // A default FileRead already has the status missing, so an absent file carries no error text.
    if (error == ENOENT) return FileRead{};
    return unreadable(path, errorText(error));
}

std::string tooLarge(std::size_t limit) {
    return "it is larger than " + std::to_string(limit) + " bytes";
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "something else";
}

std::optional<std::string> refusal(const struct stat& info, std::size_t limit) {
    if (!S_ISREG(info.st_mode)) {
        return std::string("it is ") + kindOf(info.st_mode) + ", not a regular file";
    }
    // The reported size is only a first filter: files under /proc, for example, report 0 and still
    // have content.
    if (static_cast<std::uintmax_t>(info.st_size) > limit) return tooLarge(limit);
    return std::nullopt;
}

}  // namespace

FileRead readRegularFile(const std::string& path, std::size_t limit) {
    // Looked at before the open, so that a device is never opened at all.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return failed(path, errno);
    if (auto reason = refusal(info, limit)) return unreadable(path, *reason);

    // O_NONBLOCK keeps the open from waiting for a writer if a named pipe has taken the name since
    // the stat.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return failed(path, errno);
    // The name may have been given to something else meanwhile; what counts is what was opened.
    if (::fstat(fd.get(), &info) != 0) return failed(path, errno);
    if (auto reason = refusal(info, limit)) return unreadable(path, *reason);

    FileRead result;
    char buffer[16384];
    for (;;) {
        // One byte beyond the limit tells a file that grew after the check.
        std::size_t wanted = std::min(sizeof buffer, limit + 1 - result.content.size());
        ssize_t n = ::read(fd.get(), buffer, wanted);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(path, errno);
        }
        if (n == 0) break;
        result.content.append(buffer, static_cast<std::size_t>(n));
        if (result.content.size() > limit) return unreadable(path, tooLarge(limit));
    }
    result.status = FileReadStatus::ok;
    return result;
}

}  // namespace lv
