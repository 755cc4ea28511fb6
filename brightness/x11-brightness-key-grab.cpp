#include "brightness/x11-brightness-key-grab.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "platform/desktop/x11-key-connection.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <utility>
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

template <typename T>
using Owned = XcbOwned<T>;

std::string describe(X11BrightnessKeyGrab::Failure::Kind kind, int code) {
    if (kind == X11BrightnessKeyGrab::Failure::Kind::noDisplay) {
        return "No X display for the brightness keys (" + std::to_string(code) + ").";
    }
    return "Another program holds the brightness keys (" + std::to_string(code) + ").";
}

}  // namespace

X11BrightnessKeyGrab::Failure::Failure(Kind kind, int code)
    : std::runtime_error(describe(kind, code)), kind_(kind), code_(code) {}

struct X11BrightnessKeyGrab::Connection : X11KeyConnection {
    std::vector<std::pair<xcb_keycode_t, std::int64_t>> grabbed;  // keycode, brightness key
    std::set<xcb_keycode_t> down;  // kept presses whose release has not come yet
    // Replayed presses: their repeats come back to our grab, their release goes elsewhere.
    std::set<xcb_keycode_t> replayed;
    bool detectableAvailable = false;              // the server can send repeats as presses alone
    bool detectable = false;                       // and does so to us now
    std::deque<Owned<xcb_generic_event_t>> ahead;  // read while looking past a release
    std::optional<xcb_keycode_t> repeatMarked;     // the press next in line is a repeat

    xcb_generic_event_t* next() {
        if (ahead.empty()) return xcb_poll_for_event(xcb);
        xcb_generic_event_t* event = ahead.front().release();
        ahead.pop_front();
        return event;
    }

    // Without detectable auto-repeat, each automatic repeat of a held key reaches us as a
    // release and a press of that key with the same time stamp, written out together. Then
    // the release is no release at all. The release of a key let go has no such press after
    // it, so a round trip settles what follows it.
    bool isRepeatMarker(const xcb_key_release_event_t& release) {
        Owned<xcb_generic_event_t> following(next());
        if (!following) {
            roundTrip();
            following.reset(xcb_poll_for_queued_event(xcb));
        }
        if (!following) return false;
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(following.get());
        bool marker = (following->response_type & 0x7f) == XCB_KEY_PRESS &&
                      press->detail == release.detail && press->time == release.time;
        ahead.push_front(std::move(following));
        return marker;
    }

    // Repeats as presses alone tell a kept press's repeats apart without looking ahead, but
    // for a replayed press, whose release we never see, they would look like new presses: so
    // only while no replayed press may still be held.
    void chooseRepeatDelivery() {
        bool wanted = detectableAvailable && replayed.empty();
        if (wanted == detectable) return;
        if (setDetectableAutoRepeat(wanted)) detectable = wanted;
    }

    // Every keycode of both keys, with the brightness key each stands for.
    std::vector<std::pair<xcb_keycode_t, std::int64_t>> keycodes() {
        std::vector<std::pair<xcb_keycode_t, std::int64_t>> codes;
        for (auto [keysym, key] : {std::pair{kBrightnessUp, kKeyUp}, {kBrightnessDown, kKeyDown}}) {
            for (xcb_keycode_t code : keycodesOf(keysym)) codes.emplace_back(code, key);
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
        roundTrip();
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
    if (int error = x.open(display)) throw Failure(Failure::Kind::noDisplay, error);

    // A keyboard without brightness keys grabs nothing now and follows later remapping.
    auto codes = x.keycodes();
    if (int refused = x.grab(codes)) throw Failure(Failure::Kind::refused, refused);
    if (int error = x.error()) throw Failure(Failure::Kind::noDisplay, error);
    x.grabbed = std::move(codes);
    x.detectableAvailable = x.detectable = x.setDetectableAutoRepeat(true);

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
    while (xcb_generic_event_t* next = x.next()) {
        Owned<xcb_generic_event_t> event(next);
        std::uint8_t type = event->response_type & 0x7f;
        std::optional<xcb_keycode_t> repeatMarked = std::exchange(x.repeatMarked, std::nullopt);
        if (type == XCB_MAPPING_NOTIFY) {
            x.followMapping(reinterpret_cast<xcb_mapping_notify_event_t*>(next));
            continue;
        }
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(next);
        std::optional<std::int64_t> brightnessKey = x.keyOf(key->detail);
        bool isDown = type == XCB_KEY_PRESS;
        if (!isDown && brightnessKey && x.isRepeatMarker(*key)) {
            x.repeatMarked = key->detail;
            continue;
        }
        // Only a kept press brings us its release; a replayed one's release goes to the
        // focused client, so only kept presses are remembered as held. A replayed press's
        // repeats are known by their marker alone.
        bool isRepeat = isDown && (repeatMarked == key->detail || x.down.count(key->detail) != 0);
        if (!isDown) x.down.erase(key->detail);
        if (!isRepeat) x.replayed.erase(key->detail);
        bool keep = false;
        if (brightnessKey) {
            BrightnessKeyEvent fields;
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
            if (keep) {
                x.down.insert(key->detail);
            } else if (brightnessKey) {
                x.replayed.insert(key->detail);
            }
            xcb_allow_events(x.xcb, keep ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD,
                             key->time);
            xcb_flush(x.xcb);
            x.chooseRepeatDelivery();
        }
    }
    if (x.error() != 0) watch_.reset();
}

}  // namespace lv
