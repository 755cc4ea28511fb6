#pragma once

// Finds and loads lumenveil-desktop.so with dlopen. Toolkit-free, so it links into every role
// without pulling Qt in; only the menu-bar role calls it.

#include <string>

#include "platform/desktop/desktop-module.h"

namespace lv {

inline constexpr const char* kDesktopModuleFile = "lumenveil-desktop.so";

struct DesktopModuleLoad {
    const LumenveilDesktopModule* module = nullptr;  // null when loading failed
    std::string path;                                // the file that was loaded or refused
    std::string error;                               // one sentence when `module` is null
};

// Looks beside the executable (a build tree), then in <folder>/../LUMENVEIL_MODULE_DIR (an
// installed tree: build-info.h). A loaded module is never unloaded: Qt does not survive being
// unmapped.
DesktopModuleLoad loadDesktopModule(const std::string& executableFolder);

// The same, for the folder of the running executable.
DesktopModuleLoad loadDesktopModule();

}  // namespace lv
