/*
 * Fixes at construction which process is meant, then answers each query without waiting.
 */
#include "recovery/parent-watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace lv {

ParentWatch::ParentWatch(pid_t pid) : pid_(pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pidfd_ = FileDescriptor(fd);
    } else if (errno == ESRCH) {
        // Remembered, because the fallback probe below would take a later process with the same
        // PID for this one.
        goneAtStart_ = true;
    }
}

bool ParentWatch::alive() const {
    if (goneAtStart_) return false;
    if (pidfd_.valid()) {
        // Timeout 0: no event means still running.
        pollfd watch{pidfd_.get(), POLLIN, 0};
        // Readable once the process has exited, reaped or not.
        return ::poll(&watch, 1, 0) == 0;
    }
    return ::kill(pid_, 0) == 0 || errno == EPERM;
}

}  // namespace lv
