#pragma once

// Keep Screen On where no screen saver service runs but the Wayland compositor offers idle
// inhibition (zwp_idle_inhibit_manager_v1: sway and the other wlroots compositors, KWin): one
// inhibitor on a surface of Lumenveil's own, over a connection of its own that is kept open
// while the request is held (the compositor drops it with the connection).

#include <cstdint>
#include <map>

#include "keepawake/keep-awake.h"

struct wl_display;
struct wl_proxy;

namespace lv {

// Statuses carried by the failures:
//   0xe0db0101  no Wayland compositor could be reached
//   0xe0db0102  the compositor offers no idle inhibition
//   0xe0db0104  the compositor did not answer
class WaylandIdleInhibitor : public KeepAwakeAssertionBackend {
public:
    ~WaylandIdleInhibitor() override;

    std::uint32_t acquire() override;
    void release(std::uint32_t id) override;

private:
    struct Held {
        wl_display* display = nullptr;
        wl_proxy* surface = nullptr;
        wl_proxy* inhibitor = nullptr;
    };
    static void drop(Held& held);

    std::map<std::uint32_t, Held> held_;
    std::uint32_t nextID_ = 1;
};

}  // namespace lv
