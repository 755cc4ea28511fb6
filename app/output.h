#pragma once

// Output conventions of every command-line role: results on standard output, failures on
// standard error as one line, each followed by a line end.

#include <string>

namespace lv {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Prints a result line. A result that cannot be written is a failure: it is reported on
// standard error and the status becomes kExitFailure.
int printResult(const std::string& text, int status = kExitSuccess);

// Writes a failure's description as one line on standard error; returns `status`.
int reportFailure(const std::string& description, int status = kExitFailure);

}  // namespace lv
