#pragma once

// Who made a monitor and which one it is, read from the EDID that its output carries. An output
// without a readable EDID is not a physical monitor (remote desktops, screen casts).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lv {

struct EdidIdentity {
    std::string manufacturer;        // three-letter PNP ID, "A" to "Z" each
    std::uint32_t vendorNumber = 0;  // the big-endian manufacturer field, as displays report
    std::uint16_t productCode = 0;   // little-endian, bytes 10-11
    std::uint32_t serialNumber = 0;  // little-endian, bytes 12-15; 0 when there is none
    std::optional<std::string> monitorName;  // display descriptor 0xFC
    std::optional<std::string> serialText;   // display descriptor 0xFF
    bool baseChecksumValid = true;           // false: accepted all the same, see parseEdid
    std::size_t extensionCount = 0;          // extension blocks announced by byte 126
    std::size_t extensionBlocksPresent = 0;  // of those, how many arrived whole

    bool operator==(const EdidIdentity&) const = default;
};

// The identity in an EDID, or nothing when the bytes are not one, with the reason in `whyNot`
// as one short phrase ("empty", "too short", "bad header", "manufacturer letters out of range");
// `whyNot` is cleared when the bytes are an EDID.
//
// Only the 128-byte base block must be whole: it starts with 00 FF FF FF FF FF FF 00 and its
// manufacturer field holds three letters. Extension blocks may be missing or cut short, as some
// drivers hand over the base block alone; they are counted, never read.
//
// A base block whose checksum is wrong is accepted and flagged: monitors ship with such blocks
// (firmware edited without fixing the sum) and some drivers pass them on; refusing one would take
// a real monitor for a virtual one. The header and the letters still weed out noise.
//
// Descriptor texts keep their printable ASCII up to the line feed that ends them, without the
// trailing spaces; a blank one counts as absent. The first of each kind is used.
std::optional<EdidIdentity> parseEdid(std::span<const std::uint8_t> bytes,
                                      std::string* whyNot = nullptr);

// What the user is shown as the monitor's name: its own, else its maker and product code
// ("DEL A0B1").
std::string monitorLabel(const EdidIdentity& identity);

}  // namespace lv

namespace lv {

// The EDID the kernel read for DRM connector `connector` ("HDMI-A-1", as Wayland compositors
// name outputs), from /sys/class/drm/card*-<connector>/edid; empty when there is none or the
// name is not a connector's.
std::vector<std::uint8_t> connectorEdid(const std::string& connector);

}  // namespace lv
