// The emergency hot key and the brightness keys on Wayland, through the desktop portal's global
// shortcuts, against a portal that speaks its published interface on a private session bus.

#include "platform/linux/portal-shortcuts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "brightness/portal-brightness-key-tap.h"
#include "bus/private-bus.h"
#include "bus/streamed-process.h"
#include "platform/runtime/manual-loop.h"
#include "recovery/portal-global-hot-key.h"
#include "support/process-runner.h"

namespace lv {
namespace {

// The whole line the fake portal prints when the four brightness keys are bound. The tests compare
// it exactly, so the order of the ids and each trigger matter; the spaces ending the first two
// literals separate the pairs once the pieces are joined.
constexpr const char* kBrightnessBound =
    "bound brightness-up=XF86MonBrightnessUp brightness-down=XF86MonBrightnessDown "
    "brightness-up-fine=SHIFT+ALT+XF86MonBrightnessUp "
    "brightness-down-fine=SHIFT+ALT+XF86MonBrightnessDown";

// Each test gets its own bus and loop. The portal, hot key and tap are locals of the test body, so
// they are destroyed before the bus they talk over.
class PortalShortcutsTest : public ::testing::Test {
protected:
    // The factories are handed only the loop, so the private bus's address has to be in the
    // process environment before any of them is called.
    void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1); }
    void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    // The fake portal with `options`, once it owns its name.
    std::unique_ptr<test::StreamedProcess> startPortal(std::vector<std::string> options = {}) {
        std::vector<std::string> argv{FAKE_SHORTCUTS_PORTAL_EXE};
        argv.insert(argv.end(), options.begin(), options.end());
        auto portal = std::make_unique<test::StreamedProcess>(
            argv, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
            "", test::StreamedProcess::Input::Lines);
        // Waiting for this line keeps a test from binding before the portal is on the bus. EXPECT
        // rather than ASSERT, because a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_EQ(portal->readLine(), "ready");
        return portal;
    }

    // Presses `id` on the portal and runs the loop until `done` holds. The portal's answer to
    // the binding went out before the press, and arrives first.
    bool press(test::StreamedProcess& portal, const std::string& id,
               const std::function<bool()>& done) {
        // The next line must be the answer to this press, so a test has to read any "bound" line
        // first; one left unread makes this return false.
        if (!portal.writeLine("press " + id) || portal.readLine() != "ok") return false;
        // Callbacks are delivered while the loop runs on this thread, so each attempt runs it
        // before asking `done`.
        return test::eventually([&] {
            loop.runPending();
            return done();
        });
    }

    test::PrivateBus bus;
    ManualLoop loop;
};

TEST_F(PortalShortcutsTest, TheEmergencyShortcutIsBoundForTheHotKeysLifeAndEachPressRunsIt) {
    auto portal = startPortal();
    int presses = 0;
    std::unique_ptr<GlobalHotKey> hotKey = portalGlobalHotKeyFactory(loop)([&] { ++presses; });
    // The loop has not run yet, so the request to bind must already leave during the factory call.
    EXPECT_EQ(portal->readLine(), "bound emergency-restore=CTRL+ALT+LOGO+r");
    ASSERT_TRUE(press(*portal, "emergency-restore", [&] { return presses == 1; }));
    // A second press shows that the binding outlasts its first use.
    ASSERT_TRUE(press(*portal, "emergency-restore", [&] { return presses == 2; }));

    hotKey.reset();
    EXPECT_EQ(portal->readLine(), "closed emergency-restore") << "the key is free once it goes";
}

TEST_F(PortalShortcutsTest, BrightnessKeysAreHeldOnlyWhileRedirectedAndArriveAsKeyEvents) {
    auto portal = startPortal();
    std::vector<BrightnessKeyEvent> events;
    BrightnessKeyTapCreation creation = portalBrightnessKeyTapFactory(loop)(
        {[&](const BrightnessKeyEvent& event) {
             events.push_back(event);
             return true;
         },
         {}});
    ASSERT_EQ(creation.failure, BrightnessKeyTapCreation::Failure::none) << creation.reason;
    // Releasing keys that were never held must reach the portal as nothing: a stray line would be
    // read in place of the "bound" line expected below.
    creation.tap->setRedirecting(false);

    creation.tap->setRedirecting(true);
    EXPECT_EQ(portal->readLine(), kBrightnessBound) << "nothing was bound before";
    // Checked by the press that follows, which would read a second "bound" line where it expects
    // "ok".
    creation.tap->setRedirecting(true);  // already held: nothing new
    // One press yields two events, the key going down and coming up, hence a size of 2.
    ASSERT_TRUE(press(*portal, "brightness-down-fine", [&] { return events.size() == 2; }));
    // Brightness down (3) pressed (0x0A) then released (0x0B), with Shift and Alt.
    BrightnessKeyEvent down{3 << 16 | 0x0A << 8, 8, true, true, false, false};
    // Worked out, `down` carries 0x30A00 (196608 + 2560 = 199168) and `up` 0x30B00 (196608 + 2816
    // = 199424); the other fields are equal.
    BrightnessKeyEvent up{3 << 16 | 0x0B << 8, 8, true, true, false, false};
    EXPECT_EQ(events, (std::vector<BrightnessKeyEvent>{down, up}));

    creation.tap->setRedirecting(false);
    EXPECT_EQ(portal->readLine(),
              "closed brightness-up brightness-down brightness-up-fine brightness-down-fine")
        << "the desktop has its keys back";
    // The same tap must be able to bind afresh after a release, with all four keys in the same
    // order.
    creation.tap->setRedirecting(true);
    EXPECT_EQ(portal->readLine(), kBrightnessBound) << "and they are held again when redirected";
}

