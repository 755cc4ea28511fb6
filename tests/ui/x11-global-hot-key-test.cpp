// The emergency hot key against a real X server (an Xvfb of each test's own), with keys pressed
// through XTest by xdotool, and a manual loop that the test thread drives as the main thread.

#include "recovery/x11-global-hot-key.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/runtime/manual-loop.h"
#include "support/process-runner.h"
#include "ui/xvfb-server.h"

namespace lv {
namespace {

using Case = GlobalHotKey::RegistrationError::Case;

constexpr std::uint16_t kHotKeyModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// A key grab matches one exact modifier state, so the combination has to be held once for each
// state of CapsLock and NumLock, four grabs per keycode.
constexpr std::uint16_t kLockStates[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                         XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr std::uint32_t kKeysymR = 0x72;
constexpr std::uint32_t kKeysymT = 0x74;
// Compared character for character, so a change of wording in the registration has to be made here
// too.
const char* const kRefusedText =
    "Another program already uses Ctrl+Alt+Super+R as its shortcut, so it cannot be Lumenveil's; "
    "free it in that program's settings and reopen Lumenveil, or use the menu or lumenveil "
    "--restore.";

// Gives each test its own X server and a loop that moves only when the test pumps it. Presses go
// in through `xvfb`, the hot key's action runs inside loop.runPending(), and `presses` and
// `threads` record the outcome. Use pumpUntil() to wait for something that should happen and
// settle() before checking that nothing more did.
class X11GlobalHotKeyTest : public ::testing::Test {
protected:
    // Throws GlobalHotKey::RegistrationError when the keys cannot be had. The action captures the
    // fixture, so the returned object must not outlive the test.
    std::unique_ptr<X11GlobalHotKey> registerHotKey() {
        return std::make_unique<X11GlobalHotKey>(
            loop,
            [this] {
                ++presses;
                threads.push_back(std::this_thread::get_id());
            },
            xvfb.display());
    }

    // Drives the loop until `condition` holds; false after five seconds.
    bool pumpUntil(const std::function<bool()>& condition) {
        return test::eventually([&] {
            loop.runPending();
            return condition();
        });
    }

    // Everything the keys pressed so far have caused has reached the hot key and been handled.
    void settle() {
        // The sync has to come first: events that arrived after runPending() would stay unhandled,
        // and a check for "no press" would pass too early.
        xvfb.sync();
        loop.runPending();
    }

    // Whether the test's own client can grab every variant of the combination on `keycode`:
    // only when nobody else holds any of them.
    bool combinationIsFree(std::uint8_t keycode) {
        // Successful grabs stay with the test's client, so call xvfb.ungrabAll() before anything
        // else is to register the same keys.
        for (std::uint16_t locks : kLockStates) {
            if (xvfb.grabKey(keycode, kHotKeyModifiers | locks) != 0) return false;
        }
        return true;
    }

    // Declared first and so destroyed last, after the loop.
    test::XvfbServer xvfb;
    ManualLoop loop;
    int presses = 0;
    std::vector<std::thread::id> threads;
};

TEST_F(X11GlobalHotKeyTest, EachPressRunsTheActionOnceOnTheMainThreadWhateverTheLocks) {
    struct Locks {
        const char* name;
        std::vector<std::string> keys;
        std::uint16_t state;
    };
    const Locks cases[] = {
        {"no lock", {}, 0},
        {"CapsLock", {"Caps_Lock"}, XCB_MOD_MASK_LOCK},
        {"NumLock", {"Num_Lock"}, XCB_MOD_MASK_2},
        {"CapsLock and NumLock", {"Caps_Lock", "Num_Lock"}, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2},
    };
    auto hotKey = registerHotKey();
    int expected = 0;
    for (const Locks& locks : cases) {
        SCOPED_TRACE(locks.name);
        for (const std::string& key : locks.keys) xvfb.press(key);
        // Pressing a lock key toggles it, so this confirms that the lock is really on and that the
        // previous case left none behind.
        ASSERT_EQ(xvfb.modifierState(), locks.state);

        // R let go before the modifiers, so that its release carries the whole combination.
        xvfb.xdotool({"keydown", "ctrl+alt+super+r", "keyup", "r", "keyup", "ctrl+alt+super"});
        ++expected;
        // Uses >= so that a double run ends the wait and is reported by the exact comparison
        // below, not as a timeout.
        ASSERT_TRUE(pumpUntil([&] { return presses >= expected; }));
        settle();
        EXPECT_EQ(presses, expected) << "the release, or anything else, ran it again";

        for (const std::string& key : locks.keys) xvfb.press(key);  // locks off again
    }
    for (std::thread::id thread : threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(X11GlobalHotKeyTest, OtherCombinationsDoNothing) {
    auto hotKey = registerHotKey();
    // Each entry misses a modifier, adds Shift or uses another key.
    for (const char* keys : {"ctrl+alt+r", "ctrl+super+r", "alt+super+r", "super+r", "r",
                             "shift+ctrl+alt+super+r", "ctrl+alt+super+t"}) {
        SCOPED_TRACE(keys);
        xvfb.press(keys);
        settle();
        EXPECT_EQ(presses, 0);
    }
    // Without one press that works, the zeros above would also pass with a dead hot key. Expecting
    // exactly 1 also catches a late run from the earlier keys.
    xvfb.press("ctrl+alt+super+r");
    EXPECT_TRUE(pumpUntil([&] { return presses == 1; })) << "the hot key works at all";
}

TEST_F(X11GlobalHotKeyTest, AShortcutHeldElsewhereIsRefusedAndLeavesNothingGrabbed) {
    const std::uint8_t r = xvfb.keycodeOf(kKeysymR);
    ASSERT_NE(r, 0);
    struct Holder {
        const char* name;
        std::function<std::function<void()>()> hold;  // returns what lets go
    };
    const Holder holders[] = {
        {"another registration",
         [&] {
             // A std::function must be copyable, so the registration moves into a shared_ptr. Once
             // hold() returns, the closure is its sole owner, and resetting it destroys the hot
             // key.
             std::shared_ptr<X11GlobalHotKey> other = registerHotKey();
             return [other]() mutable { other.reset(); };
         }},
        {"another client holding only the NumLock variant",
         [&] {
             // Takes one variant of four, so the registration can win some grabs before it fails;
             // those must be given back as well.
             EXPECT_EQ(xvfb.grabKey(r, kHotKeyModifiers | XCB_MOD_MASK_2), 0);
             return [] {};  // the test's own client may grab over its own grab below
         }},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        std::function<void()> letGo = holder.hold();
        try {
            registerHotKey();
            ADD_FAILURE() << "registered although the shortcut is taken";
        } catch (const GlobalHotKey::RegistrationError& error) {
            EXPECT_EQ(error.which(), Case::hotKey);
            EXPECT_EQ(error.status(), 10);  // BadAccess
            EXPECT_STREQ(error.what(), kRefusedText);
        }
        // Has to precede the check, or the holder's own grabs would be mistaken for leftovers.
        letGo();
        EXPECT_TRUE(combinationIsFree(r)) << "a grab outlived the refused registration";
        // Clears the grabs made by combinationIsFree() and by the second holder, so that the next
        // round starts with the keys unheld.
        xvfb.ungrabAll();
    }
}

TEST_F(X11GlobalHotKeyTest, DestroyingTheHotKeyReleasesItAtOnce) {
    auto hotKey = registerHotKey();
    // A copy, because the list is still needed after the hot key is gone.
    const std::vector<std::uint8_t> keycodes = hotKey->grabbedKeycodes();
    ASSERT_FALSE(keycodes.empty());
    xvfb.press("ctrl+alt+super+r");
    ASSERT_TRUE(pumpUntil([&] { return presses == 1; }));

    hotKey.reset();
    xvfb.press("ctrl+alt+super+r");
    settle();
    EXPECT_EQ(presses, 1);
    for (std::uint8_t keycode : keycodes) EXPECT_TRUE(combinationIsFree(keycode));
}

TEST_F(X11GlobalHotKeyTest, FollowsTheRKeyWhenTheKeyboardIsRemapped) {
    auto hotKey = registerHotKey();
    const std::uint8_t r = xvfb.keycodeOf(kKeysymR);
    const std::uint8_t t = xvfb.keycodeOf(kKeysymT);
    ASSERT_EQ(hotKey->grabbedKeycodes(), std::vector<std::uint8_t>{r});

    // R and T swap keys.
    xvfb.xmodmap({"-e", "keycode " + std::to_string(r) + " = t T", "-e",
                  "keycode " + std::to_string(t) + " = r R"});
    // The change reaches the hot key as an event, so the loop must be pumped before the new
    // keycode shows up.
    ASSERT_TRUE(pumpUntil([&] { return hotKey->grabbedKeycodes() == std::vector{t}; }));

    // After the swap, T sits on the keycode that used to be R, so this presses the key grabbed at
    // first.
    xvfb.press("ctrl+alt+super+t");  // the old key
    settle();
    EXPECT_EQ(presses, 0);
    xvfb.press("ctrl+alt+super+r");
    EXPECT_TRUE(pumpUntil([&] { return presses == 1; }));
}

TEST_F(X11GlobalHotKeyTest, AKeyboardWithoutRIsRefusedRatherThanGrabbingEveryKey) {
    const std::uint8_t r = xvfb.keycodeOf(kKeysymR);
    xvfb.xmodmap({"-e", "keycode " + std::to_string(r) + " ="});
    // A lookup that finds no key gives 0, which in an X grab request means any key. Passing it on
    // would take the whole keyboard.
    ASSERT_EQ(xvfb.keycodeOf(kKeysymR), 0);
    try {
        registerHotKey();
        FAIL() << "registered a key the keyboard does not have";
    } catch (const GlobalHotKey::RegistrationError& error) {
        EXPECT_EQ(error.which(), Case::hotKey);
        EXPECT_STREQ(error.what(),
                     "Could not register Ctrl+Alt+Super+R (2).");
    }
}

// Sets DISPLAY for the life of the object; unsets it when `value` is absent.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::optional<std::string>& value) {
        // Copies the text, since changing the environment may invalidate the pointer from getenv.
        // An unset variable leaves `old_` empty, and the destructor then unsets it again.
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        if (value) {
            ::setenv("DISPLAY", value->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }
    ~DisplayVariable() {
        if (old_) {
            ::setenv("DISPLAY", old_->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }

private:
    std::optional<std::string> old_;
};

// A display number that no server listens on.
std::string unservedDisplay() {
    // Goes by the socket file alone: if X700 exists and X701 does not, the result is ":701".
    for (int number = 700;; ++number) {
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (::access(socket.c_str(), F_OK) != 0) return ":" + std::to_string(number);
    }
}

TEST(X11GlobalHotKeyWithoutADisplay, CannotInstallItsHandler) {
    struct Situation {
        const char* name;
        std::optional<std::string> display;
        std::int32_t status;
    };
    const Situation situations[] = {
        {"DISPLAY unset", std::nullopt, 5},                   // XCB_CONN_CLOSED_PARSE_ERR
        {"DISPLAY malformed", "no-display", 5},               // XCB_CONN_CLOSED_PARSE_ERR
        {"nobody serves the display", unservedDisplay(), 1},  // XCB_CONN_ERROR
    };
    ManualLoop loop;
    for (const Situation& situation : situations) {
        SCOPED_TRACE(situation.name);
        // Must be set before the hot key is built and lasts for one round, so the next case starts
        // from the original value.
        DisplayVariable display(situation.display);
        try {
            // Names no display, so the connection depends on DISPLAY.
            X11GlobalHotKey hotKey(loop, [] {});
            ADD_FAILURE() << "registered without a display";
        } catch (const GlobalHotKey::RegistrationError& error) {
            // The failure comes from connecting, before any key is asked for, hence a different
            // case from a refused shortcut. The status is the connection error and is repeated in
            // the message, such as "(5)".
            EXPECT_EQ(error.which(), Case::eventHandler);
            EXPECT_EQ(error.status(), situation.status);
            EXPECT_EQ(error.what(), "Could not install emergency restore keyboard handler (" +
                                        std::to_string(situation.status) + ").");
        }
    }
}

}  // namespace
}  // namespace lv
