// The EDIDs that tests give their displays read back, through the project's own parser, as the
// identity they were made from.

#include "support/edid-builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/edid.h"

namespace lv::test {
namespace {

TEST(EdidBuilder, ComposedEdidsReadBackAsTheirIdentity) {
    struct Case {
        MonitorIdentity identity;
        std::uint32_t vendorNumber;  // the three letters, five bits each, "A" = 1
    };
    const Case cases[] = {
        {{"LVM", 0x2701, 10001, "Lumen 27"}, 12u << 10 | 22u << 5 | 13u},
        {{"AAA", 0x0000, 0, std::nullopt}, 1u << 10 | 1u << 5 | 1u},
        // Largest numbers, and a name that fills its 13 bytes with no line feed.
        {{"ZZZ", 0xFFFF, 0xFFFFFFFF, "ABCDEFGHIJKLM"}, 26u << 10 | 26u << 5 | 26u},
        // Bytes that differ, so that a swapped byte order shows.
        {{"LVP", 0x0C01, 0x12345678, "a-b c.d"}, 12u << 10 | 22u << 5 | 16u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity.manufacturer);
        std::vector<std::uint8_t> edid = composeEdid(c.identity);
        ASSERT_EQ(edid.size(), 128u);
        EXPECT_EQ(std::accumulate(edid.begin(), edid.end(), 0u) % 256, 0u);
        std::string whyNot;
        std::optional<EdidIdentity> read = parseEdid(edid, &whyNot);
        ASSERT_TRUE(read.has_value()) << whyNot;
        EXPECT_EQ(read->manufacturer, c.identity.manufacturer);
        EXPECT_EQ(read->vendorNumber, c.vendorNumber);
        EXPECT_EQ(read->productCode, c.identity.productCode);
        EXPECT_EQ(read->serialNumber, c.identity.serialNumber);
        EXPECT_EQ(read->monitorName, c.identity.name);
        EXPECT_EQ(read->serialText, std::nullopt);
        EXPECT_TRUE(read->baseChecksumValid);
        EXPECT_EQ(read->extensionCount, 0u);
    }
}

TEST(EdidBuilder, RefusesWhatAnEdidCannotHoldInOneSentence) {
    struct Case {
        const char* why;
        MonitorIdentity identity;
    };
    const Case cases[] = {
        {"lower-case letters", {"lvm", 1, 1, std::nullopt}},
        {"two letters", {"LV", 1, 1, std::nullopt}},
        {"four letters", {"LVMX", 1, 1, std::nullopt}},
        {"a digit", {"L1M", 1, 1, std::nullopt}},
        {"a name of 14 characters", {"LVM", 1, 1, "ABCDEFGHIJKLMN"}},
        {"an empty name", {"LVM", 1, 1, ""}},
        {"a line feed in the name", {"LVM", 1, 1, "Lumen\n27"}},
        {"a Latin-1 byte in the name", {"LVM", 1, 1, "Lumen \xe9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            composeEdid(c.identity);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& problem) {
            std::string sentence = problem.what();
            EXPECT_EQ(sentence.find('\n'), std::string::npos) << sentence;
            EXPECT_EQ(sentence.back(), '.') << sentence;
        }
    }
}

}  // namespace
}  // namespace lv::test
