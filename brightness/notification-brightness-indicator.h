#pragma once

// The brightness indicator on Wayland, where a client cannot place a window of its own on a
// given screen: a transient desktop notification (org.freedesktop.Notifications) with the
// monitor's name and level, each replacing the one before, so that a held key shows one
// notification that follows it. GNOME Shell keeps its own on-screen display to its settings
// daemon, so a notification is what an app may show there.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "brightness/brightness-keys.h"

struct sd_bus;

namespace lv {

class NotificationBrightnessIndicator : public BrightnessIndicator {
public:
    // `nameOf` gives a display's name as the user knows it; nothing for an unknown display.
    explicit NotificationBrightnessIndicator(
        std::function<std::optional<std::string>(std::uint32_t)> nameOf);
    ~NotificationBrightnessIndicator() override;
    NotificationBrightnessIndicator(const NotificationBrightnessIndicator&) = delete;
    NotificationBrightnessIndicator& operator=(const NotificationBrightnessIndicator&) = delete;

    // Shows, or updates, the notification. Without a notification service nothing is shown
    // and the brightness change stands; that is said once on standard error.
    void show(float value, std::uint32_t displayID) override;

private:
    std::function<std::optional<std::string>(std::uint32_t)> nameOf_;
    sd_bus* bus_ = nullptr;
    std::uint32_t shownID_ = 0;  // the notification on screen, which the next one replaces
    bool failureSaid_ = false;
};

}  // namespace lv
