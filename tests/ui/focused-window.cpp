/*
 * Opens an X connection of its own, gives a small window the keyboard focus and later tells which
 * key presses and releases reached it. Events pile up for the life of the object: each query
 * drains what has newly arrived, then filters the whole record. Setup and queries both wait for a
 * reply from the server, so that earlier requests have been processed before the caller goes on.
 */
#include "ui/focused-window.h"

#include <algorithm>
#include <cstdlib>

namespace lv::test {

FocusedWindow::FocusedWindow(const std::string& display)
    : xcb_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(xcb_)).data;
    xcb_window_t window = xcb_generate_id(xcb_);
    std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    xcb_create_window(xcb_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                      &events);
    xcb_map_window(xcb_, window);
    xcb_set_input_focus(xcb_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(xcb_, xcb_get_input_focus(xcb_), nullptr));
}

FocusedWindow::~FocusedWindow() { xcb_disconnect(xcb_); }

std::vector<std::string> FocusedWindow::received(const std::vector<std::uint8_t>& keycodes) {
    // Events the server sent before this reply are queued by the time it arrives, so the polling
    // below does not miss them.
    std::free(xcb_get_input_focus_reply(xcb_, xcb_get_input_focus(xcb_), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(xcb_)) {
        // The top bit only marks events sent by another client, so it is masked off before
        // comparing.
        std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
            events_.push_back({type == XCB_KEY_PRESS, key->detail});
        }
        std::free(event);
    }
    std::vector<std::string> seen;
    for (const KeyEvent& event : events_) {
        bool wanted = keycodes.empty() ||
                      std::find(keycodes.begin(), keycodes.end(), event.keycode) != keycodes.end();
        if (wanted) seen.push_back(event.press ? "press" : "release");
    }
    return seen;
}

}  // namespace lv::test
