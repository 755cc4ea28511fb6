/*
 * Runs the shared Wayland outputs watch on WlrOutputs, handing over both callbacks and the two
 * sentences that tell a lost compositor from one that cannot be reached.
 */
#include "platform/wlroots/wlroots-display-watch.h"

#include "platform/linux/wayland-outputs-watch.h"
#include "platform/wlroots/wlr-outputs.h"

namespace lv::wlroots {

TaskHandle watchWlrootsDisplays(MainLoop& loop, std::function<void()> onReconfigured,
                                std::function<void(const std::string&)> onLost,
                                std::string& error) {
    // A string reused from an earlier call may still hold text.
    error.clear();
    return watchWaylandOutputs<WlrOutputs>(
        loop, std::move(onReconfigured), std::move(onLost),
        {.lost = "Lumenveil lost its connection to the Wayland compositor; it will keep trying "
                 "to reach it.",
         .unreachable = "Lumenveil cannot reach the Wayland compositor's output management; it "
                        "will keep trying."});
}

}  // namespace lv::wlroots
