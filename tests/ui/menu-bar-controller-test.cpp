// The tray item and its menu offscreen: the rows as built, how each update redraws them, which
// callback each choice calls, and the launch-at-login rows against a fake login item.

#include "menubar/menu-bar-controller.h"
#include "menubar/dbus-menu-exporter.h"
#include "menubar/status-notifier-item.h"

#include <gtest/gtest.h>

#include <cmath>

#include <stdlib.h>
#include "ui/offscreen-application.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QImageReader>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <optional>
#include <string>
#include <vector>

namespace lv {
namespace {

// Drives a MenuBarController offscreen from both of its sides. Tests push states in through
// update, updateKeepAwake and updateBrightness and read the rows, the tray item and the window
// that result; they also trigger rows and read what was asked for from `calls`, which the
// fixture's callbacks append to, or from this fake's counters. Login changes wait for the event
// loop, so posted events must be delivered before their result can be seen. The last tests check
// how the same menu is translated for a tray host over D-Bus.
class FakeLoginItems final : public LoginItemService {
public:
    // What status() reports. Tests set it directly to stand for a change made outside the
    // controller, and a change that succeeds moves it.
    LoginItemStatus current = LoginItemStatus::notRegistered;
    std::optional<std::string> failure;  // the next changes fail with this
    // Both counters go up before the outcome is known, so an attempt that fails is counted too.
    int registered = 0;
    int unregistered = 0;

