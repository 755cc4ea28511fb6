// Switching the built-in panel off and on, with confirmation and rollback.

#include "backend/backend-internal.h"
#include "backend/lumenveil-backend.h"
#include "backend/display-snapshot.h"
#include "platform/runtime/clock.h"

namespace lv::backend {

namespace {

// Switches the panel off in two steps, topology and then power, and on in the reverse order,
// repeating the attempt. LVSetBuiltinEnabled refuses on the first obstacle in the status;
// otherwise it makes each change and lets confirmOff re-read the active list until the change
// shows. If a step fails or stays unconfirmed, rollBack notes the current state and calls restore.
// A call's 0 status alone never counts as success: the display lists must agree.
constexpr std::int64_t kVerifyStepMs = 100;
// A display server that answers once a change is made may still publish it a moment later (a
// compositor over X11 learns it from the X server's event): it is read again this often.
constexpr std::int64_t kQuickStepMs = 10;
constexpr std::int64_t kFirstPowerOnWaitMs = 300;
constexpr std::int64_t kRestoreAttemptWaitMs = 400;
// Counted in steps of kVerifyStepMs: 8 x 100 ms gives the topology change 800 ms to show, and the
// 6 power checks give 600 ms.
constexpr int kTopologyChecks = 8;
constexpr int kPowerChecks = 6;
// With kRestoreAttemptWaitMs after each attempt, 7 x 400 ms is 2.8 s of waiting, or 3.1 s with the
// first power-on wait, before restore gives up.
constexpr int kRestoreAttempts = 7;

constexpr const char* kPowerManagement[] = {"IOPowerManagement"};
constexpr const char* kCurrentPowerState[] = {"IOPowerManagement", "CurrentPowerState"};

}  // namespace

// Runs one configuration transaction and returns its first error. A result of 0 means the stack
// accepted the change, so callers still check the display lists.
std::int32_t configureTopology(DisplayID display, bool enabled) {
    DisplayStack& stack = displayStack();
    if (display == 0 || !loadAPI().configure) return kCGErrorIllegalArgument;
    ConfigRef config = 0;
    if (std::int32_t error = stack.beginDisplayConfiguration(config); error != 0) return error;
    if (config == 0) return kCGErrorFailure;
    if (std::int32_t status = stack.configureDisplayEnabled(config, display, enabled);
        status != 0) {
        // A configuration that was begun must be ended: completed below, or cancelled here when
        // the change is refused.
        stack.cancelDisplayConfiguration(config);
        return status;
    }
    return stack.completeDisplayConfigurationForSession(config);
}

// Returns 1 when the panel is off and a monitor is still in use, 0 otherwise. An active list with
// one physical monitor gives 1; the same list with the panel in it gives 0.
int verifyActive(DisplayID display) {
    DisplayList active;
    // A failed read or an empty list proves nothing about the panel, so it does not confirm the
    // switch-off.
    if (readActiveList(active) != 0 || active.count == 0) return 0;
    if (active.contains(display)) return 0;
    // Catches a panel that is still active under an ID other than the one asked about.
    if (firstBuiltin(active) != 0) return 0;
    return countPhysicalExternals(active.ids, active.count) >= 1 ? 1 : 0;
}

std::int32_t requestPower(std::uint32_t state, DisplayID* panelID) {
    // Cleared first, so that after an early return the caller does not go on with an ID from a
    // previous request.
    if (panelID != nullptr) *panelID = 0;
    const DisplayAPI& loaded = loadAPI();
    if (!loaded.open || !loaded.powerChange) return kIOReturnUnsupported;
    DisplayStack& stack = displayStack();
    ServiceRef service = copyBuiltinService();
    if (service == 0) return kIOReturnNotFound;
    FramebufferHandle handle = 0;
    std::int32_t opened = stack.framebufferOpen(service, handle);
    // The service is needed only for opening; releasing it before the result is checked covers
    // both outcomes.
    stack.releaseService(service);
    if (opened != 0) return opened;
    if (handle == 0) return kIOReturnError;
    if (panelID != nullptr && loaded.getID) stack.framebufferGetID(handle, *panelID);
    return stack.framebufferRequestPowerChange(handle, state);
}

// Returns -1 when there is no panel service or no readable state. The value only goes into
// rollBack's message; no decision rests on it.
int panelPower() {
    DisplayStack& stack = displayStack();
    ServiceRef service = copyBuiltinService();
    if (service == 0) return -1;
    int state = -1;
    if (stack.serviceProperty(service, kPowerManagement).type == PropertyType::dictionary) {
        PropertyValue current = stack.serviceProperty(service, kCurrentPowerState);
        if (current.type == PropertyType::number && current.numberReadable) {
            state = static_cast<std::int32_t>(current.number);
        }
    }
    stack.releaseService(service);
    return state;
}

namespace {

// The display to bring back into the topology in one restore attempt, or 0.
DisplayID restoreTarget(DisplayID cachedID, DisplayID panelID) {
    DisplayStack& stack = displayStack();
    DisplayList online;
    // Without an online list the cached ID is the best guess; if that is 0, the attempt skips the
    // layout change.
    if (readOnlineList(online) != 0) return cachedID;
    DisplayID target = firstBuiltin(online);
    // IDs can be taken over: if the cached ID is 5 and display 5 is online as an external monitor,
    // 5 is rejected and the framebuffer's ID is tried next.
    if (target == 0 && cachedID != 0 &&
        !(online.contains(cachedID) && !stack.displayIsBuiltin(cachedID))) {
        target = cachedID;
    }
    if (target == 0 && panelID != 0 && stack.displayIsBuiltin(panelID)) target = panelID;
    return target;
}

}  // namespace

// Nothing relights a panel that a client darkened when the lid opens, so the panel is lit
// whatever the lid says; success means it is seen lit.
int restore(DisplayID cachedID, char* message, std::size_t size) {
    if (!builtinPresent(cachedID)) {
        failNoBuiltin(message, size);
        return 1;
    }
    DisplayID panelID = 0;
    // Power comes before layout, and this call also supplies the panel ID that restoreTarget falls
    // back on.
    std::int32_t panelStatus = requestPower(1, &panelID);
    const bool doneOnReturn = displayStack().changesDoneOnReturn();
    if (!doneOnReturn) sleepMs(kFirstPowerOnWaitMs);
    // Stays a failure in the final message if no attempt finds a display to enable.
    std::int32_t layoutStatus = kCGErrorFailure;
    // Needs both an active built-in display and an accepted power request. panelStatus is captured
    // by reference, so after a refused first request only a later accepted one can make this true.
    auto lit = [&] {
        DisplayList active;
        return readActiveList(active) == 0 && firstBuiltin(active) != 0 && panelStatus == 0;
    };
    for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
        if (DisplayID target = restoreTarget(cachedID, panelID); target != 0) {
            layoutStatus = configureTopology(target, true);
        }
        if (lit()) return 0;
        // The power request is repeated after the third and fifth attempts only; the other
        // attempts redo just the layout.
        if (attempt == 2 || attempt == 4) panelStatus = requestPower(1, &panelID);
        if (!doneOnReturn) {
            sleepMs(kRestoreAttemptWaitMs);
            continue;
        }
        // Waits the same 400 ms as above, but in up to 40 steps of 10 ms, so success is noticed
        // sooner.
        for (std::int64_t waited = 0; waited < kRestoreAttemptWaitMs; waited += kQuickStepMs) {
            sleepMs(kQuickStepMs);
            if (lit()) return 0;
        }
    }
    // The lid is consulted only after every attempt has failed, and only to choose the sentence; a
    // closed lid does not prevent the attempts.
    if (lidClosed() == 1) {
        fail(message, size,
             "%s does not turn the built-in screen on while the lid is closed. Open the lid, then "
             "restore it again.",
             displayStack().words().confirmer);
        return 1;
    }
    if (std::optional<std::string> reason = displayStack().failureReason()) {
        fail(message, size, "%s", reason->c_str());
        return 1;
    }
    fail(message, size,
         "%s has not confirmed that the built-in screen is restored (panel 0x%x, layout %d). "
         "Try the restore shortcut again or close and reopen the lid.",
         displayStack().words().confirmer, static_cast<unsigned>(panelStatus), layoutStatus);
    return 1;
}

