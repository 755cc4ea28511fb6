// The brightness indicator offscreen, on three virtual screens, with a virtual clock for its
// hide.

#include "brightness/brightness-hud.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/runtime/manual-loop.h"
#include "support/temporary-folder.h"

namespace lv {
namespace {

constexpr std::uint32_t kPanelID = 1;
constexpr std::uint32_t kMonitorID = 5;
constexpr std::uint32_t kLongNameID = 7;
constexpr std::uint32_t kUnknownID = 9;
constexpr std::uint32_t kStaleID = 11;  // mapped to a screen that has gone away
constexpr std::uint32_t kNamedID = 13;  // a real stack's: found by the toolkit's screen name

constexpr char kLongName[] = "Panorama Display 49 with a Name Far Too Long for the Field";

// A laptop panel at the origin, a monitor to its right and higher up, and a third screen below
// the panel, as arranged in the display settings. Offscreen screens have no panels or docks, so
// their available area is the whole screen.
std::string screensConfiguration() {
    return std::string(R"({"screens": [
        {"name": "Built-in Display", "x": 0, "y": 0, "width": 1512, "height": 982},
        {"name": "HDMI-1", "x": 1512, "y": -300, "width": 2560, "height": 1440},
        {"name": ")") +
           kLongName + R"(", "x": 0, "y": 982, "width": 1025, "height": 600}
    ]})";
}

class BrightnessHUDTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static test::TemporaryFolder folder;
        std::string configuration = folder.file("screens.json");
        test::writeFile(configuration, screensConfiguration());
        // Never the machine's display.
        ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + configuration).c_str(), 1);
        static int argc = 1;
        static char name[] = "brightness-hud-tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
        ASSERT_EQ(QGuiApplication::screens().size(), 3);
    }
    static void TearDownTestSuite() {
        delete application;
        application = nullptr;
    }

    // The monitor's name comes from the display stack; the others fall back to the screen's.
    static std::optional<BrightnessHUD::Screen> screenLookup(std::uint32_t displayID) {
        switch (displayID) {
            case kPanelID:
                return BrightnessHUD::Screen{0, "", ""};
            case kMonitorID:
                return BrightnessHUD::Screen{1, "DELL U2720Q", ""};
            case kLongNameID:
                return BrightnessHUD::Screen{2, "", ""};
            case kStaleID:
                return BrightnessHUD::Screen{3, "Gone", ""};
            case kNamedID:
                // The index a stack counts need not be the toolkit's order: the name decides.
                return BrightnessHUD::Screen{0, "Lumen 27", "HDMI-1"};
            default:
                return std::nullopt;
        }
    }

    QImage drawn() { return hud.window().grab().toImage(); }

    static bool isWhite(const QColor& pixel) {
        return pixel.alpha() == 255 && pixel.red() >= 250 && pixel.green() >= 250 &&
               pixel.blue() >= 250;
    }

    static QApplication* application;
    ManualLoop loop;
    BrightnessHUD hud{loop, screenLookup};
};

QApplication* BrightnessHUDTest::application = nullptr;

TEST_F(BrightnessHUDTest, ShowsTheLevelClampedAndRoundedWithHalvesAwayFromZero) {
    struct Case {
        float value;
        const char* percentage;
        double track;
    };
    const Case cases[] = {
        {1.4f, "100%", 1.0}, {1.0f, "100%", 1.0},    {-0.3f, "0%", 0.0},
        {0.0f, "0%", 0.0},   {0.125f, "13%", 0.125}, {0.5f, "50%", 0.5},
    };
    // Points along the bar's middle row, from its left end to its right end.
    const int probes[] = {62, 120, 170, 236};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value);
        hud.show(c.value, kMonitorID);
        EXPECT_EQ(hud.percentageText().toStdString(), c.percentage);
        EXPECT_DOUBLE_EQ(hud.trackValue(), c.track);
        EXPECT_EQ(hud.displayText().toStdString(), "DELL U2720Q");
        EXPECT_EQ(hud.accessibleValue().toStdString(), std::string("DELL U2720Q, ") + c.percentage);

        // The opaque part of the bar ends at 59 + 180 × value; the rest is the faint track.
        QImage image = drawn();
        for (int x : probes) {
            QColor pixel = image.pixelColor(x, 58);
            bool filled = x + 1 < 59 + 180 * c.track;
            EXPECT_EQ(isWhite(pixel), filled) << "x " << x;
            if (!filled) {
                EXPECT_LT(pixel.red(), 160) << "x " << x;
            }
        }
    }
}

