#include "brightness/brightness-keys.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backend/lumenveil-backend.h"
#include "platform/runtime/application-id.h"

namespace lv {

namespace {

constexpr double kPermissionPollSeconds = 2.0;
constexpr std::size_t kMessageBytes = 512;
constexpr std::int64_t kAuxiliaryControlButtons = 8;
constexpr std::uint32_t kKeyDown = 0x0A;
constexpr std::uint32_t kKeyUp = 0x0B;

constexpr const char* kCaptureFailed =
    "Brightness key capture could not start. Quit and reopen Lumenveil.";
constexpr const char* kAttachFailed = "Brightness key capture could not start.";
constexpr const char* kTargetMoved = "The active brightness display changed.";

struct ChangeOutcome {
    std::optional<float> level;  // the level set, or
    std::string failure;         // why nothing was set
};

// One change on the brightness queue: one read and one write for all the steps taken.
ChangeOutcome changeBrightness(std::uint32_t target, const std::vector<BrightnessKeyInput>& steps) {
    ChangeOutcome outcome;
    char message[kMessageBytes] = {};
    float level = 0;
    if (const std::uint32_t preferred = LVPreferredBrightnessDisplay(); preferred != target) {
        outcome.failure = kTargetMoved;
        // Panel still off, a monitor still there, yet none takes brightness: the target itself
        // stopped answering (a monitor switched to another input mid-press). Its own reason
        // says more than "changed".
        DisplayStatus status{};
        if (preferred == 0 && LVReadDisplayStatus(0, &status, nullptr, 0) == 0 &&
            status.builtinActive == 0 && status.externalCount > 0 &&
            LVReadExternalBrightness(target, &level, message, sizeof message) != 0)
            outcome.failure = message;
    } else if (LVReadExternalBrightness(target, &level, message, sizeof message) != 0) {
        outcome.failure = message;
    } else {
        for (const BrightnessKeyInput& step : steps) level = step.applying(level);
        if (LVSetExternalBrightness(target, level, message, sizeof message) != 0) {
            outcome.failure = message;
        } else {
            outcome.level = level;
        }
    }
    return outcome;
}

}  // namespace

BrightnessKeys::BrightnessKeys(MainLoop& loop, PreferencesStore preferences, Seams seams)
    : loop_(loop), preferences_(std::move(preferences)), seams_(std::move(seams)) {
    if (!seams_.runOnQueue) {
        ownQueue_ = std::make_unique<SerialQueue>(std::string(kApplicationID) + ".brightness");
        seams_.runOnQueue = [queue = ownQueue_.get()](std::function<void()> work) {
            queue->async(std::move(work));
        };
    }
    enabled_ = preferences_.read().boolean(preferenceKey).value_or(true);
}

// The tap goes first; then the queue finishes the work under way, which holds the service only
// weakly, and stops.
BrightnessKeys::~BrightnessKeys() = default;

void BrightnessKeys::start(StateHandler onState) {
    onState_ = std::move(onState);
    updateTap();
    // Never stopped: it installs the tap soon after the user grants the permission, and
    // retries a tap that failed for any other reason.
    permissionTimer_ =
        loop_.repeat(kPermissionPollSeconds,
                     weakly(shared_from_this(), [](BrightnessKeys& self) { self.retryTap(); }));
    refreshTarget();
}

void BrightnessKeys::retryTap() {
    if (!enabled_ || tap_) return;
    if (needsPermission_ && !seams_.trust.isTrusted()) return;
    updateTap();
}

void BrightnessKeys::updateTap() {
    if (!enabled_ || tap_) return;
    std::weak_ptr<BrightnessKeys> weak = weak_from_this();
    BrightnessKeyTapHandlers handlers{
        [weak](const BrightnessKeyEvent& event) {
            std::shared_ptr<BrightnessKeys> self = weak.lock();
            return self ? self->onEvent(event) : false;
        },
        [weak] {
            if (std::shared_ptr<BrightnessKeys> self = weak.lock()) self->onTapDisabled();
        },
    };
    BrightnessKeyTapCreation creation = seams_.createTap(std::move(handlers));
    switch (creation.failure) {
        case BrightnessKeyTapCreation::Failure::notTrusted:
            needsPermission_ = true;
            errorMessage_.reset();
            break;
        case BrightnessKeyTapCreation::Failure::notCreated:
            needsPermission_ = false;
            errorMessage_ = creation.reason.empty() ? kCaptureFailed : creation.reason;
            break;
        case BrightnessKeyTapCreation::Failure::notAttached:
            errorMessage_ = kAttachFailed;
            break;
        case BrightnessKeyTapCreation::Failure::none:
            tap_ = std::move(creation.tap);
            needsPermission_ = false;
            errorMessage_.reset();
            break;
    }
    publish();
}

bool BrightnessKeys::onEvent(const BrightnessKeyEvent& event) {
    if (event.subtype != kAuxiliaryControlButtons) return false;
    const auto data1 = static_cast<std::uint32_t>(event.data1);
    const std::int64_t key = data1 >> 16;
    const std::uint32_t keyState = (data1 >> 8) & 0xFF;
    if ((key != 2 && key != 3) || (keyState != kKeyDown && keyState != kKeyUp)) return false;

    const bool isDown = keyState == kKeyDown;
    const bool isRepeat = (data1 & 1) != 0;
    const std::optional<BrightnessKeyInput> input = BrightnessKeyInput::decode(
        event.data1, event.subtype, event.shift, event.option, event.control, event.command);
    const bool eligible = enabled_ && target_ != 0 && input.has_value();
    if (!pressRouting_.consumes(key, isDown, isRepeat, eligible)) return false;

    // A held key repeats faster than a slow monitor follows; the rest of the burst is swallowed
    // without effect.
    if (eligible && input->isDown) press(*input);
    return true;
}

void BrightnessKeys::press(const BrightnessKeyInput& input) {
    if (!enabled_ || target_ == 0) return;
    if (queuedSteps_.size() < maximumQueuedSteps) {
        queuedSteps_.push_back(BrightnessKeyInput{input.direction, true, input.fine});
    }
    drain();
}

void BrightnessKeys::onTapDisabled() {
    if (enabled_ && tap_) tap_->reenable();
}

void BrightnessKeys::drain() {
    if (changing_ || !enabled_ || target_ == 0 || queuedSteps_.empty()) return;
    changing_ = true;
    std::vector<BrightnessKeyInput> steps;
    steps.swap(queuedSteps_);
    const std::uint32_t target = target_;
    const std::int64_t generation = generation_;

    // Works on captured values only: the service is touched again on the main thread alone.
    seams_.runOnQueue(
        [weak = weak_from_this(), &loop = loop_, steps = std::move(steps), target, generation] {
            ChangeOutcome outcome = changeBrightness(target, steps);
            loop.post([weak, target, generation, outcome = std::move(outcome)] {
                if (std::shared_ptr<BrightnessKeys> self = weak.lock()) {
                    self->finishChange(target, generation, outcome.level, outcome.failure);
                }
            });
        });
}

void BrightnessKeys::finishChange(std::uint32_t changedTarget, std::int64_t startedGeneration,
                                  std::optional<float> level, const std::string& failure) {
    changing_ = false;
    if (generation_ == startedGeneration) {
        if (!level) {
            errorMessage_ = failure;
            // The keys go back to the system until the next lookup finds a target.
            target_ = 0;
            queuedSteps_.clear();
            publish();
        } else {
            errorMessage_.reset();
            if (seams_.indicator) seams_.indicator->show(*level, changedTarget);
            publish();
        }
    }
    // Steps that arrived during the change make the next one.
    drain();
}

void BrightnessKeys::refreshTarget() {
    if (!enabled_ || targetQueryPending_) {
        publish();
        return;
    }
    targetQueryPending_ = true;
    const std::int64_t generation = generation_;
    seams_.runOnQueue([weak = weak_from_this(), &loop = loop_, generation] {
        const std::uint32_t answer = LVPreferredBrightnessDisplay();
        loop.post([weak, generation, answer] {
            if (std::shared_ptr<BrightnessKeys> self = weak.lock()) {
                self->finishTargetQuery(generation, answer);
            }
        });
    });
}

void BrightnessKeys::finishTargetQuery(std::int64_t startedGeneration, std::uint32_t answer) {
    targetQueryPending_ = false;
    if (generation_ == startedGeneration) {
        target_ = answer;
        publish();
    } else {
        // The answer predates a change of displays: ask again.
        refreshTarget();
    }
}

void BrightnessKeys::invalidateTarget() {
    ++generation_;
    target_ = 0;
    queuedSteps_.clear();
    publish();
}

void BrightnessKeys::setEnabled(bool enabled) {
    enabled_ = enabled;
    std::string ignored;
    preferences_.set(preferenceKey, enabled, ignored);
    errorMessage_.reset();
    if (enabled) {
        updateTap();
        refreshTarget();
    } else {
        ++generation_;
        tap_.reset();
        needsPermission_ = false;
        target_ = 0;
        pressRouting_ = BrightnessPressRouting();
        queuedSteps_.clear();
    }
    publish();
}

void BrightnessKeys::requestPermission() {
    if (seams_.trust.prompt) seams_.trust.prompt();
    updateTap();
    if (!seams_.trust.isTrusted() && seams_.trust.openSettings) seams_.trust.openSettings();
}

BrightnessKeyState BrightnessKeys::state() const {
    return {enabled_, needsPermission_, target_ != 0 && tap_ != nullptr, errorMessage_};
}

void BrightnessKeys::publish() {
    if (tap_) tap_->setRedirecting(enabled_ && target_ != 0);
    writeStateFile();
    if (onState_) onState_(state());
}

void BrightnessKeys::writeStateFile() {
    // nlohmann's objects keep their keys sorted, which fixes the order of the members.
    const nlohmann::json object = {
        {"displayID", target_},
        {"enabled", enabled_},
        {"eventTapActive", tap_ != nullptr && tap_->isEnabled()},
        {"needsAccessibility", needsPermission_},
        {"processID", static_cast<std::int64_t>(::getpid())},
    };
    const std::string bytes = object.dump();
    // Every brightness step publishes the state, which rarely changes: write only what is new.
    if (bytes == writtenState_) return;

    // The file is informational: failing to write it changes nothing else. Nothing is written
    // into a folder that failed its checks.
    try {
        seams_.sessionFolder.writeEntry(stateFileName, bytes);
        writtenState_ = bytes;
    } catch (const std::exception&) {
    }
}

}  // namespace lv
