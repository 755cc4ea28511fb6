/*
 * Decodes UTF-8 strictly, one code point at a time, and builds a lossy clean-up on top of it.
 * Every call moves the position forward, on failure too, so a loop over the text ends.
 */
#include "platform/runtime/utf8.h"

namespace lv {

// The position must be inside the text, since the lead byte is read unchecked. On failure point
// keeps its old value.
bool decodeUTF8(std::string_view text, std::size_t& at, char32_t& point) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        point = lead;
        ++at;
        return true;
    }
    // The well-formed sequences: length and the range allowed for the second byte.
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed second byte rules out overlong forms (after E0 and F0), surrogates (after
        // ED) and values above U+10FFFF (after F4).
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++at;
        return false;
    }
    // Keeps the lead's payload bits: E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
    char32_t value = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        std::size_t index = at + static_cast<std::size_t>(i);
        unsigned char lowest = i == 1 ? low : 0x80;
        unsigned char highest = i == 1 ? high : 0xBF;
        if (index >= text.size() || byte(index) < lowest || byte(index) > highest) {
            // The offending byte is left for the next call: E2 82 41 gives one U+FFFD and then
            // "A".
            at = index;
            return false;
        }
        value = (value << 6) | (byte(index) & 0x3F);
    }
    at += static_cast<std::size_t>(length);
    point = value;
    return true;
}

std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t start = at;
        char32_t point = 0;
        if (decodeUTF8(bytes, at, point)) {
            text.append(bytes.substr(start, at - start));
        } else {
            text.append("\xEF\xBF\xBD");
        }
    }
    return text;
}

}  // namespace lv
