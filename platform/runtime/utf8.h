#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lv {

// Decodes the code point at `at` and moves past it. On an ill-formed sequence returns false
// and moves past its maximal subpart (at least one byte), as a replacing decoder does.
bool decodeUTF8(std::string_view text, std::size_t& at, char32_t& point);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

}  // namespace lv
