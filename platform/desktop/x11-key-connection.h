#pragma once

// An X connection of its own for key grabs: the screen's root window and the keyboard mapping,
// shared by the emergency hot key and the brightness keys.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lv {

struct FreeWithFree {
    void operator()(void* pointer) const { std::free(pointer); }
};
// A reply or event from xcb, which the caller frees.
template <typename T>
using XcbOwned = std::unique_ptr<T, FreeWithFree>;

class X11KeyConnection {
public:
    X11KeyConnection() = default;
    ~X11KeyConnection();
    X11KeyConnection(const X11KeyConnection&) = delete;
    X11KeyConnection& operator=(const X11KeyConnection&) = delete;

    // Connects to `display` ($DISPLAY when absent): 0, or xcb's reason for failing, which is
    // stable: 1 (XCB_CONN_ERROR) when nothing accepts the connection, 5
    // (XCB_CONN_CLOSED_PARSE_ERR) when DISPLAY is unset or malformed, 6
    // (XCB_CONN_CLOSED_INVALID_SCREEN) when it names a screen that does not exist.
    int open(const std::optional<std::string>& display);

    int error() const { return xcb_connection_has_error(xcb); }
    int fd() const { return xcb_get_file_descriptor(xcb); }

    // The keycodes that produce `keysym` now, without duplicates, in ascending order. The list
    // xcb gives ends at the first 0, so keycode 0 (AnyKey to a grab) is never among them.
    std::vector<xcb_keycode_t> keycodesOf(xcb_keysym_t keysym);

    // Waits until the server has handled every request sent so far.
    void roundTrip();

    // Asks the server (XKB's per-client flag) to deliver a held key's automatic repeats to
    // this connection as presses alone, or, when `on` is false, each after a release with the
    // same time stamp, as the core protocol does. False when the server has no XKB or refuses.
    bool setDetectableAutoRepeat(bool on);

    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols = nullptr;

private:
    bool xkbInitialised_ = false;
};

}  // namespace lv
