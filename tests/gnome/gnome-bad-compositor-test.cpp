// The GNOME stack against a compositor that misbehaves (tests/bus/fake-display-config): each
// gives one clear sentence and the documented status, and the app keeps running.

#include <gtest/gtest.h>

#include "gnome/gnome-desk.h"

namespace lv::test {
namespace {

// A laptop whose display configuration a fake compositor serves, logind with the lid open.
class BadCompositor {
public:
    // The initializers use both buses, so these must be declared before logind_ and compositor_,
    // as members are built in declaration order. The misbehaviour is passed to the fake as its
    // command-line flag.
    explicit BadCompositor(const std::string& misbehaviour)
        : logind_(startFakeLogind(systemBus_)),
          compositor_({FAKE_DISPLAY_CONFIG_EXE, misbehaviour},
                      {{"DBUS_SESSION_BUS_ADDRESS", sessionBus_.address()}}) {
        // Reading this line here also takes it out of the stream, so that the first line applied()
        // reads is what the fake says after start-up.
        if (compositor_.readLine() != "ready") throw std::runtime_error("no fake compositor");
    }

    // Built anew on each call: a test that needs another stack or display changes its own copy,
    // and later lumenveil() calls still force the gnome stack.
    Environment environment() const {
        Environment env = sandbox.environment();
        env["LUMENVEIL_STACK"] = "gnome";
        env["DBUS_SESSION_BUS_ADDRESS"] = sessionBus_.address();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus_.address();
        env["QT_QPA_PLATFORM"] = "offscreen";
        return env;
    }
    ProcessResult lumenveil(const std::vector<std::string>& arguments) const {
        return runProcess(sandbox.lumenveilArgv(arguments), environment());
    }
    // Whether a configuration reached the compositor (it says "apply").
    bool applied() { return compositor_.readLine() == std::optional<std::string>("apply"); }

    Sandbox sandbox;

private:
    // Destruction runs in reverse, so the processes' objects go before the buses they are
    // connected to.
    PrivateBus systemBus_;
    PrivateBus sessionBus_;
    std::unique_ptr<StreamedProcess> logind_;
    StreamedProcess compositor_;
};

TEST(GnomeBadCompositorTest, ARefusedConfigurationIsSaidAndUndone) {
    BadCompositor gnome("--refuse");
    ProcessResult off = gnome.lumenveil({"--set", "off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.out, "");
    // The Part's sentence, with the calls' own statuses in the middle.
    EXPECT_EQ(off.err.rfind("GNOME did not confirm the screen-off change (", 0), 0u) << off.err;
    // Together with the prefix check this pins both ends of the message and leaves the statuses
    // between them free.
    EXPECT_TRUE(off.err.ends_with(". The built-in screen was restored.\n")) << off.err;
    // The first newline is also the last character, so there is exactly one line.
    EXPECT_EQ(off.err.find('\n'), off.err.size() - 1) << "one line";
    EXPECT_TRUE(gnome.applied());
}

TEST(GnomeBadCompositorTest, AnAnswerOfAnotherShapeIsSaidInOneSentence) {
    BadCompositor gnome("--wrong-shape");
    expectStatusAndSwitchOffSay(
        [&](const std::vector<std::string>& arguments) { return gnome.lumenveil(arguments); }, 1,
        "Cannot read active displays (GNOME error 5).\n");
}

TEST(GnomeBadCompositorTest, ACompositorThatDoesNotAnswerIsSaidAsSuch) {
    BadCompositor gnome("--silent");
    expectStatusAndSwitchOffSay(
        [&](const std::vector<std::string>& arguments) { return gnome.lumenveil(arguments); }, 1,
        "GNOME's display configuration did not answer in time (mutter may be busy or stopped). "
        "Try again in a moment.\n");
}

// The bus name has an owner here, so finding the name is not enough to choose GNOME: auto must go
// on looking, while a stack asked for by name must fail with its own sentence.
TEST(GnomeBadCompositorTest, ANameWithNothingBehindItIsNotTakenForGnome) {
    BadCompositor gnome("--no-object");
    Environment env = gnome.environment();
    env["LUMENVEIL_STACK"] = "auto";
    // Without either variable the search past GNOME has no display to find, so it must end in the
    // general sentence.
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    ProcessResult status = runProcess(gnome.sandbox.lumenveilArgv({"--status"}), env);
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.err.rfind("No supported display server was found (", 0), 0u)
        << "it looked on for an X server: " << status.err;
    // Asked for by name, the same owner is said to serve nothing.
    ProcessResult named = gnome.lumenveil({"--status"});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err,
              "GNOME's display configuration (org.gnome.Mutter.DisplayConfig) does not answer on "
              "the session bus: is mutter running?\n");
}

// Only the form of the error is checked, one line and status 1, not its wording.
TEST(GnomeBadCompositorTest, ACompositorThatLeavesMidChangeIsSaidInOneLine) {
    BadCompositor gnome("--leave-on-apply");
    ProcessResult off = gnome.lumenveil({"--set", "off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.out, "");
    // For an empty string find gives npos and size() - 1 wraps round to the same value, so the
    // one-line check below would pass with nothing said.
    ASSERT_FALSE(off.err.empty());
    EXPECT_EQ(off.err.find('\n'), off.err.size() - 1) << "one line: " << off.err;
    EXPECT_TRUE(gnome.applied());
}

TEST(GnomeBadCompositorTest, TheAppGoesOnWhenTheCompositorLeavesUnderItsChange) {
    BadCompositor gnome("--leave-on-apply");
    // Serves twice: as the sign that the app has started, and at the end as proof that it still
    // handles commands.
    auto answers = [&] { return gnome.lumenveil({"--keep-screen-on", "off"}).status == 0; };
    BackgroundProcess app(gnome.sandbox.lumenveilArgv({}), gnome.environment());
    ASSERT_TRUE(eventually(answers, 10000));
    // The app has read the displays (it remembers the panel) before it is asked to switch.
    ASSERT_TRUE(eventually(
        [&] {
            return readFile(gnome.sandbox.preferencesPath()).find("CachedBuiltinDisplayID") !=
                   std::string::npos;
        },
        10000));
    // Status 0 does not show that the display changed; the applied() check below shows that the
    // request got as far as the compositor.
    ASSERT_EQ(gnome.lumenveil({"--toggle"}).status, 0);
    EXPECT_TRUE(gnome.applied()) << "the app's switch-off reached the compositor, which left";
    // This wait starts after "apply" was read, so it covers the time in which the app meets the
    // loss of the compositor.
    EXPECT_FALSE(app.waitFor(1000)) << "the app keeps running";
    EXPECT_TRUE(answers()) << "and answers its commands";
}

}  // namespace
}  // namespace lv::test
