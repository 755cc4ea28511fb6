#pragma once

// The emergency hot key: Ctrl+Alt+Super+R, system-wide, runs one action on the main thread for every press, until the object is
// destroyed. The X11 implementation lives in the desktop module, the Wayland one (the desktop
// portal) in the core; code above it sees only this.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace lv {

class GlobalHotKey {
public:
    virtual ~GlobalHotKey() = default;

    // Why a registration failed, with the status the failing call returned.
    class RegistrationError : public std::runtime_error {
    public:
        // unavailable: the desktop offers no way to register one (Wayland without a portal).
        enum class Case { eventHandler, hotKey, unavailable };

        RegistrationError(Case which, std::int32_t status);
        // Case::unavailable, saying why in `sentence`.
        explicit RegistrationError(const std::string& sentence);
        Case which() const { return which_; }
        std::int32_t status() const { return status_; }

    private:
        Case which_;
        std::int32_t status_;
    };
};

// Creates a registered hot key running `action`; throws GlobalHotKey::RegistrationError.
using GlobalHotKeyFactory =
    std::function<std::unique_ptr<GlobalHotKey>(std::function<void()> action)>;

}  // namespace lv
