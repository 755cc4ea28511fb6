/*
 * Adapts the X11 key grab to the tap interface of the brightness key service. Running the
 * factory's closure builds a tap, whose constructor makes the grabs; a grab failure thrown there
 * becomes a failure value, with a sentence for the user when X reports an access conflict. The
 * trust probe works on a short-lived connection of its own and touches no grab.
 */
#include "brightness/x11-brightness-key-tap.h"

#include <xcb/xcb.h>

#include "brightness/x11-brightness-key-grab.h"

namespace lv {

namespace {

class X11BrightnessKeyTap : public BrightnessKeyTap {
public:
    X11BrightnessKeyTap(MainLoop& loop, BrightnessKeyTapHandlers handlers,
                        const std::optional<std::string>& display)
        : handlers_(std::move(handlers)),
          grab_(loop,
                [this](const BrightnessKeyEvent& event) {
                    // An empty onEvent gives false, so the press is replayed to the focused client
                    // instead of being kept.
                    return handlers_.onEvent && handlers_.onEvent(event);
                },
                display) {}

    // The server never switches a grab off; it only goes with the connection.
    bool isEnabled() const override { return grab_.active(); }
    void reenable() override {}

private:
    // Must stay declared before grab_: the decider given to grab_ reads it, and members are
    // destroyed in reverse order, so the handlers outlive the grab.
    BrightnessKeyTapHandlers handlers_;
    X11BrightnessKeyGrab grab_;
};

}  // namespace

BrightnessKeyTapFactory x11BrightnessKeyTapFactory(MainLoop& loop,
                                                   const std::optional<std::string>& display) {
    return [&loop, display](BrightnessKeyTapHandlers handlers) {
        BrightnessKeyTapCreation creation;
        try {
            creation.tap = std::make_unique<X11BrightnessKeyTap>(loop, std::move(handlers), display);
        } catch (const X11BrightnessKeyGrab::Failure& failure) {
            creation.failure = failure.kind() == X11BrightnessKeyGrab::Failure::Kind::noDisplay
                                   ? BrightnessKeyTapCreation::Failure::notTrusted
                                   : BrightnessKeyTapCreation::Failure::notCreated;
            if (creation.failure == BrightnessKeyTapCreation::Failure::notCreated &&
                failure.code() == XCB_ACCESS) {  // another client grabbed them first
                creation.reason =
                    "Another program already holds the brightness keys (XF86MonBrightnessUp and "
                    "XF86MonBrightnessDown), so they stay with it; Lumenveil takes them once "
                    "that program lets them go.";
            }
        }
        return creation;
    };
}

BrightnessKeyTrust x11BrightnessKeyTrust(const std::optional<std::string>& display) {
    BrightnessKeyTrust trust;
    trust.isTrusted = [display] {
        // xcb_connect returns a connection object even when it fails, so has_error decides, and
        // the object has to be disconnected either way.
        xcb_connection_t* connection = xcb_connect(display ? display->c_str() : nullptr, nullptr);
        bool reachable = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        return reachable;
    };
    return trust;
}

}  // namespace lv
