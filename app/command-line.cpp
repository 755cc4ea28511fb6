/*
 * Looks up options in the argument list, parses numbers strictly and computes the values that
 * every role starts from. computeProcessValues runs in a fixed order: the arguments and
 * preferences come first, then the saved display ID, and last the cached ID, which falls back on
 * the saved one.
 */
#include "app/command-line.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "recovery/session-identity.h"

namespace lv {

bool CommandLine::given(std::string_view name) const {
    return std::find(arguments_.begin(), arguments_.end(), name) != arguments_.end();
}

std::optional<std::string> CommandLine::option(std::string_view name) const {
    auto it = std::find(arguments_.begin(), arguments_.end(), name);
    // The following argument is returned as it stands, even when it looks like an option itself.
    if (it == arguments_.end() || std::next(it) == arguments_.end()) return std::nullopt;
    return *std::next(it);
}

namespace {

// Splits off one optional sign and parses the remaining digits, all of them, as a magnitude.
std::optional<std::pair<bool, std::uint64_t>> parseMagnitude(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Refuses an empty text, a lone sign and a second sign, as in "--5".
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // from_chars stops at the first non-digit, so "12a" fails the end test; a number beyond 64
    // bits fails the error test.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return std::pair{negative, magnitude};
}

}  // namespace

std::optional<std::uint32_t> parseUnsigned32(std::string_view text) {
    auto parsed = parseMagnitude(text);
    if (!parsed) return std::nullopt;
    auto [negative, magnitude] = *parsed;
    if (magnitude > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // "-0" gives 0, while "-1" is refused instead of wrapping to 4294967295.
    if (negative && magnitude != 0) return std::nullopt;
    return static_cast<std::uint32_t>(magnitude);
}

std::optional<std::int32_t> parseSigned32(std::string_view text) {
    auto parsed = parseMagnitude(text);
    if (!parsed) return std::nullopt;
    auto [negative, magnitude] = *parsed;
    constexpr std::uint64_t largest = std::numeric_limits<std::int32_t>::max();
    // The negative side reaches one further: "-2147483648" passes and "2147483648" does not.
    // Negating in 64 bits keeps that lowest value from overflowing.
    if (magnitude > largest + (negative ? 1 : 0)) return std::nullopt;
    auto value = static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::uint32_t savedBuiltinID(const Preferences& preferences, const std::string& sessionID) {
    std::optional<std::string> session = preferences.string(kCachedDisplaySessionKey);
    // An ID remembered in another session may no longer name the same display, so it counts as
    // unknown.
    if (!session || *session != sessionID) return 0;
    std::int64_t stored = preferences.integer(kCachedBuiltinDisplayIDKey).value_or(0);
    // A stored number outside the range is clamped rather than wrapped: -5 becomes 0, which means
    // no ID.
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(stored, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t cachedBuiltinID(const CommandLine& commandLine, std::uint32_t savedID) {
    std::optional<std::string> given = commandLine.option("--builtin-id");
    if (given && !given->empty()) {
        // An explicit 0 parses and so replaces the saved ID; only a text that does not parse falls
        // back to it.
        if (std::optional<std::uint32_t> id = parseUnsigned32(*given)) return *id;
    }
    return savedID;
}

ProcessValues computeProcessValues(int argc, char** argv) {
    ProcessValues values;
    // With argc 0 there is no program name to skip, and the range stays empty instead of running
    // backwards.
    values.commandLine = CommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    values.savedID = savedBuiltinID(values.preferences.read(), sessionID());
    values.cachedID = cachedBuiltinID(values.commandLine, values.savedID);
    return values;
}

}  // namespace lv
