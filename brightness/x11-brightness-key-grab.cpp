#include "brightness/x11-brightness-key-grab.h"

#include <fcntl.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

namespace lv {

namespace {

constexpr xcb_keysym_t kBrightnessUp = 0x1008FF02;    // XF86MonBrightnessUp
constexpr xcb_keysym_t kBrightnessDown = 0x1008FF03;  // XF86MonBrightnessDown
// Plain, Shift, Alt, Shift+Alt, Control and Super: what decoding tells apart. Combinations with
// more modifiers are never ours, so they reach the system untouched.
constexpr std::uint16_t kCombinations[] = {
    0,
    XCB_MOD_MASK_SHIFT,
    XCB_MOD_MASK_1,
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1,
    XCB_MOD_MASK_CONTROL,
    XCB_MOD_MASK_4,
};
// CapsLock (Lock) and NumLock (Mod2) take part in the exact match of a passive grab.
constexpr std::uint16_t kLockStates[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                         XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr std::int64_t kKeyUp = 2;
constexpr std::int64_t kKeyDown = 3;

struct FreeWithFree {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeWithFree>;

std::string describe(X11BrightnessKeyGrab::Failure::Kind kind, int code) {
    if (kind == X11BrightnessKeyGrab::Failure::Kind::noDisplay) {
        return "No X display for the brightness keys (" + std::to_string(code) + ").";
    }
    return "Another program holds the brightness keys (" + std::to_string(code) + ").";
}

}  // namespace

X11BrightnessKeyGrab::Failure::Failure(Kind kind, int code)
    : std::runtime_error(describe(kind, code)), kind_(kind), code_(code) {}

struct X11BrightnessKeyGrab::Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols = nullptr;
    std::vector<std::pair<xcb_keycode_t, std::int64_t>> grabbed;  // keycode, brightness key
    std::set<xcb_keycode_t> down;  // kept presses whose release has not come yet

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (symbols != nullptr) xcb_key_symbols_free(symbols);
        if (xcb != nullptr) xcb_disconnect(xcb);
    }

    int error() const { return xcb_connection_has_error(xcb); }

    // Every keycode of both keys; the lists end at the first 0, so keycode 0 (AnyKey to a
    // grab) is never among them.
    std::vector<std::pair<xcb_keycode_t, std::int64_t>> keycodes() {
        std::vector<std::pair<xcb_keycode_t, std::int64_t>> codes;
        for (auto [keysym, key] : {std::pair{kBrightnessUp, kKeyUp}, {kBrightnessDown, kKeyDown}}) {
            Owned<xcb_keycode_t> found(xcb_key_symbols_get_keycode(symbols, keysym));
            for (xcb_keycode_t* code = found.get(); code != nullptr && *code != 0; ++code) {
                if (std::find(codes.begin(), codes.end(), std::pair{*code, key}) == codes.end()) {
                    codes.emplace_back(*code, key);
                }
            }
        }
        return codes;
    }

    // 0, or the X error code of the first refusal, with nothing of ours left grabbed.
    int grab(const std::vector<std::pair<xcb_keycode_t, std::int64_t>>& codes) {
        std::vector<xcb_void_cookie_t> requests;
        for (auto [code, key] : codes) {
            for (std::uint16_t modifiers : kCombinations) {
                for (std::uint16_t locks : kLockStates) {
                    requests.push_back(xcb_grab_key_checked(xcb, 0, root, modifiers | locks, code,
                                                            XCB_GRAB_MODE_ASYNC,
                                                            XCB_GRAB_MODE_SYNC));
                }
            }
        }
        int refused = 0;
        for (xcb_void_cookie_t request : requests) {
            Owned<xcb_generic_error_t> failure(xcb_request_check(xcb, request));
            if (failure && refused == 0) refused = failure->error_code;
        }
        if (refused != 0) ungrab(codes);
        return refused;
    }

