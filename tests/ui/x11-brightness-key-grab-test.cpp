// The brightness key grab against an Xvfb of the test's own: a kept press reaches nobody else,
// a replayed one reaches the focused window whole.

#include "brightness/x11-brightness-key-grab.h"
#include "brightness/x11-brightness-key-tap.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/runtime/manual-loop.h"
#include "support/process-runner.h"
#include "ui/focused-window.h"
#include "ui/xvfb-server.h"

namespace lv {
namespace {

using test::FocusedWindow;

class X11BrightnessKeyGrabTest : public ::testing::Test {
protected:
    std::unique_ptr<X11BrightnessKeyGrab> grab(bool keep) {
        return std::make_unique<X11BrightnessKeyGrab>(
            loop,
            [this, keep](const BrightnessKeyEvent& event) {
                seen.push_back(event);
                return keep;
            },
            xvfb.display());
    }

    // Presses the keys, then handles what they cause until `done` holds. A frozen keyboard
    // sends the release only after our answer to the press, so one round trip is not enough.
    bool press(const std::string& keys, const std::function<bool()>& done) {
        xvfb.press(keys);
        return pumpUntil(done);
    }
    bool pumpUntil(const std::function<bool()>& done) {
        return test::eventually([&] {
            xvfb.sync();
            loop.runPending();
            return done();
        });
    }
    // For checks that something does not happen: handles events for a moment.
    void pressAndSettle(const std::string& keys) {
        xvfb.press(keys);
        test::eventually(
            [&] {
                xvfb.sync();
                loop.runPending();
                return false;
            },
            300);
    }