namespace {

// Waits for the panel to leave the active set: true on the first of `checks` confirmations.
bool confirmOff(DisplayID display, int checks) {
    const bool quick = displayStack().changesDoneOnReturn();
    // Where changes are done on return, the first look costs no wait. Otherwise each check, the
    // first included, follows a sleep.
    if (quick && verifyActive(display) == 1) return true;
    // The same patience either way, in smaller steps where the change is already made.
    const std::int64_t step = quick ? kQuickStepMs : kVerifyStepMs;
    for (std::int64_t waited = 0; waited < checks * kVerifyStepMs; waited += step) {
        sleepMs(step);
        if (verifyActive(display) == 1) return true;
    }
    return false;
}

// Returns 1 even when the restore succeeds, because the switch-off that was asked for did not
// happen.
int rollBack(DisplayID builtinID, std::int32_t panelStatus, std::int32_t layoutStatus,
             char* message, std::size_t size) {
    // Why the change failed, where the stack can say it, before the restore's calls replace it.
    std::optional<std::string> reason = displayStack().failureReason();
    // Power and topology are read before restore changes both, so the message describes the failed
    // switch-off.
    int ioPowerState = panelPower();
    int topologyOff = verifyActive(builtinID);
    // restore writes into its own buffer, so its sentence can be appended to the one about the
    // failed switch-off.
    char restoreMessage[512] = {};
    if (restore(builtinID, restoreMessage, sizeof restoreMessage) != 0) {
        fail(message, size, "Could not turn the built-in screen off (panel 0x%x, layout %d). %s",
             static_cast<unsigned>(panelStatus), layoutStatus, restoreMessage);
    } else if (reason) {
        fail(message, size, "%s The built-in screen stays on.", reason->c_str());
    } else {
        fail(message, size,
             "%s did not confirm the screen-off change (panel call 0x%x, layout %d, IO power "
             "state %d, topology off %d). The built-in screen was restored.",
             displayStack().words().confirmer, static_cast<unsigned>(panelStatus), layoutStatus, ioPowerState, topologyOff);
    }
    return 1;
}

}  // namespace

}  // namespace lv::backend

