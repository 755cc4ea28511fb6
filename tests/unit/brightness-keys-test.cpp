/*
 * Drives BrightnessKeys through fakes and reads back what it does to a rig model, an indicator, a
 * preferences store and a state file. Key events enter through the handlers that the service
 * passes to createTap, so a test starts a service before it sends an event. The swallow decision
 * comes back at once, while the step itself goes through runOnQueue, which runs work inline or
 * holds it to imitate a slow monitor. Results posted to the main thread arrive when the ManualLoop
 * is run by hand, and time passes only when a test advances it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "brightness/brightness-keys.h"
#include "platform/rig/rig-model.h"
#include "platform/runtime/manual-loop.h"
#include "support/rig-fixture.h"
#include "support/temporary-folder.h"

namespace lv {
namespace {

using rig::Json;
using Failure = BrightnessKeyTapCreation::Failure;

constexpr std::uint32_t kMonitor = 2;
// Expected when creating the tap fails with notCreated and the platform gives no reason of its
// own; notAttached has a shorter message.
constexpr const char* kCaptureFailed =
    "Brightness key capture could not start. Quit and reopen Lumenveil.";

// The desk with its panel off, so that the monitor (display 2, brightness 0.5) is the target.
Json deskWithPanelOff() {
    // Entry 0 is the panel and entry 1 the monitor. The document is built anew on each call, so a
    // test can add faults to its copy without touching later ones.
    Json document = rig::deskRig();
    document["displays"][0]["online"] = false;
    document["displays"][0]["active"] = false;
    document["displays"][1]["main"] = true;
    return document;
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup in the namespace of the state type. That
// lookup does not see into an unnamed namespace, which is why the unnamed namespace is closed
// before it and opened again after.
void PrintTo(const BrightnessKeyState& state, std::ostream* out) {
    *out << "{enabled " << state.enabled << ", needsPermission " << state.needsPermission
         << ", available " << state.available << ", message "
         << (state.message ? "\"" + *state.message + "\"" : std::string("none")) << "}";
}

namespace {

struct Modifiers {
    bool shift = false, option = false, control = false, command = false;
};

// Packs the event as the service decodes it: key code from bit 16, 0x0A for down or 0x0B for up in
// bits 8 to 15, repeat flag in bit 0. keyEvent(2, true, true) gives 0x00020A01. Key 2 is
// brightness up, 3 is down; the 8 is the subtype that the service accepts.
BrightnessKeyEvent keyEvent(std::int64_t key, bool down, bool repeat = false, Modifiers held = {}) {
    std::int64_t data1 = key << 16 | (down ? 0x0A : 0x0B) << 8 | (repeat ? 1 : 0);
    return {data1, 8, held.shift, held.option, held.control, held.command};
}

const BrightnessKeyEvent kUpPress = keyEvent(2, true);
const BrightnessKeyEvent kUpRepeat = keyEvent(2, true, true);
const BrightnessKeyEvent kUpRelease = keyEvent(2, false);
// Both modifiers together ask for steps of 1/64 instead of 1/16; either one alone makes the
// service pass the key on.
const Modifiers kFine{.shift = true, .option = true};

// Equality compares the floats exactly. That works because the expected levels are multiples of
// 1/64, which a float holds without rounding.
struct Shown {
    float value;
    std::uint32_t displayID;
    bool operator==(const Shown&) const = default;
};

class FakeIndicator : public BrightnessIndicator {
public:
    void show(float value, std::uint32_t displayID) override {
        shown.push_back({value, displayID});
    }
    std::vector<Shown> shown;
};

// What the fake taps report back to the test.
struct TapLog {
    bool installed = false;
    // Tests clear this to act as the system switching the tap off; the service learns of it
    // through isEnabled.
    bool enabled = false;
    int reenables = 0;
    std::optional<bool> redirecting;  // what the service last said
};

class FakeTap : public BrightnessKeyTap {
public:
    // A new tap starts installed and enabled and forgets what the previous one was told about
    // redirecting, so an old answer cannot satisfy a test. The reenable count is carried over.
    explicit FakeTap(TapLog& log) : log_(log) { log_ = {true, true, log_.reenables, {}}; }
    // The only place that clears installed, so a false value proves that the service really
    // destroyed its tap.
    ~FakeTap() override { log_.installed = false; }
    bool isEnabled() const override { return log_.enabled; }
    void reenable() override {
        log_.enabled = true;
        ++log_.reenables;
    }
    void setRedirecting(bool on) override { log_.redirecting = on; }

private:
    TapLog& log_;
};

// The seams point back into this fixture, so it has to outlive the services. Tests hold them in
// local variables, which go away before the fixture does.
class BrightnessKeysTest : public ::testing::Test {
protected:
    // Builds a service without starting it. The lambdas read the fixture's fields when they are
    // called, so a test can change tapFailure, trusted or holding while the service runs. A second
    // service shares the same store and session folder, which is how a relaunch is imitated.
    std::shared_ptr<BrightnessKeys> makeService() {
        BrightnessKeys::Seams seams{
            .createTap =
                [this](BrightnessKeyTapHandlers given) {
                    // Counted before the outcome is decided, so failed attempts show up in the
                    // retry tests too.
                    ++tapAttempts;
                    // Kept even when creation fails and after the tap is destroyed. This lets a
                    // test deliver an event that arrives after the keys were switched off.
                    handlers = std::move(given);
                    if (tapFailure != Failure::none)
                        return BrightnessKeyTapCreation{{}, tapFailure, tapReason};
                    return BrightnessKeyTapCreation{std::make_unique<FakeTap>(tap), Failure::none,
                                                    {}};
                },
            .trust = {.isTrusted = [this] { return trusted; },
                      .prompt = [this] { ++prompts; },
                      .openSettings = [this] { ++settingsOpened; }},
            .indicator = indicator,
            .runOnQueue =
                [this](std::function<void()> work) {
                    // Decided as each piece of work is posted. Clearing the flag later does not
                    // run what is already in held; releaseOne does that.
                    if (holding) {
                        held.push_back(std::move(work));
                    } else {
                        work();
                    }
                },
            .sessionFolder = SessionFolder("test-session", folder.file("session")),
        };
        return std::make_shared<BrightnessKeys>(loop, store, std::move(seams));
    }

    // Running the loop delivers the first target answer, unless holding was set beforehand and the
    // query still waits. States pile up over all services in a test, so tests mostly look at the
    // last one.
    std::shared_ptr<BrightnessKeys> startService() {
        std::shared_ptr<BrightnessKeys> service = makeService();
        service->start([this](const BrightnessKeyState& state) { states.push_back(state); });
        loop.runPending();
        return service;
    }

    // One key event through the tap, then whatever it posted to the main thread.
    bool send(const BrightnessKeyEvent& event) {
        // The answer is taken before the loop runs, as a tap must say at once whether a key is
        // swallowed. It therefore cannot depend on how the posted work turns out.
        bool swallowed = handlers.onEvent(event);
        loop.runPending();
        return swallowed;
    }

    // Finishes the oldest piece of held brightness work, as if a slow monitor finally answered.
    void releaseOne() {
        ASSERT_FALSE(held.empty());
        std::function<void()> work = std::move(held.front());
        // Removed before it runs, so that held afterwards counts just the work still waiting,
        // including a follow-up that this piece's result has started.
        held.pop_front();
        work();
        loop.runPending();
    }

    float monitorBrightness() {
        // Starts outside the brightness range, so a failed read cannot pass for a real level. The
        // value comes from the rig and not from the service's own idea of it.
        float value = -1;
        EXPECT_EQ(installed->stack().getBrightness(kMonitor, value), 0);
        return value;
    }

    // Empty when the preference was never written, which differs from a stored false.
    std::optional<bool> stored() { return store.read().boolean(BrightnessKeys::preferenceKey); }

    std::string stateFile() { return test::readFile(folder.file("session/brightness-state.json")); }

    // The file is compared as text, so key order and spacing count. A displayID of 0 means no
    // target, and processID is the test's own because the service runs inside it.
    static std::string expectedFile(std::uint32_t displayID, bool enabled, bool tapActive,
                                    bool needsAccessibility) {
        auto flag = [](bool value) { return value ? "true" : "false"; };
        return std::string("{\"displayID\":") + std::to_string(displayID) +
               ",\"enabled\":" + flag(enabled) + ",\"eventTapActive\":" + flag(tapActive) +
               ",\"needsAccessibility\":" + flag(needsAccessibility) +
               ",\"processID\":" + std::to_string(::getpid()) + "}";
    }

    static BrightnessKeyState redirecting() { return {true, false, true, std::nullopt}; }
    // Describes keys that are enabled but not redirected. It also fits a known target without a
    // working tap, since the published state does not tell the two apart.
    static BrightnessKeyState noTarget(std::optional<std::string> message = std::nullopt) {
        return {true, false, false, std::move(message)};
    }

    // Declared first because the store's path is built from it, and so destroyed after the members
    // below.
    test::TemporaryFolder folder;
    PreferencesStore store{folder.file("preferences.json")};
    ManualLoop loop;
    // Optional so that emplace can swap the rig under a running service. The old rig is destroyed
    // before the new one is installed, and the service's next brightness call meets the new one.
    std::optional<test::InstalledRig> installed{std::in_place, deskWithPanelOff()};
    std::shared_ptr<FakeIndicator> indicator = std::make_shared<FakeIndicator>();
    std::vector<BrightnessKeyState> states;

    TapLog tap;
    BrightnessKeyTapHandlers handlers;
    int tapAttempts = 0;
    Failure tapFailure = Failure::none;
    std::string tapReason;
    bool trusted = true;
    int prompts = 0;
    int settingsOpened = 0;

    bool holding = false;
    std::deque<std::function<void()>> held;
};

TEST_F(BrightnessKeysTest, NothingIsWrittenIntoASessionFolderThatFailsItsChecks) {
    const std::string session = folder.file("session");
    ::mkdir(session.c_str(), 0755);
    // The mode given to mkdir is narrowed by the umask, so chmod sets exactly the permissions that
    // must fail the check.
    ASSERT_EQ(::chmod(session.c_str(), 0755), 0);
    auto service = startService();
    service->setEnabled(false);
    // The service still switches and publishes as usual; only the file is left out.
    EXPECT_EQ(states.back(), (BrightnessKeyState{false, false, false, std::nullopt}));
    EXPECT_EQ(::access((session + "/brightness-state.json").c_str(), F_OK), -1);
}

TEST_F(BrightnessKeysTest, StartsOnWithoutAPreferenceAndSwitchingOffLetsTheKeysThroughAtOnce) {
    auto service = startService();
    EXPECT_EQ(stored(), std::nullopt) << "the default is not written";
    EXPECT_TRUE(tap.installed);
    EXPECT_EQ(states.back(), redirecting());
    EXPECT_TRUE(send(kUpPress));
    EXPECT_TRUE(send(kUpRelease));
    // One plain step of 1/16 up from 0.5. The release adds nothing.
    EXPECT_FLOAT_EQ(monitorBrightness(), 0.5625f);

    service->setEnabled(false);
    EXPECT_EQ(stored(), false);
    EXPECT_FALSE(tap.installed) << "removed without waiting for anything";
    EXPECT_EQ(states.back(), (BrightnessKeyState{false, false, false, std::nullopt}));
    EXPECT_EQ(stateFile(), expectedFile(0, false, false, false));
    EXPECT_FALSE(send(kUpPress)) << "a late event is let through";
    EXPECT_FALSE(send(kUpRelease));
    // Long enough for three retry intervals of two seconds.
    loop.advance(6);
    EXPECT_EQ(tapAttempts, 1) << "the retry timer does nothing while off";
    EXPECT_FLOAT_EQ(monitorBrightness(), 0.5625f);

    // Destroys the first service before the second one reads the preference from the shared store.
    service.reset();
    auto relaunched = startService();
    EXPECT_EQ(tapAttempts, 1) << "the stored choice holds at the next launch";
    EXPECT_EQ(states.back(), (BrightnessKeyState{false, false, false, std::nullopt}));

    tapFailure = Failure::notCreated;
    relaunched->setEnabled(true);
    loop.runPending();
    EXPECT_EQ(stored(), true);
    EXPECT_EQ(states.back(), noTarget(kCaptureFailed));
    relaunched->setEnabled(false);
    EXPECT_EQ(states.back(), (BrightnessKeyState{false, false, false, std::nullopt}))
        << "switching clears the message";

    tapFailure = Failure::none;
    relaunched->setEnabled(true);
    loop.runPending();
    EXPECT_TRUE(tap.installed);
    EXPECT_EQ(states.back(), redirecting());
}

TEST_F(BrightnessKeysTest, WhileThePanelIsOnPressesReachTheSystem) {
    installed.emplace(rig::deskRig());
    auto service = startService();
    // The tap is installed all the same, as the state file below shows with displayID 0 and an
    // active tap. Events are seen but passed on.
    EXPECT_EQ(states.back(), noTarget());
    EXPECT_FALSE(send(kUpPress));
    EXPECT_FALSE(send(kUpRepeat));
    EXPECT_FALSE(send(kUpRelease));
    EXPECT_FLOAT_EQ(monitorBrightness(), 0.5f);
    EXPECT_EQ(indicator->shown.size(), 0u);
    EXPECT_EQ(stateFile(), expectedFile(0, true, true, false));
}

TEST_F(BrightnessKeysTest, ATapTellsWhenTheKeysAreRedirectedSoItCanHoldThemOnlyThen) {
    installed.emplace(rig::deskRig());
    auto service = startService();
    EXPECT_EQ(tap.redirecting, false) << "panel on: the keys stay with the system";

    installed.emplace(deskWithPanelOff());
    service->invalidateTarget();
    service->refreshTarget();
    loop.runPending();
    EXPECT_EQ(tap.redirecting, true);

    // A monitor that stops answering gives the keys back with its reason.
    Json failing = deskWithPanelOff();
    failing["faults"]["getBrightness"] = 5;
    installed.emplace(failing);
    // Swallowed because the target still stood when the press arrived. The failed read comes to
    // light only when the change runs, and that is what gives the keys back.
    EXPECT_TRUE(send(kUpPress));
    EXPECT_EQ(tap.redirecting, false);

    service->setEnabled(false);
    EXPECT_FALSE(tap.installed);
}

TEST_F(BrightnessKeysTest, EveryPublishRewritesTheStateFile) {
    auto service = startService();
    EXPECT_EQ(stateFile(), expectedFile(kMonitor, true, true, false));

    tap.enabled = false;  // switched off by the system; shows at the next publish
    service->invalidateTarget();
    EXPECT_EQ(stateFile(), expectedFile(0, true, false, false));

    // Switches the tap on again without publishing: the four states counted below leave no room
    // for one, so the file catches up at the refresh.
    handlers.onDisabled();
    EXPECT_EQ(tap.reenables, 1) << "a tap the system switched off is switched on again";
    service->refreshTarget();
    loop.runPending();
    EXPECT_EQ(stateFile(), expectedFile(kMonitor, true, true, false));
    EXPECT_EQ(states.size(), 4u) << "start (tap, target), invalidate, refresh";
}

// Swallowing is tied to the press and not to the target. Passing on the rest of a captured press
// would give the system a release whose press it never saw.
TEST_F(BrightnessKeysTest, ACapturedPressStaysSwallowedToItsReleaseButStopsStepping) {
    auto service = startService();
    EXPECT_TRUE(send(kUpPress));
    EXPECT_FLOAT_EQ(monitorBrightness(), 0.5625f);

    service->invalidateTarget();
    EXPECT_TRUE(send(kUpRepeat));
    EXPECT_TRUE(send(kUpRelease));
    EXPECT_FLOAT_EQ(monitorBrightness(), 0.5625f) << "no step after the target was forgotten";
    EXPECT_EQ(indicator->shown, (std::vector<Shown>{{0.5625f, kMonitor}}));

    // The release above ended the capture, so this press is judged afresh.
    EXPECT_FALSE(send(kUpPress)) << "a new press without a target goes to the system";
    EXPECT_FALSE(send(kUpRelease));

    service->refreshTarget();
    loop.runPending();
    EXPECT_TRUE(send(kUpPress));
    EXPECT_FLOAT_EQ(monitorBrightness(), 0.625f);
}

TEST_F(BrightnessKeysTest, ModifiersDecideWhetherAndHowFarAPressSteps) {
    struct Case {
        const char* name;
        BrightnessKeyEvent press;
        bool swallowed;
        float level;
    };
    // Each case starts at 0.5. A plain step is 1/16, giving 0.5625 or 0.4375; a fine one is 1/64,
    // giving 0.515625 or 0.484375. A press that is passed on leaves the level alone. The last case
    // is a brightness up press in all but its subtype.
    const Case cases[] = {
        {"up", kUpPress, true, 0.5625f},
        {"down", keyEvent(3, true), true, 0.4375f},
        {"shift alone", keyEvent(2, true, false, {.shift = true}), false, 0.5f},
        {"option alone", keyEvent(2, true, false, {.option = true}), false, 0.5f},
        {"shift and option: to the next 1/64", keyEvent(2, true, false, kFine), true, 0.515625f},
        {"fine down", keyEvent(3, true, false, kFine), true, 0.484375f},
        {"control", keyEvent(2, true, false, {.control = true}), false, 0.5f},
        {"command with shift and option",
         keyEvent(2, true, false, {.shift = true, .option = true, .command = true}), false, 0.5f},
        {"keyboard backlight key", keyEvent(0x15, true), false, 0.5f},
        {"other subtype", {0x00020A00, 7}, false, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig puts the level back to 0.5, so no case builds on the step before it.
        installed.emplace(deskWithPanelOff());
        auto service = startService();
        EXPECT_EQ(send(c.press), c.swallowed);
        BrightnessKeyEvent release = c.press;
        // Replaces only bits 8 to 15, turning 0x00020A00 into 0x00020B00. Key code, subtype and
        // modifiers stay those of the press.
        release.data1 = (release.data1 & ~0xFF00) | 0x0B00;
        EXPECT_EQ(send(release), c.swallowed) << "the release goes where the press went";
        EXPECT_FLOAT_EQ(monitorBrightness(), c.level);
    }
}

TEST_F(BrightnessKeysTest, KeyDownsDuringASlowChangeAreCoalescedAndBoundedAtThirtyTwo) {
    installed.emplace([] {
        Json document = deskWithPanelOff();
        // Starting at zero leaves room to see the bound: 33 fine steps from 0.5 would already pass
        // 1.0, while even all 41 steps from zero reach only 41/64.
        document["displays"][1]["brightness"] = 0.0;
        return document;
    }());
    auto service = startService();
    // Set after the start, so the target is already known and only brightness changes are held.
    holding = true;

    EXPECT_TRUE(send(keyEvent(2, true, false, kFine)));
    ASSERT_EQ(held.size(), 1u) << "the first step starts a change at once";
    // Repeats beyond the bound are swallowed too; they just add no step.
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(send(keyEvent(2, true, true, kFine))) << "repeat " << i;
    }
    EXPECT_EQ(held.size(), 1u) << "one change in flight";

    releaseOne();
    EXPECT_FLOAT_EQ(monitorBrightness(), 1.0f / 64);
    ASSERT_EQ(held.size(), 1u) << "the queued steps make one more change";
    releaseOne();
    EXPECT_TRUE(held.empty());
    // The first change applied 1 step and the second the 32 that were queued, which makes 33/64.
    // The other 8 repeats were dropped.
    EXPECT_FLOAT_EQ(monitorBrightness(), 33.0f / 64) << "32 of the 40 steps applied";
    // Shown once for each finished change and not for each step.
    EXPECT_EQ(indicator->shown,
              (std::vector<Shown>{{1.0f / 64, kMonitor}, {33.0f / 64, kMonitor}}));
    EXPECT_TRUE(send(keyEvent(2, false, false, kFine)));
    EXPECT_EQ(states.back(), redirecting());
}

TEST_F(BrightnessKeysTest, AChangeOvertakenByInvalidateTargetLandsSilently) {
    auto service = startService();
    holding = true;
    EXPECT_TRUE(send(kUpPress));
    service->invalidateTarget();
    // Taken after the invalidation has published, so that anything the late result publishes would
    // raise the count.
    const std::size_t published = states.size();

    releaseOne();
    EXPECT_FLOAT_EQ(monitorBrightness(), 0.5625f) << "the change itself completes";
    EXPECT_TRUE(indicator->shown.empty());
    EXPECT_EQ(states.size(), published) << "no message and no target update";
    EXPECT_EQ(states.back(), noTarget());

    service->refreshTarget();
    // The refresh queued a new target query, and this lets it answer.
    releaseOne();
    EXPECT_EQ(states.back(), redirecting());
}

TEST_F(BrightnessKeysTest, ATargetAnswerOvertakenByInvalidateTargetIsAskedAgain) {
    // Set before the start, so the very first target query stays unanswered.
    holding = true;
    auto service = startService();
    ASSERT_EQ(held.size(), 1u);
    service->invalidateTarget();
    service->refreshTarget();  // a query is under way: only publishes
    EXPECT_EQ(held.size(), 1u);

    releaseOne();
    EXPECT_EQ(states.back(), noTarget()) << "the stale answer is not used";
    ASSERT_EQ(held.size(), 1u) << "a fresh query replaces it";
    releaseOne();
    EXPECT_EQ(states.back(), redirecting());
}

TEST_F(BrightnessKeysTest, AFailedChangeForgetsTheTargetWithItsReason) {
    struct Case {
        const char* name;
        // Applied to a new document that replaces the rig while the first change is held, so the
        // service chose its target under the old conditions and meets the new ones only in the
        // change.
        std::function<void(Json&)> meanwhile;  // the rig changes while the change waits
        const char* message;
    };
    // A failing call reports the rig's own text and error number. If the monitor is no longer the
    // target, the message says that the display changed, whether the panel came back or the
    // monitor was unplugged.
    const Case cases[] = {
        {"reading fails", [](Json& r) { r["faults"]["getBrightness"] = 5; },
         "The rig could not read this monitor's brightness (error 5)."},
        {"setting fails", [](Json& r) { r["faults"]["setBrightness"] = -3; },
         "The rig could not set this monitor's brightness (error -3)."},
        {"panel back on", [](Json& r) { r = rig::deskRig(); },
         "The active brightness display changed."},
        {"monitor unplugged", [](Json& r) { rig::unplugAllMonitors(r); },
         "The active brightness display changed."},
        // The panel stays off and the monitor connected: the monitor's own reason.
        {"monitor stops taking brightness",
         [](Json& r) { r["displays"][1]["canChangeBrightness"] = 0; },
         "This monitor does not support native rig brightness controls."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installed.emplace(deskWithPanelOff());
        // The indicator is shared by the services of all cases, so earlier entries would spoil the
        // check that nothing was shown.
        indicator->shown.clear();
        holding = false;
        auto service = startService();
        holding = true;
        EXPECT_TRUE(send(kUpPress));
        EXPECT_TRUE(send(kUpRepeat)) << "queued behind the change";

        Json document = deskWithPanelOff();
        c.meanwhile(document);
        installed.emplace(document);
        releaseOne();
        EXPECT_EQ(states.back(), noTarget(c.message));
        EXPECT_TRUE(held.empty()) << "the queued step was dropped";
        EXPECT_TRUE(indicator->shown.empty());
        EXPECT_TRUE(send(kUpRelease)) << "the press stays captured to its end";
        EXPECT_FALSE(send(kUpPress)) << "then the keys go back to the system";
        EXPECT_FALSE(send(kUpRelease));

        installed.emplace(deskWithPanelOff());
        holding = false;
        service->refreshTarget();
        loop.runPending();
        // Finding the target again makes the keys available but keeps the reason. Only a change
        // that succeeds clears it.
        EXPECT_EQ(states.back(), (BrightnessKeyState{true, false, true, c.message}));
        EXPECT_TRUE(send(kUpPress));
        EXPECT_EQ(states.back(), redirecting()) << "the next change that goes through clears it";
        // The rig was replaced, so the level starts at 0.5 again. A dropped step that came back
        // would make it 0.625.
        EXPECT_FLOAT_EQ(monitorBrightness(), 0.5625f) << "one step: the dropped one stays dropped";
        EXPECT_TRUE(send(kUpRelease));
    }
}

// A compositor's key binding (lumenveil --brightness-up) steps the monitor as a captured key
// does, where no key can be captured; never while the panel is on or the keys are switched off.
TEST_F(BrightnessKeysTest, APressFromACommandStepsWithoutATapButOnlyWithATarget) {
    tapFailure = Failure::notCreated;
    installed.emplace(rig::deskRig());
    auto service = startService();
    // The first value is the direction and the last asks for a fine step. No tap handler is
    // involved, so this path works although creating the tap failed.
    service->press({+1, true, false});
    loop.runPending();
    EXPECT_FLOAT_EQ(monitorBrightness(), 0.5f) << "the panel is on: no monitor is the target";

    installed.emplace(deskWithPanelOff());
    service->refreshTarget();
    loop.runPending();
    ASSERT_EQ(states.back(), noTarget(kCaptureFailed)) << "a target, and still no tap";
    service->press({+1, true, false});
    loop.runPending();
    EXPECT_FLOAT_EQ(monitorBrightness(), 0.5625f);
    service->press({-1, true, true});
    loop.runPending();
    // 0.5625 less 1/64.
    EXPECT_FLOAT_EQ(monitorBrightness(), 0.546875f) << "a fine step down";
    ASSERT_EQ(indicator->shown.size(), 2u) << "the indicator, as after a key";
    EXPECT_FLOAT_EQ(indicator->shown.back().value, 0.546875f);

    service->setEnabled(false);
    service->press({+1, true, false});
    loop.runPending();
    EXPECT_FLOAT_EQ(monitorBrightness(), 0.546875f) << "the keys are switched off";
}

TEST_F(BrightnessKeysTest, ATapThatCannotStartIsRetriedEveryTwoSeconds) {
    struct Case {
        const char* name;
        Failure failure;
        bool trusted;
        BrightnessKeyState state;
        const char* reason = "";
    };
    const char* noPortal = "This desktop gives apps no global shortcuts on Wayland (its desktop "
                           "portal has no GlobalShortcuts): the brightness keys stay with the "
                           "system.";
    // A reason given by the platform takes the place of the general notCreated message. Missing
    // trust gives no message, only needsPermission.
    const Case cases[] = {
        {"not trusted", Failure::notTrusted, false, {true, true, false, std::nullopt}},
        {"refused", Failure::notCreated, true, {true, false, false, kCaptureFailed}},
        {"refused, the platform saying why",
         Failure::notCreated,
         true,
         {true, false, false, noPortal},
         noPortal},
        {"not attached",
         Failure::notAttached,
         true,
         {true, false, false, "Brightness key capture could not start."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tapAttempts = 0;
        tapFailure = c.failure;
        tapReason = c.reason;
        trusted = c.trusted;
        auto service = startService();
        EXPECT_EQ(states.back(), c.state);
        // The target is found and written even though no tap could be installed.
        EXPECT_EQ(stateFile(), expectedFile(kMonitor, true, false, c.state.needsPermission));

        // Stops just short of two seconds to show that no retry comes early; the next quarter
        // second completes the interval.
        loop.advance(1.75);
        EXPECT_EQ(tapAttempts, 1);
        loop.advance(0.25);
        EXPECT_EQ(tapAttempts, c.trusted ? 2 : 1) << "without trust it waits for the user";
        loop.advance(2);
        EXPECT_EQ(tapAttempts, c.trusted ? 3 : 1);

        trusted = true;
        tapFailure = Failure::none;
        // Taken here because the count differs by case: 3 where the tap was retried twice, 1 where
        // trust was missing. Either way the next interval must add exactly one attempt.
        const int before = tapAttempts;
        loop.advance(2);
        EXPECT_EQ(tapAttempts, before + 1);
        EXPECT_EQ(states.back(), redirecting()) << "installed, and the message cleared";
        loop.advance(4);
        EXPECT_EQ(tapAttempts, before + 1) << "nothing more to retry";
    }
}

TEST_F(BrightnessKeysTest, RequestingPermissionPromptsRetriesAndShowsTheSettingsOnlyIfNeeded) {
    tapFailure = Failure::notTrusted;
    trusted = false;
    auto service = startService();
    // The loop is not run after this call, so the prompt, the new attempt and the opening of the
    // settings all have to happen within it.
    service->requestPermission();
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(tapAttempts, 2);
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_TRUE(states.back().needsPermission);

    trusted = true;
    tapFailure = Failure::none;
    service->requestPermission();
    EXPECT_EQ(prompts, 2);
    // Attempt 1 was the start and attempt 2 the refused request. This one succeeds, so the
    // settings stay closed.
    EXPECT_EQ(tapAttempts, 3);
    EXPECT_EQ(settingsOpened, 1) << "trusted: nothing to open";
    EXPECT_EQ(states.back(), redirecting());

    service->requestPermission();
    EXPECT_EQ(tapAttempts, 3) << "an installed tap is kept";
}

}  // namespace
}  // namespace lv
