/*
 * Checks how command-line text becomes option values and 32-bit numbers, and how the built-in
 * display ID to start from is picked. The number parsers are tried on their own, then the two ID
 * lookups: one takes the ID saved in the preferences, the other lets an option override a
 * remembered ID. Input that cannot be used yields an empty optional or a fallback value.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/command-line.h"

namespace lv {
namespace {

TEST(CommandLine, OptionYieldsTheArgumentAfterTheFirstMatch) {
    CommandLine line({"--status", "--builtin-id", "7", "--builtin-id", "8", "--set"});
    EXPECT_TRUE(line.given("--status"));
    EXPECT_FALSE(line.given("--stat"));
    EXPECT_EQ(line.option("--builtin-id"), "7");
    // The next argument is taken as it stands, even when it looks like an option itself.
    EXPECT_EQ(line.option("--status"), "--builtin-id");
    EXPECT_EQ(line.option("--set"), std::nullopt) << "last argument";
    EXPECT_EQ(line.option("--guardian"), std::nullopt) << "absent";
}

TEST(CommandLine, ParsesUnsigned32) {
    // The whole text has to be one number with at most one sign. "-0" passes while "-7" does not,
    // and 4294967296 is refused where 32-bit arithmetic would wrap it to 0.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"0", 0u},          {"7", 7u},           {"+7", 7u},      {"-0", 0u},
        {"4294967295", 4294967295u}, {"007", 7u}, {"-7", std::nullopt},
        {"4294967296", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"+-1", std::nullopt}, {" 7", std::nullopt}, {"7 ", std::nullopt}, {"0x10", std::nullopt},
        {"x", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseUnsigned32(text), expected) << '"' << text << '"';
    }
}

TEST(CommandLine, ParsesSigned32) {
    // The lowest value is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int
    // before the minus is applied.
    const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
        {"123", 123},       {"-5", -5},          {"+5", 5},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"abc", std::nullopt},
        {"", std::nullopt}, {"1.5", std::nullopt}, {"--5", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseSigned32(text), expected) << '"' << text << '"';
    }
}

TEST(CommandLine, SavedIDComesOnlyFromThisSession) {
    using nlohmann::json;
    struct Case {
        const char* name;
        json stored;
        std::uint32_t expected;
    };
    // A number out of range is clamped, so -3 becomes 0 and 5000000000 becomes 4294967295; a
    // missing or non-numeric ID gives 0.
    const Case cases[] = {
        {"this session", {{"CachedDisplaySession", "boot-a"}, {"CachedBuiltinDisplayID", 5}}, 5},
        {"another session", {{"CachedDisplaySession", "boot-b"}, {"CachedBuiltinDisplayID", 5}}, 0},
        {"session not text", {{"CachedDisplaySession", 1}, {"CachedBuiltinDisplayID", 5}}, 0},
        {"no session", {{"CachedBuiltinDisplayID", 5}}, 0},
        {"ID absent", {{"CachedDisplaySession", "boot-a"}}, 0},
        {"ID not a number", {{"CachedDisplaySession", "boot-a"}, {"CachedBuiltinDisplayID", "5"}}, 0},
        {"ID negative", {{"CachedDisplaySession", "boot-a"}, {"CachedBuiltinDisplayID", -3}}, 0},
        {"ID too large", {{"CachedDisplaySession", "boot-a"}, {"CachedBuiltinDisplayID", 5000000000}},
         4294967295u},
        {"ID beyond 64 bits signed",
         {{"CachedDisplaySession", "boot-a"}, {"CachedBuiltinDisplayID", 18446744073709551615u}},
         4294967295u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(savedBuiltinID(Preferences(c.stored), "boot-a"), c.expected) << c.name;
    }
}

TEST(CommandLine, CachedIDPrefersAValidBuiltinIDOption) {
    // 42 is the remembered ID. An explicit 0 wins over it, so 0 does not count as a missing
    // option, while text that does not parse falls back to 42.
    const std::pair<std::vector<std::string>, std::uint32_t> cases[] = {
        {{"--builtin-id", "7", "--status"}, 7},
        {{"--builtin-id", "0", "--status"}, 0},
        {{"--builtin-id", "x", "--status"}, 42},
        {{"--builtin-id", "", "--status"}, 42},
        {{"--builtin-id", "-1"}, 42},
        {{"--status", "--builtin-id"}, 42},
        {{"--status"}, 42},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(cachedBuiltinID(CommandLine(arguments), 42), expected) << arguments[0];
    }
}

}  // namespace
}  // namespace lv
