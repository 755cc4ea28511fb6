#include "app/restore-command.h"

#include "app/change-command.h"
#include "app/display-stack-choice.h"
#include "app/output.h"
#include "app/remote-commands.h"
#include "recovery/recovery-coordinator.h"

namespace lv {

int runRestoreCommand(const PreferencesStore& preferences, std::uint32_t cachedID) {
    std::string error;
    if (!installChosenDisplayStack(error)) return reportFailure(error, kExitUsage);
    // The app must not switch the panel off again when it next sees the monitor. A store that
    // cannot be written is reported, and the restore goes on: the panel matters more.
    if (!preferences.set("AutomaticSwitching", false, error)) reportFailure(error);
    try {
        // Published before waiting for the lock, so that a switch-off in flight undoes itself.
        RecoveryCoordinator::requestRestore();
    } catch (const DisplayFailure& failure) {
        return reportFailure(failure.message());
    }
    postNotification("restore");  // nobody may be listening; that is fine
    try {
        return RecoveryCoordinator::withMutationLock([&] { return runChangeRoutine(true, cachedID); });
    } catch (const DisplayFailure& failure) {
        return reportFailure(failure.message());
    }
}

}  // namespace lv
