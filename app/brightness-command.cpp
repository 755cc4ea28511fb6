#include "app/brightness-command.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/display-stack-choice.h"
#include "app/output.h"
#include "backend/display-stack.h"
#include "backend/lumenveil-backend.h"

namespace lv {

std::optional<float> parseBrightness(const std::string& text) {
    // strtod would skip leading white space, so " 0.5" has to be refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    // The range is checked before the narrowing to float, which would round 1.00000001 to 1
    // and -1e-50 to -0.
    double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use; "0.5x" leaves a rest and is refused.
    if (end != text.c_str() + text.size()) return std::nullopt;
    // strtod also accepts "nan", which would pass both comparisons, so finiteness needs its own
    // test.
    if (!std::isfinite(value) || value < 0 || value > 1) return std::nullopt;
    return static_cast<float>(value);
}

std::string brightnessJSON(float brightness, std::uint32_t displayID,
                           const std::optional<std::string>& monitor) {
    char digits[32];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, brightness);
    double shortest =
        error == std::errc() ? std::strtod(std::string(digits, end).c_str(), nullptr) : brightness;
    nlohmann::json object{{"brightness", shortest}, {"displayID", displayID}};
    if (monitor) object["monitor"] = *monitor;
    return object.dump();
}

namespace {

// With the panel off, the monitor the keys would drive may be unreachable for a reason of the
// stack's own (DDC/CI switched off, no I2C device node): that sentence says more than "no
// target".
std::optional<std::string> monitorBrightnessProblem() {
    DisplayStatus status{};
    char ignored[512] = {};
    // While the panel is on, or its state cannot be read, the general sentence applies.
    if (LVReadDisplayStatus(0, &status, ignored, sizeof ignored) != 0 ||
        status.builtinActive != 0) {
        return std::nullopt;
    }
    DisplayStack& stack = displayStack();
    DisplayID main = stack.mainDisplay();
    // Asking about brightness makes sense only for an external main display and a stack that has
    // the entry for it.
    if (main == 0 || stack.displayIsBuiltin(main) ||
        !stack.hasPrivateEntry(PrivateEntry::canChangeBrightness)) {
        return std::nullopt;
    }
    std::int32_t can = stack.canChangeBrightness(main);
    if ((can & 1) != 0) return std::nullopt;
    return stack.brightnessFailure(main, can);
}

// The name of the monitor driven, when it is not the main one (whose brightness cannot be
// reached): the user should know which screen changed.
std::optional<std::string> standInMonitorName(std::uint32_t target) {
    DisplayStack& stack = displayStack();
    if (stack.mainDisplay() == target) return std::nullopt;
    std::optional<ToolkitScreen> screen = stack.toolkitScreen(target);
    if (screen && !screen->name.empty()) return screen->name;
    return "display " + std::to_string(target);
}

}  // namespace

int runBrightnessCommand(const CommandLine& commandLine) {
    std::string error;
    if (int status = installDisplayStackForCommand(error); status != 0) {
        return reportFailure(error, status);
    }
    std::uint32_t target = LVPreferredBrightnessDisplay();
    if (target == 0) {
        if (std::optional<std::string> why = monitorBrightnessProblem()) return reportFailure(*why);
        return reportFailure(
            "No supported external brightness target. The built-in screen must "
            "be off.");
    }
    char message[512] = {};
    if (std::optional<std::string> requested = commandLine.option("--brightness-set")) {
        std::optional<float> value = parseBrightness(*requested);
        if (!value) return reportFailure("Brightness must be a number from 0 to 1.");
        if (LVSetExternalBrightness(target, *value, message, sizeof message) != 0) {
            return reportFailure(message);
        }
    }
    float brightness = 0;
    if (LVReadExternalBrightness(target, &brightness, message, sizeof message) != 0) {
        return reportFailure(message);
    }
    return printResult(brightnessJSON(brightness, target, standInMonitorName(target)));
}

}  // namespace lv