    LoginItemStatus status() const override { return current; }
    bool registerItem(std::string& error) override {
        ++registered;
        return change(LoginItemStatus::enabled, error);
    }
    bool unregisterItem(std::string& error) override {
        ++unregistered;
        return change(LoginItemStatus::notRegistered, error);
    }

private:
    // Both changes end here. On failure `current` keeps its value and the error is filled in; on
    // success the error is left untouched, so the returned bool alone tells the two apart.
    bool change(LoginItemStatus to, std::string& error) {
        if (failure) {
            error = *failure;
            return false;
        }
        current = to;
        return true;
    }
};

// What a menu row shows; title as the user reads it.
struct Row {
    const char* name;  // nullptr: a separator
    // For a row with its keys spelt in the text, this includes the tab and the keys after it.
    const char* title;
    // As set on the row itself, whether or not it is visible: brightnessPermissionItem is true
    // here although it starts hidden. The test combines the two before it compares.
    bool enabled;
    bool visible;
    bool checkable;
    bool checked;
    QKeySequence shortcut;
    const char* toolTip;  // nullptr: none of its own
};

// An action's text doubles an ampersand so that it is not taken for a mnemonic marker; this turns
// each pair back into one, "a && b" into "a & b". The replacement works on a copy, so the action
// keeps its text.
QString shown(const QAction* item) {
    QString text = item->text();
    return text.replace(QLatin1String("&&"), QLatin1String("&"));
}

// Whether a message row's text is `title`, or its beginning and "…" (cut to the menu's width).
testing::AssertionResult shownFrom(const QString& shownText, const std::string& title) {
    const QString whole = QString::fromStdString(title);
    if (shownText == whole) return testing::AssertionSuccess();
    // A cut text needs at least one character before the ellipsis and must be shorter than the
    // title with the ellipsis counted. For "Updating", "Upd…" passes, while "…" alone does not,
    // and neither does "Updatin…", which has eight characters like the title itself.
    if (shownText.endsWith(QChar(0x2026)) && shownText.size() > 1 &&
        whole.startsWith(shownText.chopped(1)) && shownText.size() < whole.size()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "\"" << shownText.toStdString() << "\" is not cut from \"" << title << "\"";
}

// Repeats whole strings, so a character of several bytes is never split.
std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Each test gets its own call log and its own fake login item. The controller is left for the test
// to make, so that images, login status or environment can be settled first.
class MenuBarControllerTest : public test::OffscreenQtTest {
protected:
    // A controller whose callbacks write what they were called with into `calls`.
    std::unique_ptr<MenuBarController> makeController(
        MenuBarController::StatusImages images = MenuBarController::bundledStatusImages()) {
        // The callbacks capture the fixture, so a controller must not outlive it; the tests keep
        // theirs in local variables.
        MenuCallbacks callbacks{
            .onToggle = [this] { calls.push_back("toggle"); },
            .onKeepScreenOn = [this](bool on) { calls.push_back(flag("keepScreenOn", on)); },
            .onAutomatic = [this](bool on) { calls.push_back(flag("automatic", on)); },
            .onRestore = [this] { calls.push_back("restore"); },
            .onBrightnessToggle = [this](bool on) { calls.push_back(flag("brightness", on)); },
            .onBrightnessPermission = [this] { calls.push_back("brightnessPermission"); },
            .onQuit = [this] { calls.push_back("quit"); },
        };
        // The controller gets the login item that the fixture holds at this moment. A test that
        // wants another one has to replace `loginItems` before it calls this.
        return std::make_unique<MenuBarController>(
            std::move(callbacks), loginItems, [this] { calls.push_back("loginSettings"); },
            std::move(images));
    }

    // A missing name is recorded as a failure and null is returned, because ASSERT_NE cannot be
    // used in a function that returns a value. Callers use the result at once, so the name has to
    // be one of the menu's.
    static QAction* item(const MenuBarController& controller, const char* name) {
        QAction* found = controller.item(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Spells a switch's request the way the expected strings do, such as "automatic on".
    static std::string flag(const char* name, bool on) {
        return std::string(name) + (on ? " on" : " off");
    }

    std::shared_ptr<FakeLoginItems> loginItems = std::make_shared<FakeLoginItems>();
    // Grows in the order of the calls for as long as the test runs; a test with several cases
    // clears it between them.
    std::vector<std::string> calls;
};

TEST_F(MenuBarControllerTest, BuildsEveryRowInOrderDrawnFromTheDefaultState) {
    auto controller = makeController();
    const QKeySequence none;
    // Compared index by index, so a row added to the menu needs its entry at the same place here.
    // The message and notice rows are there from the start, hidden and empty: updates fill and
    // show them, and the order of the menu never depends on the state.
    const Row rows[] = {
        {"heading", "Lumenveil", false, true, false, false, none, nullptr},
        {"displayStatus", "Built-in display is on", false, true, false, false, none, nullptr},
        {"monitorStatus", "Connect an external monitor to turn it off", false, true, false, false,
         none, nullptr},
        {nullptr, "", false, true, false, false, none, nullptr},
        {"toggleItem", "Turn Off Built-in Display", false, true, false, false, none, nullptr},
        {"keepScreenOnItem", "Keep Screen On Indefinitely", true, true, true, false, none,
         "Keep active screens from dimming or sleeping until you turn this off or quit "
         "Lumenveil. Closing the lid or choosing Sleep still works."},
        {"keepScreenOnMessageItem", "", false, false, false, false, none, nullptr},
        {"automaticItem", "Automatically Switch on Monitor Connection", true, true, true, false,
         none, nullptr},
        {"pausedItem", "Automatic switching paused until monitor reconnects", false, false, false,
         false, none, nullptr},
        {"messageItem", "", false, false, false, false, none, nullptr},
        {"noticeItem", "", false, false, false, false, none, nullptr},
        {"noticeItem2", "", false, false, false, false, none, nullptr},
        {"noticeItem3", "", false, false, false, false, none, nullptr},
        {nullptr, "", false, true, false, false, none, nullptr},
        {"restoreItem", "Restore Built-in Display\tCtrl+Alt+Super+R", true, true, false, false,
         QKeySequence(Qt::CTRL | Qt::ALT | Qt::META | Qt::Key_R),
         "Emergency restore works across apps: Ctrl+Alt+Super+R."},
        {nullptr, "", false, true, false, false, none, nullptr},
        {"brightnessItem", "Use Brightness Keys for External Display", true, true, true, true, none,
         "Redirect brightness keys to a supported external display while the built-in screen "
         "is off. Shift+Alt makes smaller changes."},
        {"brightnessPermissionItem", "Allow Brightness Keys\u2026", true, false, false, false, none,
         nullptr},
        {"brightnessMessageItem", "", false, false, false, false, none, nullptr},
        {nullptr, "", false, true, false, false, none, nullptr},
        {"loginItem", "Launch at Login", true, true, true, false, none, nullptr},
        {"loginSettingsItem", "Allow Lumenveil in Login Items\u2026", true, false, false, false,
         none, nullptr},
        {"loginMessageItem", "", false, false, false, false, none, nullptr},
        {nullptr, "", false, true, false, false, none, nullptr},
        {"aboutItem", "About Lumenveil", true, true, false, false, none, nullptr},
        {"quitItem", "Quit Lumenveil", true, true, false, false, QKeySequence(Qt::CTRL | Qt::Key_Q),
         nullptr},
    };
    const QList<QAction*> actions = controller->menu()->actions();
    // Has to stop the test when it fails, since the loop below indexes the actions by the length
    // of the table.
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(std::size(rows)));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const QAction* action = actions[static_cast<qsizetype>(i)];
        SCOPED_TRACE(testing::Message() << "row " << i + 1 << " " << (row.name ? row.name : "-"));
        if (row.name == nullptr) {
            EXPECT_TRUE(action->isSeparator());
            continue;
        }
        EXPECT_FALSE(action->isSeparator());
        EXPECT_EQ(action->objectName(), QString::fromLatin1(row.name));
        // The lookup by name has to lead to the very action in the menu, as the other tests reach
        // every row that way.
        EXPECT_EQ(controller->item(row.name), action);
        EXPECT_EQ(shown(action), QString::fromUtf8(row.title));
        // Qt reports a hidden item as disabled; it is enabled again once shown.
        EXPECT_EQ(action->isEnabled(), row.enabled && row.visible);
        EXPECT_EQ(action->isVisible(), row.visible);
        EXPECT_EQ(action->isCheckable(), row.checkable);
        EXPECT_EQ(action->isChecked(), row.checked);
        EXPECT_EQ(action->shortcut(), row.shortcut);
        // Where no tooltip is set, Qt derives one from the action's text, so a row without its own
        // is not compared.
        if (row.toolTip != nullptr) {
            EXPECT_EQ(action->toolTip(), QString::fromUtf8(row.toolTip));
        }
    }
    EXPECT_TRUE(controller->item("heading")->font().bold());
    EXPECT_TRUE(controller->menu()->toolTipsVisible());
    // A name that no row has gives null, and so does an empty one, which must not match an action
    // that merely has no object name.
    EXPECT_EQ(controller->item("separator"), nullptr);
    EXPECT_EQ(controller->item(""), nullptr);
}

TEST_F(MenuBarControllerTest, StatusItemShowsTheImageOrElseTheName) {
    QPixmap square(18, 18);
    square.fill(Qt::black);
    struct Case {
        MenuBarController::StatusImages images;
        const char* title;
    };
    // The second case has three null icons, as when no picture could be loaded: the title then
    // carries the name, and an icon is still expected.
    const Case cases[] = {{{QIcon(square), QIcon(square), QIcon(square)}, ""}, {{}, "Lumenveil"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto controller = makeController(c.images);
        StatusNotifierItem* status = controller->statusItem();
        EXPECT_EQ(controller->statusTitle(), QString::fromLatin1(c.title));
        EXPECT_FALSE(status->icon().isNull()) << "the name is drawn when there is no image";
        // The theme's icon name is given in both cases, with or without pictures to draw.
        EXPECT_EQ(status->iconName(), QString("org.lumenveil.Lumenveil-symbolic"));
        EXPECT_EQ(status->objectName(), QString("lumenveil.status"));
        EXPECT_EQ(status->contextMenu(), controller->menu());
        EXPECT_EQ(status->toolTip(), QString::fromUtf8("Lumenveil \u2014 built-in display is on"));
        EXPECT_EQ(controller->accessibilityValue(), QString("Built-in display is on"));
        EXPECT_EQ(controller->menu()->accessibleName(), QString("Lumenveil"));
    }
}

// The state can be told from the tray without opening the menu: each has its icon in the
// theme and its own drawing.
TEST_F(MenuBarControllerTest, EachStateHasItsOwnIcon) {
    // Three flat colours keep the pictures distinct; what they look like plays no part, since they
    // are compared by key below.
    QPixmap on(18, 18), off(18, 18), busy(18, 18);
    on.fill(Qt::black);
    off.fill(Qt::gray);
    busy.fill(Qt::white);
    const MenuBarController::StatusImages images{QIcon(on), QIcon(off), QIcon(busy)};
    auto controller = makeController(images);
    struct Case {
        MenuState state;
        const char* iconName;
        // Refers to an icon inside `images`, which has to live as long as the table.
        const QIcon& drawn;
    };
    // The busy state also has the display off, so its row shows that busy wins over off. The plain
    // state comes last, so the icon also has to find its way back.
    const Case cases[] = {
        {MenuState{.builtinOff = true, .externalCount = 1, .message = {}},
         "org.lumenveil.Lumenveil-off-symbolic", images.off},
        {MenuState{.builtinOff = true, .externalCount = 1, .busy = true, .message = {}},
         "org.lumenveil.Lumenveil-busy-symbolic", images.busy},
        {MenuState{.externalCount = 1, .message = {}}, "org.lumenveil.Lumenveil-symbolic",
         images.on},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iconName);
        controller->update(c.state);
        EXPECT_EQ(controller->statusItem()->iconName(), QString(c.iconName));
        // QIcon has no equality operator. Copies of one icon share their cache key, so an equal
        // key means that the picture handed in is the one in use.
        EXPECT_EQ(controller->statusItem()->icon().cacheKey(), c.drawn.cacheKey());
    }
}

// A desktop that turns dark (or light) gets the drawn pictures in its new text colour.
TEST_F(MenuBarControllerTest, TheDrawnIconFollowsThePalette) {
    // Without an SVG reader the bundled pictures are null, and there is no drawing to recolour.
    if (!QImageReader::supportedImageFormats().contains("svg")) GTEST_SKIP() << "no SVG plugin";
    auto controller = makeController();
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    // The exact colour matters: the count below looks for 0xeeeff1, these same three channels in
    // one number.
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xef, 0xf1));
    QApplication::setPalette(dark);
    // Whatever the palette change has posted must be delivered before the icon is read, or the old
    // drawing could still be there.
    QCoreApplication::sendPostedEvents();
    const QImage drawn = controller->statusItem()->icon().pixmap(18, 18).toImage().convertToFormat(
        QImage::Format_ARGB32);
    // Put back before any check, as the palette is shared by the whole application and would carry
    // over into later tests.
    QApplication::setPalette(before);
    int light = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb pixel = drawn.pixel(x, y);
            // Only fully opaque pixels count, since a smoothed edge is partly transparent. The
            // mask takes the alpha off, which leaves the colour alone to compare.
            if (qAlpha(pixel) == 255 && (pixel & 0xffffffu) == 0xeeeff1u) ++light;
        }
    }
    // Of 18 × 18 = 324 pixels, more than 40 have to be in the new colour, which a few stray pixels
    // could not reach.
    EXPECT_GT(light, 18 * 18 / 8);
}

