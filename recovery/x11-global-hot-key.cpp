#include "recovery/x11-global-hot-key.h"

#include <fcntl.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace lv {

namespace {

using Case = GlobalHotKey::RegistrationError::Case;

constexpr xcb_keysym_t kKeysymR = 0x0072;  // XK_r
// Control, Alt (Mod1) and Super (Mod4): Control, Option and Command on a PC keyboard.
constexpr std::uint16_t kModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// CapsLock (Lock) and NumLock (Mod2) take part in the exact match of a passive grab, so each
// of their states needs a grab of its own; a press ignores them.
constexpr std::uint16_t kLocks = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
constexpr std::uint16_t kLockStates[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, kLocks};
// Shift to Mod5; the higher bits of a key event's state are mouse buttons and layout groups.
constexpr std::uint16_t kKeyboardModifiers = 0xff;

// X protocol error code BadValue: what the server answers for a keycode the keyboard lacks.
constexpr std::int32_t kBadValue = 2;

struct FreeWithFree {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeWithFree>;

}  // namespace

struct X11GlobalHotKey::Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols = nullptr;
    std::vector<xcb_keycode_t> grabbed;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (symbols != nullptr) xcb_key_symbols_free(symbols);
        if (xcb != nullptr) xcb_disconnect(xcb);
    }

    int error() const { return xcb_connection_has_error(xcb); }

    // Every keycode that produces R in the current mapping, without duplicates. The list ends
    // at the first 0, so keycode 0 (AnyKey to a grab) is never among them.
    std::vector<xcb_keycode_t> keycodesForR() {
        Owned<xcb_keycode_t> found(xcb_key_symbols_get_keycode(symbols, kKeysymR));
        std::vector<xcb_keycode_t> codes;
        for (xcb_keycode_t* code = found.get(); code != nullptr && *code != 0; ++code) {
            if (std::find(codes.begin(), codes.end(), *code) == codes.end()) {
                codes.push_back(*code);
            }
        }
        std::sort(codes.begin(), codes.end());
        return codes;
    }

    // Grabs every lock state of every keycode; 0, or the X error code of the first refusal
    // (BadAccess, 10, when another client holds the combination), with nothing left grabbed.
    std::int32_t grab(const std::vector<xcb_keycode_t>& codes) {
        std::vector<xcb_void_cookie_t> requests;
        for (xcb_keycode_t code : codes) {
            for (std::uint16_t locks : kLockStates) {
                requests.push_back(xcb_grab_key_checked(xcb, 0, root, kModifiers | locks, code,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            }
        }
        std::int32_t refused = 0;
        for (xcb_void_cookie_t request : requests) {
            Owned<xcb_generic_error_t> failure(xcb_request_check(xcb, request));
            if (failure && refused == 0) refused = failure->error_code;
        }
        // Releasing only ever touches this client's own grabs, never the holder's.
        if (refused != 0) ungrab(codes);
        return refused;
    }

    // Releases the grabs and waits until the server has done so.
    void ungrab(const std::vector<xcb_keycode_t>& codes) {
        for (xcb_keycode_t code : codes) {
            for (std::uint16_t locks : kLockStates) {
                xcb_ungrab_key(xcb, code, root, kModifiers | locks);
            }
        }
        Owned<xcb_get_input_focus_reply_t> roundTrip(
            xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
    }

    bool isHotKey(const xcb_key_press_event_t& press) const {
        bool grabbedCode = std::find(grabbed.begin(), grabbed.end(), press.detail) != grabbed.end();
        return grabbedCode && (press.state & kKeyboardModifiers & ~kLocks) == kModifiers;
    }

    // A keyboard mapping change may move R to other keycodes: grab where it is now.
    void followMapping(xcb_mapping_notify_event_t* change) {
        if (change->request != XCB_MAPPING_KEYBOARD) return;
        xcb_refresh_keyboard_mapping(symbols, change);
        std::vector<xcb_keycode_t> codes = keycodesForR();
        if (codes == grabbed) return;
        ungrab(grabbed);
        grabbed.clear();
        // With R on no key for now (a remapping in several steps) a later change brings it back.
        if (codes.empty()) return;
        if (std::int32_t refused = grab(codes)) {
            std::cerr << "Emergency shortcut unavailable: "
                      << RegistrationError(Case::hotKey, refused).what() << "\n";
            return;
        }
        grabbed = std::move(codes);
    }
};

X11GlobalHotKey::X11GlobalHotKey(MainLoop& loop, std::function<void()> action,
                                 const std::optional<std::string>& display)
    : connection_(std::make_unique<Connection>()),
      action_(std::move(action)),
      lifetime_(std::make_shared<int>(0)) {
    Connection& x = *connection_;
    int screenNumber = 0;
    x.xcb = xcb_connect(display ? display->c_str() : nullptr, &screenNumber);
    // Without a display the status is xcb's reason, which is stable: 1 (XCB_CONN_ERROR) when
    // nothing accepts the connection, 5 (XCB_CONN_CLOSED_PARSE_ERR) when DISPLAY is unset or
    // malformed, 6 (XCB_CONN_CLOSED_INVALID_SCREEN) when it names a screen that does not exist.
    if (int error = x.error()) throw RegistrationError(Case::eventHandler, error);
    // Worker and guardian children must not inherit the connection.
    ::fcntl(xcb_get_file_descriptor(x.xcb), F_SETFD, FD_CLOEXEC);

    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x.xcb));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
        throw RegistrationError(Case::eventHandler, XCB_CONN_CLOSED_INVALID_SCREEN);
    }
    x.root = screens.data->root;

    x.symbols = xcb_key_symbols_alloc(x.xcb);
    if (x.symbols == nullptr) {
        throw RegistrationError(Case::eventHandler, XCB_CONN_CLOSED_MEM_INSUFFICIENT);
    }
    std::vector<xcb_keycode_t> codes = x.keycodesForR();
    if (int error = x.error()) throw RegistrationError(Case::eventHandler, error);
    // A keyboard without R: refused with BadValue rather than grabbing keycode 0, which the
    // server would take as every key.
    if (codes.empty()) throw RegistrationError(Case::hotKey, kBadValue);
    if (std::int32_t refused = x.grab(codes)) throw RegistrationError(Case::hotKey, refused);
    if (int error = x.error()) throw RegistrationError(Case::eventHandler, error);
    x.grabbed = std::move(codes);

    watch_ = loop.watchReadable(xcb_get_file_descriptor(x.xcb), [this] { readEvents(); });
    // The round trips above may have queued events that no readable descriptor will announce.
    loop.post([this, alive = std::weak_ptr<int>(lifetime_)] {
        if (!alive.expired()) readEvents();
    });
}

X11GlobalHotKey::~X11GlobalHotKey() {
    watch_.reset();
    if (connection_->error() == 0) connection_->ungrab(connection_->grabbed);
}

std::vector<std::uint8_t> X11GlobalHotKey::grabbedKeycodes() const {
    return {connection_->grabbed.begin(), connection_->grabbed.end()};
}

void X11GlobalHotKey::readEvents() {
    std::weak_ptr<int> alive = lifetime_;
    while (xcb_generic_event_t* next = xcb_poll_for_event(connection_->xcb)) {
        Owned<xcb_generic_event_t> event(next);
        switch (event->response_type & 0x7f) {
            case XCB_KEY_PRESS:
                if (connection_->isHotKey(*reinterpret_cast<xcb_key_press_event_t*>(next))) {
                    std::function<void()> action = action_;
                    action();
                    if (alive.expired()) return;
                }
                break;
            case XCB_MAPPING_NOTIFY:
                connection_->followMapping(reinterpret_cast<xcb_mapping_notify_event_t*>(next));
                break;
            default:  // releases, and errors of requests nobody checks
                break;
        }
    }
    // A connection the server closed stays readable for ever: stop watching it.
    if (connection_->error() != 0) watch_.reset();
}

}  // namespace lv
