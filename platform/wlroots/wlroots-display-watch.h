#pragma once

// The wlroots stack's display events: heads coming, going or changing, each batch ended by the
// output manager's `done`, on a Wayland connection of the watch's own, read on the main loop.

#include <functional>
#include <string>

#include "platform/runtime/main-loop.h"

namespace lv::wlroots {

// `onLost` hears one sentence when the compositor cannot be reached, now or later; the watch
// then tries again every few seconds. Never null; `error` is left empty.
TaskHandle watchWlrootsDisplays(MainLoop& loop, std::function<void()> onReconfigured,
                                std::function<void(const std::string&)> onLost, std::string& error);

}  // namespace lv::wlroots
