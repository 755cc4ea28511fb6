// The brightness indicator on a real X server (an Xvfb of the test's own), where its empty
// input shape can be seen: clicks pass through it to the window below.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

#include <optional>
#include <thread>

#include "brightness/brightness-hud.h"
#include "platform/desktop/qt-main-loop.h"
#include "platform/runtime/manual-loop.h"
#include "ui/xvfb-server.h"

namespace lv {
namespace {

// A window that fills the screen and reports where it was clicked.
class Backdrop final : public QWidget {
public:
    Backdrop() : QWidget(nullptr, Qt::FramelessWindowHint) {}

    std::optional<QPoint> pressedAt;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        pressedAt = event->globalPosition().toPoint();
        QApplication::exit(0);
    }
};

TEST(BrightnessHUDOnX11, ClicksPassThroughToTheWindowBelow) {
    test::XvfbServer xvfb;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus: Qt's X11 platform would otherwise use the desktop's, or have libdbus
    // launch one (dbus-launch --autolaunch) that outlives the test.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumenveil-test-bus", 1);
    static int argc = 1;
    static char name[] = "brightness-hud-x11-tests";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QtMainLoop loop;
    ManualLoop frozen;  // the indicator's clock: it stays up however slow the click is

    Backdrop backdrop;
    backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop.show();

    BrightnessHUD hud(frozen, [](std::uint32_t) { return BrightnessHUD::Screen{0, "Monitor", ""}; });
    std::thread clicker;
    // On the loop's first turn, after both windows' requests have gone out; X orders them
    // before anything xdotool sends later.
    loop.post([&] {
        hud.show(0.5f, 1);
        // On the 320 × 240 screen: x (320 − 260) / 2 = 30, y 240 − 54 − 90 = 96.
        EXPECT_EQ(hud.frame(), QRect(30, 96, 260, 90));
        QPoint centre = hud.frame().center();
        clicker = std::thread([&xvfb, centre] {
            xvfb.xdotool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y()),
                          "click", "1"});
        });
    });
    TaskHandle safety = loop.postAfter(10, [] { QApplication::exit(1); });
    int status = QApplication::exec();
    if (clicker.joinable()) clicker.join();

    EXPECT_EQ(status, 0) << "the click never reached the window below";
    EXPECT_TRUE(hud.isVisible()) << "the click landed where the indicator was";
    ASSERT_TRUE(backdrop.pressedAt.has_value());
    EXPECT_EQ(*backdrop.pressedAt, QPoint(159, 140));
}

}  // namespace
}  // namespace lv