// WCAG's relative luminance of a colour, and the contrast ratio of two.
double luminance(QRgb colour) {
    // Turns a gamma-encoded channel into linear light, with a straight line near black and a power
    // curve above it. 0 gives 0 and 255 gives 1; the three weights below add up to 1, so white has
    // luminance 1.
    auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour)) +
           0.0722 * channel(qBlue(colour));
}
// The order of the two colours does not matter. Equal colours give 1, and black with white gives
// (1 + 0.05) / (0 + 0.05) = 21; the added 0.05 also keeps the divisor above zero.
double contrast(QRgb a, QRgb b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The drawing in the text colour, ringed with the window colour: a tray that recolours nothing
// shows it readable on a black panel and on a white one.
TEST_F(MenuBarControllerTest, BundledImagesAreReadableOnLightAndDarkPanelsWhereverSvgCanBeRead) {
    for (const char* name :
         {"org.lumenveil.Lumenveil-symbolic", "org.lumenveil.Lumenveil-off-symbolic",
          "org.lumenveil.Lumenveil-busy-symbolic"}) {
        SCOPED_TRACE(name);
        QFile file(QString(":/lumenveil/%1.svg").arg(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // currentColor leaves the fill to whoever draws the picture; with a fixed colour the
        // drawing could not follow the palette.
        EXPECT_TRUE(file.readAll().contains("fill=\"currentColor\""));

        QIcon image = MenuBarController::bundledStatusImage(name);
        const bool readable = QImageReader::supportedImageFormats().contains("svg");
        // Fails both ways: on a null picture although SVG can be read, and on a picture although
        // it cannot.
        ASSERT_EQ(image.isNull(), !readable);
        if (!readable) return;  // the status item then shows its name, as a test above checks
        EXPECT_TRUE(image.availableSizes().contains(QSize(18, 18)));
        const QImage drawn = image.pixmap(22, 22).toImage();
        // Both colours are read from the palette in force, so the counts below hold whatever
        // colours the platform starts with.
        const QRgb ink = QGuiApplication::palette().color(QPalette::WindowText).rgb();
        const QRgb ring = QGuiApplication::palette().color(QPalette::Window).rgb();
        // One and the same drawing is laid on black, on white and on a dark grey. Where the ink
        // blends into the panel, the ring has to supply the visible pixels, and the other way
        // round.
        for (const QRgb panel : {qRgb(0, 0, 0), qRgb(255, 255, 255), qRgb(0x23, 0x26, 0x29)}) {
            SCOPED_TRACE(panel);
            QImage shown(drawn.size(), QImage::Format_RGB32);
            shown.fill(panel);
            // The painter is a temporary that ends with this statement, so the image is finished
            // before its pixels are read.
            QPainter(&shown).drawImage(0, 0, drawn);
            int visible = 0;
            for (int y = 0; y < shown.height(); ++y) {
                for (int x = 0; x < shown.width(); ++x) {
                    // Measured after blending, so a partly transparent pixel counts by what is
                    // seen on that panel.
                    if (contrast(shown.pixel(x, y), panel) >= 3.0) ++visible;
                }
            }
            // Of 22 × 22 = 484 pixels, more than 60 have to stand out.
            EXPECT_GT(visible, 22 * 22 / 8) << "pixels at 3:1 or more against the panel";
        }
        int inked = 0;
        int ringed = 0;
        // In this format the colour is not multiplied by the alpha, so a half-transparent pixel
        // still holds the full colour that it is compared with.
        const QImage opaque = drawn.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < opaque.height(); ++y) {
            for (int x = 0; x < opaque.width(); ++x) {
                const QRgb pixel = opaque.pixel(x, y);
                if (qAlpha(pixel) == 0) continue;
                // Ink counts only where it is opaque, while the ring counts at any opacity above
                // zero. Setting the alpha bits on both sides leaves just the colours to differ.
                inked += qAlpha(pixel) == 255 && (pixel | 0xff000000u) == (ink | 0xff000000u);
                ringed += (pixel | 0xff000000u) == (ring | 0xff000000u);
            }
        }
        EXPECT_GT(inked, 22 * 22 / 8) << "the drawing, in the text colour";
        EXPECT_GT(ringed, 22 * 2) << "its ring, in the window colour";
    }
}

TEST_F(MenuBarControllerTest, MenuStateDrawsTheDisplayRows) {
    struct Case {
        MenuState state;
        const char* status;
        const char* monitors;
        const char* toggle;
        bool toggleEnabled;
        bool automaticChecked;
        bool pausedVisible;
        const char* statusToolTip;
    };
    // With the display on, the toggle needs canDisable; with it off, the toggle is enabled without
    // it. Busy disables the toggle and takes over the status line, but leaves the toggle's title.
    // The paused row needs both flags: paused with automatic off shows nothing.
    const Case cases[] = {
        {MenuState{.externalCount = 1, .canDisable = true, .message = {}}, "Built-in display is on",
         "1 external monitor connected", "Turn Off Built-in Display", true, false, false,
         "Lumenveil \u2014 built-in display is on"},
        {MenuState{.externalCount = 1, .canDisable = false, .message = {}},
         "Built-in display is on", "1 external monitor connected", "Turn Off Built-in Display",
         false, false, false, "Lumenveil \u2014 built-in display is on"},
        {MenuState{.builtinOff = true, .externalCount = 2, .message = {}},
         "Built-in display is off", "2 external monitors connected", "Turn On Built-in Display",
         true, false, false, "Lumenveil \u2014 built-in display is off"},
        {MenuState{.builtinOff = true, .externalCount = 2, .busy = true, .message = {}},
         "Updating displays\u2026", "2 external monitors connected", "Turn On Built-in Display",
         false, false, false, "Lumenveil \u2014 updating displays\u2026"},
        {MenuState{.automatic = true, .paused = true, .message = {}}, "Built-in display is on",
         "Connect an external monitor to turn it off", "Turn Off Built-in Display", false, true,
         true, "Lumenveil \u2014 built-in display is on"},
        {MenuState{.automatic = false, .paused = true, .message = {}}, "Built-in display is on",
         "Connect an external monitor to turn it off", "Turn Off Built-in Display", false, false,
         false, "Lumenveil \u2014 built-in display is on"},
        {MenuState{.automatic = true, .message = {}}, "Built-in display is on",
         "Connect an external monitor to turn it off", "Turn Off Built-in Display", false, true,
         false, "Lumenveil \u2014 built-in display is on"},
    };
    // One controller takes all the states in turn, so each case also shows that nothing is left
    // over from the one before.
    auto controller = makeController();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " / " << c.monitors << " / automatic "
                                        << c.state.automatic << " paused " << c.state.paused);
        controller->update(c.state);
        EXPECT_EQ(shown(item(*controller, "displayStatus")), QString::fromUtf8(c.status));
        EXPECT_FALSE(item(*controller, "displayStatus")->isEnabled());
        EXPECT_EQ(shown(item(*controller, "monitorStatus")), QString::fromUtf8(c.monitors));
        EXPECT_FALSE(item(*controller, "monitorStatus")->isEnabled());
        EXPECT_EQ(shown(item(*controller, "toggleItem")), QString::fromUtf8(c.toggle));
        EXPECT_EQ(item(*controller, "toggleItem")->isEnabled(), c.toggleEnabled);
        EXPECT_EQ(item(*controller, "automaticItem")->isChecked(), c.automaticChecked);
        // The automatic switch can be chosen in each of these states, the busy one included.
        EXPECT_TRUE(item(*controller, "automaticItem")->isEnabled());
        EXPECT_EQ(item(*controller, "pausedItem")->isVisible(), c.pausedVisible);
        EXPECT_FALSE(item(*controller, "messageItem")->isVisible());
        EXPECT_EQ(controller->statusItem()->toolTip(), QString::fromUtf8(c.statusToolTip));
        // The accessible value is the status line word for word; the tooltip has the same words in
        // lower case after the name.
        EXPECT_EQ(controller->accessibilityValue(), QString::fromUtf8(c.status));
    }
}