    test::XvfbServer xvfb;
    ManualLoop loop;
    std::vector<BrightnessKeyEvent> seen;
};

TEST_F(X11BrightnessKeyGrabTest, AKeptPressReachesNobodyElse) {
    FocusedWindow window(xvfb.display());
    auto keys = grab(true);
    ASSERT_TRUE(press("XF86MonBrightnessUp", [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].data1, 0x00020A00);
    EXPECT_EQ(seen[1].data1, 0x00020B00);
    EXPECT_EQ(seen[0].subtype, 8);
    EXPECT_TRUE(window.received().empty());
}

TEST_F(X11BrightnessKeyGrabTest, AReplayedPressReachesTheFocusedWindowWhole) {
    FocusedWindow window(xvfb.display());
    auto keys = grab(false);
    ASSERT_TRUE(press("XF86MonBrightnessDown", [&] { return window.received().size() == 2; }));
    ASSERT_EQ(seen.size(), 1u) << "the release of a replayed press is not ours";
    EXPECT_EQ(seen[0].data1, 0x00030A00);
    EXPECT_EQ(window.received(), (std::vector<std::string>{"press", "release"}));
}

// The server repeats a held key as release and press pairs; a grab that took them as they
// come would decide each repeat as a new press. Brightness up is held; the decider keeps it or
// not, and always passes brightness down on.
TEST_F(X11BrightnessKeyGrabTest, AHeldKeyRepeatsAsPressesFlaggedAsRepeatsUntilItsRelease) {
    struct Case {
        const char* name;
        bool keep;
        // A passed-on press's release goes to the focused window, so the grab cannot know that
        // it ended: a held key's repeats then still come right.
        bool passOnAPressFirst;
    };
    const Case cases[] = {
        {"kept", true, false},
        {"kept, after a passed-on press of the other key", true, true},
        {"passed on", false, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        FocusedWindow window(xvfb.display());
        X11BrightnessKeyGrab keys(
            loop,
            [&](const BrightnessKeyEvent& event) {
                seen.push_back(event);
                return each.keep && event.data1 >> 16 == 2;
            },
            xvfb.display());
        std::size_t passedOn = 0;
        if (each.passOnAPressFirst) {
            ASSERT_TRUE(
                press("XF86MonBrightnessDown", [&] { return window.received().size() == 2; }));
            passedOn = 2;
        }
        seen.clear();
        xvfb.xdotool({"keydown", "XF86MonBrightnessUp"});
        bool repeated = pumpUntil([&] { return seen.size() >= 4; });
        xvfb.xdotool({"keyup", "XF86MonBrightnessUp"});
        ASSERT_TRUE(repeated);
        auto presses = [](const std::vector<std::string>& events) {
            return std::count(events.begin(), events.end(), "press");
        };
        if (each.keep) {
            ASSERT_TRUE(pumpUntil([&] { return seen.back().data1 == 0x00020B00; }));
            EXPECT_EQ(window.received().size(), passedOn);
        } else {
            // The focused window sees the press whole, repeats included; its release is not ours.
            ASSERT_TRUE(pumpUntil([&] {
                std::vector<std::string> received = window.received();
                return !received.empty() && received.back() == "release" &&
                       presses(received) == static_cast<long>(seen.size());
            }));
        }
        EXPECT_EQ(seen.front().data1, 0x00020A00);
        std::size_t repeats = each.keep ? seen.size() - 1 : seen.size();
        for (std::size_t i = 1; i < repeats; ++i) {
            EXPECT_EQ(seen[i].data1, 0x00020A01) << "event " << i;
        }
    }
}

TEST_F(X11BrightnessKeyGrabTest, ReportsTheModifiersDecodingTellsApart) {
    struct Case {
        const char* keys;
        bool shift, option, control, command;
    };
    const Case cases[] = {
        {"shift+alt+XF86MonBrightnessUp", true, true, false, false},
        {"shift+XF86MonBrightnessUp", true, false, false, false},
        {"ctrl+XF86MonBrightnessUp", false, false, true, false},
        {"super+XF86MonBrightnessUp", false, false, false, true},
    };
    auto keys = grab(true);
    for (const Case& c : cases) {
        seen.clear();
        ASSERT_TRUE(press(c.keys, [&] { return seen.size() == 2; })) << c.keys;
        EXPECT_EQ(seen[0].shift, c.shift) << c.keys;
        EXPECT_EQ(seen[0].option, c.option) << c.keys;
        EXPECT_EQ(seen[0].control, c.control) << c.keys;
        EXPECT_EQ(seen[0].command, c.command) << c.keys;
    }
}

TEST_F(X11BrightnessKeyGrabTest, OtherKeysAndGoneGrabsLeaveTheKeyboardAlone) {
    FocusedWindow window(xvfb.display());
    {
        auto keys = grab(true);
        pressAndSettle("XF86KbdBrightnessUp");
        EXPECT_TRUE(seen.empty());
    }
    pressAndSettle("XF86MonBrightnessUp");
    EXPECT_TRUE(seen.empty()) << "no grab after destruction";
    EXPECT_EQ(window.received(),
              (std::vector<std::string>{"press", "release", "press", "release"}));
}

TEST_F(X11BrightnessKeyGrabTest, RefusesWhenAnotherClientHoldsTheKeysOrThereIsNoDisplay) {
    std::uint8_t up = xvfb.keycodeOf(0x1008FF02);
    ASSERT_EQ(xvfb.grabKey(up, XCB_MOD_MASK_SHIFT), 0);
    try {
        grab(true);
        FAIL() << "the grab must be refused";
    } catch (const X11BrightnessKeyGrab::Failure& failure) {
        EXPECT_EQ(failure.kind(), X11BrightnessKeyGrab::Failure::Kind::refused);
        EXPECT_EQ(failure.code(), 10) << "BadAccess";
    }
    // The menu names the keys and says that another program holds them.
    BrightnessKeyTapCreation creation = x11BrightnessKeyTapFactory(loop, xvfb.display())({});
    EXPECT_EQ(creation.failure, BrightnessKeyTapCreation::Failure::notCreated);
    EXPECT_EQ(creation.reason,
              "Another program already holds the brightness keys (XF86MonBrightnessUp and "
              "XF86MonBrightnessDown), so they stay with it; Lumenveil takes them once that "
              "program lets them go.");
    EXPECT_THROW(X11BrightnessKeyGrab(
                     loop, [](const BrightnessKeyEvent&) { return true; }, std::string(":9999")),
                 X11BrightnessKeyGrab::Failure);
}

}  // namespace
}  // namespace lv
