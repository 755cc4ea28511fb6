// The wlroots stack against a compositor whose heads keep changing (tests/wlroots/fake-wlroots,
// served from wlr-output-management as wlroots serves it): a laptop's connector names and the
// make, model and serial a DRM backend reports; configurations cancelled for an outdated serial,
// read again and sent again; and Keep Screen On on a compositor that offers no idle inhibition.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bus/private-bus.h"
#include "bus/streamed-process.h"
#include "platform/linux/screensaver-inhibitor.h"
#include "platform/linux/wayland-idle-inhibitor.h"
#include "wlroots/sway-desk.h"

namespace lv::test {
namespace {

class FakeWlroots {
public:
    explicit FakeWlroots(std::vector<std::string> options = {})
        : logind_(startFakeLogind(systemBus_)) {
        ::mkdir(folder_.file("runtime").c_str(), 0700);
        std::vector<std::string> argv{FAKE_WLROOTS_EXE, socket()};
        argv.insert(argv.end(), options.begin(), options.end());
        compositor_ = std::make_unique<StreamedProcess>(argv, Environment{});
        if (compositor_->readLine() != "ready")
            throw std::runtime_error("fake-wlroots did not start");
    }

    std::string socket() const { return folder_.file("runtime/fake-wlroots"); }

    ProcessResult lumenveil(const std::vector<std::string>& arguments) const {
        Environment env = sandbox.environment();
        env["LUMENVEIL_STACK"] = "wlroots";
        env["WAYLAND_DISPLAY"] = socket();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus_.address();
        env.erase("DISPLAY");
        return runProcess(sandbox.lumenveilArgv(arguments), env);
    }
    nlohmann::json status() const { return statusOf(lumenveil({"--status"})); }
    // The next line the compositor printed: "cancelled", or "apply" with what it applied.
    std::optional<std::string> said() { return compositor_->readLine(); }

    Sandbox sandbox;

private:
    TemporaryFolder folder_;
    PrivateBus systemBus_;
    std::unique_ptr<StreamedProcess> logind_;
    std::unique_ptr<StreamedProcess> compositor_;
};

TEST(WlrootsChangingCompositorTest, ALaptopsConnectorNamesAndReportedMakesNeedNoPreferences) {
    FakeWlroots compositor;
    nlohmann::json status = compositor.status();
    EXPECT_EQ(status["builtinActive"], true);
    EXPECT_EQ(status["externalCount"], 1) << "the monitor by its make, model and serial";
    EXPECT_EQ(status["canDisable"], true);
}

TEST(WlrootsChangingCompositorTest, AConfigurationCancelledForAnOutdatedSerialIsSentAgain) {
    FakeWlroots compositor({"--cancel", "2"});
    ProcessResult off = compositor.lumenveil({"--set", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(compositor.said(), "cancelled");
    EXPECT_EQ(compositor.said(), "cancelled");
    EXPECT_EQ(compositor.said(), "apply eDP-1=off HDMI-A-1=0,0") << "every head named once";
    EXPECT_EQ(compositor.status()["builtinActive"], false);
}

TEST(WlrootsChangingCompositorTest, HeadsThatNeverStopChangingAreSaidAsSuchAndChangeNothing) {
    FakeWlroots compositor({"--cancel", "100"});
    ProcessResult off = compositor.lumenveil({"--set", "off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_NE(off.err.find("The Wayland compositor's outputs kept changing while Lumenveil "
                           "changed them. Try again in a moment."),
              std::string::npos)
        << off.err;
    EXPECT_EQ(compositor.status()["builtinActive"], true);
}

// Without a screen saver service, and on a compositor without idle inhibition, Keep Screen On
// says both in one sentence.
TEST(WlrootsChangingCompositorTest, KeepScreenOnWithoutIdleInhibitionSaysWhy) {
    FakeWlroots compositor;
    PrivateBus sessionBus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.address().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", compositor.socket().c_str(), 1);
    ScreenSaverInhibitor inhibitor(std::make_shared<WaylandIdleInhibitor>());
    try {
        inhibitor.acquire();
        ADD_FAILURE() << "the screen was kept on";
    } catch (const KeepAwakeFailure& failure) {
        EXPECT_STREQ(failure.what(),
                     "The desktop could not keep the screen on: no screen saver service "
                     "(org.freedesktop.ScreenSaver) runs in this session, and the Wayland "
                     "compositor offers no idle inhibition (zwp_idle_inhibit_manager_v1) (error "
                     "0xe0db0102).");
    }
    ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace lv::test