TEST_F(MenuBarControllerTest, MessageLinesAreOneLineOfAtMostAHundredCharactersWithTheWholeTip) {
    // At 200 bytes, this would be cut if the limit were counted in bytes instead of characters.
    const std::string hundred = repeated("\u00e9", 100);  // two bytes each, one character
    // 99 characters and the ellipsis make 100: the ellipsis takes a place within the limit and is
    // not added to it.
    const std::string cut = repeated("\u00e9", 99) + "\u2026";
    struct Case {
        const char* what;
        std::optional<std::string> message;
        bool visible;
        // The title before any cut to the menu's width: on one line, and within the limit of 100
        // characters.
        std::string title;
        std::string toolTip;
    };
    // An absent message and an empty one both hide the row. A line break turns into a space in the
    // title but stays in the tooltip, which is also where the 101st character survives.
    const Case cases[] = {
        {"absent", std::nullopt, false, "", ""},
        {"empty", std::string(), false, "", ""},
        {"two lines", "Display busy\nTry again", true, "Display busy Try again",
         "Display busy\nTry again"},
        {"ampersand", "Dell & LG", true, "Dell & LG", "Dell & LG"},
        {"100 characters", hundred, true, hundred, hundred},
        {"101 characters", hundred + "x", true, cut, hundred + "x"},
    };
    // The lines that updates draw, each through its own update.
    struct Line {
        const char* name;
        std::function<void(MenuBarController&, const std::optional<std::string>&)> show;
    };
    // Four rows, but three update methods: a message and the notices travel in the same MenuState,
    // so the second entry passes no message while it sets a notice.
    const Line lines[] = {
        {"messageItem",
         [](MenuBarController& c, const std::optional<std::string>& m) {
             c.update(MenuState{.message = m});
         }},
        {"noticeItem",
         [](MenuBarController& c, const std::optional<std::string>& m) {
             // Absent becomes an empty list and an empty message a list holding one empty string;
             // the row must be hidden for both.
             c.update(MenuState{.message = std::nullopt,
                                .notices = m ? std::vector{*m} : std::vector<std::string>{}});
         }},
        {"keepScreenOnMessageItem",
         [](MenuBarController& c, const std::optional<std::string>& m) {
             c.updateKeepAwake(KeepAwakeState{.message = m});
         }},
        {"brightnessMessageItem",
         [](MenuBarController& c, const std::optional<std::string>& m) {
             c.updateBrightness(BrightnessKeyState{.enabled = true, .message = m});
         }},
    };
    auto controller = makeController();
    for (const Line& line : lines) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << line.name << ": " << c.what);
            line.show(*controller, c.message);
            QAction* shownLine = item(*controller, line.name);
            EXPECT_EQ(shownLine->isVisible(), c.visible);
            EXPECT_FALSE(shownLine->isEnabled());
            // Long titles are cut further, to the menu's width.
            EXPECT_TRUE(shownFrom(shown(shownLine), c.title));
            // Short titles fit the menu and have to be whole, which shownFrom alone would not
            // insist on. The size is in bytes: "Display busy Try again" has 22, while the long
            // titles have about 200.
            if (c.title.size() < 30) {
                EXPECT_EQ(shown(shownLine), QString::fromStdString(c.title));
            }
            EXPECT_EQ(shownLine->toolTip(), QString::fromStdString(c.toolTip));
        }
    }
    // Standing conditions each on a line of their own; the lines not needed are hidden.
    controller->update(
        MenuState{.message = std::nullopt, .notices = {"No shortcut here.", "Switching paused."}});
    EXPECT_EQ(shown(item(*controller, "noticeItem")), QString("No shortcut here."));
    EXPECT_EQ(shown(item(*controller, "noticeItem2")), QString("Switching paused."));
    EXPECT_TRUE(item(*controller, "noticeItem2")->isVisible());
    EXPECT_FALSE(item(*controller, "noticeItem3")->isVisible());
    // An update states everything anew, so one without notices takes the earlier ones away.
    controller->update(MenuState{});
    EXPECT_FALSE(item(*controller, "noticeItem2")->isVisible());

    // A mnemonic marker would swallow the ampersand.
    controller->update(MenuState{.message = "Dell & LG"});
    // Reads the raw text instead of going through shown(), since the doubled ampersand is the very
    // thing to check.
    EXPECT_EQ(item(*controller, "messageItem")->text(), QString("Dell && LG"));
}

