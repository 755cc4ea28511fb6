#include "app/change-command.h"

#include <string>

#include "app/display-stack-choice.h"
#include "app/output.h"
#include "backend/lumenveil-backend.h"
#include "recovery/recovery-coordinator.h"

namespace lv {

namespace {

bool restoreRequestedOrSleeping() {
    return RecoveryCoordinator::restoreToken().has_value() ||
           RecoveryCoordinator::folder().hasEntry("sleeping");
}

}  // namespace

int runChangeRoutine(bool enabled, std::uint32_t cachedID) {
    if (!enabled && restoreRequestedOrSleeping()) {
        return reportFailure("Display-off canceled by a restore request.");
    }
    char message[1024] = {};
    int result = LVSetBuiltinEnabled(enabled ? 1 : 0, cachedID, message, sizeof message);
    // A restore published while the panel was going off wins: bring it straight back.
    if (!enabled && RecoveryCoordinator::restoreToken().has_value()) {
        if (LVSetBuiltinEnabled(1, cachedID, message, sizeof message) != 0) {
            return reportFailure(message);
        }
        return kExitFailure;
    }
    if (result == 0) {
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
    if (!installChosenDisplayStack(error)) return reportFailure(error, kExitUsage);
    try {
        return RecoveryCoordinator::withMutationLock(
            [&] { return runChangeRoutine(*direction == "on", cachedID); });
    } catch (const DisplayFailure& failure) {
        return reportFailure(failure.message());
    }
}

}  // namespace lv
