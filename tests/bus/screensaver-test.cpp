// Keep Screen On against a screen saver service of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>

#include "bus/private-bus.h"
#include "bus/streamed-process.h"
#include "keepawake/keep-awake.h"
#include "platform/linux/screensaver-inhibitor.h"
#include "support/temporary-folder.h"

namespace lv {
namespace {

// Each test starts the fake service with the options for its situation and reads from its output
// which calls it heard. What the app's side reports is found in `states`, or through failureOf
// where the inhibitor is used directly.
class ScreenSaverTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1); }
    void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    std::unique_ptr<test::StreamedProcess> startService(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {FAKE_SCREENSAVER_EXE};
        argv.insert(argv.end(), options.begin(), options.end());
        auto service = std::make_unique<test::StreamedProcess>(
            argv, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        EXPECT_EQ(service->readLine(), "ready");
        return service;
    }

    // Keep Screen On through the real inhibitor, started; its states are recorded in `states`.
    std::unique_ptr<KeepAwake> startKeepAwake() {
        // The preferences go into the temporary folder, so that turning the feature on and off
        // leaves the user's own file alone.
        auto keepAwake =
            std::make_unique<KeepAwake>(PreferencesStore(folder.file("preferences.json")),
                                        std::make_shared<ScreenSaverInhibitor>());
        // The callback holds the fixture, so the returned object must not outlive it; as a local
        // of the test body it goes first.
        keepAwake->start([this](const KeepAwakeState& state) { states.push_back(state); });
        return keepAwake;
    }

    // The message of a KeepAwakeFailure, or an empty string when the call succeeds. Any other
    // exception passes through and fails the test.
    std::string failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const KeepAwakeFailure& failure) {
            return failure.what();
        }
        return "";
    }

    test::PrivateBus bus;
    test::TemporaryFolder folder;
    std::vector<KeepAwakeState> states;
};

TEST_F(ScreenSaverTest, InhibitsWithTheAppsNameAndGivesTheCookieBack) {
    auto service = startService();
    auto keepAwake = startKeepAwake();
    keepAwake->setEnabled(true);
    EXPECT_EQ(service->readLine(),
              "Inhibit Lumenveil|Lumenveil \u2014 Keep Screen On Indefinitely");
    keepAwake->setEnabled(false);
    EXPECT_EQ(service->readLine(), "UnInhibit 7");
    EXPECT_EQ(states.back(), (KeepAwakeState{false, std::nullopt}));
}

TEST_F(ScreenSaverTest, WhereOnlyGnomesSessionManagerIsThereItKeepsTheScreenOn) {
    auto service = startService({"--gnome-session"});
    auto keepAwake = startKeepAwake();
    keepAwake->setEnabled(true);
    EXPECT_EQ(service->readLine(),
              "Inhibit Lumenveil|Lumenveil \u2014 Keep Screen On Indefinitely|flags 8");
    EXPECT_EQ(states.back(), (KeepAwakeState{true, std::nullopt}));
    keepAwake->setEnabled(false);
    // This interface spells the method "Uninhibit", the other one "UnInhibit", so the exact text
    // also shows which of the two was called.
    EXPECT_EQ(service->readLine(), "Uninhibit 7");
    EXPECT_EQ(states.back(), (KeepAwakeState{false, std::nullopt}));
}

TEST_F(ScreenSaverTest, AForgottenCookieCountsAsReleased) {
    auto service = startService({"--forget"});
    ScreenSaverInhibitor inhibitor;
    // The cookie comes from the caller, so the inhibitor can release one it never acquired. The
    // line read next proves that the service was really asked, and that its error was taken as
    // success.
    EXPECT_EQ(failureOf([&] { inhibitor.release(42); }), "");
    EXPECT_EQ(service->readLine(), "UnInhibit 42");
}

TEST_F(ScreenSaverTest, AnyOtherFailedReleaseKeepsTheScreenOnAndSaysSo) {
    auto service = startService({"--fail-release"});
    auto keepAwake = startKeepAwake();
    keepAwake->setEnabled(true);
    keepAwake->setEnabled(false);
    // back() on an empty vector is undefined, so the test stops here if no state was reported.
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(states.back().enabled) << "the assertion is still held";
    // Two sentences of advice come first, then the inhibitor's own message with its status.
    EXPECT_EQ(states.back().message,
              "Keep Screen On is still on. Try turning it off again or quit Lumenveil. The desktop "
              "could not release its keep-screen-on request (error 0xe0db00ff).");
}

// Three situations in turn, each with a new inhibitor: no service on the bus (status ending in 2),
// a service that refuses (3) and no bus at all (1). The first must come before the service starts.
TEST_F(ScreenSaverTest, FailuresCarryAStableStatus) {
    {
        ScreenSaverInhibitor nobodyThere;
        EXPECT_EQ(failureOf([&] { nobodyThere.acquire(); }),
                  "The desktop could not keep the screen on: no screen saver service "
                  "(org.freedesktop.ScreenSaver) runs in this session; the desktop's screen saver "
                  "or power manager provides one (error 0xe0db0002).");
        // With no service there is nothing left to release, so this succeeds, whereas the same
        // call to the refusing service below fails.
        EXPECT_EQ(failureOf([&] { nobodyThere.release(7); }), "")
            << "a service that has gone holds nothing";
    }
    auto service = startService({"--refuse"});
    ScreenSaverInhibitor refused;
    EXPECT_EQ(failureOf([&] { refused.acquire(); }),
              "The desktop could not keep the screen on: the screen saver service refused (error "
              "0xe0db0003).");
    EXPECT_EQ(failureOf([&] { refused.release(7); }),
              "The desktop could not release its keep-screen-on request: the screen saver "
              "service refused (error 0xe0db0003).");

    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.socketPath() + ".missing").c_str(), 1);
    // Made after the address has changed, so that it cannot have a connection to the bus that
    // still runs.
    ScreenSaverInhibitor noBus;
    EXPECT_EQ(failureOf([&] { noBus.acquire(); }),
              "The desktop could not keep the screen on: no session bus answers; Lumenveil has "
              "to run in a desktop session (error 0xe0db0001).");
}

}  // namespace
}  // namespace lv
