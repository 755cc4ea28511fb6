#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lv {

// Owns one file descriptor and closes it when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// Descriptors held back for a moment of need: a process at its descriptor limit frees them to
// open what that moment needs. A helper it starts then inherits a limit that counts them too,
// while holding none of them (they close on exec), so it has room to work.
class DescriptorReserve {
public:
    explicit DescriptorReserve(int count) : count_(count) { refill(); }
    // Opens what is missing of the reserve, as far as the limit allows.
    void refill();
    void release() { held_.clear(); }
    int held() const { return static_cast<int>(held_.size()); }

    // Frees the reserve for one scope and takes it back at the scope's end.
    class Lent {
    public:
        explicit Lent(DescriptorReserve& reserve) : reserve_(reserve) { reserve_.release(); }
        ~Lent() { reserve_.refill(); }
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;

    private:
        DescriptorReserve& reserve_;
    };

private:
    int count_;
    std::vector<FileDescriptor> held_;
};

// Writes all of `text`, continuing after partial writes and interruptions. False with errno
// set on failure (EIO for a write that made no progress).
bool writeAll(int fd, const std::string& text);

// Why an atomic write failed: the file it was working on and the error number.
struct AtomicWriteFailure {
    std::string path;
    int error = 0;
    bool publishing = false;  // the rename into place failed; the content was written
};

// Publishes `content` at `path` so that readers see the old file or the new one, never part of
// one: writes `temporary` (mode `mode` whatever the umask, never through a link), syncs it and
// renames it over `path`. The temporary is removed on failure.
std::optional<AtomicWriteFailure> writeFileAtomically(const std::string& path,
                                                      const std::string& temporary,
                                                      const std::string& content, mode_t mode);

// The same inside an opened folder: `name` and `temporary` are entries of `folder`. With `held`,
// the file is locked (flock, exclusive) before it is written and handed back still open, so that
// others can tell that its writer is alive.
std::optional<AtomicWriteFailure> writeFileAtomicallyAt(int folder, const std::string& name,
                                                        const std::string& temporary,
                                                        const std::string& content, mode_t mode,
                                                        FileDescriptor* held = nullptr);

// Creates the new entry `name` in `folder` (mode 0600, never through a link) and locks it
// exclusively before anyone else can, for as long as the descriptor stays open: a process that
// sweeps the folder recognises an entry whose lock it can take as one whose writer is gone.
// Invalid with errno set on failure.
FileDescriptor createHeldEntry(int folder, const std::string& name);

// Takes an exclusive flock on `fd`, trying every `pollMs` for at most `waitMs`: 0 once taken,
// EWOULDBLOCK when the time ran out, or the error that made locking fail.
int lockWithin(int fd, std::int64_t waitMs, std::int64_t pollMs);

// Takes an exclusive flock on `fd`, waiting in the kernel's queue for at most `waitMs`, so that
// waiters are served as the lock comes free rather than whoever polls first: 0 once taken,
// EWOULDBLOCK when the time ran out, or the error that made locking fail. For the calling
// thread only (a timer signal aimed at it ends the wait).
int lockQueued(int fd, std::int64_t waitMs);

// Locks `fd` exclusively and checks that the entry is still linked (a sweeper may have removed
// it between its creation and the lock). False with errno set otherwise.
bool holdEntry(int fd);

}  // namespace lv
