/*
 * Shows the brightness panel through a layer-shell overlay and manages the connection behind it.
 * Creation connects up front, so a failure reaches the caller with its reason. Each later change
 * looks up the display's output, reconnects if needed, hands the overlay a paint closure and
 * restarts the hiding timer. A failed read or show drops the overlay, its watch and its timer
 * together, so a null overlay_ means the next change must connect first.
 */
#include "brightness/layer-shell-brightness-indicator.h"

#include <cmath>
#include <iostream>

#include "platform/kde/layer-shell-overlay.h"

namespace lv {

std::unique_ptr<LayerShellBrightnessIndicator> LayerShellBrightnessIndicator::create(
    MainLoop& loop, ScreenLookup screenFor, Paint paint, std::string& why) {
    // std::make_unique cannot reach the private constructor, hence the plain new.
    std::unique_ptr<LayerShellBrightnessIndicator> indicator(
        new LayerShellBrightnessIndicator(loop, std::move(screenFor), paint));
    if (!indicator->connect(why)) return nullptr;
    return indicator;
}

LayerShellBrightnessIndicator::LayerShellBrightnessIndicator(MainLoop& loop, ScreenLookup screenFor,
                                                             Paint paint)
    : loop_(loop), screenFor_(std::move(screenFor)), paint_(paint) {}

// The loop's tasks go first: they call into the overlay.
LayerShellBrightnessIndicator::~LayerShellBrightnessIndicator() { disconnect(); }

bool LayerShellBrightnessIndicator::connect(std::string& why) {
    overlay_ = kde::LayerShellOverlay::connect(why);
    if (!overlay_) return false;
    readable_ = loop_.watchReadable(overlay_->fd(), [this] {
        if (!overlay_->readAvailable()) lost();
    });
    return true;
}

void LayerShellBrightnessIndicator::disconnect() {
    if (dismissal_) dismissal_->cancel();
    if (readable_) readable_->cancel();
    dismissal_.reset();
    readable_.reset();
    overlay_.reset();
}

void LayerShellBrightnessIndicator::lost() {
    // The flag is not cleared on reconnecting, so a second loss stays silent.
    if (!lossSaid_) {
        lossSaid_ = true;
        std::cerr << "Lumenveil lost its connection to the Wayland compositor; the brightness "
                     "indicator is shown again once it can reach it.\n";
    }
    disconnect();
}

void LayerShellBrightnessIndicator::show(float value, std::uint32_t displayID) {
    if (!std::isfinite(value)) return;
    const std::optional<Screen> screen = screenFor_ ? screenFor_(displayID) : std::nullopt;
    if (!screen) return;
    std::string why;
    if (!overlay_ && !connect(why)) return;
    // The closure holds copies of the name, level and paint function, so it depends on neither
    // this object nor the local screen.
    const bool shown = overlay_->show(
        screen->output, kWidth, kHeight, kBottomMargin,
        [paint = paint_, name = screen->name, value](std::uint32_t* pixels, int width, int height,
                                                    int stride, int scale) {
            paint(name, value, pixels, width, height, stride, scale);
        });
    if (!shown) {
        lost();
        return;
    }
    // Without this cancel, an earlier timer would hide the panel too soon: after changes at 0 s
    // and 1.0 s it must go at 2.2 s, not 1.2 s.
    if (dismissal_) dismissal_->cancel();
    dismissal_ = loop_.postAfter(kDismissalDelay, [this] {
        if (overlay_) overlay_->hide();
    });
}

}  // namespace lv
