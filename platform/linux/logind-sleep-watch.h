#pragma once

// What systemd-logind says on the system bus: sleep and wake (the signal PrepareForSleep(b),
// true just before the machine sleeps and false once it is back), and the lid.

#include <functional>
#include <string>

#include "platform/runtime/main-loop.h"

namespace lv {

// Watches logind until the handle is cancelled or dropped. Null, and nothing else happens,
// when there is no system bus to listen on (or libsystemd is missing).
TaskHandle watchLogindSleep(MainLoop& loop, std::function<void()> willSleep,
                            std::function<void()> didWake);

// Calls `onChange` whenever the lid may have opened or closed: logind's LidClosed as it changes
// (PropertiesChanged), else the ACPI lid read every 2 s. Never null.
TaskHandle watchLid(MainLoop& loop, std::function<void()> onChange);

// Every source of sleep and wake the app listens to: logind (when there is a system bus) and
// the `sleeping` field of the rig at `rigPath` (none when it is empty). Null when neither can be
// watched.
TaskHandle watchPowerEvents(MainLoop& loop, const std::string& rigPath,
                            std::function<void()> willSleep, std::function<void()> didWake);

}  // namespace lv
