/*
 * Checks how a session gets its identity: a usable boot uuid first, then the boot time as seconds
 * and microseconds joined by a dash, then the word "unavailable". The rules are tested with
 * made-up sources, then with files in a temporary folder, and last against the running kernel.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "recovery/session-identity.h"
#include "support/temporary-folder.h"

namespace lv {
namespace {

// Both functions hold copies, so the sources stay valid after the arguments are gone.
SessionSources sources(std::optional<std::string> uuid, std::optional<BootTime> boot) {
    return {[uuid] { return uuid; }, [boot] { return boot; }};
}

TEST(SessionIdentity, FollowsTheFallbackChain) {
    const BootTime boot{1700000000, 5};
    struct Case {
        const char* name;
        std::optional<std::string> uuid;
        std::optional<BootTime> boot;
        std::string expected;
    };
    // Strings with a NUL inside are given their length, or the literal would end at the NUL. Text
    // is cut there before it is judged: "abc" survives, while a leading NUL leaves nothing and
    // falls back. At the upper edge 1022 characters pass and 1023 do not.
    const Case cases[] = {
        {"usable uuid kept as is", "3f2a9C1e-0b1d-4e5f-8a7b-6c5d4e3f2a1b", boot,
         "3f2a9C1e-0b1d-4e5f-8a7b-6c5d4e3f2a1b"},
        {"full-width hex digits", "\xEF\xBC\x91\xEF\xBD\x86-0", boot, "\xEF\xBC\x91\xEF\xBD\x86-0"},
        {"text up to the first NUL", std::string("abc\0zz", 6), boot, "abc"},
        {"non-hex character", "3f2a9c1e-0b1d-4e5f-8a7b-6c5d4e3f2a1g", boot, "1700000000-5"},
        {"line end kept inside", "abc\n", boot, "1700000000-5"},
        {"empty", "", boot, "1700000000-5"},
        {"leading NUL", std::string("\0abc", 4), boot, "1700000000-5"},
        {"invalid UTF-8", "ab\xFF", boot, "1700000000-5"},
        {"longest size allowed", std::string(1022, 'a'), boot, std::string(1022, 'a')},
        {"size above 1023", std::string(1023, 'a'), boot, "1700000000-5"},
        {"uuid unreadable", std::nullopt, boot, "1700000000-5"},
        {"no leading zeros", std::nullopt, BootTime{42, 0}, "42-0"},
        {"nothing readable", std::nullopt, std::nullopt, "unavailable"},
        {"bad uuid, no boot time", "zz", std::nullopt, "unavailable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(computeSessionID(sources(c.uuid, c.boot)), c.expected) << c.name;
    }
}

TEST(SessionIdentity, ReadsTheBootIDFileThenTheBootTime) {
    test::TemporaryFolder folder;
    std::string bootID = folder.file("boot_id");
    std::string stat = folder.file("stat");
    test::writeFile(stat, "cpu  1 2 3\nintr 5\nbtime 1765000000\nprocesses 9\n");

    test::writeFile(bootID, "0b5e3a2c-1d4f-4a6b-9c8d-7e6f5a4b3c2d\n");
    EXPECT_EQ(computeSessionID(sessionSourcesFromFiles(bootID, stat)),
              "0b5e3a2c-1d4f-4a6b-9c8d-7e6f5a4b3c2d")
        << "the line end is dropped";

    // Dropping the line end leaves an empty uuid, so the boot time is used. The btime line carries
    // whole seconds, hence the "-0".
    test::writeFile(bootID, "\n");
    EXPECT_EQ(computeSessionID(sessionSourcesFromFiles(bootID, stat)), "1765000000-0");
    EXPECT_EQ(computeSessionID(sessionSourcesFromFiles(folder.file("missing"), stat)),
              "1765000000-0");

    // A btime that is not a number counts as no boot time at all.
    test::writeFile(stat, "cpu  1 2 3\nbtime x\n");
    EXPECT_EQ(computeSessionID(sessionSourcesFromFiles(folder.file("missing"), stat)),
              "unavailable");
}

TEST(SessionIdentity, ThisBootUsesTheKernelBootID) {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string bootID;
    std::getline(in, bootID);
    // Stops here if the kernel's file could not be read, as an empty string would make the
    // comparison below meaningless.
    ASSERT_FALSE(bootID.empty());
    EXPECT_EQ(sessionID(), bootID);
    EXPECT_EQ(&sessionID(), &sessionID()) << "computed once";
}

}  // namespace
}  // namespace lv
