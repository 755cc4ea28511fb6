#pragma once

// The menu-bar role's toolkit code (Qt and X11) lives in lumenveil-desktop.so, which only that
// role loads: the command line, the worker and the guardian start in a few milliseconds and must
// not pay for mapping Qt. This header is what both sides agree on; it names no toolkit type.
//
// The module carries its own copy of whatever core code it uses, so process-wide state (the
// display stack, the clock) is never reached from module code: pass what it needs in.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brightness/brightness-keys.h"
#include "display/display-controller.h"
#include "menubar/login-item.h"
#include "platform/runtime/main-loop.h"
#include "recovery/global-hot-key.h"

namespace lv {

// Bumped whenever the table below changes shape; a module built for another value is refused.
inline constexpr std::uint32_t kDesktopModuleInterface = 6;

// The toolkit screen that shows a display: its index in the application's list of screens and
// the monitor's name as the display stack knows it (empty: the toolkit's own name for it).
struct IndicatorScreen {
    int index = 0;
    std::string name;         // the monitor's name, shown
    std::string toolkitName;  // the toolkit's name for the screen, when known: found by it
};
// Nothing when no screen shows the display.
using IndicatorScreenLookup = std::function<std::optional<IndicatorScreen>(std::uint32_t)>;

struct LumenveilDesktopModule {
    std::uint32_t interface = kDesktopModuleInterface;

    // Creates the application object on the calling thread, which becomes the main thread, and
    // the main loop that runs on it; the loop owns the application. Once per process. `argc`
    // and `argv` must outlive the loop.
    std::unique_ptr<MainLoop> (*createMainLoop)(int& argc, char** argv) = nullptr;

    // Registers the emergency hot key on $DISPLAY; presses reach the action through `loop`,
    // which must outlive every hot key the factory makes.
    GlobalHotKeyFactory (*globalHotKeyFactory)(MainLoop& loop) = nullptr;

    // The on-screen indicator that the brightness keys show after each change; hides itself
    // through `loop`, which must outlive it. Needs the application object (createMainLoop).
    std::shared_ptr<BrightnessIndicator> (*createBrightnessIndicator)(
        MainLoop& loop, IndicatorScreenLookup screenFor) = nullptr;

    // The same indicator's panel for the monitor `name` at `value` (0..1), painted into
    // `pixels` (`width`×`height` device pixels of premultiplied ARGB, rows `stride` bytes
    // apart, `scale` device pixels to a logical one), for a surface the caller shows.
    void (*paintBrightnessIndicator)(const std::string& name, float value, std::uint32_t* pixels,
                                     int width, int height, int stride, int scale) = nullptr;

    // The brightness keys on $DISPLAY: taps whose events reach the service through `loop`,
    // which must outlive every tap, and whether the process may make them.
    BrightnessKeyTapFactory (*brightnessKeyTapFactory)(MainLoop& loop) = nullptr;
    BrightnessKeyTrust (*brightnessKeyTrust)() = nullptr;

    // The status item in the tray and its menu; each choice calls one of `callbacks`. The login
    // rows read and change `loginItems`, and "Allow Lumenveil in Login Items…" starts
    // `loginSettingsCommand` (openLoginSettingsCommand). Needs the application object.
    std::unique_ptr<MenuSink> (*createMenu)(
        MenuCallbacks callbacks, std::shared_ptr<LoginItemService> loginItems,
        std::vector<std::string> loginSettingsCommand) = nullptr;

    // Runs the event loop until quitEventLoop; returns the status given there. Main thread only.
    int (*runEventLoop)() = nullptr;
    void (*quitEventLoop)(int status) = nullptr;

    // Calls `request` on the main thread when the desktop session ends (log-out), so that the
    // app quits the way it does for its Quit item: the panel first. Needs the application.
    void (*onSessionEnd)(std::function<void()> request) = nullptr;
};

}  // namespace lv

// The module's one exported symbol.
extern "C" __attribute__((visibility("default"))) const lv::LumenveilDesktopModule*
lumenveilDesktopModule();