// However long a message, the menu is as wide as its other rows: the row is cut to that width
// (ampersands and all), and its whole text is its tooltip.
TEST_F(MenuBarControllerTest, ALongMessageIsCutToTheMenusWidthAndNeverWidensIt) {
    auto controller = makeController();
    controller->update(MenuState{.externalCount = 1, .canDisable = true, .message = {}});
    QMenu* menu = controller->menu();
    // Measured while no message is shown, so this is the width of the other rows, which the
    // messages below must not exceed.
    const int width = menu->sizeHint().width();
    const std::string sentence =
        "The monitor did not answer when asked its brightness: try again, and check its cable "
        "if it keeps failing.";
    // Each case strains the cut in its own way: ampersands that take two characters in the
    // action's text but one on screen, a text without a space to break at, accented letters of two
    // bytes, and a text already over the limit for titles.
    const struct {
        const char* what;
        std::string message;
    } cases[] = {
        {"a sentence", sentence},
        {"ampersands", repeated("Dell & LG ", 9)},
        {"no spaces", repeated("x", 100)},
        {"wide characters", repeated("\u00e9", 100)},
        {"longer than a title may be", sentence + " " + sentence},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller->updateBrightness(BrightnessKeyState{.enabled = true, .message = c.message});
        QAction* row = item(*controller, "brightnessMessageItem");
        ASSERT_TRUE(row->isVisible());
        EXPECT_LE(menu->sizeHint().width(), width) << "the menu is no wider";
        // The row is compared with the title that messageLine makes, not with the raw message: a
        // text over 100 characters has been shortened once before it is cut to the width.
        EXPECT_TRUE(shownFrom(shown(row), messageLine(c.message).title));
        // Each of these texts is too long for the menu, so a row of full length would mean that no
        // cut was made and the width held by chance.
        EXPECT_LT(shown(row).size(), QString::fromStdString(c.message).size()) << "cut";
        EXPECT_EQ(row->toolTip(), QString::fromStdString(c.message));
        EXPECT_EQ(controller->statusItem()->toolTip(),
                  QString::fromUtf8("Lumenveil \u2014 built-in display is on\n") +
                      QString::fromStdString(c.message));
    }
}

TEST_F(MenuBarControllerTest, KeepScreenOnJoinsTheStatusDescriptionAndBrightnessLeavesItAlone) {
    auto controller = makeController();
    controller->update(MenuState{.builtinOff = true, .externalCount = 1, .message = {}});
    controller->updateKeepAwake(KeepAwakeState{.enabled = true, .message = {}});
    EXPECT_TRUE(item(*controller, "keepScreenOnItem")->isChecked());
    // The two halves come from separate updates, one about the displays and one about keeping the
    // screen on. The controller has to remember each, as neither update repeats the other's part.
    const QString toolTip =
        QString::fromUtf8("Lumenveil \u2014 built-in display is off; screen stays on indefinitely");
    EXPECT_EQ(controller->statusItem()->toolTip(), toolTip);
    EXPECT_EQ(controller->accessibilityValue(),
              QString("Built-in display is off; screen stays on indefinitely"));
    // The menu carries the same description as the tray item, so assistive tools meet one wording
    // in both places.
    EXPECT_EQ(controller->menu()->accessibleDescription(), controller->accessibilityValue());

    // A message is whole under the status line, where the menu shows it cut.
    controller->updateBrightness(BrightnessKeyState{.enabled = false, .message = "No monitor"});
    // The brightness switch is off here, yet its message is still shown. It is the update without
    // a message that takes the line away, not the state of the switch.
    EXPECT_EQ(controller->statusItem()->toolTip(), toolTip + "\nNo monitor");
    controller->updateBrightness(BrightnessKeyState{.enabled = false, .message = {}});
    EXPECT_EQ(controller->statusItem()->toolTip(), toolTip);

    // Leaves just the display's part, still known from the first update.
    controller->updateKeepAwake(KeepAwakeState{.enabled = false, .message = {}});
    EXPECT_FALSE(item(*controller, "keepScreenOnItem")->isChecked());
    EXPECT_EQ(controller->statusItem()->toolTip(),
              QString::fromUtf8("Lumenveil \u2014 built-in display is off"));
}

