#pragma once

// A connection to the X server that $DISPLAY names, checked to be one whose RandR settings
// change real screens: RandR 1.3 or newer (for the current-resources request and the primary
// output), and not Xwayland (whose RandR is a read-only picture of the compositor's outputs).

#include <memory>
#include <string>
#include <vector>

#include "platform/x11/xcb-library.h"

namespace lv::x11 {

class X11Connection {
public:
    // A checked connection, or null with one sentence in `error`. The atoms of `atomNames`
    // are asked for with the checks, in the same round trip: atoms() with the same names then
    // waits for nothing.
    static std::unique_ptr<X11Connection> open(std::string& error,
                                               const std::vector<const char*>& atomNames = {});
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    const xcb::Library& xcb() const { return xcb_; }
    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return root_; }
    // The X server's error base for RandR's own errors (BadOutput, BadCrtc, BadMode).
    std::uint8_t randrErrorBase() const { return randrErrorBase_; }
    std::uint8_t randrEventBase() const { return randrEventBase_; }
    const std::string& displayName() const { return displayName_; }
    // The screen's millimetres for `pixels` across (or down, `across` false) at the pixel
    // density the screen had when the connection was made: resizing keeps the DPI that the
    // user set (xrandr --dpi).
    std::uint32_t millimetres(std::int32_t pixels, bool across) const;
    bool broken() const { return xcb_.connectionHasError(connection_) != 0; }
    // The atoms of `names`, in one round trip; XCB_ATOM_NONE for any the server refused.
    std::vector<xcb_atom_t> atoms(const std::vector<const char*>& names) const;

private:
    // Whether the outputs that `resources` asked for carry Xwayland's names.
    bool namesXwaylandOutputs(xcb_randr_get_screen_resources_current_cookie_t resources) const;
    std::vector<xcb_intern_atom_cookie_t> askAtoms(const std::vector<const char*>& names) const;

    X11Connection(const xcb::Library& xcb, xcb_connection_t* connection, std::string name);

    const xcb::Library& xcb_;
    xcb_connection_t* connection_;
    std::string displayName_;
    xcb_window_t root_ = 0;
    // The root screen's size at connection time, in pixels and in millimetres.
    std::uint32_t widthPixels_ = 0, heightPixels_ = 0, widthMm_ = 0, heightMm_ = 0;
    std::uint8_t randrErrorBase_ = 0;
    // The atoms asked for at open, until atoms() takes them.
    mutable std::vector<std::string> earlyAtomNames_;
    mutable std::vector<xcb_intern_atom_cookie_t> earlyAtoms_;
    std::uint8_t randrEventBase_ = 0;
};

// The display $DISPLAY names, for sentences: ":0", or "(DISPLAY is not set)".
std::string displayNameForSentences();

}  // namespace lv::x11
