#pragma once

// Redirects the keyboard's brightness keys to the external monitor while the built-in panel is
// off: a tap captures brightness key presses, each captured key-down becomes one step, and the
// steps are applied to the monitor on a background queue, one change at a time, with the
// indicator shown after each change. The feature is on unless the user switched it off.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brightness/brightness-key-input.h"
#include "brightness/brightness-key-tap.h"
#include "platform/runtime/main-loop.h"
#include "platform/runtime/preferences-store.h"
#include "platform/runtime/serial-queue.h"
#include "recovery/recovery-coordinator.h"

namespace lv {

struct BrightnessKeyState {
    bool enabled = false;
    bool needsPermission = false;  // the tap could not be made and the process is not trusted
    bool available = false;        // keys are redirected now: a target and a tap exist
    std::optional<std::string> message;

    bool operator==(const BrightnessKeyState&) const = default;
};

// The on-screen brightness indicator. Main thread only.
class BrightnessIndicator {
public:
    // Where every indicator that draws its own panel puts it: this large, centred, its bottom
    // edge this far above the bottom of the area that panels and docks leave free, gone this
    // many seconds after the last change.
    static constexpr int kWidth = 260;
    static constexpr int kHeight = 90;
    static constexpr int kBottomMargin = 54;
    static constexpr double kDismissalDelay = 1.2;

    virtual ~BrightnessIndicator() = default;
    virtual void show(float value, std::uint32_t displayID) = 0;
};

// Runs a closure on the brightness queue, where the backend's brightness calls are made.
using BrightnessQueue = std::function<void(std::function<void()>)>;

// Must be owned by a std::shared_ptr: background results and the tap's handlers hold it weakly.
// Every member function runs on the main thread.
class BrightnessKeys : public std::enable_shared_from_this<BrightnessKeys> {
public:
    static constexpr const char* preferenceKey = "ExternalBrightnessKeys";
    static constexpr const char* stateFileName = "brightness-state.json";
    static constexpr std::size_t maximumQueuedSteps = 32;
    using StateHandler = std::function<void(const BrightnessKeyState&)>;

    struct Seams {
        BrightnessKeyTapFactory createTap;
        BrightnessKeyTrust trust;
        std::shared_ptr<BrightnessIndicator> indicator;  // may be null
        // Empty: a serial queue of the service's own, "org.lumenveil.Lumenveil.brightness".
        BrightnessQueue runOnQueue;
        // Where brightness-state.json goes.
        SessionFolder sessionFolder = RecoveryCoordinator::folder();
    };

    // Reads the preference; touches neither the keys nor the display stack. `loop` must
    // outlive the service.
    BrightnessKeys(MainLoop& loop, PreferencesStore preferences, Seams seams);
    ~BrightnessKeys();
    BrightnessKeys(const BrightnessKeys&) = delete;
    BrightnessKeys& operator=(const BrightnessKeys&) = delete;

    // Reports to `onState` (replacing any earlier handler), installs the tap, starts the
    // 2-second retry of a tap that could not be made, and looks up the target.
    void start(StateHandler onState);
    void setEnabled(bool enabled);
    void requestPermission();
    // Looks up the display to drive again, in the background.
    void refreshTarget();
    // Forgets the target and every queued step at once; results under way are discarded.
    void invalidateTarget();
    // A press from elsewhere (a compositor's key binding running lumenveil --brightness-up),
    // stepped as a captured key-down is: only while the keys are on and a monitor is the
    // target, whether or not the keys themselves can be captured.
    void press(const BrightnessKeyInput& input);

    BrightnessKeyState state() const;

private:
    void updateTap();
    bool onEvent(const BrightnessKeyEvent& event);
    void onTapDisabled();
    void retryTap();
    void drain();
    void finishChange(std::uint32_t changedTarget, std::int64_t startedGeneration,
                      std::optional<float> level, const std::string& failure);
    void finishTargetQuery(std::int64_t startedGeneration, std::uint32_t answer);
    void publish();
    void writeStateFile();

    MainLoop& loop_;
    PreferencesStore preferences_;
    Seams seams_;
    std::unique_ptr<SerialQueue> ownQueue_;  // when no queue was given
    std::unique_ptr<BrightnessKeyTap> tap_;
    TaskHandle permissionTimer_;
    std::uint32_t target_ = 0;
    std::int64_t generation_ = 0;
    bool targetQueryPending_ = false;
    std::vector<BrightnessKeyInput> queuedSteps_;
    bool changing_ = false;
    bool needsPermission_ = false;
    std::optional<std::string> errorMessage_;
    bool enabled_ = true;
    StateHandler onState_;
    BrightnessPressRouting pressRouting_;
    std::string writtenState_;  // the state file's content as last written
};

}  // namespace lv
