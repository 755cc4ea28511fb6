#pragma once

// The system-wide brightness key tap as the brightness key service sees it. The X11
// implementation (synchronous passive grabs of the brightness keys, each press swallowed or
// replayed) lives in the desktop module, the Wayland one (the desktop portal's global shortcuts)
// in the core; code above this header names no toolkit type.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lv {

// One brightness key event, described as brightness/brightness-key-input.h expects it:
// subtype 8 and data1 = key code << 16 | key state << 8 | flags (key code 2 up, 3 down; key
// state 0x0A down, 0x0B up; flag bit 0 on automatic repeats). The modifiers are those held
// with the key; Option is Alt and Command is Super on a PC keyboard.
struct BrightnessKeyEvent {
    std::int64_t data1 = 0;
    std::int64_t subtype = 8;
    bool shift = false;
    bool option = false;
    bool control = false;
    bool command = false;

    bool operator==(const BrightnessKeyEvent&) const = default;
};

// An installed tap. Destroying it removes it: no handler is called afterwards.
class BrightnessKeyTap {
public:
    virtual ~BrightnessKeyTap() = default;

    // False after the system switched the tap off (it then calls onDisabled).
    virtual bool isEnabled() const = 0;
    virtual void reenable() = 0;

    // Whether the service redirects the keys now. A tap that sees every press and passes on
    // those it does not swallow (X11's) ignores it; one that takes keys away from the system
    // for as long as it holds them (the desktop portal's) holds them only while this is true.
    virtual void setRedirecting(bool) {}
};

// What a tap calls, always on the main thread.
struct BrightnessKeyTapHandlers {
    // Returns true to swallow the event, false to let it reach the focused application.
    std::function<bool(const BrightnessKeyEvent&)> onEvent;
    // The system switched the tap off (it stopped answering in time, or the user's input did).
    std::function<void()> onDisabled;
};

struct BrightnessKeyTapCreation {
    enum class Failure {
        none,
        // The user has to allow it first (on X11: no X display to grab the keys on). The
        // service then waits for BrightnessKeyTrust::isTrusted before it tries again.
        notTrusted,
        // Allowed but refused (on X11: another client holds one of the key combinations).
        notCreated,
        // Made but it could not join the main loop; it has been discarded.
        notAttached,
    };

    std::unique_ptr<BrightnessKeyTap> tap;  // enabled; null exactly when failure != none
    Failure failure = Failure::none;
    // For notCreated: why, and what the user can do, when the platform can say more.
    std::string reason;
};

// Installs a tap delivering to `handlers`. Called on the main thread; the handlers stay valid
// for the life of the tap.
using BrightnessKeyTapFactory =
    std::function<BrightnessKeyTapCreation(BrightnessKeyTapHandlers handlers)>;

// Whether the process may install the tap, and how to ask the user for that. On X11 the
// process is trusted once an X display is reachable and there is nothing to ask: leave
// prompt and openSettings empty (requesting permission then just retries the tap).
struct BrightnessKeyTrust {
    // Asked before retrying a tap that failed as notTrusted, and after a request.
    std::function<bool()> isTrusted = [] { return true; };
    // Asks the system to prompt the user if the process is not trusted yet. May be empty.
    std::function<void()> prompt;
    // Shows the place where the user grants the permission. May be empty.
    std::function<void()> openSettings;
};

}  // namespace lv
