#pragma once

// "Keep Screen On": one request to the desktop that keeps the screens from idling, held while
// the option is on, with the choice remembered across launches.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/runtime/preferences-store.h"

namespace lv {

struct KeepAwakeState {
    bool enabled = false;
    std::optional<std::string> message;

    bool operator==(const KeepAwakeState&) const = default;
};

// Creates and releases the desktop's keep-screen-on request. Failures throw an exception whose
// what() is the user-facing description.
class KeepAwakeAssertionBackend {
public:
    virtual ~KeepAwakeAssertionBackend() = default;
    virtual std::uint32_t acquire() = 0;
    // Releasing a request the desktop no longer knows succeeds.
    virtual void release(std::uint32_t assertionID) = 0;
};

// "The desktop could not <action> (error 0x<status in lower-case hex>).", or with what caused
// it: "The desktop could not <action>: <cause> (error 0x…)."
class KeepAwakeFailure : public std::runtime_error {
public:
    KeepAwakeFailure(const std::string& action, std::uint32_t status, std::string cause = {});
    const std::string& cause() const { return cause_; }
    std::uint32_t status() const { return status_; }

private:
    std::string cause_;
    std::uint32_t status_;
};

class KeepAwake {
public:
    static constexpr const char* preferenceKey = "KeepScreenOnIndefinitely";
    using StateHandler = std::function<void(const KeepAwakeState&)>;

    KeepAwake(PreferencesStore preferences, std::shared_ptr<KeepAwakeAssertionBackend> backend);
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // Starts reporting to `onState`; the first start applies the remembered choice.
    void start(StateHandler onState);
    void setEnabled(bool enabled);
    // Releases the request but keeps the remembered choice for the next launch.
    void stop();

    KeepAwakeState state() const { return {assertionID_.has_value(), message_}; }

private:
    void apply(bool wish);
    void report();

    PreferencesStore preferences_;
    std::shared_ptr<KeepAwakeAssertionBackend> backend_;
    std::optional<std::uint32_t> assertionID_;
    bool started_ = false;
    std::optional<std::string> message_;
    StateHandler onState_;
};

}  // namespace lv
