#pragma once

// The on-screen indicator shown when the brightness keys change an external monitor: a small
// dark translucent panel near the bottom of that monitor with a sun, the monitor's name, the
// level in percent and a bar. It hides itself 1.2 s after the last change, never takes focus,
// never activates the app and lets clicks through. Main thread only.

#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brightness/brightness-keys.h"
#include "platform/runtime/main-loop.h"

class QWidget;

namespace lv {

class BrightnessHUDPanel;

// Paints the indicator's panel for the monitor `name` at `value` (0..1, clamped), as show() puts
// it on screen, into `pixels`: `width`×`height` device pixels of premultiplied ARGB, rows
// `stride` bytes apart, `scale` device pixels to a logical one. Needs the Qt application object.
void paintBrightnessIndicator(const std::string& name, float value, std::uint32_t* pixels,
                              int width, int height, int stride, int scale);

class BrightnessHUD final : public BrightnessIndicator {
public:
    // The toolkit screen that shows a display: its index in QGuiApplication::screens() and the
    // monitor's name as the display stack knows it (the product name, where the toolkit only
    // knows a connector such as "HDMI-1"); an empty name falls back to QScreen::name().
    struct Screen {
        int index = 0;
        std::string name;         // the monitor's name, shown
        std::string toolkitName;  // the toolkit's name for the screen, when known: found by it
    };
    // Nothing when no screen shows that display. The caller owns the mapping (on the rig: a
    // display's position in the rig's list is the toolkit's screen index), so this class never
    // guesses from geometry.
    using ScreenLookup = std::function<std::optional<Screen>(std::uint32_t displayID)>;

    // Needs the Qt application object; builds the window hidden. `loop` runs the dismissal and
    // must outlive this object.
    BrightnessHUD(MainLoop& loop, ScreenLookup screenLookup);
    ~BrightnessHUD() override;
    BrightnessHUD(const BrightnessHUD&) = delete;
    BrightnessHUD& operator=(const BrightnessHUD&) = delete;

    // Shows `value` (nominally 0..1, clamped) on the screen of `displayID` and restarts the wait
    // before hiding. A value that is not finite, or a display without a screen, changes nothing,
    // not even a pending hide.
    void show(float value, std::uint32_t displayID) override;

    // What is on screen, for tests and accessibility.
    QString displayText() const;         // the monitor's full name
    QString displayTextAsDrawn() const;  // elided to fit its 144-pixel field
    QString percentageText() const;      // "56%"
    double trackValue() const;           // 0..1
    QString accessibleValue() const;     // "<name>, <percentage>"
    QRect frame() const;                 // in global (virtual desktop) coordinates
    bool isVisible() const;
    QWidget& window() const;

private:
    MainLoop& loop_;
    ScreenLookup screenLookup_;
    std::unique_ptr<BrightnessHUDPanel> panel_;
    TaskHandle dismissal_;
};

}  // namespace lv
