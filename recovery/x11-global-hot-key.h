#pragma once

// The emergency hot key on X11: passive grabs of Control+Alt+Super+R on the root window, on a
// connection of its own whose descriptor the main loop watches. Presses therefore run the
// action on the main thread, whichever loop drives it (Qt's in the app, a manual one in tests).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/main-loop.h"
#include "recovery/global-hot-key.h"

namespace lv {

class X11GlobalHotKey : public GlobalHotKey {
public:
    // Connects to `display` ($DISPLAY when absent) and grabs the key, or throws
    // RegistrationError with nothing left grabbed. `loop` must outlive the object.
    X11GlobalHotKey(MainLoop& loop, std::function<void()> action,
                    const std::optional<std::string>& display = std::nullopt);
    // Releases the grabs before returning, so that the key is free at once.
    ~X11GlobalHotKey() override;
    X11GlobalHotKey(const X11GlobalHotKey&) = delete;
    X11GlobalHotKey& operator=(const X11GlobalHotKey&) = delete;

    // The keycodes that carry R and are grabbed now; they follow keyboard remapping.
    std::vector<std::uint8_t> grabbedKeycodes() const;

private:
    struct Connection;

    void readEvents();

    std::unique_ptr<Connection> connection_;
    std::function<void()> action_;
    TaskHandle watch_;
    // Expires with the object: an action may destroy the hot key that runs it.
    std::shared_ptr<int> lifetime_;
};

}  // namespace lv
