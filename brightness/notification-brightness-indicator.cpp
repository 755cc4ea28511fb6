#include "brightness/notification-brightness-indicator.h"

#include <cmath>
#include <iostream>

#include "platform/linux/sd-bus-library.h"

namespace lv {

namespace {

// A notification service answers at once; a stuck one must not hold the keys up for long.
constexpr std::uint64_t kCallTimeoutUs = 500'000;
// How long the notification stays, where the service honours it.
constexpr std::int32_t kShownMs = 1500;

}  // namespace

NotificationBrightnessIndicator::NotificationBrightnessIndicator(
    std::function<std::optional<std::string>(std::uint32_t)> nameOf)
    : nameOf_(std::move(nameOf)) {}

NotificationBrightnessIndicator::~NotificationBrightnessIndicator() {
    if (bus_ != nullptr) sdbus::library()->closeUnref(bus_);
}

void NotificationBrightnessIndicator::show(float value, std::uint32_t displayID) {
    const sdbus::Library* lib = sdbus::library();
    if (lib == nullptr) return;
    if (bus_ == nullptr) {
        if (lib->openUser(&bus_) < 0) {
            bus_ = nullptr;
            return;
        }
        lib->setMethodCallTimeout(bus_, kCallTimeoutUs);
    }
    const std::string name = nameOf_ ? nameOf_(displayID).value_or("External display")
                                     : std::string("External display");
    // Rounded as the on-screen indicator rounds it: halves away from zero.
    const long percent = std::lround(value * 100);
    const std::string body = "Brightness " + std::to_string(percent) + "%";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Hints: transient (not kept in the message list), the level for services that draw a
    // gauge, and the tag with which some services replace a notification in place.
    int r = lib->callMethod(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i", "Lumenveil",
        shownID_, "org.lumenveil.Lumenveil", name.c_str(), body.c_str(), 0, 4, "transient", "b", 1,
        "urgency", "y", std::uint8_t{0}, "value", "i", static_cast<std::int32_t>(percent),
        "x-canonical-private-synchronous", "s", "lumenveil-brightness", kShownMs);
    std::uint32_t id = 0;
    if (r >= 0) r = lib->messageRead(reply, "u", &id);
    if (r >= 0) {
        shownID_ = id;
    } else if (!failureSaid_) {
        failureSaid_ = true;
        std::cerr << "The brightness indicator cannot be shown: no desktop notification service "
                     "answers on the session bus.\n";
    }
    lib->errorFree(&error);
    if (reply != nullptr) lib->messageUnref(reply);
}

}  // namespace lv