    void ungrab(const std::vector<std::pair<xcb_keycode_t, std::int64_t>>& codes) {
        for (auto [code, key] : codes) {
            for (std::uint16_t modifiers : kCombinations) {
                for (std::uint16_t locks : kLockStates) {
                    xcb_ungrab_key(xcb, code, root, modifiers | locks);
                }
            }
        }
        Owned<xcb_get_input_focus_reply_t> roundTrip(
            xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
    }

    std::optional<std::int64_t> keyOf(xcb_keycode_t code) const {
        for (auto [grabbedCode, key] : grabbed) {
            if (grabbedCode == code) return key;
        }
        return std::nullopt;
    }

    void followMapping(xcb_mapping_notify_event_t* change) {
        if (change->request != XCB_MAPPING_KEYBOARD) return;
        xcb_refresh_keyboard_mapping(symbols, change);
        auto codes = keycodes();
        if (codes == grabbed) return;
        ungrab(grabbed);
        grabbed.clear();
        if (!codes.empty() && grab(codes) == 0) grabbed = std::move(codes);
    }
};

X11BrightnessKeyGrab::X11BrightnessKeyGrab(MainLoop& loop, Decider decider,
                                           const std::optional<std::string>& display)
    : connection_(std::make_unique<Connection>()),
      decider_(std::move(decider)),
      lifetime_(std::make_shared<int>(0)) {
    Connection& x = *connection_;
    int screenNumber = 0;
    x.xcb = xcb_connect(display ? display->c_str() : nullptr, &screenNumber);
    if (int error = x.error()) throw Failure(Failure::Kind::noDisplay, error);
    ::fcntl(xcb_get_file_descriptor(x.xcb), F_SETFD, FD_CLOEXEC);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x.xcb));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) throw Failure(Failure::Kind::noDisplay, XCB_CONN_CLOSED_INVALID_SCREEN);
    x.root = screens.data->root;
    x.symbols = xcb_key_symbols_alloc(x.xcb);
    if (x.symbols == nullptr) throw Failure(Failure::Kind::noDisplay, XCB_CONN_CLOSED_MEM_INSUFFICIENT);

    // A keyboard without brightness keys grabs nothing now and follows later remapping.
    auto codes = x.keycodes();
    if (int refused = x.grab(codes)) throw Failure(Failure::Kind::refused, refused);
    if (int error = x.error()) throw Failure(Failure::Kind::noDisplay, error);
    x.grabbed = std::move(codes);

    watch_ = loop.watchReadable(xcb_get_file_descriptor(x.xcb), [this] { readEvents(); });
    loop.post([this, alive = std::weak_ptr<int>(lifetime_)] {
        if (!alive.expired()) readEvents();
    });
}

X11BrightnessKeyGrab::~X11BrightnessKeyGrab() {
    watch_.reset();
    if (connection_->error() == 0) connection_->ungrab(connection_->grabbed);
}

bool X11BrightnessKeyGrab::active() const { return connection_->error() == 0; }

void X11BrightnessKeyGrab::readEvents() {
    std::weak_ptr<int> alive = lifetime_;
    Connection& x = *connection_;
    while (xcb_generic_event_t* next = xcb_poll_for_event(x.xcb)) {
        Owned<xcb_generic_event_t> event(next);
        std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            x.followMapping(reinterpret_cast<xcb_mapping_notify_event_t*>(next));
            continue;
        }
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(next);
        std::optional<std::int64_t> brightnessKey = x.keyOf(key->detail);
        bool isDown = type == XCB_KEY_PRESS;
        // Only a kept press brings us its release; a replayed one's release goes to the
        // focused client, so only kept presses are remembered as held.
        bool isRepeat = isDown && x.down.count(key->detail) != 0;
        if (!isDown) x.down.erase(key->detail);
        bool keep = false;
        if (brightnessKey) {
            X11BrightnessKeyEvent fields;
            fields.data1 = *brightnessKey << 16 | (isDown ? 0x0A : 0x0B) << 8 | (isRepeat ? 1 : 0);
            fields.shift = (key->state & XCB_MOD_MASK_SHIFT) != 0;
            fields.option = (key->state & XCB_MOD_MASK_1) != 0;
            fields.control = (key->state & XCB_MOD_MASK_CONTROL) != 0;
            fields.command = (key->state & XCB_MOD_MASK_4) != 0;
            Decider decider = decider_;
            keep = decider(fields);
            if (alive.expired()) return;
        }
        // The keyboard is frozen after a press that started our grab: keep the press (and the
        // grab, which then brings us its repeats and release), or replay it to the focused
        // client as if we had never grabbed it.
        if (isDown) {
            if (keep) x.down.insert(key->detail);
            xcb_allow_events(x.xcb, keep ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD,
                             key->time);
            xcb_flush(x.xcb);
        }
    }
    if (x.error() != 0) watch_.reset();
}

}  // namespace lv
