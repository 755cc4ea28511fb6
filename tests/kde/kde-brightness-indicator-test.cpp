// The brightness indicator on KWin: a layer-shell overlay on the output of the monitor whose
// brightness changed, centred with its bottom edge 54 pixels above the output's bottom, never
// active and never asking for input, moved when another monitor changes and gone after the last
// change; as KWin's own scripting reports its windows.

#include "brightness/layer-shell-brightness-indicator.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <limits>

#include "brightness/brightness-hud.h"
#include "kde/kwin-desk.h"
#include "platform/desktop/qt-main-loop.h"
#include "ui/offscreen-application.h"

namespace lv::test {
namespace {

constexpr std::uint32_t kPanelID = 1;
constexpr std::uint32_t kMonitorID = 2;
constexpr std::uint32_t kUnknownID = 3;

std::optional<LayerShellBrightnessIndicator::Screen> screenFor(std::uint32_t displayID) {
    if (displayID == kPanelID) return LayerShellBrightnessIndicator::Screen{"Built-in", "Virtual-0"};
    if (displayID == kMonitorID) {
        return LayerShellBrightnessIndicator::Screen{"DELL U2720Q", "Virtual-1"};
    }
    return std::nullopt;
}

class KdeBrightnessIndicatorTest : public OffscreenQtTest {
protected:
    void SetUp() override { ::setenv("WAYLAND_DISPLAY", desk.waylandDisplay().c_str(), 1); }
    void TearDown() override { ::unsetenv("WAYLAND_DISPLAY"); }

    std::unique_ptr<LayerShellBrightnessIndicator> create(std::string& why) {
        return LayerShellBrightnessIndicator::create(loop, screenFor, paintBrightnessIndicator,
                                                     why);
    }

    // Runs the app's loop for `ms`.
    static void runLoop(int ms) {
        QEventLoop wait;
        QTimer::singleShot(ms, &wait, &QEventLoop::quit);
        wait.exec();
    }

    // KWin's windows once the app's loop has run a while: the compositor answers the surface's
    // first commit before it shows a picture.
    nlohmann::json windowsAfterAMoment() {
        runLoop(100);
        return desk.windows();
    }

    // Waits, running the app's loop, until KWin shows exactly `expected` windows.
    ::testing::AssertionResult windowsBecome(const nlohmann::json& expected) {
        std::string seen;
        const bool became = eventually(
            [&] {
                nlohmann::json now = windowsAfterAMoment();
                if (seen.empty() || seen.substr(seen.rfind('\n') + 1) != now.dump()) {
                    seen += "\n" + now.dump();
                }
                return now == expected;
            },
            8000);
        if (became) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "KWin showed, in turn:" << seen;
    }

    // On output Virtual-`screen`, `x` from the desktop's left edge.
    static nlohmann::json indicatorAt(int screen, int x) {
        return {{"caption", ""},          {"screen", screen}, {"x", x},
                {"y", 1080 - 54 - 90},    {"width", 260},     {"height", 90},
                {"active", false},        {"onScreenDisplay", true},
                {"wantsInput", false}};
    }

    KWinDesk desk{2};
    QtMainLoop loop;
};

TEST_F(KdeBrightnessIndicatorTest, ShownOnTheMonitorsOutputAboveItsBottomMovedThenGone) {
    std::string why;
    std::unique_ptr<LayerShellBrightnessIndicator> indicator = create(why);
    ASSERT_TRUE(indicator) << why;
    ASSERT_EQ(desk.windows(), nlohmann::json::array());

    indicator->show(0.56f, kMonitorID);
    EXPECT_TRUE(windowsBecome(nlohmann::json::array({indicatorAt(1, 1920 + (1920 - 260) / 2)})));

    // Held keys: the picture changes in place, one window.
    for (float level : {0.6f, 0.65f, 0.7f}) indicator->show(level, kMonitorID);
    EXPECT_TRUE(windowsBecome(nlohmann::json::array({indicatorAt(1, 1920 + (1920 - 260) / 2)})));

    // Another monitor's change: on its output. A display without an output, or a level that
    // is no number, changes nothing.
    indicator->show(0.3f, kPanelID);
    indicator->show(0.4f, kUnknownID);
    indicator->show(std::numeric_limits<float>::quiet_NaN(), kMonitorID);
    EXPECT_TRUE(windowsBecome(nlohmann::json::array({indicatorAt(0, (1920 - 260) / 2)})));

    // 1.2 s after the last change it is gone.
    EXPECT_TRUE(windowsBecome(nlohmann::json::array()));
    indicator->show(0.5f, kMonitorID);
    EXPECT_TRUE(windowsBecome(nlohmann::json::array({indicatorAt(1, 1920 + (1920 - 260) / 2)})))
        << "shown again after it went";
}

TEST_F(KdeBrightnessIndicatorTest, ACompositorThatGoesAwayIsSaidOnce) {
    std::string why;
    std::unique_ptr<LayerShellBrightnessIndicator> indicator = create(why);
    ASSERT_TRUE(indicator) << why;
    indicator->show(0.5f, kMonitorID);
    ASSERT_TRUE(windowsBecome(nlohmann::json::array({indicatorAt(1, 1920 + (1920 - 260) / 2)})));

    desk.stopKWin();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        runLoop(100);
        indicator->show(0.6f, kMonitorID);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Lumenveil lost its connection to the Wayland compositor; the brightness indicator "
              "is shown again once it can reach it.\n");
}

TEST_F(KdeBrightnessIndicatorTest, WithoutACompositorThereIsNoIndicatorAndTheReasonIsGiven) {
    ::setenv("WAYLAND_DISPLAY", (desk.waylandDisplay() + "-nobody").c_str(), 1);
    std::string why;
    EXPECT_FALSE(create(why));
    EXPECT_EQ(why, "Lumenveil cannot reach the Wayland compositor (WAYLAND_DISPLAY).");
}

}  // namespace
}  // namespace lv::test
