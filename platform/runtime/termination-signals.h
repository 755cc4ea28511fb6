#pragma once

// The signals that ask a Lumenveil process to end: the app and the guardian block them before
// any thread starts (threads inherit the mask) and take them where it is safe.

#include <signal.h>

namespace lv {

inline sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace lv
