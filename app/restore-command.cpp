#include "app/restore-command.h"

#include "app/change-command.h"
#include "app/display-stack-choice.h"
#include "app/output.h"
#include "app/remote-commands.h"
#include "recovery/recovery-coordinator.h"

namespace lv {

int runRestoreCommand(const PreferencesStore& preferences, std::uint32_t cachedID) {
    std::string error;
    if (int status = installDisplayStackForCommand(error); status != 0) {
        return reportFailure(error, status);
    }
    // Published first, so that a switch-off in flight undoes itself. Nothing here stops the
    // restore: a folder or a store that cannot be used is reported, and the panel comes back.
    try {
        RecoveryCoordinator::requestRestore();
    } catch (const CoordinationUnavailable&) {
        // The change below meets the same folder and says so.
    } catch (const DisplayFailure& failure) {
        reportFailure(failure.message());
    }
    postNotification("restore");  // nobody may be listening; that is fine
    int status = runLockedChange(true, cachedID);
    // The app must not switch the panel off again when it next sees the monitor (the restore
    // request holds it back meanwhile).
    if (!preferences.set("AutomaticSwitching", false, error)) reportFailure(error);
    return status;
}

}  // namespace lv
