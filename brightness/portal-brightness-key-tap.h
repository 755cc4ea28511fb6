#pragma once

// The brightness key tap on Wayland: the brightness keys (and with Shift+Alt, their fine steps)
// bound as global shortcuts through the desktop portal, only while the service redirects them,
// so that the desktop keeps them the rest of the time.

#include "brightness/brightness-key-tap.h"
#include "platform/runtime/main-loop.h"

namespace lv {

// Makes portal taps. Where the desktop offers no global shortcuts, a tap is not created and the
// reason says why. `loop` must outlive every tap.
BrightnessKeyTapFactory portalBrightnessKeyTapFactory(MainLoop& loop);

}  // namespace lv
