#pragma once

// The brightness indicator on a Wayland compositor with a layer shell (KWin on Plasma, the
// wlroots compositors): the panel the X11 indicator shows, on the output of the monitor whose
// brightness changed, as an overlay surface near its bottom edge that takes no focus and lets
// the pointer through. Gone 1.2 s after the last change. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brightness/brightness-keys.h"
#include "platform/runtime/main-loop.h"

namespace lv {

namespace kde {
class LayerShellOverlay;
}

class LayerShellBrightnessIndicator final : public BrightnessIndicator {
public:
    // The monitor's name as shown, and the compositor's name for its output (the connector).
    struct Screen {
        std::string name;
        std::string output;
    };
    // Nothing for a display that no output shows.
    using ScreenLookup = std::function<std::optional<Screen>(std::uint32_t displayID)>;
    // Paints the panel (the desktop module's paintBrightnessIndicator).
    using Paint = void (*)(const std::string& name, float value, std::uint32_t* pixels, int width,
                           int height, int stride, int scale);

    // Null, with the reason in `why`, when the compositor at $WAYLAND_DISPLAY offers no layer
    // shell. `loop` reads the compositor's answers and hides the panel; it must outlive this.
    static std::unique_ptr<LayerShellBrightnessIndicator> create(MainLoop& loop,
                                                                 ScreenLookup screenFor,
                                                                 Paint paint, std::string& why);
    ~LayerShellBrightnessIndicator() override;
    LayerShellBrightnessIndicator(const LayerShellBrightnessIndicator&) = delete;
    LayerShellBrightnessIndicator& operator=(const LayerShellBrightnessIndicator&) = delete;

    // Shows `value` (0..1, clamped) on the display's output and restarts the wait before
    // hiding. A value that is not finite, or a display without an output, changes nothing.
    // A compositor that went away is said once; the next change reaches for it again.
    void show(float value, std::uint32_t displayID) override;

private:
    LayerShellBrightnessIndicator(MainLoop& loop, ScreenLookup screenFor, Paint paint);
    bool connect(std::string& why);
    void disconnect();
    void lost();  // says so once, then lets go of the connection

    MainLoop& loop_;
    ScreenLookup screenFor_;
    Paint paint_;
    std::unique_ptr<kde::LayerShellOverlay> overlay_;
    TaskHandle readable_;
    TaskHandle dismissal_;
    bool lossSaid_ = false;
};

}  // namespace lv
