#pragma once

#include "app/command-line.h"

namespace lv {

// With no arguments: the menu-bar app. Loads the desktop module, wires the display controller
// to the real services and runs the event loop; returns the process's exit status.
int runMenuBarApp(int argc, char** argv, const ProcessValues& values);

}  // namespace lv
