/*
 * Turns global shortcuts bound through the desktop portal into the key events that a brightness
 * key tap delivers. The factory asks first whether shortcuts are available, and returns either a
 * reason or a tap with nothing bound yet. Switching redirection on binds the entries of one table,
 * and switching it off drops them. An activation or deactivation then arrives by id, is looked up
 * in that same table and goes on to the tap's handler.
 */
#include "brightness/portal-brightness-key-tap.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/portal-shortcuts.h"

namespace lv {

namespace {

// These values must match the ones the X11 grab packs into data1, since both taps fill the same
// event type.
constexpr std::int64_t kKeyUp = 2;
constexpr std::int64_t kKeyDown = 3;
constexpr std::int64_t kPressed = 0x0A;
constexpr std::int64_t kReleased = 0x0B;

struct KeyShortcut {
    const char* id;
    const char* description;
    const char* trigger;
    std::int64_t key;
    bool fine;
};

constexpr KeyShortcut kShortcuts[] = {
    {"brightness-up", "Lumenveil: external monitor brighter", "XF86MonBrightnessUp", kKeyUp,
     false},
    {"brightness-down", "Lumenveil: external monitor darker", "XF86MonBrightnessDown", kKeyDown,
     false},
    {"brightness-up-fine", "Lumenveil: external monitor a little brighter",
     "SHIFT+ALT+XF86MonBrightnessUp", kKeyUp, true},
    {"brightness-down-fine", "Lumenveil: external monitor a little darker",
     "SHIFT+ALT+XF86MonBrightnessDown", kKeyDown, true},
};

// The key event a shortcut's activation (or deactivation) stands for.
std::optional<BrightnessKeyEvent> eventFor(const std::string& id, bool pressed) {
    for (const KeyShortcut& shortcut : kShortcuts) {
        if (id != shortcut.id) continue;
        BrightnessKeyEvent event;
        // Key in bits 16 and up, state in bits 8 to 15: brightness up pressed gives 0x20A00,
        // brightness down released 0x30B00. Bit 0, which the X11 grab sets for a repeat, stays
        // clear.
        event.data1 = shortcut.key << 16 | (pressed ? kPressed : kReleased) << 8;
        // The modifiers come from the table, not from the keys held, so a fine step stays fine
        // whatever trigger is bound to it.
        event.shift = shortcut.fine;
        event.option = shortcut.fine;
        return event;
    }
    return std::nullopt;
}

class PortalBrightnessKeyTap : public BrightnessKeyTap {
public:
    PortalBrightnessKeyTap(MainLoop& loop, BrightnessKeyTapHandlers handlers)
        : loop_(loop), handlers_(std::move(handlers)) {}

    bool isEnabled() const override { return true; }
    void reenable() override {}

    void setRedirecting(bool on) override {
        if (!on) {
            shortcuts_.reset();
            return;
        }
        // A second switch-on keeps the existing binding; after a failed bind the pointer is null,
        // so the next one tries again.
        if (shortcuts_) return;
        std::vector<PortalShortcut> wanted;
        for (const KeyShortcut& shortcut : kShortcuts) {
            wanted.push_back({shortcut.id, shortcut.description, shortcut.trigger});
        }
        PortalShortcutHandlers handlers;
        handlers.activated = [this](const std::string& id) { deliver(id, true); };
        handlers.deactivated = [this](const std::string& id) { deliver(id, false); };
        handlers.failed = [](const std::string& sentence) {
            std::cerr << "Brightness keys unavailable: " << sentence << "\n";
        };
        std::string why;
        shortcuts_ = PortalShortcuts::bind(loop_, std::move(wanted), std::move(handlers), why);
        if (!shortcuts_) std::cerr << "Brightness keys unavailable: " << why << ".\n";
    }

private:
    void deliver(const std::string& id, bool pressed) {
        std::optional<BrightnessKeyEvent> event = eventFor(id, pressed);
        // The handler's result is dropped: there is no held-back press here to keep or replay.
        if (event && handlers_.onEvent) handlers_.onEvent(*event);
    }

    MainLoop& loop_;
    BrightnessKeyTapHandlers handlers_;
    // Declared last, so it is destroyed first, while the handlers its callbacks use still exist.
    std::unique_ptr<PortalShortcuts> shortcuts_;  // bound while redirecting
};

}  // namespace

// What the menu says after the reason: where a compositor's own key bindings can still send the
// keys to the running app.
constexpr const char* kKeysStayWithTheSystem =
    ": the brightness keys stay with the system; bind them to lumenveil --brightness-up and "
    "--brightness-down instead.";

BrightnessKeyTapFactory portalBrightnessKeyTapFactory(MainLoop& loop) {
    return [&loop](BrightnessKeyTapHandlers handlers) {
        BrightnessKeyTapCreation creation;
        // Checked before a tap exists, so the caller gets the reason; a later bind failure reaches
        // only standard error.
        if (std::optional<std::string> why = PortalShortcuts::unavailable()) {
            creation.failure = BrightnessKeyTapCreation::Failure::notCreated;
            creation.reason = *why + kKeysStayWithTheSystem;
            return creation;
        }
        creation.tap = std::make_unique<PortalBrightnessKeyTap>(loop, std::move(handlers));
        return creation;
    };
}

}  // namespace lv