// The menu as a window: its rows as the menu has them (status lines as text, switches as check
// boxes, actions as buttons), following the menu's changes, each choice the menu's own.
TEST_F(MenuBarControllerTest, TheWindowShowsTheMenusRowsAndFollowsThem) {
    auto controller = makeController();
    controller->update(MenuState{.externalCount = 1, .canDisable = true, .message = {}});
    controller->showWindow();
    QWidget* window = nullptr;
    // Found among the application's top-level widgets by its object name, the mark that sets it
    // apart from the menu.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == "lumenveil.window") window = top;
    }
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Lumenveil");
    // A widget in the window bears the object name of the action it stands for, so a row can be
    // looked up without knowing its class.
    auto row = [&](const char* name) { return window->findChild<QWidget*>(name); };
    ASSERT_NE(window->findChild<QLabel*>("displayStatus"), nullptr);
    EXPECT_EQ(window->findChild<QLabel*>("displayStatus")->text(), "Built-in display is on");
    auto* toggle = window->findChild<QPushButton*>("toggleItem");
    ASSERT_NE(toggle, nullptr);
    // The expected text drops all ampersands from the action's text, which suits this title, as it
    // contains none that is meant to be read.
    EXPECT_EQ(toggle->text(), item(*controller, "toggleItem")->text().remove('&'));
    toggle->click();
    EXPECT_EQ(calls, std::vector<std::string>{"toggle"}) << "the menu's own choice";
    ASSERT_NE(window->findChild<QCheckBox*>("automaticItem"), nullptr);
    EXPECT_EQ(row("pausedItem"), nullptr) << "hidden in the menu, absent here";

    controller->update(MenuState{.builtinOff = true, .externalCount = 1, .message = {}});
    // The window catches up through the event loop, so both posted and waiting events are run
    // before it is looked at. The label is then searched for again, because a rebuilt row would be
    // a new widget and a pointer kept from before could dangle.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    ASSERT_NE(window->findChild<QLabel*>("displayStatus"), nullptr);
    EXPECT_EQ(window->findChild<QLabel*>("displayStatus")->text(), "Built-in display is off");
}

TEST_F(MenuBarControllerTest, BrightnessStateDrawsItsSwitchAndThePermissionRow) {
    struct Case {
        BrightnessKeyState state;
        bool checked;
        bool permissionVisible;
    };
    // The permission row needs the switch on and the permission missing: in the third case the
    // permission is missing but the switch is off, and the row stays hidden. `available` has no
    // effect on either row.
    const Case cases[] = {
        {BrightnessKeyState{.enabled = true, .message = {}}, true, false},
        {BrightnessKeyState{.enabled = true, .needsPermission = true, .message = {}}, true, true},
        {BrightnessKeyState{.enabled = false, .needsPermission = true, .message = {}}, false,
         false},
        {BrightnessKeyState{.enabled = true, .available = true, .message = {}}, true, false},
        {BrightnessKeyState{.enabled = false, .message = {}}, false, false},
    };
    auto controller = makeController();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "enabled " << c.state.enabled << " needsPermission "
                                        << c.state.needsPermission);
        controller->updateBrightness(c.state);
        EXPECT_EQ(item(*controller, "brightnessItem")->isChecked(), c.checked);
        EXPECT_EQ(item(*controller, "brightnessPermissionItem")->isVisible(), c.permissionVisible);
        EXPECT_EQ(item(*controller, "brightnessPermissionItem")->isEnabled(), c.permissionVisible);
    }
}

