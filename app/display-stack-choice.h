#pragma once

#include <string>

namespace lv {

// Installs the process-wide display stack named by $LUMENVEIL_STACK (default "rig").
// False with a sentence when the name is unknown.
bool installChosenDisplayStack(std::string& error);

}  // namespace lv
