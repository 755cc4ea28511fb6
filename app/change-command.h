#pragma once

#include <cstdint>

#include "app/command-line.h"

namespace lv {

// One change of the built-in panel, run while holding the display lock: prints the outcome and
// returns the exit status (0 confirmed, 1 refused, failed or undone).
int runChangeRoutine(bool enabled, std::uint32_t cachedID);

// The change routine under the display lock, stopped (and the lock so released) if it has not
// finished within its time limit. Switching on goes ahead without the lock when the session
// folder cannot be used at all: the folder's problem is reported, the panel comes back.
int runLockedChange(bool enabled, std::uint32_t cachedID);

// `--set on|off`: the worker child. Exit 2 on a bad direction, 1 when the lock is not taken.
int runSetCommand(const CommandLine& commandLine, std::uint32_t cachedID);

}  // namespace lv
