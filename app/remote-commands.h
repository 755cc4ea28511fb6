#pragma once

#include "app/command-line.h"

namespace lv {

// `--toggle`, `--quit`, `--keep-screen-on on|off`, `--brightness-up` and `--brightness-down`
// (with `--fine`): posts one notification to the running app.
int runRemoteCommand(const CommandLine& commandLine);

// Posts "<application id>.<word>" on the session bus; false when no bus is reachable.
bool postNotification(const std::string& word);

}  // namespace lv
