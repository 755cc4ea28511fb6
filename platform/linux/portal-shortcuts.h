#pragma once

// Global shortcuts on Wayland, where no client sees keys meant for another: the desktop portal's
// org.freedesktop.portal.GlobalShortcuts (xdg-desktop-portal with a backend that implements it,
// such as Plasma's, or GNOME's from GNOME 48). One object is one portal session on a session bus
// connection of its own, read on the main loop; its shortcuts are bound while it lives and
// released when it goes (the session is closed).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/main-loop.h"

namespace lv {

struct PortalShortcut {
    std::string id;
    std::string description;       // shown by the desktop where the user reviews shortcuts
    std::string preferredTrigger;  // as portals write them: "CTRL+ALT+LOGO+r"
};

// Called on the main thread.
struct PortalShortcutHandlers {
    std::function<void(const std::string& id)> activated;    // pressed
    std::function<void(const std::string& id)> deactivated;  // released
    // The portal refused the binding, or went away: one sentence. The shortcuts are gone.
    std::function<void(const std::string& sentence)> failed;
};

class PortalShortcuts {
public:
    // Why global shortcuts cannot work here, as a sentence that starts "This desktop gives apps
    // no global shortcuts on Wayland (...)" and has no full stop, for the caller to end with what
    // the user can do; nothing when the portal offers them.
    static std::optional<std::string> unavailable();

    // Creates a session and asks the portal to bind `shortcuts`; the binding completes later
    // (the desktop may ask the user). Null with `why` (one sentence) when no session could be
    // made. `loop` must outlive the object.
    static std::unique_ptr<PortalShortcuts> bind(MainLoop& loop,
                                                 std::vector<PortalShortcut> shortcuts,
                                                 PortalShortcutHandlers handlers, std::string& why);

    // Closes the session: the desktop releases the shortcuts.
    ~PortalShortcuts();
    PortalShortcuts(const PortalShortcuts&) = delete;
    PortalShortcuts& operator=(const PortalShortcuts&) = delete;

    // True once the portal has confirmed the binding.
    bool bound() const;

    struct Session;

private:
    explicit PortalShortcuts(std::shared_ptr<Session> session);
    std::shared_ptr<Session> session_;
};

}  // namespace lv
