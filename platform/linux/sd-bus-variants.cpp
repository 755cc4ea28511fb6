/*
 * Walks a{sv} dictionaries entry by entry and unwraps single variants, leaving the read position
 * just past what was read so that further reads can follow.
 */
#include "platform/linux/sd-bus-variants.h"

namespace lv::sdbus {

bool readProperties(sd_bus_message* m,
                    const std::function<bool(const std::string&, sd_bus_message*)>& take) {
    const Library* lib = library();
    if (lib->enterContainer(m, 'a', "{sv}") < 0) return false;
    for (;;) {
        int r = lib->enterContainer(m, 'e', "sv");
        if (r < 0) return false;
        if (r == 0) break;
        const char* key = nullptr;
        if (lib->messageRead(m, "s", &key) < 0) return false;
        // A `take` that returns false must leave the variant unread for skip(); one that returns
        // true must have read it to its end, or leaving the entry fails.
        if (!take(key, m) && lib->skip(m, "v") < 0) return false;
        if (lib->exitContainer(m) < 0) return false;
    }
    return lib->exitContainer(m) >= 0;
}

bool readBooleanVariant(sd_bus_message* m, bool& value) {
    int flag = 0;  // sd-bus reads a "b" as an int
    if (!readVariant(m, "b", flag)) return false;
    value = flag != 0;
    return true;
}

bool readStringVariant(sd_bus_message* m, std::string& value) {
    const char* text = nullptr;
    if (!readVariant(m, "s", text)) return false;
    // Copied, because the text sd-bus hands out belongs to the message.
    value = text;
    return true;
}

}  // namespace lv::sdbus