using namespace lv;
using namespace lv::backend;

extern "C" int LVSetBuiltinEnabled(int enabled, std::uint32_t cachedID, char* message,
                                   std::size_t messageSize) noexcept {
    clearMessage(message, messageSize);
    loadAPI();
    // Turning on skips the status checks below, so mirroring, a missing monitor or a closed lid
    // does not keep restore from trying.
    if (enabled != 0) return restore(cachedID, message, messageSize);

    DisplayStatus status{};
    // The status call has already written its sentence, so the message is left as it is.
    if (LVReadDisplayStatus(cachedID, &status, message, messageSize) != 0) return 1;
    if (status.builtinID == 0 && !builtinPresent(cachedID)) {
        failNoBuiltin(message, messageSize);
        return 1;
    }
    if (status.externalCount == 0) {
        fail(message, messageSize, "%s", kNoActiveMonitor);
        return 1;
    }
    if (status.lidClosed == 1) {
        fail(message, messageSize, "Open your %s lid before using Lumenveil.",
             displayStack().words().laptop);
        return 1;
    }
    // The status reads an unknown lid as open; the switch-off still wants to know it is open.
    if (status.lidClosed != 0) {
        fail(message, messageSize,
             "Lumenveil cannot tell whether the %s lid is open (neither logind nor the ACPI lid "
             "answers), so it leaves the built-in screen on.",
             displayStack().words().laptop);
        return 1;
    }
    if (status.builtinActive == 0) {
        fail(message, messageSize,
             "The built-in screen is already disconnected. Restore it before switching again.");
        return 1;
    }
    // The number of monitors, the lid, mirroring and an inactive panel have been dealt with by
    // now; what remains is missing display control or no framebuffer service for the panel.
    if (status.canDisable == 0) {
        fail(message, messageSize,
             "Lumenveil could not safely identify the built-in screen controls.");
        return 1;
    }

    DisplayID builtinID = status.builtinID;
    // Reported as the panel status if the topology step fails, since no power request has been
    // made by then.
    std::int32_t panelStatus = kIOReturnNotReady;
    std::int32_t layoutStatus = configureTopology(builtinID, false);
    // An error skips the wait and goes straight to the rollback; only an accepted change is given
    // time to show.
    if (layoutStatus != 0 || !confirmOff(builtinID, kTopologyChecks)) {
        return rollBack(builtinID, panelStatus, layoutStatus, message, messageSize);
    }
    panelStatus = requestPower(0, nullptr);
    // The panel's power state is not read back. Success means the request was accepted and the
    // active list still shows the panel gone with a monitor in use.
    if (panelStatus != 0 || !confirmOff(builtinID, kPowerChecks)) {
        return rollBack(builtinID, panelStatus, layoutStatus, message, messageSize);
    }
    return 0;
}