TEST_F(MenuBarControllerTest, EachChoiceCallsItsCallback) {
    struct Case {
        const char* item;
        const char* call;
    };
    // What a switch asks for follows from its state at the start: keeping the screen on and
    // automatic switching are off, so they ask for on, while the brightness keys are on and ask
    // for off. The About row is left out because it calls none of these callbacks.
    const Case cases[] = {
        {"toggleItem", "toggle"},
        {"keepScreenOnItem", "keepScreenOn on"},
        {"automaticItem", "automatic on"},
        {"restoreItem", "restore"},
        {"brightnessItem", "brightness off"},
        {"brightnessPermissionItem", "brightnessPermission"},
        {"loginSettingsItem", "loginSettings"},
        {"quitItem", "quit"},
    };
    auto controller = makeController();
    // Enables the toggle, as Qt ignores trigger() on an action that was itself disabled. The
    // permission and login settings rows are merely hidden in this state, and a trigger still
    // reaches them.
    controller->update(MenuState{.externalCount = 1, .canDisable = true, .message = {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        calls.clear();
        item(*controller, c.item)->trigger();
        EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
}

TEST_F(MenuBarControllerTest, SwitchesAskForTheInverseOfTheLastReportedStateNotOfTheClick) {
    struct Case {
        const char* item;
        // Plays the owner of the setting, who tells the controller what the state now is.
        std::function<void(MenuBarController&, bool)> report;
        const char* askOn;
        const char* askOff;
    };
    const Case cases[] = {
        {"keepScreenOnItem",
         [](MenuBarController& c, bool on) {
             c.updateKeepAwake(KeepAwakeState{.enabled = on, .message = {}});
         },
         "keepScreenOn on", "keepScreenOn off"},
        {"automaticItem",
         [](MenuBarController& c, bool on) { c.update(MenuState{.automatic = on, .message = {}}); },
         "automatic on", "automatic off"},
        {"brightnessItem",
         [](MenuBarController& c, bool on) {
             c.updateBrightness(BrightnessKeyState{.enabled = on, .message = {}});
         },
         "brightness on", "brightness off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        auto controller = makeController();
        QAction* choice = item(*controller, c.item);
        // Gives all three switches the same start, since the brightness switch would otherwise
        // begin on.
        c.report(*controller, false);
        calls.clear();
        // Qt flips the mark of a checkable action on each trigger, so a handler that passed the
        // mark on would ask for on and then for off. Two equal requests show that the last report
        // is what counts.
        choice->trigger();
        choice->trigger();
        EXPECT_EQ(calls, (std::vector<std::string>{c.askOn, c.askOn}))
            << "no report in between: the same request twice";
        EXPECT_FALSE(choice->isChecked()) << "the check mark waits for the owner's report";

        c.report(*controller, true);
        EXPECT_TRUE(choice->isChecked());
        calls.clear();
        choice->trigger();
        EXPECT_EQ(calls, std::vector<std::string>{c.askOff});
        // Asking for off does not clear the mark either; it stays until a report says so.
        EXPECT_TRUE(choice->isChecked());
    }
}

TEST_F(MenuBarControllerTest, LoginRowsShowTheReportedStatusEachTimeTheMenuOpens) {
    struct Case {
        LoginItemStatus status;
        const char* title;
        bool checked;
        bool settingsVisible;
    };
    // requiresApproval has a title of its own, stays unchecked and is the one status that brings
    // out the settings row. notFound looks the same as notRegistered.
    const Case cases[] = {
        {LoginItemStatus::notRegistered, "Launch at Login", false, false},
        {LoginItemStatus::enabled, "Launch at Login", true, false},
        {LoginItemStatus::requiresApproval, "Launch at Login \u2014 Approval Needed", false, true},
        {LoginItemStatus::notFound, "Launch at Login", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        loginItems->current = c.status;
        // A controller of its own for each status shows that the rows are right as built, before
        // the menu has ever been opened.
        auto built = makeController();
        EXPECT_EQ(shown(item(*built, "loginItem")), QString::fromUtf8(c.title));
        EXPECT_EQ(item(*built, "loginItem")->isChecked(), c.checked);
        EXPECT_EQ(item(*built, "loginSettingsItem")->isVisible(), c.settingsVisible);
    }
    loginItems->current = LoginItemStatus::notRegistered;
    // From here on one controller lives through all the statuses, which change without its being
    // told.
    auto controller = makeController();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        loginItems->current = c.status;
        // Emitted by hand, this stands for the menu being opened: the moment at which the
        // controller asks for the status again.
        emit controller->menu()->aboutToShow();
        EXPECT_EQ(shown(item(*controller, "loginItem")), QString::fromUtf8(c.title));
        EXPECT_EQ(item(*controller, "loginItem")->isChecked(), c.checked);
        EXPECT_TRUE(item(*controller, "loginItem")->isEnabled());
        EXPECT_EQ(item(*controller, "loginSettingsItem")->isVisible(), c.settingsVisible);
        EXPECT_EQ(item(*controller, "loginSettingsItem")->isEnabled(), c.settingsVisible);
    }
}

TEST_F(MenuBarControllerTest, ChoosingLaunchAtLoginMakesOneChangeFromTheEventLoop) {
    struct Case {
        LoginItemStatus before;
        int registered;
        int unregistered;
        LoginItemStatus after;
    };
    // A registration that waits for approval counts as made, so choosing the row withdraws it.
    // notFound is handled like notRegistered, and the item is registered.
    const Case cases[] = {
        {LoginItemStatus::notRegistered, 1, 0, LoginItemStatus::enabled},
        {LoginItemStatus::notFound, 1, 0, LoginItemStatus::enabled},
        {LoginItemStatus::enabled, 0, 1, LoginItemStatus::notRegistered},
        {LoginItemStatus::requiresApproval, 0, 1, LoginItemStatus::notRegistered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        // A new fake, put in place before the controller is made, starts both counters at zero for
        // this case.
        loginItems = std::make_shared<FakeLoginItems>();
        loginItems->current = c.before;
        auto controller = makeController();
        QAction* login = item(*controller, "loginItem");
        login->trigger();
        EXPECT_FALSE(login->isEnabled()) << "disabled while the change is under way";
        // When trigger() returns, the service has not been called at all; the change waits among
        // the posted events.
        EXPECT_EQ(loginItems->registered + loginItems->unregistered, 0) << "not yet";
        login->trigger();  // a second choice meanwhile changes nothing
        // Runs the change that was put off. The row was triggered twice, yet the counters below
        // add up to one call.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(loginItems->registered, c.registered);
        EXPECT_EQ(loginItems->unregistered, c.unregistered);
        EXPECT_EQ(loginItems->current, c.after);
        EXPECT_TRUE(login->isEnabled());
        // The mark follows the status read after the change, so withdrawing a registration leaves
        // it unchecked.
        EXPECT_EQ(login->isChecked(), c.after == LoginItemStatus::enabled);
        EXPECT_FALSE(item(*controller, "loginMessageItem")->isVisible());
    }
}

TEST_F(MenuBarControllerTest, AFailedLoginChangeIsShownUntilTheNextChangeStarts) {
    auto controller = makeController();
    QAction* login = item(*controller, "loginItem");
    QAction* message = item(*controller, "loginMessageItem");
    // The line break is there on purpose: the row has to show it as a space, and the tooltip has
    // to keep it.
    loginItems->failure = "Cannot write the autostart entry:\nRead-only file system.";
    login->trigger();
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(message->isVisible());
    EXPECT_FALSE(message->isEnabled());
    EXPECT_TRUE(shownFrom(shown(message),
                          "Login setting failed: Cannot write the autostart "
                          "entry: Read-only file system."));
    EXPECT_EQ(message->toolTip(), QString("Login setting failed: Cannot write the autostart "
                                          "entry:\nRead-only file system."));
    // The fake's status did not move, so the row is unchecked as before, and it is enabled again
    // for another try.
    EXPECT_FALSE(login->isChecked());
    EXPECT_TRUE(login->isEnabled());

    // The fake goes on failing for as long as this is set, so it has to be cleared for the second
    // try to succeed.
    loginItems->failure.reset();
    login->trigger();
    EXPECT_FALSE(message->isVisible()) << "hidden as soon as the next change starts";
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(message->isVisible());
    EXPECT_TRUE(login->isChecked());
}

TEST_F(MenuBarControllerTest, AboutShowsTheAboutWindow) {
    auto controller = makeController();
    item(*controller, "aboutItem")->trigger();
    // A guarded pointer, which turns null by itself if the dialog is deleted when it closes.
    QPointer<QDialog> panel;
    // Looks for a dialog that is visible, since other top-level widgets, such as the menu, are in
    // the same list.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) {
            panel = dialog;
        }
    }
    ASSERT_FALSE(panel.isNull());
    EXPECT_EQ(panel->windowTitle(), QString("About Lumenveil"));
    // The controller handles this row by itself and asks nothing of its owner.
    EXPECT_TRUE(calls.empty());
    panel->close();
    // Deferred deletions are asked for by their type, and the null receiver means those of all
    // objects. A dialog that deletes itself on closing is then gone before the next test looks at
    // the top-level widgets.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(LaunchDetachedTest, StartsAProgramWithoutAShellAndReportsOneThatCannotStart) {
    struct Case {
        std::vector<std::string> argv;
        bool started;
    };
    // "true" comes without a path, so it has to be found through PATH. An empty program name and
    // an empty list have nothing to start, and both must be reported as not started.
    const Case cases[] = {
        {{"true", "--any", "argument"}, true},
        {{"/nonexistent/lumenveil-opener"}, false},
        {{""}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        // The empty list needs a label of its own, since front() must not be called on an empty
        // vector.
        SCOPED_TRACE(c.argv.empty() ? std::string("(none)") : c.argv.front());
        EXPECT_EQ(launchDetached(c.argv), c.started);
    }
}

}  // namespace
}  // namespace lv

namespace lv {
namespace {

// How the menu's rows reach a tray host over com.canonical.dbusmenu.
TEST(DBusMenuLabel, MnemonicsAmpersandsUnderscoresAndShortcutText) {
    // Qt marks a mnemonic with an ampersand and dbusmenu with an underscore. So a doubled
    // ampersand becomes a single one, a lone one becomes an underscore, and an underscore that is
    // meant literally is doubled. The text from the tab on is dropped, as the shortcut is
    // published as a property of its own.
    const std::pair<const char*, const char*> cases[] = {
        {"Dell && LG", "Dell & LG"},
        {"&Quit", "_Quit"},
        {"snake_case", "snake__case"},
        {"Restore Built-in Display\tCtrl+Alt+Super+R", "Restore Built-in Display"},
        {"", ""},
    };
    for (auto [text, label] : cases) {
        EXPECT_EQ(dbusMenuLabel(QString::fromUtf8(text)), QString::fromUtf8(label)) << text;
    }
}

// A Qt host (LXQt's panel) draws the exported shortcut its own way; on LXQt the app's own menu
// and tooltip spell the keys as the panel does, so that the desktop shows one spelling.
TEST_F(MenuBarControllerTest, TheRestoreShortcutIsSpeltOneWayPerDesktop) {
    const char* before = std::getenv("XDG_CURRENT_DESKTOP");
    // Copied at once, because the pointer from getenv may not survive the setenv calls below. An
    // unset variable is kept apart from an empty one, so that it can be put back just as it was.
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    // The variable may list several names with colons between them, and case does not matter:
    // "lxqt" and "X-Generic:LXQt" both count as LXQt. An empty or unset one gets the same spelling
    // as the other desktops.
    const struct {
        const char* desktop;  // nullptr: unset
        const char* keys;
    } cases[] = {
        {"LXQt", "Meta+Ctrl+Alt+R"},           {"lxqt", "Meta+Ctrl+Alt+R"},
        {"X-Generic:LXQt", "Meta+Ctrl+Alt+R"}, {"XFCE", "Ctrl+Alt+Super+R"},
        {"GNOME", "Ctrl+Alt+Super+R"},         {"", "Ctrl+Alt+Super+R"},
        {nullptr, "Ctrl+Alt+Super+R"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop ? c.desktop : "(unset)");
        if (c.desktop) {
            ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        } else {
            ::unsetenv("XDG_CURRENT_DESKTOP");
        }
        // Made after the variable is set, and anew for each value, so that the row is built with
        // that desktop in force.
        auto controller = makeController();
        QAction* restore = item(*controller, "restoreItem");
        const QString keys = QString::fromUtf8(c.keys);
        EXPECT_EQ(restore->text(), "Restore Built-in Display\t" + keys);
        EXPECT_EQ(restore->toolTip(), "Emergency restore works across apps: " + keys + ".");
        // Only LXQt's spelling begins with Meta, so the comparison with a Qt host is made for the
        // LXQt cases alone.
        if (QString::fromUtf8(c.keys).startsWith("Meta")) {
            // As a Qt host reads the exported shortcut: dbusmenu's names, Qt's words.
            DBusMenuExporter exporter(controller->menu(), QStringLiteral("/MenuBarTest"));
            // The property holds a list of key combinations, each a list of names. value(0) takes
            // the first, or an empty list if there is none, and the comparison below then fails
            // without reading past the end.
            QStringList parts = exporter.propertiesOf(restore)
                                    .value("shortcut")
                                    .value<QList<QStringList>>()
                                    .value(0);
            // Control, Alt, Super, R becomes Ctrl+Alt+Meta+R, which Qt can parse. Written out
            // again, the modifiers come in Qt's own order, Meta+Ctrl+Alt+R, and that has to equal
            // the menu's spelling.
            parts.replaceInStrings(QRegularExpression("^Control$"), "Ctrl");
            parts.replaceInStrings(QRegularExpression("^Super$"), "Meta");
            EXPECT_EQ(QKeySequence::fromString(parts.join('+'), QKeySequence::PortableText)
                          .toString(QKeySequence::NativeText),
                      keys);
        }
    }
    // The environment belongs to the whole process, so later tests would otherwise see the last
    // desktop tried here.
    if (saved) {
        ::setenv("XDG_CURRENT_DESKTOP", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
}

TEST_F(MenuBarControllerTest, EachRowIsPublishedWithItsStateAndShortcut) {
    auto controller = makeController();
    controller->update(MenuState{.externalCount = 1, .canDisable = true, .message = {}});
    DBusMenuExporter exporter(controller->menu(), QStringLiteral("/MenuBarTest"));
    const QVariantMap restore = exporter.propertiesOf(item(*controller, "restoreItem"));
    EXPECT_EQ(restore.value("label").toString(), QString("Restore Built-in Display"));
    // One inner list for one key combination: the modifiers under dbusmenu's names, then the key.
    EXPECT_EQ(restore.value("shortcut").value<QList<QStringList>>(),
              (QList<QStringList>{{"Control", "Alt", "Super", "R"}}));
    // The property is absent from a plain action, so a host has no reason to draw a check mark
    // beside it.
    EXPECT_FALSE(restore.contains("toggle-type"));
    const QVariantMap automatic = exporter.propertiesOf(item(*controller, "automaticItem"));
    EXPECT_EQ(automatic.value("toggle-type").toString(), QString("checkmark"));
    // 0 stands for unchecked: the automatic switch is off in the state given above.
    EXPECT_EQ(automatic.value("toggle-state").toInt(), 0);
    const QVariantMap paused = exporter.propertiesOf(item(*controller, "pausedItem"));
    // A hidden row still has its properties, with visible set to false.
    EXPECT_FALSE(paused.value("visible").toBool());
    // Index 3 is the first separator, after the heading and the two status rows.
    const QVariantMap separator = exporter.propertiesOf(controller->menu()->actions().at(3));
    EXPECT_EQ(separator.value("type").toString(), QString("separator"));
    // The id is how a row is told from the others over the bus, so two rows must not share one.
    EXPECT_NE(exporter.idOf(item(*controller, "toggleItem")),
              exporter.idOf(item(*controller, "restoreItem")));
}

}  // namespace
}  // namespace lv
