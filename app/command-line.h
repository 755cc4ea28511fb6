#pragma once

// The entry point's view of its arguments and the values every role shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/preferences-store.h"

namespace lv {

class CommandLine {
public:
    CommandLine() = default;
    explicit CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

    const std::vector<std::string>& arguments() const { return arguments_; }
    bool empty() const { return arguments_.empty(); }

    // An option is given when any argument equals it exactly, wherever it stands.
    bool given(std::string_view name) const;
    // The argument right after the first one equal to `name`; nothing when `name` is absent
    // or last.
    std::optional<std::string> option(std::string_view name) const;

private:
    std::vector<std::string> arguments_;
};

// Decimal numbers with at most one leading sign. For the unsigned form a "-" sign parses only
// with the value zero.
std::optional<std::uint32_t> parseUnsigned32(std::string_view text);
std::optional<std::int32_t> parseSigned32(std::string_view text);

// The built-in display ID the running app remembered for this boot session, else 0.
std::uint32_t savedBuiltinID(const Preferences& preferences, const std::string& sessionID);
// --builtin-id when it parses, else the saved ID.
std::uint32_t cachedBuiltinID(const CommandLine& commandLine, std::uint32_t savedID);

// Computed once at start-up, before dispatch, in this order.
struct ProcessValues {
    CommandLine commandLine;
    PreferencesStore preferences;
    std::uint32_t savedID = 0;
    std::uint32_t cachedID = 0;
};

ProcessValues computeProcessValues(int argc, char** argv);

// The preference keys that the running app writes and the entry point reads.
inline constexpr const char* kCachedDisplaySessionKey = "CachedDisplaySession";
inline constexpr const char* kCachedBuiltinDisplayIDKey = "CachedBuiltinDisplayID";

}  // namespace lv
