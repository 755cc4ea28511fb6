#pragma once

#include <stdexcept>
#include <string>

namespace lv {

// The one user-facing error: a single complete English sentence, which is also its description.
class DisplayFailure : public std::runtime_error {
public:
    explicit DisplayFailure(const std::string& message) : std::runtime_error(message) {}

    std::string message() const { return what(); }
};

}  // namespace lv
