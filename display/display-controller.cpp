#include "display/display-controller.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "app/command-line.h"
#include "platform/runtime/application-id.h"
#include "platform/runtime/file-descriptor.h"
#include "platform/runtime/uuid.h"

namespace lv {

namespace {

constexpr double kScreenEventDelay = 0.4;
constexpr double kWakeDelay = 2.0;
constexpr double kPollInterval = 2.0;
constexpr double kGuardianReadyTime = 3.0;
constexpr double kGuardianReadyCheck = 0.05;
constexpr const char* kAutomaticSwitchingKey = "AutomaticSwitching";

}  // namespace

DisplayController::DisplayController(MainLoop& loop, DisplayControllerSeams seams)
    : loop_(loop), seams_(std::move(seams)) {
    keepAwake_ = std::make_unique<KeepAwake>(seams_.preferences, seams_.keepAwakeBackend);
    // A queue is created here only when the caller supplied none. The closure keeps a raw pointer
    // to it, so it may be used only while statusQueue_ lives.
    if (!seams_.runOnStatusQueue) {
        statusQueue_ = std::make_unique<SerialQueue>(std::string(kApplicationID) + ".status");
        seams_.runOnStatusQueue = [queue = statusQueue_.get()](std::function<void()> work) {
            queue->async(std::move(work));
        };
    }
}

DisplayController::~DisplayController() = default;

MenuCallbacks DisplayController::menuCallbacks() {
    auto self = shared_from_this();
    MenuCallbacks callbacks;
    callbacks.onToggle = weakly(self, [](DisplayController& c) { c.toggle(); });
    callbacks.onKeepScreenOn =
        weakly(self, [](DisplayController& c, bool on) { c.keepAwake_->setEnabled(on); });
    callbacks.onAutomatic = weakly(self, [](DisplayController& c, bool on) { c.setAutomatic(on); });
    callbacks.onRestore = weakly(self, [](DisplayController& c) { c.emergencyRestore(); });
    callbacks.onBrightnessToggle = weakly(self, [](DisplayController& c, bool on) {
        if (c.seams_.brightnessKeys) c.seams_.brightnessKeys->setEnabled(on);
    });
    callbacks.onBrightnessPermission = weakly(self, [](DisplayController& c) {
        if (c.seams_.brightnessKeys) c.seams_.brightnessKeys->requestPermission();
    });
    callbacks.onQuit = seams_.requestTermination;
    return callbacks;
}

void DisplayController::start() {
    auto self = shared_from_this();
    Preferences stored = seams_.preferences.read();
    cachedID_ = savedBuiltinID(stored, seams_.sessionFolder.sessionID());
    policy_.automatic = stored.boolean(kAutomaticSwitchingKey).value_or(false);
    checkLeftOff_ = seams_.panelLeftOff && seams_.panelLeftOff();
    writeSleepingEntry(false);
    // Watching first: a change from here on is reported, and every read comes after it.
    if (seams_.watchDisplays) {
        observations_.push_back(seams_.watchDisplays(
            weakly(self, [](DisplayController& c) { c.screenEvent(kScreenEventDelay); })));
    }

    menu_ = seams_.createMenu(menuCallbacks());
    keepAwake_->start(weakly(self, [](DisplayController& c, const KeepAwakeState& state) {
        c.menu_->updateKeepAwake(state);
    }));
    if (seams_.brightnessKeys) {
        seams_.brightnessKeys->start(
            weakly(self, [](DisplayController& c, const BrightnessKeyState& state) {
                c.menu_->updateBrightness(state);
            }));
    }
    if (seams_.createHotKey) {
        try {
            hotkey_ = seams_.createHotKey(
                weakly(self, [](DisplayController& c) { c.emergencyRestore(); }));
        } catch (const std::exception& failure) {
            hotKeyNotice_ = std::string("Emergency shortcut unavailable: ") + failure.what();
        }
    }
    if (seams_.watchPower) {
        observations_.push_back(
            seams_.watchPower(weakly(self, [](DisplayController& c) { c.willSleep(); }),
                              weakly(self, [](DisplayController& c) { c.didWake(); })));
    }
    timer_ = loop_.repeat(kPollInterval, weakly(self, [](DisplayController& c) {
                              bool mayBeOff = c.snapshot_ && !c.snapshot_->builtinActive &&
                                              !c.snapshot_->noBuiltin;
                              if (c.ownsOff_ || c.forceRestore_ || mayBeOff) c.refresh();
                          }));
    refresh();
}

void DisplayController::setKeepScreenOn(bool on) { keepAwake_->setEnabled(on); }

void DisplayController::showWindow() {
    if (menu_) menu_->showWindow();
}

void DisplayController::pressBrightnessKey(const BrightnessKeyInput& input) {
    if (seams_.brightnessKeys) seams_.brightnessKeys->press(input);
}

void DisplayController::writeSleepingEntry(bool present) {
    if (!present) {
        seams_.sessionFolder.removeEntry(kSleepingEntry);
        sleepingHold_.reset();
        return;
    }
    try {
        seams_.sessionFolder.writeEntry(kSleepingEntry, "", &sleepingHold_);
    } catch (const DisplayFailure&) {
        // A stale state, which the worker and the guardian tolerate.
    }
}

void DisplayController::willSleep() {
    sleeping_ = true;
    invalidateBrightnessTarget();
    ++stateGeneration_;
    writeSleepingEntry(true);
}

void DisplayController::didWake() {
    sleeping_ = false;
    ++stateGeneration_;
    writeSleepingEntry(false);
    screenEvent(kWakeDelay);
}

void DisplayController::screenEvent(double delay) {
    invalidateBrightnessTarget();
    // A read already under way may have seen the displays before this change: its result is
    // dropped and the displays read again.
    ++stateGeneration_;
    if (ownsOff_) peekMonitors();
    debounce_ = loop_.postAfter(
        delay, weakly(shared_from_this(), [](DisplayController& c) { c.refresh(); }));
}

// While our switch-off stands, a monitor that goes and comes back within the debounce would
// leave the read after it only the end: the panel lit by the compositor (which lights it when a
// monitor leaves) beside the monitors as they were, which looks like the user's own choice. A
// read of the monitors at the event sees them in between.
void DisplayController::peekMonitors() {
    if (peeking_ || !snapshot_) return;
    peeking_ = true;
    // A failed read is left to the debounced one to say.
    readDisplays(
        [](DisplayController& c, const std::optional<DisplaySnapshot>& read, const std::string&) {
            c.applyPeek(read ? std::optional(read->externalCount) : std::nullopt);
        });
}

void DisplayController::applyPeek(std::optional<std::int64_t> externalCount) {
    peeking_ = false;
    if (!externalCount || !snapshot_ || *externalCount == snapshot_->externalCount) return;
    monitorsChangedUnseen_ = true;
    // The monitors changed, even if they are back by the next read: a manual choice ends.
    policy_.observe(*externalCount);
}

void DisplayController::readDisplays(ReadCompletion done) {
    std::weak_ptr<DisplayController> weak = shared_from_this();
    auto read = seams_.readSnapshot;
    const std::uint32_t id = cachedID_;
    MainLoop* loop = &loop_;
    seams_.runOnStatusQueue([weak, read, id, loop, done = std::move(done)] {
        std::optional<DisplaySnapshot> result;
        std::string failure;
        try {
            result = read(id);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        loop->post([weak, done, result, failure] {
            if (auto c = weak.lock()) done(*c, result, failure);
        });
    });
}

void DisplayController::refresh() {
    observeEmergency();
    if (!busy_) {
        if (sleeping_) {
            if (quitCompletion_) completeQuit();
        } else {
            if (forceRestore_) {
                change(true);
                return;
            }
            if (!readingStatus_) {
                readingStatus_ = true;
                const std::uint64_t generation = stateGeneration_;
                readDisplays([generation](DisplayController& c,
                                          const std::optional<DisplaySnapshot>& read,
                                          const std::string& failure) {
                    c.applyRead(generation, read, failure);
                });
            }
            return;
        }
    }
    render();
}

void DisplayController::applyRead(std::uint64_t generation,
                                  const std::optional<DisplaySnapshot>& read,
                                  const std::string& failure) {
    readingStatus_ = false;
    if (busy_ || sleeping_) return;
    if (generation != stateGeneration_) {
        refresh();
        return;
    }
    if (!read) {
        message_ = failure;
        readFailure_ = failure;
        render();
        return;
    }
    // The displays read again: a failure to read them, if it is still shown, is over.
    if (readFailure_ && message_ == readFailure_) message_.reset();
    readFailure_.reset();
    const DisplaySnapshot& s = *read;
    if (snapshot_ &&
        (snapshot_->externalCount != s.externalCount || snapshot_->lidClosed != s.lidClosed)) {
        blockedAfterFailure_ = false;
    }
    if (s.builtinID != 0) {
        cachedID_ = s.builtinID;
        std::string ignored;
        seams_.preferences.set(kCachedBuiltinDisplayIDKey, s.builtinID, ignored);
        seams_.preferences.set(kCachedDisplaySessionKey, seams_.sessionFolder.sessionID(), ignored);
    }
    // The panel we switched off is lit, and not by us: the user turned it on in the desktop's
    // own settings (or another tool did). That choice holds until the monitors change, as a
    // restore does; a lid that opened is no such choice (a compositor relights the panel then).
    const bool displaysChanged = !snapshot_ || !(*snapshot_ == s);
    const bool litElsewhere = ownsOff_ && !forceRestore_ && s.builtinActive && snapshot_ &&
                              !snapshot_->builtinActive && snapshot_->lidClosed == s.lidClosed &&
                              snapshot_->externalCount == s.externalCount &&
                              !monitorsChangedUnseen_;
    monitorsChangedUnseen_ = false;
    snapshot_ = s;
    if (checkLeftOff_) {
        // An earlier session switched the panel off and ended before it was lit again (a
        // logout that took the guardian along; the desktop may even have stored the dark panel
        // as the user's layout): it comes back now. Automatic switching takes it off again, behind
        // a guardian of ours, if it wants.
        checkLeftOff_ = false;
        if (!s.builtinActive && !s.noBuiltin) {
            forceRestore_ = true;
        } else if (seams_.forgetPanelLeftOff) {
            seams_.forgetPanelLeftOff();
        }
    }
    // The monitor the keys reach is asked for again only when the displays may have changed: a
    // poll that finds them as they were sends no DDC/CI traffic.
    if (seams_.brightnessKeys && (brightnessTargetStale_ || displaysChanged)) {
        brightnessTargetStale_ = false;
        seams_.brightnessKeys->refreshTarget();
    }
    policy_.observe(s.externalCount);
    if (litElsewhere) {
        ownsOff_ = false;
        stopGuardian();
        policy_.manualOff = false;
        litElsewhereNotice_ = true;
    }
    if (!policy_.isPaused()) litElsewhereNotice_ = false;
    observeEmergency();
    decide(s);
}

void DisplayController::invalidateBrightnessTarget() {
    if (!seams_.brightnessKeys) return;
    seams_.brightnessKeys->invalidateTarget();
    brightnessTargetStale_ = true;
}

// Handles each token once by comparing it with the last one seen. Requests made by this object
// store their own token in lastRestoreToken_, so they are not mistaken for a new one here.
// Automatic switching is also cleared in the preferences, so the next start does not bring it
// back.
void DisplayController::observeEmergency() {
    std::optional<std::string> token = seams_.sessionFolder.restoreToken();
    if (!token || token == lastRestoreToken_) return;
    lastRestoreToken_ = token;
    policy_.emergencyRestore();
    std::string ignored;
    seams_.preferences.set(kAutomaticSwitchingKey, false, ignored);
    forceRestore_ = true;
}

MenuState DisplayController::menuState() const {
    MenuState state;
    state.noBuiltin = snapshot_ && snapshot_->noBuiltin;
    state.builtinOff = snapshot_ && !snapshot_->builtinActive && !state.noBuiltin;
    state.externalCount = snapshot_ ? snapshot_->externalCount : 0;
    state.busy = busy_;
    state.automatic = policy_.automatic;
    state.paused = policy_.isPaused();
    state.canDisable = snapshot_ && snapshot_->canDisable && !snapshot_->lidClosed;
    state.message = message_;
    if (snapshot_ && snapshot_->noBuiltin) state.notices.push_back(*snapshot_->noBuiltin);
    if (hotKeyNotice_) state.notices.push_back(*hotKeyNotice_);
    if (litElsewhereNotice_ && state.paused) {
        state.notices.push_back(
            "The built-in display was turned on outside Lumenveil, so automatic switching waits "
            "until the monitors change.");
    }
    return state;
}

void DisplayController::render() {
    if (menu_) menu_->update(menuState());
}

// Callers must get true before they record a wish to switch off; on false they leave the policy as
// it was and the reason is already in the menu. Forgetting the last token lets any later one count
// as new.
bool DisplayController::withdrawRestoreRequest() {
    try {
        seams_.sessionFolder.allowOff();
    } catch (const DisplayFailure& failure) {
        message_ = failure.message();
        render();
        return false;
    }
    lastRestoreToken_.reset();
    return true;
}

void DisplayController::setAutomatic(bool on) {
    if (on && !withdrawRestoreRequest()) return;
    policy_.setAutomatic(on);
    std::string ignored;
    seams_.preferences.set(kAutomaticSwitchingKey, on, ignored);
    blockedAfterFailure_ = false;
    message_.reset();
    // Without this the panel we switched off could stay dark after the feature that switched it
    // off is gone.
    if (!on && ownsOff_) forceRestore_ = true;
    refresh();
}

// The first matching case wins: no built-in panel, a forced restore, a dark panel without
// monitors, a block after a failure, then the policy. Example: with 0 monitors a dark panel is lit
// whoever switched it off; with 1 monitor and no wish to switch off, it is lit only if ownsOff_ is
// set, so a layout chosen elsewhere stays.
void DisplayController::decide(const DisplaySnapshot& s) {
    if (s.noBuiltin) {
        // Nothing to switch, and nothing to bring back: a restore asked for is done.
        forceRestore_ = false;
        ownsOff_ = false;
        stopGuardian();
        render();
        if (quitCompletion_) completeQuit();
        return;
    }
    if (s.builtinActive && !policy_.wantsOff(s.externalCount) && !forceRestore_) {
        ownsOff_ = false;
        stopGuardian();
        if (quitCompletion_) {
            completeQuit();
            return;
        }
    }
    render();
    // A closed lid holds back switching off only (canDisable is false then): nothing relights
    // the panel when the lid opens, so bringing it back never waits for the lid.
    if (forceRestore_) {
        // Comes before the blockedAfterFailure_ checks, so a requested restore runs even after a
        // failed change.
        change(true);
        return;
    }
    if (s.externalCount == 0 && !s.builtinActive) {
        if (!blockedAfterFailure_) change(true);
        return;
    }
    if (blockedAfterFailure_) return;
    if (policy_.wantsOff(s.externalCount)) {
        if (s.builtinActive && s.canDisable) change(false);
        return;
    }
    if (!s.builtinActive && ownsOff_) change(true);
}

void DisplayController::change(bool enabled) {
    if (busy_) return;
    invalidateBrightnessTarget();
    busy_ = true;
    ++stateGeneration_;
    pendingDisable_ = !enabled;
    render();
    if (enabled) {
        executeChange(true);
        return;
    }
    startGuardian(weakly(shared_from_this(),
                         [](DisplayController& c, const std::optional<std::string>& failure) {
                             c.guardianReady(failure);
                         }));
}

void DisplayController::startGuardian(
    std::function<void(const std::optional<std::string>& failure)> completion) {
    // A guardian that is already running is reused, and completion then runs before this call
    // returns.
    if (guardian_ && guardian_->running()) {
        completion(std::nullopt);
        return;
    }
    // A fresh name for each start keeps an entry left by an earlier guardian from passing as this
    // one's sign of readiness.
    const std::string readyFile = "ready-" + makeUUID();
    std::vector<std::string> arguments = {
        "--guardian",   std::to_string(::getpid()),
        "--builtin-id", std::to_string(cachedID_),
        "--ready-file", seams_.sessionFolder.path() + "/" + readyFile};
    // Each guardian is known by its serial number, so that the end of one that was stopped is
    // never taken for the end of its successor.
    const std::uint64_t serial = ++guardianSerial_;
    std::weak_ptr<DisplayController> weak = shared_from_this();
    MainLoop* loop = &loop_;
    try {
        guardian_ = seams_.launchGuardian(arguments, [weak, serial, loop](int exitStatus) {
            // Posted instead of handled on the spot, so guardianEnded() runs on the main loop and
            // not inside the launch, before guardian_ has been assigned.
            loop->post([weak, serial, exitStatus] {
                if (auto c = weak.lock()) c->guardianEnded(serial, exitStatus);
            });
        });
    } catch (const std::exception& failure) {
        completion(std::string(failure.what()));
        return;
    }
    waitForGuardian(serial, readyFile, loop_.now() + kGuardianReadyTime, std::move(completion));
}

// Checks once and, while the guardian runs and the deadline has not passed, schedules itself again
// with the same absolute deadline. A guardian that exits early fails at the next check instead of
// using up the time. The ready entry is removed on success and on failure alike.
void DisplayController::waitForGuardian(
    std::uint64_t serial, const std::string& readyFile, double deadline,
    std::function<void(const std::optional<std::string>& failure)> completion) {
    bool current = guardian_ && serial == guardianSerial_;
    bool running = current && guardian_->running();
    if (running && seams_.sessionFolder.hasEntry(readyFile)) {
        seams_.sessionFolder.removeEntry(readyFile);
        completion(std::nullopt);
        return;
    }
    if (running && loop_.now() < deadline) {
        // One start at a time (busy), so one poll handle serves.
        readinessPoll_ = loop_.postAfter(
            kGuardianReadyCheck, [weak = std::weak_ptr<DisplayController>(shared_from_this()),
                                  serial, readyFile, deadline, completion] {
                if (auto c = weak.lock())
                    c->waitForGuardian(serial, readyFile, deadline, completion);
            });
        return;
    }
    // A stale serial means guardian_ may hold a successor, which must not be stopped for its
    // predecessor's sake.
    if (current) stopGuardian();
    seams_.sessionFolder.removeEntry(readyFile);
    completion(std::string("Recovery process did not become ready."));
}

void DisplayController::guardianReady(const std::optional<std::string>& failure) {
    if (!failure) {
        std::int64_t externals = snapshot_ ? snapshot_->externalCount : 0;
        // Wishes may have changed during the wait. If a restore was requested meanwhile, what
        // began as a switch-off goes on as a switch-on, since forceRestore_ is passed as the new
        // state. If the system is going to sleep or nobody wants the panel off any more, the
        // change is abandoned and the guardian stopped.
        if (!sleeping_ && (forceRestore_ || policy_.wantsOff(externals))) {
            executeChange(forceRestore_);
            return;
        }
        busy_ = false;
        pendingDisable_ = false;
        stopGuardian();
        refresh();
        return;
    }
    busy_ = false;
    pendingDisable_ = false;
    blockedAfterFailure_ = true;
    message_ = "Could not start recovery protection: " + *failure;
    render();
    if (forceRestore_) refresh();
}

void DisplayController::executeChange(bool enabled) {
    seams_.changeDisplay(
        enabled, cachedID_,
        weakly(shared_from_this(),
               [enabled](DisplayController& c, const std::optional<std::string>& failure) {
                   c.changeCompleted(enabled, failure);
               }));
}

void DisplayController::changeCompleted(bool enabled, const std::optional<std::string>& failure) {
    busy_ = false;
    pendingDisable_ = false;
    const bool undoingFailedOff = undoingFailedOff_;
    undoingFailedOff_ = failure && !enabled;
    if (!failure) {
        // The switch-on that undoes a failed switch-off keeps that failure's sentence: the user
        // asked for something that did not happen.
        if (!(enabled && undoingFailedOff)) message_.reset();
        if (!enabled) {
            ownsOff_ = true;
            if (!guardian_ || !guardian_->running()) {
                policy_.manualOff = false;
                forceRestore_ = true;
            }
        } else {
            forceRestore_ = false;
            // The panel is on by our doing: the guardian of the last switch-off is done. One
            // kept for the next switch-off could be ending already (it brings the panel back
            // itself once it has seen no monitor for a while) and undo that switch-off.
            ownsOff_ = false;
            stopGuardian();
            // The helper's success is the confirmation that the panel is lit: a quit waiting
            // for it ends now, without a read of its own (which a process at its descriptor
            // limit, or asleep, cannot make).
            if (quitCompletion_) {
                completeQuit();
                return;
            }
        }
    } else {
        blockedAfterFailure_ = true;
        message_ = *failure;
        if (!enabled && snapshot_ && failure->ends_with(kNoActiveMonitor)) {
            // The helper found no monitor lit: the one this switch-off was for went while it
            // started. Had a read seen that, a monitor found next (plugged again, or another)
            // would be a change of the monitors: what the helper saw counts as that read.
            snapshot_->externalCount = 0;
            policy_.observe(0);
        }
        if (!enabled) {
            policy_.manualOff = false;
            forceRestore_ = true;
        } else {
            forceRestore_ = false;
            // The switch-on at quit failed (on a starved machine, say), but the panel was lit
            // when last read and nothing of ours has switched it off since: nothing to cancel.
            if (quitCompletion_ && snapshot_ && snapshot_->builtinActive && !ownsOff_) {
                message_.reset();
                completeQuit();
                return;
            }
            if (quitCompletion_) {
                message_ =
                    "Quit canceled because screen restoration failed. Use Restore "
                    "Built-in Display to retry.";
                auto completion = std::move(quitCompletion_);
                quitCompletion_ = nullptr;
                completion(false);
            }
        }
    }
    refresh();
}

void DisplayController::guardianEnded(std::uint64_t serial, int exitStatus) {
    if (!guardian_ || serial != guardianSerial_) return;
    guardian_.reset();
    if (exitStatus == 0) {
        // It brought the panel back itself (no monitor for two of its checks while we did not
        // act): the off state is no longer ours, and nothing needs a restore request.
        ownsOff_ = false;
        refresh();
        return;
    }
    // A guardian that failed while the panel was neither off by our doing nor about to be has left
    // nothing to repair.
    if (!ownsOff_ && !pendingDisable_) return;
    forceRestore_ = true;
    policy_.manualOff = false;
    try {
        // Remembering the token keeps observeEmergency() from reading our own request as an
        // emergency, which would turn automatic switching off. If the write fails, forceRestore_
        // still brings the panel back; during a change, the step that ends it picks the flag up.
        lastRestoreToken_ = seams_.sessionFolder.requestRestore();
    } catch (const DisplayFailure& failure) {
        message_ = failure.message();
    }
    refresh();
}

// guardian_ is emptied before the process is told to end, so guardianEnded() ignores the exit we
// caused: it finds no guardian, or one with a newer serial.
void DisplayController::stopGuardian() {
    std::unique_ptr<GuardianProcess> process = std::move(guardian_);
    if (process && process->running()) process->terminate();
}

void DisplayController::completeQuit() {
    if (!quitCompletion_) return;
    auto completion = std::move(quitCompletion_);
    quitCompletion_ = nullptr;
    keepAwake_->stop();
    // With the panel off by our doing the guardian stays: it restores the panel once the app
    // has gone. Dropping its handle does not stop it.
    if (!ownsOff_) stopGuardian();
    completion(true);
}

// Before the first snapshot the panel's state is unknown, and the toggle then takes the restoring
// branch, never the switch-off.
void DisplayController::toggle() {
    blockedAfterFailure_ = false;
    message_.reset();
    if (snapshot_ && snapshot_->noBuiltin) {
        refresh();
        return;
    }
    if (snapshot_ && snapshot_->builtinActive) {
        if (!withdrawRestoreRequest()) return;
        policy_.manualOff = true;
    } else {
        policy_.manualOff = false;
        forceRestore_ = true;
    }
    refresh();
}

void DisplayController::emergencyRestore() {
    policy_.emergencyRestore();
    std::string ignored;
    seams_.preferences.set(kAutomaticSwitchingKey, false, ignored);
    // The request is also written to the session folder, beyond this object. Should that fail, the
    // restore below goes ahead all the same.
    try {
        lastRestoreToken_ = seams_.sessionFolder.requestRestore();
    } catch (const DisplayFailure& failure) {
        message_ = failure.message();
    }
    blockedAfterFailure_ = false;
    forceRestore_ = true;
    refresh();
}

// A second quit is refused with false while the first keeps waiting. Otherwise the panel is
// restored before leaving. During sleep refresh() completes the quit without touching the display,
// and a guardian protecting a panel we switched off is left running.
void DisplayController::quit(std::function<void(bool)> completion) {
    if (quitCompletion_) {
        completion(false);
        return;
    }
    quitCompletion_ = std::move(completion);
    policy_.manualOff = false;
    if (snapshot_ && snapshot_->noBuiltin && !busy_) {
        completeQuit();
        return;
    }
    forceRestore_ = true;
    refresh();
}

void DisplayController::leaveForGuardian() {
    quitCompletion_ = nullptr;
    keepAwake_->stop();
    // Errs towards protection: a change in progress, a pending restore or a missing snapshot each
    // count as possibly dark, and a guardian is started unless one already runs.
    const bool mayBeOff = busy_ || ownsOff_ || forceRestore_ || !snapshot_ ||
                          (!snapshot_->builtinActive && !snapshot_->noBuiltin);
    if (!mayBeOff || (guardian_ && guardian_->running())) return;
    // Not waited for: it is watching by the time anyone could notice the app has gone, and it
    // brings the panel back then.
    startGuardian([](const std::optional<std::string>&) {});
}

}  // namespace lv
