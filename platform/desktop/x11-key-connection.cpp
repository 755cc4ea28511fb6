/*
 * Opens an X connection with its root window and keyboard mapping, and answers questions that key
 * grabs depend on. Opening must succeed first, since the other calls use the connection and the
 * symbol table it leaves in the public fields. Calls that wait for a reply block the calling
 * thread until the server answers or the connection fails.
 */
#include "platform/desktop/x11-key-connection.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>

// The XKB header names a member `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace lv {

X11KeyConnection::~X11KeyConnection() {
    // The table was allocated for this connection, so it goes first; it is still null if opening
    // stopped early.
    if (symbols != nullptr) xcb_key_symbols_free(symbols);
    if (xcb != nullptr) xcb_disconnect(xcb);
}

int X11KeyConnection::open(const std::optional<std::string>& display) {
    int screenNumber = 0;
    xcb = xcb_connect(display ? display->c_str() : nullptr, &screenNumber);
    // xcb_connect returns an object even on failure, so only its error state tells; the destructor
    // still disconnects it.
    if (int failure = error()) return failure;
    // Worker and guardian children must not inherit the connection.
    ::fcntl(fd(), F_SETFD, FD_CLOEXEC);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(xcb));
    // Screens form a list without random access: for ":0.1" this steps once, and rem reaches 0 if
    // that screen does not exist.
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
    // Requests are handled in order, so this small one's reply shows that the earlier ones are
    // done.
    XcbOwned<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
}

bool X11KeyConnection::setDetectableAutoRepeat(bool on) {
    if (!xkbInitialised_) {
        const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(xcb, &xcb_xkb_id);
        if (xkb == nullptr || xkb->present == 0) return false;
        // The server answers no other XKB request before this one.
        XcbOwned<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
            xcb, xcb_xkb_use_extension(xcb, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
            nullptr));
        if (!use || use->supported == 0) return false;
        xkbInitialised_ = true;
    }
    constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    const std::uint32_t value = on ? flag : 0;
    XcbOwned<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
        xcb, xcb_xkb_per_client_flags(xcb, XCB_XKB_ID_USE_CORE_KBD, flag, value, 0, 0, 0),
        nullptr));
    // For `on` false the masked value must be 0; a missing reply counts as refusal.
    return flags && (flags->supported & flag) != 0 && (flags->value & flag) == value;
}

}  // namespace lv
