/*
 * Binds one portal shortcut and runs the caller's action when it is activated. The factory first
 * asks whether the portal offers shortcuts at all, then constructs the object, and both ways of
 * failing end in a RegistrationError with the same advice.
 */
#include "recovery/portal-global-hot-key.h"

#include <iostream>
#include <memory>

#include "platform/linux/portal-shortcuts.h"

namespace lv {

namespace {

constexpr const char* kShortcutID = "emergency-restore";

class PortalGlobalHotKey : public GlobalHotKey {
public:
    PortalGlobalHotKey(MainLoop& loop, std::function<void()> action) {
        std::string why;
        PortalShortcutHandlers handlers;
        // The action moves into the handler, which then goes to the portal binding along with the
        // others.
        handlers.activated = [action = std::move(action)](const std::string& id) {
            if (id == kShortcutID) action();
        };
        handlers.failed = [](const std::string& sentence) {
            std::cerr << "Emergency shortcut unavailable: " << sentence << "\n";
        };
        shortcuts_ = PortalShortcuts::bind(
            loop,
            {{kShortcutID, "Lumenveil: bring back the built-in display", "CTRL+ALT+LOGO+r"}},
            std::move(handlers), why);
        if (!shortcuts_) throw RegistrationError(insteadSaid(why));
    }

    // Static, so that the factory can use it before an object exists.
    static std::string insteadSaid(const std::string& why) {
        return why + ": bring the built-in display back from this menu or with lumenveil --restore.";
    }

private:
    std::unique_ptr<PortalShortcuts> shortcuts_;
};

}  // namespace

GlobalHotKeyFactory portalGlobalHotKeyFactory(MainLoop& loop) {
    return [&loop](std::function<void()> action) -> std::unique_ptr<GlobalHotKey> {
        // Asked for each hot key and not when the factory is made, so a later attempt gets a fresh
        // answer.
        if (std::optional<std::string> why = PortalShortcuts::unavailable()) {
            throw GlobalHotKey::RegistrationError(PortalGlobalHotKey::insteadSaid(*why));
        }
        return std::make_unique<PortalGlobalHotKey>(loop, std::move(action));
    };
}

}  // namespace lv
