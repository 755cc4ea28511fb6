#pragma once

// The X11 stack's display events: RandR's screen, CRTC and output change notifications on a
// connection of the watch's own, read on the main loop. A burst of them (one switch makes half
// a dozen) is one reconfiguration, reported once the burst has been quiet for a moment.

#include <functional>
#include <string>

#include "platform/runtime/main-loop.h"

namespace lv::x11 {

// `onLost` hears one sentence when the X server cannot be reached, now or later; the watch then
// tries again every few seconds. Never null; `error` is left empty.
TaskHandle watchX11Displays(MainLoop& loop, std::function<void()> onReconfigured,
                            std::function<void(const std::string&)> onLost, std::string& error);

}  // namespace lv::x11
