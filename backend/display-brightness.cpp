// The external monitor's own brightness, while the built-in panel is off.

#include <cmath>
#include <cstring>

#include "backend/backend-internal.h"
#include "backend/lumenveil-backend.h"

namespace lv::backend {

namespace {

// Each array is a path of property keys, outermost first, handed whole to serviceProperty.
constexpr const char* kNameMatched[] = {"IONameMatched"};
constexpr const char* kProductAttributes[] = {"DisplayAttributes", "ProductAttributes"};
constexpr const char* kDisplayAttributes[] = {"DisplayAttributes"};
constexpr const char* kManufacturerID[] = {"DisplayAttributes", "ProductAttributes",
                                           "LegacyManufacturerID"};
constexpr const char* kProductID[] = {"DisplayAttributes", "ProductAttributes", "ProductID"};
constexpr const char* kSerialNumber[] = {"DisplayAttributes", "ProductAttributes", "SerialNumber"};

constexpr const char* kNeedsActiveMonitor =
    "Brightness control requires an active external monitor.";
constexpr const char* kNotIdentified =
    "Lumenveil could not identify this monitor as a physical external display.";

// An active, online, external display.
bool isActiveExternal(DisplayID display) {
    // Membership in the active list is tested last, after the cheaper refusals. A list that cannot
    // be read counts as not active, so brightness is refused when in doubt.
    DisplayStack& stack = displayStack();
    if (display == 0 || stack.displayIsBuiltin(display) || !stack.displayIsOnline(display)) {
        return false;
    }
    DisplayList active;
    return readActiveList(active) == 0 && active.contains(display);
}

// A readable number equal to `expected`.
bool numberEquals(ServiceRef service, std::span<const char* const> path, std::uint32_t expected) {
    PropertyValue value = displayStack().serviceProperty(service, path);
    // The range tests matter because the cast keeps only the low 32 bits: 0x100000005 would pass
    // for 5, and -1 for 0xFFFFFFFF.
    return value.type == PropertyType::number && value.numberReadable &&
           static_cast<std::uint32_t>(value.number) == expected && value.number >= 0 &&
           value.number <= 0xFFFFFFFFll;
}

// Unlike the monitor count, only a "dispext" framebuffer identifies a monitor here.
bool describedByExternalFramebuffer(ServiceRef service, std::uint32_t vendor, std::uint32_t model,
                                    std::uint32_t serial) {
    DisplayStack& stack = displayStack();
    PropertyValue name = stack.serviceProperty(service, kNameMatched);
    // Comparing seven characters accepts any name that starts with "dispext", such as "dispext0".
    if (name.type != PropertyType::string || std::strncmp(name.text, "dispext", 7) != 0) {
        return false;
    }
    if (stack.serviceProperty(service, kDisplayAttributes).type != PropertyType::dictionary ||
        stack.serviceProperty(service, kProductAttributes).type != PropertyType::dictionary) {
        return false;
    }
    // Vendor and model must both match exactly; only the serial number below may be missing.
    if (!numberEquals(service, kManufacturerID, vendor) ||
        !numberEquals(service, kProductID, model)) {
        return false;
    }
    PropertyValue serialValue = stack.serviceProperty(service, kSerialNumber);
    // A service with no serial, or with serial 0, is accepted on vendor and model alone, whatever
    // serial the display reports. A serial of another type, or an unreadable one, falls through to
    // numberEquals and is refused.
    if (serialValue.type == PropertyType::absent) return true;
    if (serialValue.type == PropertyType::number && serialValue.numberReadable &&
        serialValue.number == 0) {
        return true;
    }
    return numberEquals(service, kSerialNumber, serial);
}

bool hasExternalFramebuffer(std::uint32_t vendor, std::uint32_t model, std::uint32_t serial) {
    DisplayStack& stack = displayStack();
    ServiceIterator iterator;
    if (stack.matchFramebufferServices(iterator) != 0) return false;
    bool found = false;
    while (ServiceRef service = stack.nextService(iterator)) {
        // After a match the remaining services are no longer examined, but the loop still fetches
        // and releases each one before the iterator itself is released.
        if (!found) found = describedByExternalFramebuffer(service, vendor, model, serial);
        stack.releaseService(service);
    }
    stack.releaseIterator(iterator);
    return found;
}

}  // namespace

// Runs the checks in order and stops at the first that fails, leaving that check's sentence in
// message. On success message is not touched, so the entry points below clear it first. Every call
// asks the stack afresh except for the cached brightness table.
int validateBrightnessTarget(DisplayID display, char* message, std::size_t size) {
    if (!isActiveExternal(display)) {
        fail(message, size, "%s", kNeedsActiveMonitor);
        return 1;
    }
    if (!loadBrightnessAPI().available()) {
        fail(message, size,
             "Native monitor brightness controls are unavailable on this %s version.",
             displayStack().words().platform);
        return 1;
    }
    DisplayStack& stack = displayStack();
    std::uint32_t vendor = stack.displayVendorNumber(display);
    std::uint32_t model = stack.displayModelNumber(display);
    std::uint32_t serial = stack.displaySerialNumber(display);
    // A zero vendor or model cannot identify a monitor, so it is refused before the framebuffer
    // search. A zero serial is allowed and then matches a service whose serial is absent or 0.
    if (vendor == 0 || model == 0 || !hasExternalFramebuffer(vendor, model, serial)) {
        fail(message, size, "%s", kNotIdentified);
        return 1;
    }
    // Only the lowest bit decides: 3 passes, 2 is refused. The whole value goes to
    // brightnessFailure, whose sentence, if there is one, replaces the general one.
    if (std::int32_t can = stack.canChangeBrightness(display); (can & 1) == 0) {
        if (std::optional<std::string> why = stack.brightnessFailure(display, can)) {
            fail(message, size, "%s", why->c_str());
        } else {
            fail(message, size, "This monitor does not support native %s brightness controls.",
                 stack.words().platform);
        }
        return 1;
    }
    return 0;
}

}  // namespace lv::backend

