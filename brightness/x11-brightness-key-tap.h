#pragma once

// The brightness key tap on X11, for the brightness key service: the X11 grab behind the
// toolkit-free tap seam.

#include <optional>
#include <string>

#include "brightness/brightness-key-tap.h"
#include "platform/runtime/main-loop.h"

namespace lv {

// Makes taps on `display` ($DISPLAY when absent). No X display counts as "not trusted" (there
// is nothing the user can grant until a display exists); keys held by another client as a tap
// that could not be created. `loop` must outlive every tap.
BrightnessKeyTapFactory x11BrightnessKeyTapFactory(
    MainLoop& loop, const std::optional<std::string>& display = std::nullopt);

// Trusted once an X display is reachable; X11 has nothing to prompt for.
BrightnessKeyTrust x11BrightnessKeyTrust(const std::optional<std::string>& display = std::nullopt);

}  // namespace lv