TEST_F(BrightnessHUDTest, PaintsATranslucentRoundedPanelWithASunAndTheName) {
    hud.show(0.5f, kMonitorID);
    QImage image = drawn();
    ASSERT_EQ(image.size(), QSize(260, 90));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "outside the rounded corner";
    EXPECT_EQ(image.pixelColor(259, 89).alpha(), 0) << "outside the rounded corner";
    QColor background = image.pixelColor(130, 10);
    EXPECT_GT(background.alpha(), 150);
    EXPECT_LT(background.alpha(), 220);
    EXPECT_LT(background.red(), 40);

    // The sun (centred at 32,44): a white disc, a dark gap, then white rays in every direction.
    EXPECT_TRUE(isWhite(image.pixelColor(32, 44)));
    EXPECT_FALSE(isWhite(image.pixelColor(40, 44)));
    for (auto [dx, dy] : {std::pair{11, 0}, {-11, 0}, {0, 11}, {0, -11}, {8, 8}, {-8, -8}}) {
        EXPECT_GT(image.pixelColor(32 + dx, 44 + dy).red(), 200) << dx << "," << dy;
    }

    // Some white text in the name's field and the percentage's, and none between the two lines.
    auto brightest = [&](QRect area) {
        int most = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                most = std::max(most, image.pixelColor(x, y).red());
            }
        }
        return most;
    };
    EXPECT_GT(brightest(QRect(57, 24, 144, 19)), 200);
    EXPECT_GT(brightest(QRect(201, 24, 40, 19)), 150);
    EXPECT_LT(brightest(QRect(57, 45, 180, 8)), 60);
}

// Where the compositor shows the panel on a surface of the app's own (a layer shell), the same
// panel is painted into the surface's pixels, at the output's scale.
TEST_F(BrightnessHUDTest, ThePanelPaintedForASurfaceIsTheOneOnScreenAtAnyScale) {
    hud.show(0.5f, kMonitorID);
    const QImage onScreen = drawn().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    std::vector<std::uint32_t> pixels(260 * 90);
    paintBrightnessIndicator("DELL U2720Q", 0.5f, pixels.data(), 260, 90, 260 * 4, 1);
    EXPECT_EQ(QImage(reinterpret_cast<const uchar*>(pixels.data()), 260, 90, 260 * 4,
                     QImage::Format_ARGB32_Premultiplied),
              onScreen);

    std::vector<std::uint32_t> doubled(520 * 180);
    paintBrightnessIndicator("DELL U2720Q", 0.5f, doubled.data(), 520, 180, 520 * 4, 2);
    const QImage sharp(reinterpret_cast<const uchar*>(doubled.data()), 520, 180, 520 * 4,
                       QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(sharp.pixelColor(0, 0).alpha(), 0) << "outside the rounded corner";
    EXPECT_TRUE(isWhite(sharp.pixelColor(2 * 62, 2 * 58))) << "the bar's filled half";
    EXPECT_FALSE(isWhite(sharp.pixelColor(2 * 236, 2 * 58))) << "the bar's empty half";
    EXPECT_TRUE(isWhite(sharp.pixelColor(2 * 32, 2 * 44))) << "the sun's disc";
}

TEST_F(BrightnessHUDTest, IsAFramelessIndicatorThatNeverTakesFocusOrClicks) {
    QWidget& window = hud.window();
    EXPECT_FALSE(window.isVisible()) << "hidden until the first change";
    Qt::WindowFlags flags = window.windowFlags();
    for (Qt::WindowType flag : {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                                Qt::WindowDoesNotAcceptFocus, Qt::WindowTransparentForInput}) {
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    }
    EXPECT_TRUE(window.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));

    hud.show(0.5f, kPanelID);
    EXPECT_TRUE(hud.isVisible());
    EXPECT_EQ(QApplication::activeWindow(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&window);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), "Display brightness");
    EXPECT_EQ(accessible->text(QAccessible::Value).toStdString(), "Built-in Display, 50%");
}

