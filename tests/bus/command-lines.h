#pragma once

// Standard input as one command a line, for the fake services that tests drive.

#include <functional>
#include <string>

namespace lv::test {

// Writes `line` and a line feed to standard output at once.
void say(const std::string& line);

// Reads what standard input has now and answers each whole line (empty ones skipped) with the
// line `obey` returns; `pending` keeps a line not yet ended. False once standard input has ended.
bool readCommandLines(std::string& pending,
                      const std::function<std::string(const std::string&)>& obey);

}  // namespace lv::test
