/*
 * Descriptor ownership, whole writes, exclusive file locks and atomic publishing. The locks are
 * flock locks, which belong to the open file and last while its descriptor stays open, so holding
 * the FileDescriptor is holding the lock. An atomic write goes through a temporary entry in the
 * same folder: optionally locked by holdEntry, filled by writeAll, synced, then renamed over the
 * target. Failures leave their cause in errno or in the returned value, so errno is copied before
 * any cleanup call can change it.
 */
#include "platform/runtime/file-descriptor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime/clock.h"

namespace lv {

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number keeps a second reset, or the destructor after it, from closing an
    // unrelated descriptor that was given the same number since.
    fd_ = -1;
}

void DescriptorReserve::refill() {
    while (held() < count_) {
        FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // At the descriptor limit the reserve stays short without an error; a later refill opens
        // only what is still missing.
        if (!fd.valid()) return;
        held_.push_back(std::move(fd));
    }
}

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 does not set errno, so the caller would otherwise read a
            // stale error.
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
    return writeFileAtomicallyAt(AT_FDCWD, path, temporary, content, mode);
}

// The lock is tried at least once, even with a `waitMs` of 0. The deadline is checked between
// sleeps, so the wait can overrun by about one `pollMs`.
int lockWithin(int fd, std::int64_t waitMs, std::int64_t pollMs) {
    const std::int64_t deadlineMs = monotonicMs() + waitMs;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return errno;
        if (monotonicMs() >= deadlineMs) return EWOULDBLOCK;
        sleepMs(pollMs);
    }
    return 0;
}

namespace {

void interruptWait(int) {}

// Sends SIGALRM to the calling thread after `waitMs`, then every 50 ms (a signal that came just
// before the wait began is followed by another), with a handler that interrupts system calls;
// everything is put back as it was on destruction.
class WaitInterrupter {
public:
    explicit WaitInterrupter(std::int64_t waitMs) {
        struct sigaction action {};
        // sa_flags stays zero, without SA_RESTART: a blocked flock then returns EINTR instead of
        // being resumed by the kernel.
        action.sa_handler = interruptWait;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &previousAction_);
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        ::pthread_sigmask(SIG_UNBLOCK, &alarm, &previousMask_);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which glibc 2.36 lacks
        armed_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        if (!armed_) return;
        itimerspec when{};
        // The extra nanosecond matters for a wait of 0, as an all-zero it_value would disarm the
        // timer. 1500 ms becomes 1 s and 500,000,001 ns.
        when.it_value = {static_cast<time_t>(waitMs / 1000),
                         static_cast<long>(waitMs % 1000) * 1000000 + 1};
        when.it_interval = {0, 50'000'000};
        ::timer_settime(timer_, 0, &when, nullptr);
    }
    ~WaitInterrupter() {
        // The timer goes first: a tick after the previous action is back could end the process,
        // which is SIGALRM's default.
        if (armed_) ::timer_delete(timer_);
        ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        ::sigaction(SIGALRM, &previousAction_, nullptr);
    }
    WaitInterrupter(const WaitInterrupter&) = delete;
    WaitInterrupter& operator=(const WaitInterrupter&) = delete;

    bool armed() const { return armed_; }

private:
    struct sigaction previousAction_ {};
    sigset_t previousMask_{};
    timer_t timer_{};
    bool armed_ = false;
};

}  // namespace

int lockQueued(int fd, std::int64_t waitMs) {
    // A free lock is taken here without touching the thread's signal mask or the process's SIGALRM
    // handler.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return errno;
    // The kernel's clock, as the timer's: the wait is real even where a test replaced ours.
    auto now = [] {
        timespec time{};
        ::clock_gettime(CLOCK_MONOTONIC, &time);
        return std::int64_t{time.tv_sec} * 1000 + time.tv_nsec / 1'000'000;
    };
    const std::int64_t deadlineMs = now() + waitMs;
    WaitInterrupter interrupter(waitMs);
    if (!interrupter.armed()) return lockWithin(fd, waitMs, 50);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
        // Any other signal can interrupt flock too, so only the clock decides whether the time is
        // up; otherwise the wait starts again.
        if (now() >= deadlineMs) return EWOULDBLOCK;
    }
    return 0;
}

bool holdEntry(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    // This check must follow the lock: before it, the entry could still be removed between check
    // and lock.
    if (info.st_nlink == 0) {
        errno = ENOENT;
        return false;
    }
    return true;
}

FileDescriptor createHeldEntry(int folder, const std::string& name) {
    // A sweeper that removed the entry before we locked it leaves us an unlinked file: create
    // it again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        FileDescriptor fd(::openat(folder, name.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return fd;
        if (holdEntry(fd.get())) return fd;
        if (errno != ENOENT) return FileDescriptor();
    }
    errno = EAGAIN;
    return FileDescriptor();
}

std::optional<AtomicWriteFailure> writeFileAtomicallyAt(int folder, const std::string& name,
                                                        const std::string& temporary,
                                                        const std::string& content, mode_t mode,
                                                        FileDescriptor* held) {
    FileDescriptor out(::openat(folder, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!out.valid()) return AtomicWriteFailure{temporary, errno, false};
    // The content is synced before the rename, so a crash cannot leave the new name on data that
    // never reached the disk.
    if ((held != nullptr && !holdEntry(out.get())) || ::fchmod(out.get(), mode) != 0 ||
        !writeAll(out.get(), content) || ::fsync(out.get()) != 0) {
        int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        return AtomicWriteFailure{temporary, error, false};
    }
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        return AtomicWriteFailure{name, error, true};
    }
    // The rename keeps the same inode, so the lock taken on the temporary now covers the published
    // file.
    if (held != nullptr) *held = std::move(out);
    return std::nullopt;
}

}  // namespace lv
