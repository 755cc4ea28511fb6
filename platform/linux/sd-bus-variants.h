#pragma once

// Reading the a{sv} dictionaries and variants that desktop services answer with, through the
// run-time loaded sd-bus.

#include <cstring>
#include <functional>
#include <string>

#include "platform/linux/sd-bus-library.h"

namespace lv::sdbus {

// Reads one a{sv} at the message's position: `take` reads the variant of each key it knows and
// returns true; the rest are skipped. False when the message is not shaped so.
bool readProperties(sd_bus_message* m,
                    const std::function<bool(const std::string&, sd_bus_message*)>& take);

// The value of type `type` ("b", "s", "u", "o") in the variant at the message's position, read
// into `value` as sd-bus reads that type; false when the variant holds another type.
template <typename Value>
bool readVariant(sd_bus_message* m, const char* type, Value& value) {
    const Library* lib = library();
    char kind = 0;
    const char* contents = nullptr;
    if (lib->peekType(m, &kind, &contents) < 0 || contents == nullptr ||
        std::strcmp(contents, type) != 0)
        return false;
    return lib->enterContainer(m, 'v', type) >= 0 && lib->messageRead(m, type, &value) >= 0 &&
           lib->exitContainer(m) >= 0;
}

bool readBooleanVariant(sd_bus_message* m, bool& value);
bool readStringVariant(sd_bus_message* m, std::string& value);

}  // namespace lv::sdbus
