#pragma once

// The brightness keys on X11: synchronous passive grabs of XF86MonBrightnessUp and
// XF86MonBrightnessDown on the root window, in every modifier combination that decoding must
// see, on a connection of its own whose descriptor the main loop watches. Each press is handed
// to a decider as the system-defined event it stands for; a press the decider takes is kept
// (with its repeats and its release), any other is replayed to the focused client, so the
// system never sees half a press. A held key's automatic repeats come as further presses with
// the repeat flag set, never as release and press pairs, so the decider can apply to every
// repeat what it decided for the first press.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "brightness/brightness-key-tap.h"
#include "platform/runtime/main-loop.h"

namespace lv {

class X11BrightnessKeyGrab {
public:
    // Why the grabs could not be made: no X display (`noDisplay`, with xcb's connection error
    // code), or another client holds a combination (`refused`, with the X error code).
    class Failure : public std::runtime_error {
    public:
        enum class Kind { noDisplay, refused };
        Failure(Kind kind, int code);
        Kind kind() const { return kind_; }
        int code() const { return code_; }

    private:
        Kind kind_;
        int code_;
    };

    // Returns true to keep the event from every other client.
    using Decider = std::function<bool(const BrightnessKeyEvent& event)>;

    X11BrightnessKeyGrab(MainLoop& loop, Decider decider,
                         const std::optional<std::string>& display = std::nullopt);
    ~X11BrightnessKeyGrab();
    X11BrightnessKeyGrab(const X11BrightnessKeyGrab&) = delete;
    X11BrightnessKeyGrab& operator=(const X11BrightnessKeyGrab&) = delete;

    // The connection is alive and the grabs are in place.
    bool active() const;

private:
    struct Connection;

    void readEvents();

    std::unique_ptr<Connection> connection_;
    Decider decider_;
    TaskHandle watch_;
    std::shared_ptr<int> lifetime_;
};

}  // namespace lv
