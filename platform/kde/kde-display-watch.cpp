/*
 * Clears the caller's error and hands both callbacks to the shared Wayland watch, set up for
 * KWinOutputs, with the two sentences a user reads when the connection breaks or cannot be made;
 * nothing else is done here.
 */
#include "platform/kde/kde-display-watch.h"

#include "platform/kde/kwin-outputs.h"
#include "platform/linux/wayland-outputs-watch.h"

namespace lv::kde {

TaskHandle watchKdeDisplays(MainLoop& loop, std::function<void()> onReconfigured,
                            std::function<void(const std::string&)> onLost, std::string& error) {
    error.clear();
    return watchWaylandOutputs<KWinOutputs>(
        loop, std::move(onReconfigured), std::move(onLost),
        {.lost = "Lumenveil lost its connection to the Wayland compositor, where KDE serves its "
                 "display configuration; it will keep trying to reach it.",
         .unreachable = "Lumenveil cannot reach KDE's display configuration on the Wayland "
                        "compositor; it will keep trying."});
}

}  // namespace lv::kde
