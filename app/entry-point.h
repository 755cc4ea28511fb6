#pragma once

namespace lv {

// Computes the process-wide values, then serves the first role that the arguments ask for.
int runEntryPoint(int argc, char** argv);

extern const char* const kHelpText;

}  // namespace lv
