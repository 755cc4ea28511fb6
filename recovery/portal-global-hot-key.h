#pragma once

// The emergency hot key on Wayland: Control+Alt+Super+R bound through the desktop portal's
// global shortcuts for as long as the object lives.

#include "platform/runtime/main-loop.h"
#include "recovery/global-hot-key.h"

namespace lv {

// Makes hot keys through the portal. Where the desktop offers no global shortcuts, the factory
// throws RegistrationError (Case::unavailable) with the reason and what the user can do instead.
// `loop` must outlive every hot key.
GlobalHotKeyFactory portalGlobalHotKeyFactory(MainLoop& loop);

}  // namespace lv