TEST_F(PortalShortcutsTest, WithoutGlobalShortcutsBothSayWhyAndWhatToDo) {
    struct Case {
        const char* name;
        bool portalRuns;
        const char* reason;
    };
    const Case cases[] = {
        {"no portal", false, "no desktop portal, xdg-desktop-portal, runs in this session"},
        {"a portal without the interface", true, "its desktop portal has no GlobalShortcuts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<test::StreamedProcess> portal;
        if (c.portalRuns) portal = startPortal({"--no-global-shortcuts"});
        // Both features begin with this same explanation and differ only in the advice after the
        // colon.
        const std::string why =
            std::string("This desktop gives apps no global shortcuts on Wayland (") + c.reason + ")";
        try {
            portalGlobalHotKeyFactory(loop)([] {});
            // Reached only if the factory did not throw; without it, a hot key made by mistake
            // would pass unnoticed.
            ADD_FAILURE() << "a hot key was made";
        } catch (const GlobalHotKey::RegistrationError& error) {
            EXPECT_EQ(error.which(), GlobalHotKey::RegistrationError::Case::unavailable);
            EXPECT_EQ(std::string(error.what()),
                      why + ": bring the built-in display back from this menu or with "
                            "lumenveil --restore.");
        }
        // The tap factory reports failure in what it returns instead of throwing, so it needs no
        // try block.
        BrightnessKeyTapCreation creation = portalBrightnessKeyTapFactory(loop)({});
        EXPECT_EQ(creation.failure, BrightnessKeyTapCreation::Failure::notCreated);
        EXPECT_EQ(creation.reason, why + ": the brightness keys stay with the system; bind them to "
                                   "lumenveil --brightness-up and --brightness-down instead.");
    }
}

TEST_F(PortalShortcutsTest, ADeclinedBindingAndAPortalThatLeavesAreSaidOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool portalLeaves;
        const char* sentence;
    };
    const Case cases[] = {
        {"declined", {"--decline"}, false,
         "The shortcuts were declined in the desktop's dialog; allow them in its keyboard "
         "shortcut settings."},
        {"portal leaves", {}, true,
         "The desktop portal went away; the shortcuts are off until Lumenveil starts again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto portal = startPortal(c.options);
        std::vector<std::string> failures;
        std::string why;
        // A declined binding still returns an object: the refusal comes later through the third
        // handler, while `why` explains a bind that returned null. `failures` is declared earlier
        // because the handler refers to it for as long as `shortcuts` lives.
        std::unique_ptr<PortalShortcuts> shortcuts = PortalShortcuts::bind(
            loop, {{"emergency-restore", "test", "CTRL+ALT+LOGO+r"}},
            {{}, {}, [&](const std::string& sentence) { failures.push_back(sentence); }}, why);
        ASSERT_TRUE(shortcuts) << why;
        if (c.portalLeaves) {
            EXPECT_EQ(portal->readLine(), "bound emergency-restore=CTRL+ALT+LOGO+r");
            // The portal's line only shows that it took the request. The loop must run until the
            // answer is handled, so that the portal leaves an established binding, not one still
            // being made.
            ASSERT_TRUE(test::eventually([&] {
                loop.runPending();
                return shortcuts->bound();
            }));
            portal->kill();
            portal->waitForExit();
        }
        ASSERT_TRUE(test::eventually([&] {
            loop.runPending();
            return !failures.empty();
        }));
        // Further turns of the loop give a repeated report the chance to appear; the comparison
        // with a list of exactly one sentence would then fail.
        for (int i = 0; i < 5; ++i) loop.runPending();
        EXPECT_EQ(failures, std::vector<std::string>{c.sentence});
        EXPECT_FALSE(shortcuts->bound());
    }
}

}  // namespace
}  // namespace lv
