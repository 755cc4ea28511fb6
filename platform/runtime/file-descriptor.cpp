#include "platform/runtime/file-descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lv {

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<AtomicWriteFailure> writeFileAtomically(const std::string& path,
                                                      const std::string& temporary,
                                                      const std::string& content, mode_t mode) {
    FileDescriptor out(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!out.valid()) return AtomicWriteFailure{temporary, errno, false};
    if (::fchmod(out.get(), mode) != 0 || !writeAll(out.get(), content) ||
        ::fsync(out.get()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return AtomicWriteFailure{temporary, error, false};
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return AtomicWriteFailure{path, error, true};
    }
    return std::nullopt;
}

}  // namespace lv
