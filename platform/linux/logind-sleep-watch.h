#pragma once

// Sleep and wake from systemd-logind: the signal PrepareForSleep(b) on the system bus, true
// just before the machine sleeps and false once it is back.

#include <functional>
#include <string>

#include "platform/runtime/main-loop.h"

namespace lv {

// Watches logind until the handle is cancelled or dropped. Null, and nothing else happens,
// when there is no system bus to listen on (or libsystemd is missing).
TaskHandle watchLogindSleep(MainLoop& loop, std::function<void()> willSleep,
                            std::function<void()> didWake);

// Every source of sleep and wake the app listens to: logind (when there is a system bus) and
// the `sleeping` field of the rig at `rigPath` (none when it is empty). Null when neither can be
// watched.
TaskHandle watchPowerEvents(MainLoop& loop, const std::string& rigPath,
                            std::function<void()> willSleep, std::function<void()> didWake);

}  // namespace lv
