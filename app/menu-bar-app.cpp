#include "app/menu-bar-app.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/app-delegate.h"
#include "app/display-stack-choice.h"
#include "app/output.h"
#include "app/remote-commands.h"
#include "backend/display-stack.h"
#include "brightness/layer-shell-brightness-indicator.h"
#include "brightness/notification-brightness-indicator.h"
#include "brightness/portal-brightness-key-tap.h"
#include "display/display-controller.h"
#include "display/display-worker.h"
#include "menubar/login-item.h"
#include "platform/desktop/desktop-module-loader.h"
#include "platform/linux/app-bus-service.h"
#include "platform/linux/logind-sleep-watch.h"
#include "platform/linux/screensaver-inhibitor.h"
#include "platform/linux/wayland-idle-inhibitor.h"
#include "platform/runtime/child-process.h"
#include "platform/runtime/file-descriptor.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/termination-signals.h"
#include "recovery/panel-off-note.h"
#include "recovery/portal-global-hot-key.h"

namespace lv {

namespace {

// The guardian as the controller sees it. Its end is watched from a thread of its own, which
// keeps the process handle alive however long the guardian runs.
class SpawnedGuardian : public GuardianProcess {
public:
    explicit SpawnedGuardian(std::shared_ptr<ChildProcess> child) : child_(std::move(child)) {}
    bool running() override { return child_->running(); }
    void terminate() override { child_->signal(SIGTERM); }

private:
    std::shared_ptr<ChildProcess> child_;
};

std::unique_ptr<GuardianProcess> launchGuardian(const std::string& executable,
                                                const std::vector<std::string>& arguments,
                                                std::function<void(int)> onEnd) {
    // Standard input is the app's; output goes nowhere (the guardian also writes to the system
    // log). A session of its own, so that killing the app's process group leaves it watching.
    std::shared_ptr<ChildProcess> child =
        ChildProcess::spawn(executable, arguments, {0, -1, -1}, true);
    if (!child) {
        throw std::runtime_error("Lumenveil could not start " + executable + ": " +
                                 errorText(errno) + ".");
    }
    std::thread([child, onEnd = std::move(onEnd)] {
        while (!child->waitFor(60'000)) {
        }
        onEnd(child->exitStatus());
    }).detach();
    return std::make_unique<SpawnedGuardian>(child);
}

// SIGTERM, SIGINT and SIGHUP become terminate requests on the main thread. They must be blocked
// before any thread starts (threads inherit the mask), or a thread of ours would take one with
// the default action and end the app with the panel off.
TaskHandle watchTerminationSignals(MainLoop& loop, std::function<void()> request) {
    sigset_t signals = terminationSignals();
    auto fd =
        std::make_shared<FileDescriptor>(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd->valid()) return nullptr;
    return loop.watchReadable(fd->get(), [fd, request] {
        signalfd_siginfo info{};
        while (::read(fd->get(), &info, sizeof info) == sizeof info) request();
    });
}

// A guardian's end is heard on a thread of its own, which may outlive the app's main loop: once
// the loop is going away, the end is no longer passed on (posting to a loop that is gone would
// crash the app on its way out).
struct GuardianEnds {
    std::mutex mutex;
    bool heard = true;
};

class StopHearingGuardianEnds {
public:
    explicit StopHearingGuardianEnds(std::shared_ptr<GuardianEnds> ends) : ends_(std::move(ends)) {}
    ~StopHearingGuardianEnds() {
        std::lock_guard lock(ends_->mutex);
        ends_->heard = false;
    }
    StopHearingGuardianEnds(const StopHearingGuardianEnds&) = delete;
    StopHearingGuardianEnds& operator=(const StopHearingGuardianEnds&) = delete;

private:
    std::shared_ptr<GuardianEnds> ends_;
};

bool hasGraphicalSession() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

bool isWaylandSession() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return display != nullptr && display[0] != '\0';
}

}  // namespace

int runMenuBarApp(int argc, char** argv, const ProcessValues& values) {
    sigset_t signals = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::string error;
    if (int status = installChosenDisplayStack(error); status != 0) {
        return reportFailure(error, status);
    }
    std::optional<std::string> executable = executablePath();
    if (!executable) return reportFailure("Lumenveil cannot find its own executable.");
    if (!hasGraphicalSession()) {
        return reportFailure("Lumenveil needs a graphical session: DISPLAY is not set.");
    }
    DesktopModuleLoad load = loadDesktopModule();
    if (!load.module) return reportFailure(load.error);
    const LumenveilDesktopModule& desktop = *load.module;

    std::unique_ptr<MainLoop> loop = desktop.createMainLoop(argc, argv);
    auto guardianEnds = std::make_shared<GuardianEnds>();
    StopHearingGuardianEnds stopHearingGuardianEnds(guardianEnds);  // goes before the loop
    std::unique_ptr<AppBusService> bus = AppBusService::connect(*loop);
    const ChosenDisplayStack& stack = chosenDisplayStack();

    // On Wayland no client sees keys meant for another, through Xwayland either: the desktop
    // portal's global shortcuts stand in for X11's grabs there.
    const bool wayland = isWaylandSession();
    BrightnessKeys::Seams keySeams;
    keySeams.createTap = wayland ? portalBrightnessKeyTapFactory(*loop)
                                 : desktop.brightnessKeyTapFactory(*loop);
    keySeams.trust = wayland ? BrightnessKeyTrust{} : desktop.brightnessKeyTrust();
    // A Wayland client cannot put a window on a screen of its choosing: where the compositor
    // offers a layer shell (KWin, the wlroots compositors) the panel goes on an overlay surface
    // on the monitor's output, elsewhere (GNOME Shell) in a notification.
    std::string noLayerShell;
    if (wayland) {
        keySeams.indicator = LayerShellBrightnessIndicator::create(
            *loop,
            [](std::uint32_t displayID)
                -> std::optional<LayerShellBrightnessIndicator::Screen> {
                std::optional<ToolkitScreen> screen = displayStack().toolkitScreen(displayID);
                if (!screen) return std::nullopt;
                return LayerShellBrightnessIndicator::Screen{screen->name, screen->toolkitName};
            },
            desktop.paintBrightnessIndicator, noLayerShell);
    }
    if (wayland && !keySeams.indicator) {
        keySeams.indicator = std::make_shared<NotificationBrightnessIndicator>(
            [](std::uint32_t displayID) -> std::optional<std::string> {
                std::optional<ToolkitScreen> screen = displayStack().toolkitScreen(displayID);
                if (!screen || screen->name.empty()) return std::nullopt;
                return screen->name;
            });
    } else if (!wayland) {
        keySeams.indicator = desktop.createBrightnessIndicator(
            *loop, [](std::uint32_t displayID) -> std::optional<IndicatorScreen> {
                std::optional<ToolkitScreen> screen = displayStack().toolkitScreen(displayID);
                if (!screen) return std::nullopt;
                return IndicatorScreen{screen->index, screen->name, screen->toolkitName};
            });
    }
    // No step of the main thread may wait for another process's lock on the preferences.
    PreferencesStore preferences = values.preferences;
    preferences.writeInBackground();
    auto brightnessKeys = std::make_shared<BrightnessKeys>(*loop, preferences, std::move(keySeams));

    MainLoop* mainLoop = loop.get();
    auto worker = std::make_shared<DisplayWorker>(
        *executable, [mainLoop](std::function<void()> task) { mainLoop->post(std::move(task)); });
    auto delegateHolder = std::make_shared<std::weak_ptr<AppDelegate>>();

    DisplayControllerSeams seams;
    seams.executable = *executable;
    seams.preferences = preferences;
    seams.readSnapshot = [](std::uint32_t cachedID) { return DisplaySnapshot::read(cachedID); };
    seams.changeDisplay = [worker](bool enabled, std::uint32_t cachedID,
                                   std::function<void(const std::optional<std::string>&)> done) {
        worker->setEnabled(enabled, cachedID, std::move(done));
    };
    seams.launchGuardian = [exe = *executable, guardianEnds](
                               const std::vector<std::string>& arguments,
                               std::function<void(int)> onEnd) {
        return launchGuardian(exe, arguments,
                              [guardianEnds, onEnd = std::move(onEnd)](int exitStatus) {
                                  std::lock_guard lock(guardianEnds->mutex);
                                  if (guardianEnds->heard) onEnd(exitStatus);
                              });
    };
    seams.keepAwakeBackend = std::make_shared<ScreenSaverInhibitor>(
        wayland ? std::make_shared<WaylandIdleInhibitor>() : nullptr);
    seams.brightnessKeys = brightnessKeys;
    seams.createHotKey =
        wayland ? portalGlobalHotKeyFactory(*loop) : desktop.globalHotKeyFactory(*loop);
    seams.createMenu = [&desktop](MenuCallbacks callbacks) {
        std::shared_ptr<LoginItemService> loginItems =
            std::make_shared<AutostartLoginItem>(AutostartLoginItem::forThisUser());
        return desktop.createMenu(std::move(callbacks), loginItems,
                                  openLoginSettingsCommand(configHome() + "/autostart"));
    };
    seams.requestTermination = [delegateHolder] {
        if (auto delegate = delegateHolder->lock()) delegate->requestTermination();
    };
    seams.watchDisplays = [mainLoop, stack](std::function<void()> onReconfigured) {
        std::string why;
        // A lost display server is said once; the panel comes back through the guardian or
        // the next change, and the app keeps its menu and commands.
        TaskHandle watch = stack.watchDisplays(
            *mainLoop, onReconfigured, [](const std::string& lost) { reportFailure(lost); }, why);
        if (!watch) reportFailure(why);
        // The lid is a display event too: nothing else reports that it opened with a monitor
        // attached. The simulation's lid comes with its own watch.
        if (!stack.rigPath.empty()) return watch;
        return TaskHandle(std::make_shared<HandleGroup>(
            std::vector<TaskHandle>{watch, watchLid(*mainLoop, std::move(onReconfigured))}));
    };
    seams.panelLeftOff = [] { return panel_off_note::leftByEarlierSession(); };
    seams.forgetPanelLeftOff = [] { panel_off_note::clear(); };
    seams.watchPower = [mainLoop, stack](std::function<void()> willSleep,
                                         std::function<void()> didWake) {
        return watchPowerEvents(*mainLoop, stack.rigPath, std::move(willSleep), std::move(didWake));
    };
    auto controller = std::make_shared<DisplayController>(*loop, std::move(seams));

    AppDelegateSeams delegateSeams;
    AppBusService* service = bus.get();
    // The lock file decides between an app with a bus and one without; the bus name is how the
    // commands reach the app.
    delegateSeams.claimSingleInstance = [service] {
        if (!claimInstanceLock()) return false;
        return service == nullptr || service->claimName() != AppBusService::Claim::takenByAnother;
    };
    delegateSeams.observe = [service](const std::string& word, std::function<void()> handler) {
        return service == nullptr ? TaskHandle() : service->observe(word, std::move(handler));
    };
    delegateSeams.endEventLoop = [&desktop] { desktop.quitEventLoop(0); };
    auto delegate = std::make_shared<AppDelegate>(*loop, controller, std::move(delegateSeams));
    *delegateHolder = delegate;

    auto sessionEnding = [delegateHolder] {
        if (auto d = delegateHolder->lock()) d->sessionEnding();
    };
    TaskHandle signalWatch = watchTerminationSignals(*loop, sessionEnding);
    desktop.onSessionEnd(sessionEnding);
    if (!delegate->applicationDidFinishLaunching()) {
        // Launched again (the app grid, the desktop entry): the running one shows its window.
        postNotification("show-window");
        return kExitSuccess;
    }
    int status = desktop.runEventLoop();
    if (delegate->leftForGuardian()) {
        // A display change may still be running, and waiting for it is what the session has no
        // time for: the change finishes in its own process, and the guardian watches.
        std::fflush(nullptr);
        ::_exit(status);
    }
    return status;
}

}  // namespace lv
