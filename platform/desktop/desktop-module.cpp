// The entry point of lumenveil-desktop.so: the table through which the menu-bar role reaches
// the toolkit code.

#include "platform/desktop/desktop-module.h"

#include <QApplication>
#include <QIcon>
#include <QSessionManager>

#include "brightness/brightness-hud.h"
#include "brightness/x11-brightness-key-tap.h"
#include "menubar/menu-bar-controller.h"
#include "platform/desktop/qt-main-loop.h"
#include "platform/runtime/application-id.h"
#include "recovery/x11-global-hot-key.h"

namespace lv {

namespace {

// The application object and the loop on it, created and destroyed together.
class ApplicationLoop final : public MainLoop {
public:
    ApplicationLoop(int& argc, char** argv) : application_(argc, argv) {
        // A tray app has no main window: closing its About panel must not end it.
        QApplication::setQuitOnLastWindowClosed(false);
        // Lumenveil's names, not the executable's: its windows' class and the desktop entry
        // they belong to (org.lumenveil.Lumenveil.desktop), and its icon.
        QApplication::setApplicationName(QStringLiteral("Lumenveil"));
        QGuiApplication::setDesktopFileName(QLatin1String(kApplicationID));
        QApplication::setWindowIcon(
            QIcon::fromTheme(QLatin1String(kApplicationID),
                             QIcon(QStringLiteral(":/lumenveil/org.lumenveil.Lumenveil.svg"))));
    }

    void post(Task task) override { loop_.post(std::move(task)); }
    TaskHandle postAfter(double seconds, Task task) override {
        return loop_.postAfter(seconds, std::move(task));
    }
    TaskHandle repeat(double seconds, Task task) override {
        return loop_.repeat(seconds, std::move(task));
    }
    TaskHandle watchReadable(int fd, Task task) override {
        return loop_.watchReadable(fd, std::move(task));
    }
    double now() override { return loop_.now(); }

private:
    QApplication application_;
    QtMainLoop loop_;  // after the application, which it needs
};

std::unique_ptr<MainLoop> createMainLoop(int& argc, char** argv) {
    return std::make_unique<ApplicationLoop>(argc, argv);
}

GlobalHotKeyFactory globalHotKeyFactory(MainLoop& loop) {
    return [&loop](std::function<void()> action) -> std::unique_ptr<GlobalHotKey> {
        return std::make_unique<X11GlobalHotKey>(loop, std::move(action));
    };
}

std::shared_ptr<BrightnessIndicator> createBrightnessIndicator(MainLoop& loop,
                                                               IndicatorScreenLookup screenFor) {
    return std::make_shared<BrightnessHUD>(
        loop,
        [screenFor = std::move(screenFor)](
            std::uint32_t displayID) -> std::optional<BrightnessHUD::Screen> {
            std::optional<IndicatorScreen> screen = screenFor ? screenFor(displayID) : std::nullopt;
            if (!screen) return std::nullopt;
            return BrightnessHUD::Screen{screen->index, screen->name, screen->toolkitName};
        });
}

BrightnessKeyTapFactory brightnessKeyTapFactory(MainLoop& loop) {
    return x11BrightnessKeyTapFactory(loop);
}

BrightnessKeyTrust brightnessKeyTrust() { return x11BrightnessKeyTrust(); }

std::unique_ptr<MenuSink> createMenu(MenuCallbacks callbacks,
                                     std::shared_ptr<LoginItemService> loginItems,
                                     std::vector<std::string> loginSettingsCommand) {
    return std::make_unique<MenuBarController>(
        std::move(callbacks), std::move(loginItems),
        [command = std::move(loginSettingsCommand)] { launchDetached(command); });
}

int runEventLoop() { return QApplication::exec(); }

void quitEventLoop(int status) { QApplication::exit(status); }

void onSessionEnd(std::function<void()> request) {
    // The session manager asks before it ends the session; the app has nothing to save and
    // must not be restarted by it, but its panel must come back before it goes.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest,
                     [request](QSessionManager& manager) {
                         manager.setRestartHint(QSessionManager::RestartNever);
                         request();
                     });
}

const LumenveilDesktopModule kModule{
    .interface = kDesktopModuleInterface,
    .createMainLoop = createMainLoop,
    .globalHotKeyFactory = globalHotKeyFactory,
    .createBrightnessIndicator = createBrightnessIndicator,
    .paintBrightnessIndicator = paintBrightnessIndicator,
    .brightnessKeyTapFactory = brightnessKeyTapFactory,
    .brightnessKeyTrust = brightnessKeyTrust,
    .createMenu = createMenu,
    .runEventLoop = runEventLoop,
    .quitEventLoop = quitEventLoop,
    .onSessionEnd = onSessionEnd,
};

}  // namespace

}  // namespace lv

const lv::LumenveilDesktopModule* lumenveilDesktopModule() { return &lv::kModule; }
