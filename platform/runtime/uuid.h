#pragma once

#include <string>

namespace lv {

// A new random (version 4) UUID in upper-case 8-4-4-4-12 form, from the kernel's random source.
std::string makeUUID();

}  // namespace lv
