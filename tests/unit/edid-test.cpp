// Monitor identities read from EDIDs as monitors and drivers hand them over, good and bad.

#include "platform/linux/edid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes from a hex dump (16 to a line) or a plain hex string; white space is ignored. A typo in
// a fixture throws rather than quietly shifting every byte after it.
Bytes fromHex(std::string_view hex) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument(std::string("not a hex digit: ") + c);
    };
    Bytes bytes;
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n' || c == '\t') continue;
        if (high < 0) {
            high = digit(c);
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit(c)));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return bytes;
}

// Makes the base block's checksum right again after a test changed one of its bytes.
Bytes withChecksum(Bytes bytes) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 127; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    bytes[127] = static_cast<std::uint8_t>(-sum);
    return bytes;
}

Bytes withByte(Bytes bytes, std::size_t index, std::uint8_t value) {
    bytes.at(index) = value;
    return bytes;
}

// The bytes one place later, after a stray zero.
Bytes shifted(const Bytes& bytes) {
    Bytes later(bytes.size() + 1, 0x00);
    std::copy(bytes.begin(), bytes.end(), later.begin() + 1);
    return later;
}

Bytes firstBytes(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// A 15.6" eDP laptop panel, EDID 1.4: serial 0, no name, only "alphanumeric data" (0xFE)
// descriptors with the panel maker and part number, and a second, low-refresh timing.
const Bytes kLaptopPanel = fromHex(R"(
    00 ff ff ff ff ff ff 00 09 e5 df 08 00 00 00 00
    00 1e 01 04 a5 22 13 78 02 0a 15 95 58 54 56 8e
    27 21 50 00 00 00 01 01 01 01 01 01 01 01 01 01
    01 01 01 01 01 01 02 3a 80 18 71 38 2d 40 58 2c
    45 00 58 c2 10 00 00 1a ac 26 80 18 71 38 2d 40
    58 2c 45 00 58 c2 10 00 00 1a 00 00 00 fe 00 42
    4f 45 20 43 51 0a 20 20 20 20 20 20 00 00 00 fe
    00 4e 56 31 35 36 46 48 4d 2d 4e 34 33 0a 00 f3
)");

// A 24" desktop monitor, EDID 1.3: serial number, then serial text, name and range limits.
const Bytes kDesktopMonitor = fromHex(R"(
    00 ff ff ff ff ff ff 00 10 ac a4 d0 4c 53 35 30
    0c 1d 01 03 80 35 1e 78 ea ee 91 a3 54 4c 99 26
    0f 50 54 a5 4b 00 81 80 d1 c0 01 01 01 01 01 01
    01 01 01 01 01 01 02 3a 80 18 71 38 2d 40 58 2c
    45 00 0f 28 21 00 00 1e 00 00 00 ff 00 35 4b 43
    30 33 37 31 51 33 4a 54 4c 0a 00 00 00 fc 00 44
    45 4c 4c 20 50 32 34 31 39 48 0a 20 00 00 00 fd
    00 38 4c 1e 53 11 00 0a 20 20 20 20 20 20 00 e4
)");

// A 4K monitor over HDMI: base block plus a CEA-861 extension (video, audio, speaker and HDMI
// data blocks, one more timing).
const Bytes kMonitorWithExtension = fromHex(R"(
    00 ff ff ff ff ff ff 00 1e 6d 50 77 2c 1b 0a 00
    03 1f 01 03 80 3c 22 78 ea 2a c5 a5 55 50 9e 27
    0c 50 54 21 08 00 d1 c0 81 80 01 01 01 01 01 01
    01 01 01 01 01 01 08 e8 00 30 f2 70 5a 80 b0 58
    8a 00 58 54 21 00 00 1e 00 00 00 fd 00 28 3d 1e
    87 3c 00 0a 20 20 20 20 20 20 00 00 00 fc 00 4c
    47 20 48 44 52 20 34 4b 0a 20 20 20 00 00 00 ff
    00 30 30 35 4e 54 41 42 43 31 32 33 34 0a 01 3b
    02 03 1a 71 47 90 04 03 01 22 12 1f 23 09 07 07
    83 01 00 00 65 03 0c 00 10 00 02 3a 80 18 71 38
    2d 40 58 2c 45 00 58 54 21 00 00 1e 00 00 00 00
    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 5e
)");

// Serial number 0 but a serial text; a name that fills all 13 bytes with no line feed.
const Bytes kSerialOnlyAsText = fromHex(
    "00ffffffffffff004c2d1b0f00000000211a010380351e782aee91a3544c99260f505423080081c08180d1c0"
    "01010101010101010101023a801871382d40582c450009252100001e000000fd00324b1e5111000a20202020"
    "2020000000fc00533234443333304853582f454e000000ff0048345a523930303132330a202000ab");

// Odd descriptor texts: a tab and a Latin-1 byte in the name, spaces before its line feed and
// zeros after it; a serial text of spaces only. Serial number 01010101, as some makers ship.
const Bytes kOddTexts = fromHex(R"(
    00 ff ff ff ff ff ff 00 22 f0 31 33 01 01 01 01
    28 1c 01 03 80 35 1e 78 ea ee 91 a3 54 4c 99 26
    0f 50 54 21 08 00 d1 c0 01 01 01 01 01 01 01 01
    01 01 01 01 01 01 02 3a 80 18 71 38 2d 40 58 2c
    45 00 0f 28 21 00 00 1e 00 00 00 fd 00 30 4c 18
    5e 11 00 0a 20 20 20 20 20 20 00 00 00 fc 00 48
    50 09 32 34 6d 68 e9 20 20 0a 00 00 00 00 00 ff
    00 20 20 20 20 20 20 20 20 20 20 20 20 20 00 76
)");

// The name in the last slot, after a detailed timing whose fourth byte happens to be 0xFC.
const Bytes kNameInLastSlot = fromHex(R"(
    00 ff ff ff ff ff ff 00 10 ac 07 41 4d 4c 4b 4a
    01 19 01 03 80 33 1d 78 ee ee 91 a3 54 4c 99 26
    0f 50 54 21 08 00 d1 c0 81 80 01 01 01 01 01 01
    01 01 01 01 01 01 02 3a 80 18 71 38 2d 40 58 2c
    45 00 fe 1f 11 00 00 1e 02 3a 80 fc 70 38 2d 40
    58 2c 45 00 fe 1f 11 00 00 1e 00 00 00 fd 00 38
    4c 1e 53 11 00 0a 20 20 20 20 20 20 00 00 00 fc
    00 44 45 4c 4c 20 55 32 33 31 32 48 4d 0a 00 de
)");

// A 14" eDP panel announcing one extension block that the driver did not hand over.
const Bytes kPanelWithoutItsExtension = fromHex(R"(
    00 ff ff ff ff ff ff 00 06 af 3d 40 00 00 00 00
    00 1f 01 04 b5 1f 11 78 02 9b 95 91 59 58 57 90
    25 1d 50 00 00 00 01 01 01 01 01 01 01 01 01 01
    01 01 01 01 01 01 48 6c 00 a0 a0 40 2e 60 30 20
    36 00 35 ae 10 00 00 18 00 00 00 0f 00 00 00 00
    00 00 00 00 00 00 00 00 00 00 00 00 00 fe 00 41
    55 4f 0a 20 20 20 20 20 20 20 20 20 00 00 00 fe
    00 42 31 34 30 51 41 4e 30 32 2e 33 0a 20 01 44
)");

void expectIdentity(const EdidIdentity& actual, const EdidIdentity& expected) {
    EXPECT_EQ(actual.manufacturer, expected.manufacturer);
    EXPECT_EQ(actual.vendorNumber, expected.vendorNumber);
    EXPECT_EQ(actual.productCode, expected.productCode);
    EXPECT_EQ(actual.serialNumber, expected.serialNumber);
    EXPECT_EQ(actual.monitorName, expected.monitorName);
    EXPECT_EQ(actual.serialText, expected.serialText);
    EXPECT_EQ(actual.baseChecksumValid, expected.baseChecksumValid);
    EXPECT_EQ(actual.extensionCount, expected.extensionCount);
    EXPECT_EQ(actual.extensionBlocksPresent, expected.extensionBlocksPresent);
}

TEST(Edid, ReadsTheIdentityOfRealWorldEdids) {
    using std::nullopt;
    struct Case {
        const char* name;
        Bytes bytes;
        EdidIdentity expected;
    };
    const Case cases[] = {
        {"laptop panel", kLaptopPanel,
         {"BOE", 0x09E5, 0x08DF, 0, nullopt, nullopt, true, 0, 0}},
        {"desktop monitor", kDesktopMonitor,
         {"DEL", 0x10AC, 0xD0A4, 0x3035534C, "DELL P2419H", "5KC0371Q3JTL", true, 0, 0}},
        {"with a CEA-861 extension", kMonitorWithExtension,
         {"GSM", 0x1E6D, 0x7750, 0x000A1B2C, "LG HDR 4K", "005NTABC1234", true, 1, 1}},
        {"serial only as text", kSerialOnlyAsText,
         {"SAM", 0x4C2D, 0x0F1B, 0, "S24D330HSX/EN", "H4ZR900123", true, 0, 0}},
        {"odd descriptor texts", kOddTexts,
         {"HWP", 0x22F0, 0x3331, 0x01010101, "HP24mh", nullopt, true, 0, 0}},
        {"name in the last slot", kNameInLastSlot,
         {"DEL", 0x10AC, 0x4107, 0x4A4B4C4D, "DELL U2312HM", nullopt, true, 0, 0}},
        {"extension announced, not handed over", kPanelWithoutItsExtension,
         {"AUO", 0x06AF, 0x403D, 0, nullopt, nullopt, true, 1, 0}},
        {"extension cut short", firstBytes(kMonitorWithExtension, 200),
         {"GSM", 0x1E6D, 0x7750, 0x000A1B2C, "LG HDR 4K", "005NTABC1234", true, 1, 0}},
        // Kept, and flagged for the log: see parseEdid.
        {"bad base-block checksum", withByte(kDesktopMonitor, 127, 0xE5),
         {"DEL", 0x10AC, 0xD0A4, 0x3035534C, "DELL P2419H", "5KC0371Q3JTL", false, 0, 0}},
        // Only the base block's sum counts.
        {"bad extension checksum", withByte(kMonitorWithExtension, 255, 0x00),
         {"GSM", 0x1E6D, 0x7750, 0x000A1B2C, "LG HDR 4K", "005NTABC1234", true, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whyNot = "left over";
        std::optional<EdidIdentity> identity = parseEdid(c.bytes, &whyNot);
        ASSERT_TRUE(identity.has_value()) << whyNot;
        expectIdentity(*identity, c.expected);
        EXPECT_EQ(whyNot, "");
    }
}

TEST(Edid, RejectsWhatIsNotAnEdidWithOnePhrase) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", {}, "empty"},
        {"truncated to 100 bytes", firstBytes(kDesktopMonitor, 100), "too short"},
        {"one byte short", firstBytes(kDesktopMonitor, 127), "too short"},
        {"all zeros", Bytes(128, 0x00), "bad header"},
        {"all ones", Bytes(256, 0xFF), "bad header"},
        {"last header byte wrong", withChecksum(withByte(kDesktopMonitor, 7, 0xFF)), "bad header"},
        {"first header byte wrong", withChecksum(withByte(kLaptopPanel, 0, 0x01)), "bad header"},
        {"shifted by one byte", shifted(kDesktopMonitor), "bad header"},
        {"no manufacturer", withChecksum(withByte(withByte(kDesktopMonitor, 8, 0), 9, 0)),
         "manufacturer letters out of range"},
        // "D", "E" and a third letter of 27, one past "Z".
        {"letter past Z", withChecksum(withByte(kDesktopMonitor, 9, 0xBB)),
         "manufacturer letters out of range"},
        {"reserved top bit set", withChecksum(withByte(kDesktopMonitor, 8, 0x90)),
         "manufacturer letters out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whyNot;
        EXPECT_EQ(parseEdid(c.bytes, &whyNot), std::nullopt);
        EXPECT_EQ(whyNot, c.reason);
        EXPECT_EQ(parseEdid(c.bytes), std::nullopt);
    }
}

// Whatever a driver cuts off after the base block, the identity stays the same; anything cut
// from the base block itself is refused.
TEST(Edid, OnlyTheBaseBlockMustBeWhole) {
    const std::optional<EdidIdentity> whole = parseEdid(kMonitorWithExtension);
    ASSERT_TRUE(whole.has_value());
    for (std::size_t length = 0; length < kMonitorWithExtension.size(); ++length) {
        SCOPED_TRACE(length);
        std::optional<EdidIdentity> cut = parseEdid(firstBytes(kMonitorWithExtension, length));
        if (length < 128) {
            EXPECT_EQ(cut, std::nullopt);
            continue;
        }
        ASSERT_TRUE(cut.has_value());
        EdidIdentity expected = *whole;
        expected.extensionBlocksPresent = 0;
        EXPECT_EQ(*cut, expected);
    }
    // Bytes past the announced blocks are not counted as extensions.
    Bytes longer = kLaptopPanel;
    longer.resize(3 * 128, 0x00);
    ASSERT_TRUE(parseEdid(longer).has_value());
    EXPECT_EQ(parseEdid(longer)->extensionBlocksPresent, 0u);
}

}  // namespace
}  // namespace lv
