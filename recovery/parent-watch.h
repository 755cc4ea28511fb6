#pragma once

#include <sys/types.h>

#include "platform/runtime/file-descriptor.h"

namespace lv {

// Tells whether a process is still alive. A pidfd taken at the start sees the process's exit
// even while it is an unreaped zombie, and is never fooled by a stranger that reuses its PID.
// Where pidfds are unavailable, a signal-0 probe stands in (EPERM counts as alive).
class ParentWatch {
public:
    explicit ParentWatch(pid_t pid);

    bool alive() const;
    bool usesPidfd() const { return pidfd_.valid(); }

private:
    pid_t pid_;
    FileDescriptor pidfd_;
    bool goneAtStart_ = false;
};

}  // namespace lv
