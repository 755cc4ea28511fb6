#pragma once

// The rig's events, as a real machine's display and power notifications would deliver them.
// The rig file is replaced by a rename, so its folder is watched (inotify) and each new version
// of the file is compared with the last: it is a display reconfiguration only when the display
// topology changed (the displays, their identity, online, active, main and mirroring state,
// the framebuffers, the lid), never for a brightness or another setting. A change waiting in
// the rig's `pending` list shows later without any file event, so a timer is set for the
// earliest deadline, and the change counts when it lands if it changes the topology. The
// `sleeping` field gives the sleep and wake notifications: false -> true is "will sleep",
// true -> false is "did wake".

#include <functional>
#include <string>

#include "platform/runtime/main-loop.h"

namespace lv::rig {

struct RigWatchCallbacks {
    std::function<void()> onReconfigured;  // each change of the display topology
    std::function<void()> willSleep;
    std::function<void()> didWake;
};

// Watches the rig at `rigPath` until the handle is cancelled or dropped. Empty callbacks are
// not called. The sleep state in the file when the watch starts is the starting point: only
// later transitions are reported. Null when the folder cannot be watched (it does not exist).
TaskHandle watchRig(MainLoop& loop, const std::string& rigPath, RigWatchCallbacks callbacks);

// The display half only, for the controller's display event source.
TaskHandle watchRigDisplays(MainLoop& loop, const std::string& rigPath,
                            std::function<void()> onReconfigured);

// The power half only.
TaskHandle watchRigPower(MainLoop& loop, const std::string& rigPath,
                         std::function<void()> willSleep, std::function<void()> didWake);

}  // namespace lv::rig
