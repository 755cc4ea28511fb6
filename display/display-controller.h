#pragma once

// The app's central object: it keeps the latest display snapshot, reacts to display, sleep and
// wake events, decides every change of the built-in panel (automatic switching, the user's
// toggle, emergencies, quitting), protects every switch-off with a guardian process, and feeds
// the menu. Everything runs on the main thread; reads and changes run elsewhere and report back
// through the main loop. Its collaborators are injected, so that tests drive it on a manual loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/display-snapshot.h"
#include "brightness/brightness-keys.h"
#include "display/display-policy.h"
#include "keepawake/keep-awake.h"
#include "menubar/menu-state.h"
#include "platform/runtime/main-loop.h"
#include "platform/runtime/preferences-store.h"
#include "platform/runtime/serial-queue.h"
#include "recovery/global-hot-key.h"
#include "recovery/recovery-coordinator.h"

namespace lv {

// What the controller needs of the menu: it only ever hands over fresh values.
class MenuSink {
public:
    virtual ~MenuSink() = default;
    virtual void update(const MenuState& state) = 0;
    virtual void updateKeepAwake(const KeepAwakeState& state) = 0;
    virtual void updateBrightness(const BrightnessKeyState& state) = 0;
    // The menu as a window, in front: the app launched again while it runs.
    virtual void showWindow() {}
};

// The seven menu actions, in the menu's order.
struct MenuCallbacks {
    std::function<void()> onToggle;
    std::function<void(bool)> onKeepScreenOn;
    std::function<void(bool)> onAutomatic;
    std::function<void()> onRestore;
    std::function<void(bool)> onBrightnessToggle;
    std::function<void()> onBrightnessPermission;
    std::function<void()> onQuit;
};

// A running guardian process.
class GuardianProcess {
public:
    virtual ~GuardianProcess() = default;
    virtual bool running() = 0;
    virtual void terminate() = 0;
};

struct DisplayControllerSeams {
    std::string executable;
    PreferencesStore preferences;
    SessionFolder sessionFolder = RecoveryCoordinator::folder();

    // Reads a snapshot; runs on the status queue; throws DisplayFailure.
    std::function<DisplaySnapshot(std::uint32_t cachedID)> readSnapshot;
    // Runs a closure on the status queue (empty: a serial queue of the controller's own).
    std::function<void(std::function<void()>)> runOnStatusQueue;
    // One change in a worker child; the completion comes on the main thread.
    std::function<void(bool enabled, std::uint32_t cachedID,
                       std::function<void(const std::optional<std::string>& failure)>)>
        changeDisplay;
    // Starts `executable` with these arguments, output to the null device; `onEnd` is called
    // from any thread with its exit status (128 + the signal for a signal) when it ends. Throws
    // with the launch error's description on failure.
    std::function<std::unique_ptr<GuardianProcess>(const std::vector<std::string>& arguments,
                                                   std::function<void(int exitStatus)> onEnd)>
        launchGuardian;

    std::shared_ptr<KeepAwakeAssertionBackend> keepAwakeBackend;
    std::shared_ptr<BrightnessKeys> brightnessKeys;
    GlobalHotKeyFactory createHotKey;  // may be empty: no hot key
    std::function<std::unique_ptr<MenuSink>(MenuCallbacks)> createMenu;
    // Asks the app to terminate (the Quit item); the app then calls quit().
    std::function<void()> requestTermination;

    // Whether an earlier session noted that it switched the panel off (it may have ended before
    // the panel was lit again), and forgetting that note. Either may be empty.
    std::function<bool()> panelLeftOff;
    std::function<void()> forgetPanelLeftOff;

    // Event sources. Each returns a handle that keeps the registration alive.
    std::function<TaskHandle(std::function<void()> onReconfigured)> watchDisplays;
    std::function<TaskHandle(std::function<void()> willSleep, std::function<void()> didWake)>
        watchPower;
};

class DisplayController : public std::enable_shared_from_this<DisplayController> {
public:
    DisplayController(MainLoop& loop, DisplayControllerSeams seams);
    ~DisplayController();

