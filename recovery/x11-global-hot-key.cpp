#include "recovery/x11-global-hot-key.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "platform/desktop/x11-key-connection.h"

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

template <typename T>
using Owned = XcbOwned<T>;

}  // namespace

struct X11GlobalHotKey::Connection : X11KeyConnection {
    std::vector<xcb_keycode_t> grabbed;

    std::vector<xcb_keycode_t> keycodesForR() { return keycodesOf(kKeysymR); }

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
        roundTrip();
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
    // Without a display the status is xcb's reason for failing (see X11KeyConnection::open).
    if (int error = x.open(display)) throw RegistrationError(Case::eventHandler, error);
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
