#include "app/change-command.h"

#include <string>

#include "app/display-stack-choice.h"
#include "app/output.h"
#include "app/time-limit.h"
#include "backend/lumenveil-backend.h"
#include "recovery/panel-off-note.h"
#include "recovery/recovery-coordinator.h"

namespace lv {

namespace {

// Longer than the app's own limit for its helper (12 s), so that the app's limit acts first.
constexpr unsigned kChangeTimeLimitSeconds = 14;

// The request may still be carried out by a display server that paused: never say that the
// change was stopped.
constexpr const char* kHungChange =
    "The display server did not answer the display change within 14 seconds, so it may still "
    "happen. Check the screens, and run lumenveil --restore if the built-in screen stays off.\n";

// A display call that hangs must not keep the display lock for ever.
int runLimitedChange(bool enabled, std::uint32_t cachedID) {
    TimeLimit limit(kChangeTimeLimitSeconds, kHungChange);
    return runChangeRoutine(enabled, cachedID);
}

constexpr const char* kOffCanceled = "Display-off canceled by a restore request.";

bool restoreRequestedOrSleeping() {
    return RecoveryCoordinator::restoreToken().has_value() ||
           RecoveryCoordinator::folder().hasHeldEntry(kSleepingEntry);
}

}  // namespace

int runChangeRoutine(bool enabled, std::uint32_t cachedID) {
    char message[1024] = {};
    if (!enabled && restoreRequestedOrSleeping()) {
        // With no panel to keep on, the request is not what stops the change.
        if (LVBuiltinDisplayFound(cachedID, message, sizeof message) == 0) {
            return reportFailure(message);
        }
        return reportFailure(kOffCanceled);
    }
    int result = LVSetBuiltinEnabled(enabled ? 1 : 0, cachedID, message, sizeof message);
    // A restore published while the panel was going off wins: bring it straight back.
    if (!enabled && RecoveryCoordinator::restoreToken().has_value()) {
        if (LVSetBuiltinEnabled(1, cachedID, message, sizeof message) != 0) {
            return reportFailure(message);
        }
        panel_off_note::clear();
        return reportFailure(std::string(kOffCanceled) + " The built-in screen is on again.");
    }
    if (result == 0) {
        // Kept outside the session: a desktop may store the dark panel as the user's layout.
        if (enabled) {
            panel_off_note::clear();
        } else {
            panel_off_note::write();
        }
        return printResult(enabled ? "Built-in display restored." : "Built-in display turned off.");
    }
    return reportFailure(message);
}

int runSetCommand(const CommandLine& commandLine, std::uint32_t cachedID) {
    std::optional<std::string> direction = commandLine.option("--set");
    if (direction != "on" && direction != "off") {
        return reportFailure("Expected --set on or off", kExitUsage);
    }
    std::string error;
    if (int status = installDisplayStackForCommand(error); status != 0) {
        return reportFailure(error, status);
    }
    return runLockedChange(*direction == "on", cachedID);
}

int runLockedChange(bool enabled, std::uint32_t cachedID) {
    try {
        return RecoveryCoordinator::withMutationLock(
            [&] { return runLimitedChange(enabled, cachedID); });
    } catch (const CoordinationUnavailable& failure) {
        reportFailure(failure.message());
        if (!enabled) return kExitFailure;
        // Nothing to coordinate with matters more than the panel.
        return runLimitedChange(true, cachedID);
    } catch (const LockBusy& failure) {
        if (!enabled) return reportFailure(failure.message());
        // The holder may be stopped (Ctrl+Z) and never let go. Switching on is safe to repeat,
        // and a switch-off that holds the lock undoes itself once it sees the restore request.
        reportFailure(
            "Another display change has held the display lock for 4 seconds; Lumenveil turns the "
            "built-in screen on without waiting for it.");
        return runLimitedChange(true, cachedID);
    } catch (const DisplayFailure& failure) {
        return reportFailure(failure.message());
    }
}

}  // namespace lv
