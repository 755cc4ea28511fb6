#pragma once

#include <string>
#include <vector>

namespace lv::rig {

// The lumenveil-rig command line: 0 on success, 1 when the rig cannot be read or written,
// 2 on bad arguments (one line on standard error).
int runRigCommand(const std::vector<std::string>& arguments);

}  // namespace lv::rig
