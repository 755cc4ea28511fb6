// Stands in for a lumenveil-desktop.so that is not ours: with no entry point, or built for
// another version of the table.

#include "platform/desktop/desktop-module.h"

#ifdef WITH_ENTRY_POINT
const lv::LumenveilDesktopModule* lumenveilDesktopModule() {
    static const lv::LumenveilDesktopModule other{.interface = lv::kDesktopModuleInterface + 1};
    return &other;
}
#else
extern "C" int somethingElse() { return 0; }
#endif
