#include "support/edid-builder.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace lv::test {

namespace {

constexpr std::size_t kNameLength = 13;

// 1920x1080 at 60 Hz (the CEA-861 timing, 148.5 MHz), 531 x 299 mm, separate sync, both
// polarities positive.
constexpr std::array<std::uint8_t, 18> kPreferredTiming = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38,
                                                           0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00,
                                                           0x13, 0x2B, 0x21, 0x00, 0x00, 0x1E};

// 56-76 Hz, 30-83 kHz, up to 150 MHz, range limits only.
constexpr std::array<std::uint8_t, 18> kRangeLimits = {0x00, 0x00, 0x00, 0xFD, 0x00, 0x38,
                                                       0x4C, 0x1E, 0x53, 0x0F, 0x01, 0x0A,
                                                       0x20, 0x20, 0x20, 0x20, 0x20, 0x20};

// A descriptor slot with nothing in it.
constexpr std::array<std::uint8_t, 18> kDummyDescriptor = {0x00, 0x00, 0x00, 0x10};

void put(std::vector<std::uint8_t>& edid, std::size_t offset,
         const std::array<std::uint8_t, 18>& descriptor) {
    std::copy(descriptor.begin(), descriptor.end(), edid.begin() + offset);
}

std::array<std::uint8_t, 18> nameDescriptor(const std::string& name) {
    std::array<std::uint8_t, 18> descriptor = {0x00, 0x00, 0x00, 0xFC, 0x00};
    // The text ends with a line feed when it is shorter than the field, then spaces.
    std::fill(descriptor.begin() + 5, descriptor.end(), 0x20);
    std::copy(name.begin(), name.end(), descriptor.begin() + 5);
    if (name.size() < kNameLength) descriptor[5 + name.size()] = 0x0A;
    return descriptor;
}

}  // namespace

std::vector<std::uint8_t> composeEdid(const MonitorIdentity& identity) {
    const std::string& letters = identity.manufacturer;
    if (letters.size() != 3 ||
        !std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        throw std::invalid_argument("The manufacturer must be three capital letters, not \"" +
                                    letters + "\".");
    }
    if (identity.name) {
        const std::string& name = *identity.name;
        if (name.empty() || name.size() > kNameLength ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
            throw std::invalid_argument(
                "The monitor name must be 1 to 13 printable ASCII characters.");
        }
    }

    std::vector<std::uint8_t> edid(128, 0x00);
    std::fill(edid.begin() + 1, edid.begin() + 7, 0xFF);
    // Five bits a letter, "A" = 1, big-endian.
    unsigned vendor = 0;
    for (char letter : letters) vendor = vendor << 5 | static_cast<unsigned>(letter - 'A' + 1);
    edid[8] = static_cast<std::uint8_t>(vendor >> 8);
    edid[9] = static_cast<std::uint8_t>(vendor);
    edid[10] = static_cast<std::uint8_t>(identity.productCode);
    edid[11] = static_cast<std::uint8_t>(identity.productCode >> 8);
    for (int i = 0; i < 4; ++i) {
        edid[12 + i] = static_cast<std::uint8_t>(identity.serialNumber >> (8 * i));
    }
    edid[16] = 12;           // week 12
    edid[17] = 2023 - 1990;  // of 2023
    edid[18] = 1;            // EDID 1.4
    edid[19] = 4;
    edid[20] = 0xA5;  // digital, 8 bits a colour, DisplayPort
    edid[21] = 53;    // 53 x 30 cm
    edid[22] = 30;
    edid[23] = 120;   // gamma 2.2
    edid[24] = 0x06;  // RGB 4:4:4, sRGB, the preferred timing is the native one
    // sRGB primaries and the D65 white point, 10 bits each.
    const std::array<std::uint8_t, 10> chromaticity = {0xEE, 0x91, 0xA3, 0x54, 0x4C,
                                                       0x99, 0x26, 0x0F, 0x50, 0x54};
    std::copy(chromaticity.begin(), chromaticity.end(), edid.begin() + 25);
    edid[35] = 0x21;  // 640x480 and 800x600 at 60 Hz
    edid[36] = 0x08;  // 1024x768 at 60 Hz
    edid[38] = 0xD1;  // 1920x1080 at 60 Hz, 16:9
    edid[39] = 0xC0;
    for (std::size_t i = 40; i < 54; ++i) edid[i] = 0x01;  // unused standard timings

    put(edid, 54, kPreferredTiming);
    put(edid, 72, kRangeLimits);
    put(edid, 90, identity.name ? nameDescriptor(*identity.name) : kDummyDescriptor);
    put(edid, 108, kDummyDescriptor);

    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 127; ++i) sum = static_cast<std::uint8_t>(sum + edid[i]);
    edid[127] = static_cast<std::uint8_t>(-sum);
    return edid;
}

}  // namespace lv::test
