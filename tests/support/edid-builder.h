#pragma once

// EDIDs made to order, for test displays: the test X server's outputs and unit tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lv::test {

// Who made a monitor and which one it is, as its EDID says.
struct MonitorIdentity {
    std::string manufacturer;  // three PNP letters, "A" to "Z"
    std::uint16_t productCode = 0;
    std::uint32_t serialNumber = 0;   // 0: none, as most panels ship
    std::optional<std::string> name;  // the 0xFC descriptor: up to 13 printable ASCII characters

    bool operator==(const MonitorIdentity&) const = default;
};

// A 128-byte EDID 1.4 base block for `identity`: a 24" 1920x1080 60 Hz digital monitor, sRGB,
// its checksum right and no extension. Throws std::invalid_argument, with one sentence, when
// the manufacturer is not three capital letters or the name does not fit.
std::vector<std::uint8_t> composeEdid(const MonitorIdentity& identity);

}  // namespace lv::test
