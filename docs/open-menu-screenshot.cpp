// Opens the status menu on $DISPLAY, drawn from a representative state (the built-in panel off,
// one external monitor, automatic switching on, brightness keys on), and saves it as a PNG:
//
//   open-menu-screenshot OUTPUT.png [light|dark]
//
// With a theme, the picture is a panel of that theme with the tray icon (the drawn one, in the
// theme's text colour, as trays without the icon theme show it) and the menu open under it.
// docs/take-screenshots runs it on an Xvfb of its own.

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>

#include "menubar/login-item.h"
#include "menubar/menu-bar-controller.h"
#include "menubar/status-notifier-item.h"

namespace {

// Launch at login is off; nothing is ever registered.
class NoLoginItem final : public lv::LoginItemService {
public:
    lv::LoginItemStatus status() const override { return lv::LoginItemStatus::notRegistered; }
    bool registerItem(std::string& error) override {
        error = "Not available here.";
        return false;
    }
    bool unregisterItem(std::string& error) override {
        error = "Not available here.";
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string theme = argc == 3 ? argv[2] : "";
    if (argc < 2 || argc > 3 || (argc == 3 && theme != "light" && theme != "dark")) {
        std::fputs("usage: open-menu-screenshot OUTPUT.png [light|dark]\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
    QColor panel(0xf0, 0xf0, 0xf2);
    if (!theme.empty()) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QPalette palette = QApplication::style()->standardPalette();
        if (theme == "dark") {
            panel = QColor(0x20, 0x22, 0x27);
            palette.setColor(QPalette::Window, QColor(0x2a, 0x2d, 0x33));
            palette.setColor(QPalette::WindowText, QColor(0xee, 0xef, 0xf1));
            palette.setColor(QPalette::Base, QColor(0x2a, 0x2d, 0x33));
            palette.setColor(QPalette::Text, QColor(0xee, 0xef, 0xf1));
            palette.setColor(QPalette::ButtonText, QColor(0xee, 0xef, 0xf1));
            palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x8c, 0x90, 0x98));
            palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x8c, 0x90, 0x98));
            palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x8c, 0x90, 0x98));
            palette.setColor(QPalette::Highlight, QColor(0x3d, 0x7a, 0xd8));
            palette.setColor(QPalette::Disabled, QPalette::Light, QColor(0x2a, 0x2d, 0x33));
        }
        QApplication::setPalette(palette);
    }
    lv::MenuBarController controller(lv::MenuCallbacks{}, std::make_shared<NoLoginItem>(), [] {});
    lv::MenuState state;
    state.builtinOff = true;
    state.externalCount = 1;
    state.automatic = true;
    state.canDisable = true;
    controller.update(state);
    controller.updateKeepAwake(lv::KeepAwakeState{});
    lv::BrightnessKeyState brightness;
    brightness.enabled = true;
    brightness.available = true;
    controller.updateBrightness(brightness);

    QMenu* menu = controller.menu();
    menu->popup(QPoint(16, 16));
    int status = 1;
    const QString output = QString::fromLocal8Bit(argv[1]);
    // Once the menu has been laid out and painted.
    QTimer::singleShot(500, [&] {
        QPixmap shot = menu->grab();
        if (!theme.empty()) {
            // The panel across the top, the tray icon at its right end, the menu under it.
            constexpr int kPanelHeight = 32;
            constexpr int kMargin = 12;
            QPixmap composed(shot.width() + 2 * kMargin, kPanelHeight + shot.height() + kMargin);
            composed.fill(theme == "dark" ? QColor(0x14, 0x16, 0x1a) : QColor(0xd8, 0xdc, 0xe3));
            QPainter painter(&composed);
            painter.fillRect(0, 0, composed.width(), kPanelHeight, panel);
            const QIcon icon = controller.statusItem()->icon();
            painter.drawPixmap(composed.width() - kMargin - 24, (kPanelHeight - 22) / 2,
                               icon.pixmap(22, 22));
            painter.drawPixmap(kMargin, kPanelHeight, shot);
            painter.end();
            shot = composed;
        }
        status = shot.save(output, "PNG") ? 0 : 1;
        if (status != 0) std::fprintf(stderr, "open-menu-screenshot: cannot write %s\n", argv[1]);
        QApplication::quit();
    });
    QApplication::exec();
    return status;
}
