#pragma once

// The GNOME stack's display events: mutter's MonitorsChanged signal, and the display
// configuration's owner changing (mutter restarted), on a session bus connection of the watch's
// own, read on the main loop. A burst is one reconfiguration.

#include <functional>
#include <string>

#include "platform/runtime/main-loop.h"

namespace lv::gnome {

// `onLost` hears one sentence when the session bus cannot be reached, now or later; the watch
// then tries again every few seconds. Never null; `error` is left empty.
TaskHandle watchGnomeDisplays(MainLoop& loop, std::function<void()> onReconfigured,
                              std::function<void(const std::string&)> onLost, std::string& error);

}  // namespace lv::gnome
