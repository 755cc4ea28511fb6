#pragma once

// The KDE stack's display events: output devices coming, going or sending a new batch of
// state (`done`), and a new output order, on a Wayland connection of the watch's own, read on
// the main loop. A burst is one reconfiguration.

#include <functional>
#include <string>

#include "platform/runtime/main-loop.h"

namespace lv::kde {

// `onLost` hears one sentence when the compositor cannot be reached, now or later; the watch
// then tries again every few seconds. Never null; `error` is left empty.
TaskHandle watchKdeDisplays(MainLoop& loop, std::function<void()> onReconfigured,
                            std::function<void(const std::string&)> onLost, std::string& error);

}  // namespace lv::kde
