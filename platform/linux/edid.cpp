/*
 * Reads a connector's EDID from sysfs and turns such bytes into a monitor's identity and a name to
 * show. connectorEdid fetches the raw bytes; parseEdid checks their length, header and
 * manufacturer letters before it fills an EdidIdentity; monitorLabel makes the displayed name from
 * that. The functions keep no state between calls. Bytes that cannot be found or recognised come
 * back as an empty vector or nullopt.
 */
#include "platform/linux/edid.h"

#include <algorithm>
#include <array>
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace lv {

namespace {

constexpr std::size_t kBlockSize = 128;
constexpr std::array<std::uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// Four slots of 18 bytes, back to back: the last one ends at 108 + 18 = 126, just before the
// extension count in byte 126.
constexpr std::array<std::size_t, 4> kDescriptorOffsets = {54, 72, 90, 108};
constexpr std::uint8_t kMonitorNameTag = 0xFC;
constexpr std::uint8_t kSerialTextTag = 0xFF;

std::optional<EdidIdentity> rejected(std::string* whyNot, const char* reason) {
    if (whyNot) *whyNot = reason;
    return std::nullopt;
}

// The 13 text bytes of a display descriptor: they end at a line feed and are padded with spaces.
std::optional<std::string> descriptorText(std::span<const std::uint8_t> descriptor) {
    std::string text;
    // The five bytes skipped are the three zeros, the tag and the zero after it; 5 + 13 uses up
    // the 18-byte descriptor.
    for (std::uint8_t byte : descriptor.subspan(5, 13)) {
        if (byte == 0x0A) break;
        // Bytes outside printable ASCII are dropped and do not end the text, so 'A', 0x00, 'B'
        // reads as "AB".
        if (byte >= 0x20 && byte <= 0x7E) text.push_back(static_cast<char>(byte));
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

// The text of the first display descriptor with `tag`. A display descriptor starts with three
// zero bytes (a detailed timing starts with its non-zero pixel clock) and a zero after the tag.
std::optional<std::string> findDescriptorText(std::span<const std::uint8_t> base,
                                              std::uint8_t tag) {
    for (std::size_t offset : kDescriptorOffsets) {
        std::span<const std::uint8_t> descriptor = base.subspan(offset, 18);
        bool isDisplayDescriptor =
            descriptor[0] == 0 && descriptor[1] == 0 && descriptor[2] == 0 && descriptor[4] == 0;
        // The first match settles it even when its text is blank; a later descriptor with the same
        // tag is not tried.
        if (isDisplayDescriptor && descriptor[3] == tag) return descriptorText(descriptor);
    }
    return std::nullopt;
}

}  // namespace

std::optional<EdidIdentity> parseEdid(std::span<const std::uint8_t> bytes, std::string* whyNot) {
    if (bytes.empty()) return rejected(whyNot, "empty");
    if (bytes.size() < kBlockSize) return rejected(whyNot, "too short");
    // The fixed offsets below all read from this 128-byte view, so the length check above must
    // come first.
    std::span<const std::uint8_t> base = bytes.first(kBlockSize);
    if (!std::equal(kHeader.begin(), kHeader.end(), base.begin())) {
        return rejected(whyNot, "bad header");
    }

    // Three letters of five bits each, 1 for "A"; the top bit is reserved and always 0.
    std::uint16_t vendor = static_cast<std::uint16_t>(base[8] << 8 | base[9]);
    std::string letters;
    // 0x10AC, for example, gives 4, 5 and 12 at shifts 10, 5 and 0, which is "DEL".
    for (int shift : {10, 5, 0}) {
        int letter = (vendor >> shift) & 0x1F;
        if (letter < 1 || letter > 26) return rejected(whyNot, "manufacturer letters out of range");
        letters.push_back(static_cast<char>('A' + letter - 1));
    }
    // The loop reads bits 0 to 14 only, so the reserved bit needs its own test.
    if (vendor & 0x8000) return rejected(whyNot, "manufacturer letters out of range");

    EdidIdentity identity;
    identity.manufacturer = letters;
    identity.vendorNumber = vendor;
    // Low byte first, unlike the manufacturer field: B1 A0 becomes 0xA0B1.
    identity.productCode = static_cast<std::uint16_t>(base[10] | base[11] << 8);
    // Each byte is widened before its shift, as byte 15 moved up by 24 could otherwise reach the
    // sign bit of an int.
    identity.serialNumber =
        static_cast<std::uint32_t>(base[12]) | static_cast<std::uint32_t>(base[13]) << 8 |
        static_cast<std::uint32_t>(base[14]) << 16 | static_cast<std::uint32_t>(base[15]) << 24;
    identity.monitorName = findDescriptorText(base, kMonitorNameTag);
    identity.serialText = findDescriptorText(base, kSerialTextTag);

    // The sum wraps at 256; the checksum byte is chosen so that all 128 bytes add up to 0.
    std::uint8_t sum = 0;
    for (std::uint8_t byte : base) sum = static_cast<std::uint8_t>(sum + byte);
    identity.baseChecksumValid = sum == 0;

    identity.extensionCount = base[126];
    // 300 bytes with two extensions announced give (300 - 128) / 128 = 1 whole block. Bytes beyond
    // the announced count are ignored.
    identity.extensionBlocksPresent =
        std::min(identity.extensionCount, (bytes.size() - kBlockSize) / kBlockSize);
    if (whyNot) whyNot->clear();
    return identity;
}

std::string monitorLabel(const EdidIdentity& identity) {
    if (identity.monitorName) return *identity.monitorName;
    char product[8];
    std::snprintf(product, sizeof product, "%04X", identity.productCode);
    return identity.manufacturer + " " + product;
}

}  // namespace lv

namespace lv {

std::vector<std::uint8_t> connectorEdid(const std::string& connector) {
    // A name from the compositor is a connector's, never a path.
    auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    };
    // The empty name is tested apart because all_of is true for an empty range.
    const bool plain =
        !connector.empty() && std::all_of(connector.begin(), connector.end(), allowed);
    if (!plain) return {};
    const std::string classFolder = "/sys/class/drm/";
    DIR* folder = ::opendir(classFolder.c_str());
    if (folder == nullptr) return {};
    std::string found;
    while (const dirent* entry = ::readdir(folder)) {
        // card0-HDMI-A-1: the card's name, a dash, the connector's.
        const std::string name = entry->d_name;
        // Only the first dash splits the name, so the dashes within "HDMI-A-1" survive. A bare
        // "card0" has none and is passed over.
        const std::size_t dash = name.find('-');
        if (name.rfind("card", 0) == 0 && dash != std::string::npos &&
            name.substr(dash + 1) == connector) {
            found = classFolder + name + "/edid";
            break;
        }
    }
    ::closedir(folder);
    if (found.empty()) return {};
    std::ifstream file(found, std::ios::binary);
    if (!file) return {};
    // Reads up to the end of the file without asking for its size. A file with no bytes gives an
    // empty vector, the same answer as an unknown connector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>());
}

}  // namespace lv
