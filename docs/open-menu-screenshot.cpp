// Opens the status menu on $DISPLAY, drawn from a representative state (the built-in panel off,
// one external monitor, automatic switching on, brightness keys on), and saves the menu as a
// PNG: open-menu-screenshot OUTPUT.png. docs/take-screenshots runs it on an Xvfb of its own.

#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>

#include "menubar/login-item.h"
#include "menubar/menu-bar-controller.h"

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
    if (argc != 2) {
        std::fputs("usage: open-menu-screenshot OUTPUT.png\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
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
        status = menu->grab().save(output, "PNG") ? 0 : 1;
        if (status != 0) std::fprintf(stderr, "open-menu-screenshot: cannot write %s\n", argv[1]);
        QApplication::quit();
    });
    QApplication::exec();
    return status;
}
