/*
 * Holds at most one keep-screen-on request, with assertionID_ as the sole record of whether it is
 * held. Both start() and setEnabled() go through apply(), which acquires or releases, and then
 * store the outcome and report it. In contrast, stop() releases without storing, so the remembered
 * choice survives. Backend failures end up as text in message_ instead of reaching the caller.
 */
#include "keepawake/keep-awake.h"

#include <cstdio>

namespace lv {

namespace {

// " (error 0x<status in lower-case hex>)."
std::string errorEnding(std::uint32_t status) {
    // A 32-bit status needs at most eight hex digits and the terminator; 255 gives "ff".
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", status);
    return std::string(" (error 0x") + hex + ").";
}

std::string failureText(const std::string& action, std::uint32_t status,
                        const std::string& cause) {
    return "The desktop could not " + action + (cause.empty() ? "" : ": " + cause) +
           errorEnding(status);
}

}  // namespace

KeepAwakeFailure::KeepAwakeFailure(const std::string& action, std::uint32_t status,
                                   std::string cause)
    : std::runtime_error(failureText(action, status, cause)),
      cause_(std::move(cause)),
      status_(status) {}

KeepAwake::KeepAwake(PreferencesStore preferences,
                     std::shared_ptr<KeepAwakeAssertionBackend> backend)
    : preferences_(std::move(preferences)), backend_(std::move(backend)) {}

KeepAwake::~KeepAwake() {
    if (!assertionID_) return;
    try {
        backend_->release(*assertionID_);
    } catch (const std::exception&) {
        // Nothing more can be done at this point; the desktop drops it when we exit.
    }
}

void KeepAwake::apply(bool wish) {
    message_.reset();
    if (wish) {
        // A second acquire would overwrite the only ID by which the first request can be released.
        if (assertionID_) return;
        try {
            assertionID_ = backend_->acquire();
        } catch (const KeepAwakeFailure& failure) {
            // Said once: the failure's own text would repeat "could not keep the screen on".
            message_ = "Could not keep the screen on" +
                       (failure.cause().empty() ? "" : ": " + failure.cause()) +
                       errorEnding(failure.status());
        } catch (const std::exception& failure) {
            message_ = std::string("Could not keep the screen on: ") + failure.what();
        }
        return;
    }
    if (!assertionID_) return;
    try {
        backend_->release(*assertionID_);
        // Reached only when release() did not throw. After a failure the ID stays, so state()
        // still reports on and a later call can try again.
        assertionID_.reset();
    } catch (const std::exception& failure) {
        message_ = std::string("Keep Screen On is still on. Try turning it off again or quit "
                               "Lumenveil. ") +
                   failure.what();
    }
}

void KeepAwake::report() {
    if (onState_) onState_(state());
}

void KeepAwake::setEnabled(bool enabled) {
    apply(enabled);
    // The preference says what holds, not what was asked: a failed switch-on stores false.
    std::string ignored;
    preferences_.set(preferenceKey, assertionID_.has_value(), ignored);
    report();
}

void KeepAwake::start(StateHandler onState) {
    onState_ = std::move(onState);
    if (started_) {
        report();
        return;
    }
    started_ = true;
    // Going through setEnabled() means that a failed acquire at launch also replaces a remembered
    // true with false.
    setEnabled(preferences_.read().boolean(preferenceKey).value_or(false));
}

void KeepAwake::stop() {
    // Lets a later start() apply the stored choice again.
    started_ = false;
    apply(false);
    report();
}

}  // namespace lv