    void start();
    void setKeepScreenOn(bool on);
    // A brightness key pressed through a command (--brightness-up, --brightness-down).
    void pressBrightnessKey(const BrightnessKeyInput& input);
    // The app launched again while it runs: its menu as a window.
    void showWindow();
    void toggle();
    void emergencyRestore();
    // `completion` is called once on the main thread: true when the app may end.
    void quit(std::function<void(bool)> completion);
    // The session is ending and the app must go before its quit completed: the keep-awake
    // request is released, and a guardian (started now if none runs) goes on bringing the
    // panel back once the app has gone.
    void leaveForGuardian();

    // For tests and diagnostics.
    const DisplayPolicy& policy() const { return policy_; }
    const std::optional<DisplaySnapshot>& snapshot() const { return snapshot_; }
    const std::optional<std::string>& message() const { return message_; }
    std::uint32_t cachedID() const { return cachedID_; }
    bool busy() const { return busy_; }
    bool ownsOff() const { return ownsOff_; }
    bool guardianRunning() const { return guardian_ && guardian_->running(); }
    MenuState menuState() const;

private:
    void refresh();
    void screenEvent(double delay);
    void willSleep();
    void didWake();
    void applyRead(std::uint64_t generation, const std::optional<DisplaySnapshot>& read,
                   const std::string& failure);
    // Reads the displays on the status queue; `done` gets the snapshot, or the failure's
    // sentence, on the main thread while the controller lives.
    using ReadCompletion = std::function<void(
        DisplayController&, const std::optional<DisplaySnapshot>&, const std::string& failure)>;
    void readDisplays(ReadCompletion done);
    void peekMonitors();
    void applyPeek(std::optional<std::int64_t> externalCount);
    void observeEmergency();
    void invalidateBrightnessTarget();
    void render();
    void setAutomatic(bool on);
    // Lets the panel be switched off again; false, with the sentence shown, when it cannot.
    bool withdrawRestoreRequest();
    void decide(const DisplaySnapshot& s);
    void change(bool enabled);
    void startGuardian(std::function<void(const std::optional<std::string>& failure)> completion);
    void waitForGuardian(std::uint64_t serial, const std::string& readyFile, double deadline,
                         std::function<void(const std::optional<std::string>& failure)> completion);
    void guardianReady(const std::optional<std::string>& failure);
    void executeChange(bool enabled);
    void changeCompleted(bool enabled, const std::optional<std::string>& failure);
    void guardianEnded(std::uint64_t serial, int exitStatus);
    void stopGuardian();
    void completeQuit();
    void writeSleepingEntry(bool present);
    MenuCallbacks menuCallbacks();

    MainLoop& loop_;
    DisplayControllerSeams seams_;
    DisplayPolicy policy_;
    std::optional<DisplaySnapshot> snapshot_;
    std::uint32_t cachedID_ = 0;
    bool busy_ = false;
    bool pendingDisable_ = false;
    std::uint64_t stateGeneration_ = 0;
    bool readingStatus_ = false;
    bool ownsOff_ = false;
    bool sleeping_ = false;
    std::optional<std::string> hotKeyNotice_;  // standing, beside the last action's message
    std::optional<std::string> readFailure_;   // the last read's failure, until one succeeds
    bool litElsewhereNotice_ = false;     // automatic switching paused: the panel was lit elsewhere
    bool brightnessTargetStale_ = true;   // the keys' monitor is to be asked for at the next read
    bool peeking_ = false;                // a read of the monitors at an event is under way
    bool monitorsChangedUnseen_ = false;  // it saw them other than the last snapshot did
    FileDescriptor sleepingHold_;         // keeps the sleeping entry ours while we live
    bool blockedAfterFailure_ = false;
    bool forceRestore_ = false;
    bool undoingFailedOff_ = false;
    bool checkLeftOff_ = false;  // the first snapshot still has to be checked against the note
    std::optional<std::string> lastRestoreToken_;
    std::optional<std::string> message_;
    TaskHandle timer_;
    TaskHandle debounce_;
    TaskHandle readinessPoll_;
    std::vector<TaskHandle> observations_;
    std::unique_ptr<GuardianProcess> guardian_;
    std::uint64_t guardianSerial_ = 0;
    std::unique_ptr<GlobalHotKey> hotkey_;
    std::unique_ptr<KeepAwake> keepAwake_;
    std::function<void(bool)> quitCompletion_;
    std::unique_ptr<MenuSink> menu_;
    std::unique_ptr<SerialQueue> statusQueue_;
};

}  // namespace lv