TEST_F(BrightnessHUDTest, PlacesItCentredOnTheDisplaysScreen54PixelsAboveItsBottom) {
    struct Case {
        std::uint32_t displayID;
        int screen;
        const char* name;
        QRect frame;  // worked out by hand from the screens above
    };
    const Case cases[] = {
        // (1512 − 260) / 2 = 626; 982 − 54 − 90 = 838
        {kPanelID, 0, "Built-in Display", QRect(626, 838, 260, 90)},
        // 1512 + (2560 − 260) / 2 = 2662; −300 + 1440 − 54 − 90 = 996
        {kMonitorID, 1, "DELL U2720Q", QRect(2662, 996, 260, 90)},
        {kNamedID, 1, "Lumen 27", QRect(2662, 996, 260, 90)},
        // (1025 − 260) / 2 = 382.5, whole pixels to the left; 982 + 600 − 54 − 90 = 1438
        {kLongNameID, 2, kLongName, QRect(382, 1438, 260, 90)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "display " << c.displayID);
        hud.show(0.75f, c.displayID);
        QScreen* screen = QGuiApplication::screens()[c.screen];
        EXPECT_EQ(hud.frame(), c.frame);
        EXPECT_EQ(hud.window().screen(), screen);
        EXPECT_EQ(screen->availableGeometry().bottom() - hud.frame().bottom(), 54);
        EXPECT_EQ(hud.displayText().toStdString(), c.name);
        EXPECT_TRUE(hud.isVisible());
    }

    // A name too long for its field is cut at the end, and kept whole for accessibility.
    EXPECT_EQ(hud.displayText().toStdString(), kLongName);
    QString drawnName = hud.displayTextAsDrawn();
    EXPECT_TRUE(drawnName.endsWith(QChar(0x2026))) << drawnName.toStdString();
    EXPECT_TRUE(QString(kLongName).startsWith(drawnName.chopped(1)));
    EXPECT_EQ(hud.accessibleValue().toStdString(), std::string(kLongName) + ", 75%");
}

TEST_F(BrightnessHUDTest, StaysUntil1Point2SecondsAfterTheLastChange) {
    hud.show(0.5f, kMonitorID);
    loop.advance(0.5);
    hud.show(0.5625f, kMonitorID);
    EXPECT_EQ(loop.pendingTimers(), 1u) << "the first hide is cancelled";
    double deadline = 0;
    ASSERT_TRUE(loop.nextDeadline(deadline));
    EXPECT_DOUBLE_EQ(deadline, 1.7);

    loop.advance(1.19);
    EXPECT_TRUE(hud.isVisible()) << "past the first show's 1.2 s";
    loop.advance(0.02);
    EXPECT_FALSE(hud.isVisible());
    EXPECT_EQ(loop.pendingTimers(), 0u);

    // Shown again after it hid.
    hud.show(0.5f, kMonitorID);
    EXPECT_TRUE(hud.isVisible());
}

TEST_F(BrightnessHUDTest, AnUnusableValueOrAnUnknownDisplayChangesNothing) {
    struct Case {
        float value;
        std::uint32_t displayID;
    };
    const Case cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), kMonitorID},
        {std::numeric_limits<float>::infinity(), kMonitorID},
        {-std::numeric_limits<float>::infinity(), kMonitorID},
        {0.5f, kUnknownID},
        {0.5f, kStaleID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value << ", display " << c.displayID);
        ManualLoop freshLoop;
        BrightnessHUD fresh(freshLoop, screenLookup);
        QRect untouched = fresh.frame();
        fresh.show(c.value, c.displayID);
        EXPECT_FALSE(fresh.isVisible());
        EXPECT_TRUE(fresh.displayText().isEmpty());
        EXPECT_TRUE(fresh.percentageText().isEmpty());
        EXPECT_EQ(fresh.frame(), untouched);
        EXPECT_EQ(freshLoop.pendingTimers(), 0u);

        // While it shows, the pending hide keeps its time.
        fresh.show(0.25f, kPanelID);
        QRect shown = fresh.frame();
        freshLoop.advance(1.0);
        fresh.show(c.value, c.displayID);
        EXPECT_EQ(fresh.percentageText().toStdString(), "25%");
        EXPECT_EQ(fresh.displayText().toStdString(), "Built-in Display");
        EXPECT_EQ(fresh.frame(), shown);
        double deadline = 0;
        ASSERT_TRUE(freshLoop.nextDeadline(deadline));
        EXPECT_DOUBLE_EQ(deadline, 1.2);
        freshLoop.advance(0.21);
        EXPECT_FALSE(fresh.isVisible());
    }
}

TEST_F(BrightnessHUDTest, AHideDueAfterTheIndicatorIsGoneDoesNothing) {
    ManualLoop freshLoop;
    {
        BrightnessHUD gone(freshLoop, screenLookup);
        gone.show(0.5f, kPanelID);
    }
    EXPECT_EQ(freshLoop.pendingTimers(), 0u);
    freshLoop.advance(2);  // nothing to run, nothing to crash
}

}  // namespace
}  // namespace lv