using namespace lv;
using namespace lv::backend;

// Picks the display whose brightness should be driven, or 0 when there is none, a list cannot be
// read or a built-in display is active. The main display is preferred; otherwise the first valid
// one in active-list order is taken.
extern "C" std::uint32_t LVPreferredBrightnessDisplay() noexcept {
    DisplayList active;
    if (readActiveList(active) != 0 || firstBuiltin(active) != 0) return 0;
    DisplayID candidate = 0;
    DisplayID main = displayStack().mainDisplay();
    if (validateBrightnessTarget(main, nullptr, 0) == 0) {
        candidate = main;
    } else {
        for (std::uint32_t i = 0; i < active.count && candidate == 0; ++i) {
            // The main display has just been refused, so it is not validated a second time.
            if (active.ids[i] != main && validateBrightnessTarget(active.ids[i], nullptr, 0) == 0) {
                candidate = active.ids[i];
            }
        }
    }
    if (candidate == 0) return 0;
    // Brightness is only redirected while no built-in display is active; check once more.
    if (readActiveList(active) != 0 || firstBuiltin(active) != 0) return 0;
    return candidate;
}

extern "C" int LVReadExternalBrightness(std::uint32_t display, float* value, char* message,
                                        std::size_t messageSize) noexcept {
    clearMessage(message, messageSize);
    if (value == nullptr) {
        fail(message, messageSize, "No destination was supplied for monitor brightness.");
        return 1;
    }
    if (validateBrightnessTarget(display, message, messageSize) != 0) return 1;
    // Starting from NaN means that a stack reporting success without storing a level is caught by
    // the isfinite test below.
    float level = std::nanf("");
    if (std::int32_t error = displayStack().getBrightness(display, level); error != 0) {
        if (std::optional<std::string> why = displayStack().brightnessFailure(display, error)) {
            fail(message, messageSize, "%s", why->c_str());
        } else {
            fail(message, messageSize, "%s could not read this monitor's brightness (error %d).",
                 displayStack().words().confirmer, error);
        }
        return 1;
    }
    // Out-of-range levels are refused, not clamped: 1.2 is a failure. *value is written only after
    // this test, so the caller's variable keeps its old content on every failure.
    if (!std::isfinite(level) || level < 0 || level > 1) {
        fail(message, messageSize, "The monitor returned an invalid brightness value.");
        return 1;
    }
    *value = level;
    return 0;
}

// Checks the value before questioning the stack, then the display, and returns 0 only when
// setBrightness reports no error.
extern "C" int LVSetExternalBrightness(std::uint32_t display, float value, char* message,
                                       std::size_t messageSize) noexcept {
    clearMessage(message, messageSize);
    // isfinite is needed beside the range tests, because NaN compares false with both 0 and 1 and
    // would slip through them.
    if (!std::isfinite(value) || value < 0 || value > 1) {
        fail(message, messageSize, "Monitor brightness must be a finite value between 0 and 1.");
        return 1;
    }
    if (value == 0) value = 0;  // negative zero counts as zero
    if (validateBrightnessTarget(display, message, messageSize) != 0) return 1;
    // Validation walks the framebuffer services after its own active check, so the display is
    // checked again right before the change to shorten the time in which it could vanish.
    if (!isActiveExternal(display)) {
        fail(message, messageSize,
             "The external monitor disconnected before brightness could change.");
        return 1;
    }
    if (std::int32_t error = displayStack().setBrightness(display, value); error != 0) {
        // The stack's own explanation is preferred; the general sentence with the error number is
        // used only when it has none.
        if (std::optional<std::string> why = displayStack().brightnessFailure(display, error)) {
            fail(message, messageSize, "%s", why->c_str());
        } else {
            fail(message, messageSize, "%s could not set this monitor's brightness (error %d).",
                 displayStack().words().confirmer, error);
        }
        return 1;
    }
    return 0;
}
