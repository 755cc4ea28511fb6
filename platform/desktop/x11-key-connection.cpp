#include "platform/desktop/x11-key-connection.h"

#include <fcntl.h>

#include <algorithm>

namespace lv {

X11KeyConnection::~X11KeyConnection() {
    if (symbols != nullptr) xcb_key_symbols_free(symbols);
    if (xcb != nullptr) xcb_disconnect(xcb);
}

int X11KeyConnection::open(const std::optional<std::string>& display) {
    int screenNumber = 0;
    xcb = xcb_connect(display ? display->c_str() : nullptr, &screenNumber);
    if (int failure = error()) return failure;
    // Worker and guardian children must not inherit the connection.
    ::fcntl(fd(), F_SETFD, FD_CLOEXEC);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(xcb));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return XCB_CONN_CLOSED_INVALID_SCREEN;
    root = screens.data->root;
    symbols = xcb_key_symbols_alloc(xcb);
    if (symbols == nullptr) return XCB_CONN_CLOSED_MEM_INSUFFICIENT;
    return 0;
}

std::vector<xcb_keycode_t> X11KeyConnection::keycodesOf(xcb_keysym_t keysym) {
    XcbOwned<xcb_keycode_t> found(xcb_key_symbols_get_keycode(symbols, keysym));
    std::vector<xcb_keycode_t> codes;
    for (xcb_keycode_t* code = found.get(); code != nullptr && *code != 0; ++code) {
        if (std::find(codes.begin(), codes.end(), *code) == codes.end()) codes.push_back(*code);
    }
    std::sort(codes.begin(), codes.end());
    return codes;
}

void X11KeyConnection::roundTrip() {
    XcbOwned<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
}

}  // namespace lv
