#pragma once

// Which display stack a role drives, from $LUMENVEIL_STACK:
//   rig    the simulated rig (the demo and the tests choose it explicitly)
//   x11    the X server $DISPLAY names, through RandR
//   gnome  mutter's DisplayConfig on the session bus
//   kde    KWin's output management on $WAYLAND_DISPLAY
//   wlroots  wlr-output-management on $WAYLAND_DISPLAY (sway, Hyprland, river, labwc, ...)
//   auto   (the default) the first of gnome, kde and wlroots that is served; else X11 when
//          $DISPLAY reaches an X server with RandR 1.3 or newer that is not Xwayland; otherwise
//          a sentence, never the rig
// A real stack reads the preferences' BuiltinOutputName and PhysicalOutputNames, and keeps the
// panel's layout in the session folder.

#include <functional>
#include <string>

#include "platform/runtime/main-loop.h"

namespace lv {

struct ChosenDisplayStack {
    std::string name;  // "rig", "gnome", "kde", "wlroots" or "x11"
    // The stack's display reconfigurations, for the app; null handle when they cannot be
    // watched (the error says why). `onLost` hears a sentence when a real stack's connection
    // breaks later.
    std::function<TaskHandle(MainLoop& loop, std::function<void()> onReconfigured,
                             std::function<void(const std::string&)> onLost, std::string& error)>
        watchDisplays;
    // Whether the stack has sleep and wake events of its own beside logind's (the rig does).
    std::string rigPath;
};

// Installs the process-wide display stack; 0, or the exit status with one sentence in `error`
// (2 for a LUMENVEIL_STACK value that names no stack, 1 when the chosen one is unusable).
int installChosenDisplayStack(std::string& error);

// installChosenDisplayStack for a command-line role: a display server that does not answer
// within kNoAnswerSeconds (a stopped X server blocks its clients for ever) ends the process
// with kNoAnswerSentence and status 1.
int installDisplayStackForCommand(std::string& error);

// Whether $LUMENVEIL_STACK names the rig, whose lid is its own rather than logind's.
bool rigRequested();

// The stack the last successful call installed.
const ChosenDisplayStack& chosenDisplayStack();

}  // namespace lv
