#pragma once

#include <cstdint>
#include <string>

#include "backend/display-snapshot.h"

namespace lv {

// The seven-key JSON of --status, one member per line, keys in ascending order.
std::string statusJSON(const DisplaySnapshot& snapshot);

// --status: the JSON on standard output (0), or the failure on standard error (1).
int runStatusCommand(std::uint32_t cachedID);

}  // namespace lv
