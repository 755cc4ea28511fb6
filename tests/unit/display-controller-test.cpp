/*
 * Drives the display controller, and the app delegate around it, through fakes that record what is
 * asked of them and answer when the test says so. Reads wait in statusQueue until runReads, a
 * panel change waits in pendingChange until finishChange, and a guardian counts as ready once its
 * ready file is written. Time moves only by loop.advance, so delays can be checked to the
 * millisecond. The usual order is to set machine, start the controller, run the reads, then raise
 * an event and run the reads again. The fixture's machine is what the next read returns, so edits
 * to it stay unseen until then.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <map>

#include "app/app-delegate.h"
#include "display/display-controller.h"
#include "platform/runtime/manual-loop.h"
#include "support/temporary-folder.h"

namespace lv {
namespace {

// The controller owns its menu, so the states go to a vector of the test's instead, where they can
// still be looked at later. That vector must outlive the menu.
class FakeMenu : public MenuSink {
public:
    explicit FakeMenu(std::vector<MenuState>* states) : states_(states) {}
    void update(const MenuState& state) override { states_->push_back(state); }
    void updateKeepAwake(const KeepAwakeState&) override {}
    void updateBrightness(const BrightnessKeyState&) override {}

private:
    std::vector<MenuState>* states_;
};

class NoAssertions : public KeepAwakeAssertionBackend {
public:
    std::uint32_t acquire() override { return 1; }
    void release(std::uint32_t) override {}
};

// What the test knows of a guardian: it outlives the process handle, which the controller
// deletes when it stops its guardian.
struct GuardianRecord {
    bool alive = true;
    bool terminated = false;
};

// Its state lives in the shared record. The fake does not report its own end: a test that kills a
// guardian clears alive and then calls guardianEnd with an exit status.
struct FakeGuardian : GuardianProcess {
    explicit FakeGuardian(std::shared_ptr<GuardianRecord> shared) : record(std::move(shared)) {}
    bool running() override { return record->alive; }
    void terminate() override {
        // The terminated flag tells a guardian the controller stopped from one the test let die,
        // where only alive is cleared.
        record->terminated = true;
        record->alive = false;
    }
    std::shared_ptr<GuardianRecord> record;
};

// The shell's way of writing a death by signal: 128 plus signal 9, SIGKILL, gives 137. A guardian
// that finished its work ends with 0 instead.
constexpr int kKilled = 128 + 9;

// The machine as the controller's collaborators see it, and what the controller asked of them.
class ControllerTest : public ::testing::Test {
protected:
    // The folder is private to its user. With mode 0755 the session folder is refused, as the test
    // of withdrawing a restore request shows.
    void SetUp() override { ::mkdir(folder.file("session").c_str(), 0700); }

    // Builds a controller on the fixture's fakes. The adjust function runs last, so it can replace
    // a seam set here or add one. Controllers made in one test share the fixture's records, so a
    // test that loops over cases clears what it compares.
    std::shared_ptr<DisplayController> makeController(
        const std::function<void(DisplayControllerSeams&)>& adjust = nullptr) {
        DisplayControllerSeams seams;
        seams.executable = "/usr/bin/lumenveil";
        seams.preferences = preferences;
        seams.sessionFolder = session;
        seams.readSnapshot = [this](std::uint32_t cachedID) {
            // The ID is noted before a failure is thrown, so a failed read is recorded too. The
            // machine is returned as it stands when the work runs, not when the read was asked
            // for.
            readIDs.push_back(cachedID);
            if (readFailure) throw DisplayFailure(*readFailure);
            return machine;
        };
        seams.runOnStatusQueue = [this](std::function<void()> work) {
            // Work is held and not run, which lets a test keep a read under way while other events
            // arrive.
            statusQueue.push_back(std::move(work));
        };
        seams.changeDisplay = [this](bool enabled, std::uint32_t,
                                     std::function<void(const std::optional<std::string>&)> done) {
            // Records the request, whatever its outcome: true is a switch-on, false a switch-off.
            // There is room for one callback, so a second change before the first ends would
            // replace it.
            changes.push_back(enabled);
            pendingChange = std::move(done);
        };
        seams.launchGuardian = [this](const std::vector<std::string>& arguments,
                                      std::function<void(int)> onEnd) {
            // Each launch replaces the arguments, the end callback and the record. A test that
            // needs the earlier guardian afterwards must keep its own pointer to the record.
            guardianArguments = arguments;
            guardianEnd = std::move(onEnd);
            guardian = std::make_shared<GuardianRecord>();
            auto process = std::make_unique<FakeGuardian>(guardian);
            ++guardiansLaunched;
            return process;
        };
        seams.keepAwakeBackend = std::make_shared<NoAssertions>();
        seams.createMenu = [this](MenuCallbacks callbacks) {
            menuCallbacks = std::move(callbacks);
            return std::make_unique<FakeMenu>(&menuStates);
        };
        seams.requestTermination = [this] { ++terminationRequests; };
        seams.watchDisplays = [this](std::function<void()> onReconfigured) {
            reconfigured = std::move(onReconfigured);
            return TaskHandle();
        };
        seams.watchPower = [this](std::function<void()> willSleep, std::function<void()> didWake) {
            sleep = std::move(willSleep);
            wake = std::move(didWake);
            return TaskHandle();
        };
        if (adjust) adjust(seams);
        return std::make_shared<DisplayController>(loop, std::move(seams));
    }

    // Runs queued reads and hands their results to the main thread.
    int runReads() {
        // Work leaves the queue before it runs, so it may queue more, and that is run and counted
        // as well. Results reach the controller in runPending. A read that such a result asks for
        // stays queued for the next call and is not in the count.
        int reads = 0;
        while (!statusQueue.empty()) {
            auto work = std::move(statusQueue.front());
            statusQueue.pop_front();
            work();
            ++reads;
        }
        loop.runPending();
        return reads;
    }

    // The displays report a change, and the read after the debounce is done.
    void displaysChanged() {
        // The 0.4 seconds are the whole debounce, counted from this event. The callback is empty
        // until the controller has asked to watch the displays, so a controller has to exist and
        // be started first.
        reconfigured();
        loop.advance(0.4);
        runReads();
    }

    // The worker's change ends; the machine follows a successful one.
    void finishChange(const std::optional<std::string>& failure = std::nullopt) {
        // An ASSERT in a helper leaves the helper but not the test, so a missing change is
        // reported here and the test carries on.
        ASSERT_TRUE(pendingChange);
        bool enabled = changes.back();
        if (!failure) {
            // The machine changes before the callback runs, so a read that follows already sees
            // the new panel state. The monitor count and canDisable stay as the test set them.
            machine.builtinActive = enabled;
            machine.builtinOnline = enabled;
        }
        // The callback may start the next change at once, as after a failed switch-off, and that
        // change stores its own callback here. Moving the old one out and clearing the member
        // first keeps the new one from being lost.
        auto done = std::move(pendingChange);
        pendingChange = nullptr;
        done(failure);
        loop.runPending();
    }

    void writeReadyFile() {
        // The ready file's path is the last of the six arguments. The size check comes first
        // because no guardian may have been launched, and then there is nothing to index.
        ASSERT_EQ(guardianArguments.size(), 6u);
        test::writeFile(guardianArguments[5], "ready");
    }

    // A laptop with a monitor whose panel the user is switching off from the menu: the guardian
    // is ready and the helper's change runs.
    std::shared_ptr<DisplayController> switchingOffByToggle() {
        machine = DisplaySnapshot{1, true, true, 1, false, true};
        auto controller = makeController();
        controller->start();
        runReads();
        // The choice leads to a fresh read before a guardian is launched, hence the second
        // runReads. Only then are there guardian arguments to find the ready file's path in. The
        // 0.05 seconds give the controller time to notice the file.
        menuCallbacks.onToggle();
        runReads();
        writeReadyFile();
        loop.advance(0.05);
        return controller;
    }

    // The same with automatic switching on, from the app's first read.
    std::shared_ptr<DisplayController> switchingOffAutomatically() {
        // The preference is written before the controller starts, so its first read already begins
        // the switch-off and no toggle is needed.
        setAutomatic(true);
        machine = DisplaySnapshot{1, true, true, 1, false, true};
        auto controller = makeController();
        controller->start();
        runReads();
        writeReadyFile();
        loop.advance(0.05);
        return controller;
    }

    // The same once the change has succeeded.
    std::shared_ptr<DisplayController> switchedOffByToggle() {
        auto controller = switchingOffByToggle();
        finishChange();
        runReads();
        return controller;
    }

    void setAutomatic(bool on) {
        std::string error;
        ASSERT_TRUE(preferences.set("AutomaticSwitching", on, error));
    }

    // Members are built in this order and destroyed in reverse. The preferences and the session
    // take their paths from the folder, so it must come first.
    test::TemporaryFolder folder;
    PreferencesStore preferences{folder.file("preferences.json")};
    SessionFolder session{"boot-1", folder.file("session")};
    ManualLoop loop;
    // The default is a lit panel with no monitor, where switching off is not allowed. Tests change
    // single fields or assign a whole new snapshot.
    DisplaySnapshot machine{1, true, true, 0, false, false};
    std::optional<std::string> readFailure;
    std::vector<std::uint32_t> readIDs;
    std::deque<std::function<void()>> statusQueue;
    // One entry for each request in the order made, so a test can check a whole sequence, such as
    // off and then on.
    std::vector<bool> changes;
    std::function<void(const std::optional<std::string>&)> pendingChange;
    std::vector<std::string> guardianArguments;
    std::function<void(int exitStatus)> guardianEnd;
    std::shared_ptr<GuardianRecord> guardian;
    int guardiansLaunched = 0;
    MenuCallbacks menuCallbacks;
    std::vector<MenuState> menuStates;
    int terminationRequests = 0;
    std::function<void()> reconfigured, sleep, wake;
};

TEST_F(ControllerTest, StartsWithTheIDRememberedInThisSessionOnly) {
    struct Case {
        std::string session;
        nlohmann::json id;
        std::uint32_t expected;
    };
    // The remembered ID counts only with the session name the fixture uses, boot-1. A negative ID
    // becomes 0. The last ID is 2 to the power of 40: cut to 32 bits it would be 0, but the
    // expected 4294967295 is the largest 32-bit value, so large numbers are clamped.
    const Case cases[] = {{"boot-1", 5, 5},
                          {"boot-0", 5, 0},
                          {"boot-1", -3, 0},
                          {"boot-1", 1099511627776, 4294967295u}};
    for (const Case& c : cases) {
        std::string error;
        preferences.set("CachedDisplaySession", c.session, error);
        preferences.set("CachedBuiltinDisplayID", c.id, error);
        readIDs.clear();
        auto controller = makeController();
        controller->start();
        runReads();
        ASSERT_FALSE(readIDs.empty());
        EXPECT_EQ(readIDs.front(), c.expected) << c.session << " " << c.id;
    }
}

TEST_F(ControllerTest, ABurstOfScreenEventsGivesOneReadAfterTheLast) {
    auto controller = makeController();
    controller->start();
    runReads();
    readIDs.clear();
    // Events come at 0, 0.03 and so on to 0.27, and the loop ends at 0.30. A wait counted from the
    // first event would be over at 0.40. Counted from the last, it ends at 0.67.
    for (int i = 0; i < 10; ++i) {
        reconfigured();
        loop.advance(0.03);
    }
    // This brings the time to 0.669, which is 0.399 after the last event and just short of the
    // debounce. The 0.002 below carries it past.
    loop.advance(0.4 - 0.031);
    EXPECT_EQ(runReads(), 0) << "not yet";
    loop.advance(0.002);
    EXPECT_EQ(runReads(), 1);
}

TEST_F(ControllerTest, ThePollReadsOnlyWhileThePanelMayBeOff) {
    auto controller = makeController();
    controller->start();
    runReads();
    loop.advance(2.0);
    EXPECT_EQ(runReads(), 0) << "panel on, nothing owned, nothing forced";
    // Off by someone else's doing, with a monitor in: left off, but watched.
    machine.builtinActive = false;
    machine.externalCount = 1;
    // This runs the read the event asks for, so the one counted below belongs to the poll.
    displaysChanged();
    loop.advance(2.0);
    EXPECT_EQ(runReads(), 1);
}

TEST_F(ControllerTest, AMonitorPluggedWhileTheDisplaysAreReadIsNotMissed) {
    setAutomatic(true);
    auto controller = makeController();
    controller->start();
    // The first read is under way when the monitor arrives, and the event's short wait is over
    // before that read (which saw no monitor) comes back.
    ASSERT_EQ(statusQueue.size(), 1u);
    auto read = std::move(statusQueue.front());
    statusQueue.pop_front();
    reconfigured();
    loop.advance(0.4);
    // The read takes its copy of the machine here, before the monitor is added below. Its result
    // is out of date when runPending delivers it, so the guardian can come only from a further
    // read.
    read();
    machine.externalCount = 1;
    machine.canDisable = true;
    loop.runPending();
    runReads();
    EXPECT_EQ(guardiansLaunched, 1) << "the monitor was seen";
}

TEST_F(ControllerTest, ASwitchOnOfOursEndsItsGuardianSoTheNextSwitchOffHasAFreshOne) {
    auto controller = switchingOffAutomatically();
    finishChange();
    runReads();
    ASSERT_EQ(guardiansLaunched, 1);
    // Kept because the next launch puts a new record in guardian, and the check below is about
    // this one.
    std::shared_ptr<GuardianRecord> first = guardian;

    // The monitor goes, and comes back while the panel is being switched on.
    machine.externalCount = 0;
    displaysChanged();
    ASSERT_EQ(changes, (std::vector<bool>{false, true}));
    // The monitor returns while the switch-on is still unanswered. The second switch-off has to
    // wait for that change to end, and must not rely on the guardian that belonged to the first.
    machine.externalCount = 1;
    displaysChanged();
    finishChange();
    runReads();
    EXPECT_TRUE(first->terminated);
    EXPECT_EQ(guardiansLaunched, 2) << "the next switch-off waits for a guardian of its own";
}

TEST_F(ControllerTest, AutomaticSwitchingTurnsThePanelOffBehindAReadyGuardian) {
    setAutomatic(true);
    auto controller = makeController();
    controller->start();
    runReads();
    EXPECT_TRUE(changes.empty()) << "no monitor yet";

    machine.externalCount = 1;
    machine.canDisable = true;
    displaysChanged();
    ASSERT_EQ(guardiansLaunched, 1);
    EXPECT_EQ(guardianArguments[0], "--guardian");
    EXPECT_EQ(guardianArguments[3], "1");
    EXPECT_TRUE(menuStates.back().busy);
    // Time passes without the ready file, and no change may start. The same 0.05 seconds are
    // enough once the file exists.
    loop.advance(0.05);
    EXPECT_TRUE(changes.empty()) << "waits for the ready file";
    writeReadyFile();
    loop.advance(0.05);
    ASSERT_EQ(changes, std::vector<bool>{false});
    EXPECT_NE(::access(guardianArguments[5].c_str(), F_OK), 0) << "the ready file is removed";
    finishChange();
    runReads();
    EXPECT_TRUE(controller->ownsOff());
    EXPECT_TRUE(guardian->alive);
    EXPECT_TRUE(menuStates.back().builtinOff);

    // The monitor goes: the panel comes back and the guardian is stopped.
    machine.externalCount = 0;
    // With the monitor gone the switch-on goes out after the read alone. It needs no new guardian,
    // because a lit panel is the state a guardian protects.
    displaysChanged();
    ASSERT_EQ(changes, (std::vector<bool>{false, true}));
    finishChange();
    runReads();
    EXPECT_TRUE(guardian->terminated);
    EXPECT_FALSE(controller->ownsOff());
}

TEST_F(ControllerTest, AGuardianThatIsNeverReadyStopsTheSwitchOff) {
    struct Case {
        const char* name;
        bool endsAtOnce;
        double waited;
    };
    // A guardian that ends while the panel is being turned off leaves a restore behind it: the
    // switch-on that follows is harmless with the panel on.
    for (const Case& c : {Case{"never ready", false, 3.0}, Case{"ends at once", true, 0.05}}) {
        // The fixture lives through both passes, so the earlier pass's changes must go before this
        // one's are searched.
        changes.clear();
        machine = DisplaySnapshot{1, true, true, 1, false, true};
        auto controller = makeController();
        controller->start();
        runReads();
        menuCallbacks.onToggle();
        runReads();
        ASSERT_TRUE(guardian) << c.name;
        double started = loop.now();
        if (c.endsAtOnce) {
            guardian->alive = false;
            guardianEnd(kKilled);
        }
        // Stops a ten-thousandth of a second short of the expected moment, where there must be no
        // message yet. The next step reaches it, which pins the wait to 3 seconds or to 0.05.
        loop.advance(c.waited - 0.0001);
        EXPECT_TRUE(controller->message().value_or("").empty()) << c.name;
        loop.advance(0.0001);
        EXPECT_NEAR(loop.now() - started, c.waited, 1e-9);
        EXPECT_EQ(controller->message().value_or(""),
                  "Could not start recovery protection: Recovery process did not become ready.")
            << c.name;
        EXPECT_FALSE(guardian->alive) << c.name;
        // A switch-on may be in the list, as in the second case, so the check looks for a
        // switch-off and does not ask for an empty list.
        EXPECT_TRUE(std::find(changes.begin(), changes.end(), false) == changes.end())
            << c.name << ": no switch-off without protection";
        // In the second case the restoring switch-on has not been answered, so the controller is
        // still busy. A guardian that was merely never ready leaves nothing running.
        EXPECT_EQ(controller->busy(), c.endsAtOnce) << c.name;
        // Cleared so that the check for a guardian in the next pass proves a new launch and does
        // not find the old record.
        guardian = nullptr;
    }
}

TEST_F(ControllerTest, QuittingBringsThePanelBackFirst) {
    auto controller = makeController();
    controller->start();
    runReads();
    std::vector<bool> answers;
    // This answer waits for the switch-on. The second quit is told false at once, so the list ends
    // as false and then true, the reverse of the order of asking.
    controller->quit([&](bool mayEnd) { answers.push_back(mayEnd); });
    controller->quit([&](bool mayEnd) { answers.push_back(mayEnd); });
    EXPECT_EQ(answers, std::vector<bool>{false}) << "a second quit gets false at once";
    ASSERT_EQ(changes, std::vector<bool>{true}) << "one switch-on even with the panel on";
    // A process at its descriptor limit can no longer read the displays: the helper's success
    // is the confirmation the quit waits for.
    readFailure = "Cannot read the displays: Too many open files.";
    finishChange();
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
}

TEST_F(ControllerTest, AQuitWhoseRestoreFailsIsCanceledUnlessThePanelWasSeenLit) {
    {
        // The block drops this controller, which owns the dark panel, before the second half
        // starts one that has switched nothing off.
        auto controller = switchedOffByToggle();
        std::optional<bool> answer;
        controller->quit([&](bool mayEnd) { answer = mayEnd; });
        finishChange(std::string("Panel refused."));
        EXPECT_EQ(answer, false) << "the panel is off by our doing";
        EXPECT_EQ(controller->message().value_or(""),
                  "Quit canceled because screen restoration failed. Use Restore Built-in Display "
                  "to retry.");
    }
    // A starved machine cannot start the helper; the panel is lit and nothing of ours dimmed it.
    machine = DisplaySnapshot{1, true, true, 0, false, false};
    auto controller = makeController();
    controller->start();
    runReads();
    std::optional<bool> answer;
    controller->quit([&](bool mayEnd) { answer = mayEnd; });
    // The helper fails here as well, but the panel was read as lit and this controller did not
    // darken it. The quit may go ahead, since there is nothing left to restore.
    finishChange(std::string("Lumenveil could not start its display helper: Too many open files."));
    EXPECT_EQ(answer, true);
}

// A note that an earlier session switched the panel off and never lit it again: the panel comes
// back at the start; without the note, a dark panel is the user's own doing and stays.
TEST_F(ControllerTest, APanelAnEarlierSessionLeftOffComesBackAtTheStart) {
    struct Case {
        const char* name;
        bool noted;
        bool panelOn;
        std::vector<bool> changes;
        bool forgotten;
    };
    // With the panel dark, the switch-on is requested but not answered in this test, so the note
    // must still be there. Only the panel already seen lit lets it be forgotten without a change.
    const Case cases[] = {
        {"noted and dark", true, false, {true}, false},
        {"dark without a note", false, false, {}, false},
        {"noted but lit", true, true, {}, true},
    };
    for (const Case& c : cases) {
        machine = DisplaySnapshot{1, c.panelOn, true, 1, false, c.panelOn};
        changes.clear();
        bool forgotten = false;
        // The seams hold c and forgotten by reference. Both are declared before the controller, so
        // they are still there when it is destroyed.
        auto controller = makeController([&](DisplayControllerSeams& seams) {
            seams.panelLeftOff = [&] { return c.noted; };
            seams.forgetPanelLeftOff = [&] { forgotten = true; };
        });
        controller->start();
        runReads();
        EXPECT_EQ(changes, c.changes) << c.name;
        EXPECT_EQ(forgotten, c.forgotten) << c.name;
        // The switch-on of the first case is left unanswered. Its callback is dropped here so that
        // it does not stay around for the next case.
        pendingChange = nullptr;
    }
}

TEST_F(ControllerTest, WithTheLidClosedAQuitStillBringsThePanelBackBeforeItEnds) {
    machine = DisplaySnapshot{1, false, true, 1, true, false};
    auto controller = makeController();
    controller->start();
    runReads();
    EXPECT_TRUE(changes.empty());
    std::optional<bool> answer;
    // No switch was made at the start, yet the quit asks for one and waits. The answer comes only
    // after the change has ended.
    controller->quit([&](bool mayEnd) { answer = mayEnd; });
    EXPECT_EQ(changes, std::vector<bool>{true});
    EXPECT_FALSE(answer.has_value()) << "nothing relights the panel when the lid opens";
    finishChange();
    runReads();
    EXPECT_EQ(answer, true);
}

TEST_F(ControllerTest, WithoutABuiltinPanelNothingIsSwitchedAndAQuitEndsAtOnce) {
    machine = DisplaySnapshot{0, false, false, 1, false, false, "No built-in display found."};
    auto controller = makeController();
    controller->start();
    runReads();
    // Ten seconds go well beyond the debounce and the two-second poll, so a switch decided late
    // would show up too.
    loop.advance(10.0);
    runReads();
    EXPECT_TRUE(changes.empty());
    ASSERT_FALSE(menuStates.empty());
    EXPECT_TRUE(menuStates.back().noBuiltin);
    EXPECT_FALSE(menuStates.back().builtinOff);
    EXPECT_EQ(menuStates.back().notices, std::vector<std::string>{"No built-in display found."});
    EXPECT_FALSE(menuStates.back().message) << "a standing condition, not a failure";
    controller->toggle();
    runReads();
    EXPECT_TRUE(changes.empty());
    std::optional<bool> answer;
    // There is no panel to bring back, so the answer comes within the call, without a change or a
    // read.
    controller->quit([&](bool mayEnd) { answer = mayEnd; });
    EXPECT_EQ(answer, true);
    EXPECT_TRUE(changes.empty());
}

TEST_F(ControllerTest, LeavingAtSessionEndKeepsOrStartsAGuardianOnlyWhileThePanelMayBeOff) {
    struct Case {
        const char* name;
        bool panelOn;
        int guardians;
    };
    for (const Case& c : {Case{"panel on", true, 0}, Case{"panel off, no guardian", false, 1}}) {
        machine = DisplaySnapshot{1, c.panelOn, true, 1, false, c.panelOn};
        // The count is set back because each case expects its own number: none with the panel lit,
        // one with it dark.
        guardiansLaunched = 0;
        auto controller = makeController();
        controller->start();
        runReads();
        controller->leaveForGuardian();
        EXPECT_EQ(guardiansLaunched, c.guardians) << c.name;
        // In the first case no guardian is launched and the pointer is null. In the second, the
        // guardian must be left running, since it is what remains to restore the panel.
        if (guardian) {
            EXPECT_FALSE(guardian->terminated) << c.name;
        }
    }
}

TEST_F(ControllerTest, SleepDropsAReadAndWakeReadsTwoSecondsLater) {
    auto controller = makeController();
    controller->start();
    // The first read is queued but has not run, so its result arrives after the sleep began. It is
    // thrown away, and there is still no snapshot.
    sleep();
    runReads();  // the first read's result arrives while asleep
    EXPECT_FALSE(controller->snapshot());
    // The sleeping file exists from sleep to wake. A result of 0 from access means it is there,
    // and anything else below means it is gone.
    EXPECT_EQ(::access(folder.file("session/sleeping").c_str(), F_OK), 0);
    std::optional<bool> answer;
    controller->quit([&](bool mayEnd) { answer = mayEnd; });
    EXPECT_EQ(answer, true) << "a quit completes at once while asleep";
    wake();
    EXPECT_NE(::access(folder.file("session/sleeping").c_str(), F_OK), 0);
    // Just short of the two seconds after waking, no read has been queued.
    loop.advance(1.99);
    EXPECT_EQ(runReads(), 0);
}

TEST_F(ControllerTest, AnOutsideRestoreRequestTurnsAutomaticSwitchingOffOnce) {
    setAutomatic(true);
    auto controller = makeController();
    controller->start();
    runReads();
    // The request stays in the session folder after it has been obeyed. The controller must
    // remember which token it has handled, or each later read would switch the panel on again and
    // turn automatic switching off.
    session.requestRestore();
    displaysChanged();
    EXPECT_FALSE(controller->policy().automatic);
    EXPECT_EQ(preferences.read().boolean("AutomaticSwitching"), false);
    ASSERT_EQ(changes, std::vector<bool>{true});
    finishChange();
    runReads();
    displaysChanged();
    EXPECT_EQ(changes.size(), 1u) << "the same token again does nothing";
}

TEST_F(ControllerTest, AGuardianKilledWhileThePanelIsOffBringsItBack) {
    auto controller = switchedOffByToggle();
    ASSERT_TRUE(controller->ownsOff());

    // The test does both halves of a death: the record says the process is gone, and the callback
    // reports the status of a killed process. That status brings a switch-on and a published
    // request, unlike the clean end with 0 in the next test.
    guardian->alive = false;
    guardianEnd(kKilled);
    loop.runPending();
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
    EXPECT_TRUE(session.restoreToken().has_value()) << "a restore request was published";
    finishChange();
    runReads();
    EXPECT_FALSE(controller->policy().automatic);
    EXPECT_EQ(changes.size(), 2u) << "its own request is not taken for an outside one";
}

TEST_F(ControllerTest, AGuardianThatRestoredThePanelItselfLeavesAutomaticSwitchingWorking) {
    setAutomatic(true);
    auto controller = switchedOffByToggle();
    ASSERT_TRUE(controller->ownsOff());

    // The monitor went while the app was not looking; the guardian brought the panel back.
    machine = DisplaySnapshot{1, true, true, 0, false, false};
    guardian->alive = false;
    guardianEnd(0);
    loop.runPending();
    runReads();
    EXPECT_FALSE(controller->ownsOff());
    EXPECT_FALSE(session.restoreToken().has_value()) << "no restore request";
    EXPECT_EQ(changes, std::vector<bool>{false}) << "no second switch-on";

    // Plugged again: automatic switching still turns the panel off.
    machine = DisplaySnapshot{1, true, true, 1, false, true};
    // Ownership was given up above, so this switch-off starts from the beginning, with a new
    // guardian and its own ready file.
    displaysChanged();
    writeReadyFile();
    loop.advance(0.05);
    EXPECT_EQ(changes, (std::vector<bool>{false, false}));
}

TEST_F(ControllerTest, AFailedSwitchOffKeepsItsSentenceAfterThePanelIsBack) {
    auto controller = switchingOffByToggle();
    ASSERT_EQ(changes, std::vector<bool>{false});
    const std::string failure = "Could not turn the built-in screen off (panel 0x5, layout 0).";
    finishChange(failure);
    ASSERT_EQ(changes, (std::vector<bool>{false, true})) << "the switch-on follows at once";
    // The switch-on succeeds, and its success must not wipe out the sentence about the switch-off
    // that failed before it.
    finishChange();
    runReads();
    EXPECT_EQ(controller->message(), failure);
    EXPECT_EQ(menuStates.back().message, failure);

    menuCallbacks.onToggle();
    EXPECT_FALSE(controller->message().has_value()) << "the next choice clears it";
}

// A switch-off fails; whether automatic switching tries again with a monitor connected depends
// on what the failure says of the monitors.
TEST_F(ControllerTest, AfterAFailedSwitchOffOnlyAMonitorTheHelperDidNotSeeBringsARetry) {
    struct Case {
        const char* name;
        std::string failure;
        bool retried;
    };
    // The second case puts a line before the known sentence, so the failure has to be recognized
    // within a longer text and not by comparing the whole.
    const Case cases[] = {
        // The monitor went while the guardian started, and one was plugged before the panel
        // was back: the count read is as before, but the monitors changed.
        {"no monitor lit when the helper read", kNoActiveMonitor, true},
        {"the same, after a line of the helper's", std::string("warning\n") + kNoActiveMonitor,
         true},
        {"the compositor refused", "Could not turn the built-in screen off (panel 0x5, layout 0).",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changes.clear();
        auto controller = switchingOffAutomatically();
        ASSERT_EQ(changes, std::vector<bool>{false});
        finishChange(c.failure);
        ASSERT_EQ(changes, (std::vector<bool>{false, true})) << "the panel comes back at once";
        finishChange();
        runReads();
        EXPECT_EQ(controller->message(), c.failure);
        // A retry launches a new guardian, so the ready file is written to that launch's path
        // before the third change can start. Its success then clears the old sentence.
        if (c.retried) {
            writeReadyFile();
            loop.advance(0.05);
            ASSERT_EQ(changes, (std::vector<bool>{false, true, false}));
            finishChange();
            runReads();
            EXPECT_TRUE(menuStates.back().builtinOff);
            EXPECT_FALSE(controller->message().has_value());
        } else {
            // Five seconds cover more than two polls. The monitor is still connected, but that
            // alone must not start another attempt, and the menu shows the pause.
            loop.advance(5);
            runReads();
            EXPECT_EQ(changes, (std::vector<bool>{false, true})) << "no retry on its own";
            EXPECT_TRUE(menuStates.back().paused);
        }
        // The controller goes first, and then the loop runs what it had left behind. Nothing from
        // this case is then waiting when the next one uses the same loop.
        controller.reset();
        loop.runPending();
    }
}

TEST_F(ControllerTest, ASessionFolderReplacedByALinkIsNeverWrittenThrough) {
    const std::string elsewhere = folder.file("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    test::writeFile(elsewhere + "/sleeping", "");
    // The folder is still empty at this point, which rmdir requires. Swapping it before the
    // controller exists means the link is in place from the start.
    ASSERT_EQ(::rmdir(folder.file("session").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), folder.file("session").c_str()), 0);

    auto controller = makeController();
    controller->start();
    runReads();
    // Going to sleep normally creates the sleeping file and waking removes it. If the link were
    // followed, the file placed in the other folder would be removed on waking, so the listing
    // below shows both kinds of change.
    sleep();
    wake();
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(elsewhere)) {
        entries.push_back(entry.path().filename());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"sleeping"}) << "nothing removed, nothing added";
}

TEST_F(ControllerTest, NoChangeStartsWhileSwitchingOffIsNotAllowed) {
    setAutomatic(true);
    // A monitor is connected and automatic switching is on, so canDisable is the one thing in the
    // way. It stops the attempt before a guardian is launched.
    machine.externalCount = 1;
    machine.canDisable = false;  // mirrored, say
    auto controller = makeController();
    controller->start();
    runReads();
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(guardiansLaunched, 0);
    EXPECT_FALSE(menuStates.back().canDisable);
}

TEST_F(ControllerTest, ToggleTurnsThePanelOffThenBackAndStopsTheGuardian) {
    auto controller = switchedOffByToggle();
    ASSERT_TRUE(controller->ownsOff());
    EXPECT_EQ(controller->policy().manualOff, true) << "off even with automatic switching off";

    // A switch-on goes out within the call. It needs neither the fresh read nor the ready guardian
    // that the switch-off had to wait for.
    menuCallbacks.onToggle();
    EXPECT_EQ(controller->policy().manualOff, false);
    ASSERT_EQ(changes, (std::vector<bool>{false, true}));
    finishChange();
    runReads();
    EXPECT_TRUE(guardian->terminated);
    EXPECT_FALSE(controller->ownsOff());
}

TEST_F(ControllerTest, TurningAutomaticSwitchingOnWithdrawsARestoreRequestFirst) {
    auto controller = makeController();
    controller->start();
    runReads();
    session.requestRestore();
    // A request left in place would be found by the next read, which would turn automatic
    // switching off again. It is therefore withdrawn before the choice is saved.
    menuCallbacks.onAutomatic(true);
    EXPECT_FALSE(session.restoreToken().has_value());
    EXPECT_TRUE(controller->policy().automatic);
    EXPECT_EQ(preferences.read().boolean("AutomaticSwitching"), true);

    // When withdrawing fails, nothing changes and the sentence is shown.
    menuCallbacks.onAutomatic(false);
    ::chmod(folder.file("session").c_str(), 0755);
    // The folder now has mode 0755 and not 0700, so the withdrawal is refused. Automatic switching
    // stays off, as set just before.
    menuCallbacks.onAutomatic(true);
    EXPECT_FALSE(controller->policy().automatic);
    EXPECT_EQ(controller->message().value_or(""),
              "Lumenveil's session folder has unexpected permissions. Display switching has been "
              "stopped.");
}

TEST_F(ControllerTest, AFailedReadKeepsTheLastSnapshotAndShowsWhy) {
    auto controller = makeController();
    controller->start();
    runReads();
    readFailure =
        "Set your monitor to an extended display in the rig before turning the "
        "built-in screen off.";
    displaysChanged();
    // The last good snapshot stays in use, so builtinOff below still reports the lit panel while
    // the message gives the reason for the failed read.
    ASSERT_TRUE(controller->snapshot());
    EXPECT_EQ(menuStates.back().message, readFailure);
    EXPECT_FALSE(menuStates.back().builtinOff);

    // The display server is back: the failure goes with the next read that works.
    readFailure.reset();
    displaysChanged();
    EXPECT_EQ(menuStates.back().message, std::nullopt);
}

// The user lights the panel in the desktop's own settings while automatic switching had it
// off: the app leaves it lit until the monitors change, and says why.
TEST_F(ControllerTest, APanelLitOutsideLumenveilPausesAutomaticSwitching) {
    auto controller = switchingOffAutomatically();
    ASSERT_EQ(changes, std::vector<bool>{false});
    finishChange();
    runReads();
    ASSERT_TRUE(menuStates.back().builtinOff);

    // The panel is lit by hand and not through finishChange, so no request of the controller's
    // explains it. That is how an outside change is told from its own.
    machine.builtinActive = true;
    machine.builtinOnline = true;
    displaysChanged();
    loop.advance(3.0);
    runReads();
    EXPECT_EQ(changes, std::vector<bool>{false}) << "not switched off again";
    EXPECT_TRUE(menuStates.back().paused);
    EXPECT_EQ(menuStates.back().notices,
              std::vector<std::string>{
                  "The built-in display was turned on outside Lumenveil, so automatic switching "
                  "waits until the monitors change."});
    EXPECT_TRUE(guardian->terminated) << "nothing of ours is off";

    // The monitors change: automatic switching takes over again.
    machine.externalCount = 0;
    displaysChanged();
    machine.externalCount = 1;
    displaysChanged();
    EXPECT_FALSE(menuStates.back().paused);
    EXPECT_TRUE(menuStates.back().notices.empty());
    EXPECT_EQ(guardiansLaunched, 2) << "a new switch-off begins";
}

// A monitor that goes and comes back within the debounce: the compositor lit the panel when
// it went, which is no choice of the user's, so automatic switching switches it off again.
TEST_F(ControllerTest, AMonitorBackBeforeTheReadLeavesAutomaticSwitchingOn) {
    auto controller = switchingOffAutomatically();
    finishChange();
    runReads();
    ASSERT_TRUE(menuStates.back().builtinOff);

    // Again the panel is lit without a request, but this time the monitor is gone as well. That is
    // the difference from the test above, and it must not cause a pause.
    machine.externalCount = 0;
    machine.builtinActive = true;
    machine.builtinOnline = true;
    reconfigured();
    loop.advance(0.1);
    runReads();  // read at the event: no monitor
    machine.externalCount = 1;
    displaysChanged();
    EXPECT_FALSE(menuStates.back().paused);
    EXPECT_TRUE(menuStates.back().notices.empty());
    // There is no switch-on in between, because the panel was already lit when the controller
    // looked. The second switch-off goes out although the test writes no second ready file.
    EXPECT_EQ(changes, (std::vector<bool>{false, false})) << "switched off again";
}

TEST_F(ControllerTest, AStandingNoticeOutlivesTheSwitchesThatClearTheMessage) {
    machine = DisplaySnapshot{1, true, true, 1, false, true};
    auto controller = makeController([](DisplayControllerSeams& seams) {
        // The return type is spelled out because a body that only throws would be deduced as void,
        // which does not fit the seam. The text thrown here ends up in the notice, after the words
        // about the shortcut.
        seams.createHotKey = [](std::function<void()>) -> std::unique_ptr<GlobalHotKey> {
            throw std::runtime_error("This desktop gives apps no global shortcuts on Wayland.");
        };
    });
    controller->start();
    runReads();
    const std::vector<std::string> notice{
        "Emergency shortcut unavailable: This desktop gives apps no global shortcuts on Wayland."};
    EXPECT_EQ(menuStates.back().notices, notice);
    EXPECT_EQ(menuStates.back().message, std::nullopt) << "no failure of an action";

    // A choice from the menu clears the message but not the notices, which is why the failed
    // shortcut is kept as a notice.
    menuCallbacks.onToggle();
    runReads();
    writeReadyFile();
    loop.advance(0.05);
    finishChange();
    runReads();
    EXPECT_TRUE(menuStates.back().builtinOff);
    EXPECT_EQ(menuStates.back().notices, notice) << "still there with the panel off";
}

// The app's shell around the controller: one instance, the remote commands, the handshake.
class DelegateTest : public ControllerTest {
protected:
    std::shared_ptr<AppDelegate> makeDelegate(bool alone = true) {
        // Kept in a member so that tests can question the controller behind the delegate. With
        // alone set to false, the claim to be the single instance fails.
        controller = makeController();
        AppDelegateSeams seams;
        seams.claimSingleInstance = [alone] { return alone; };
        seams.observe = [this](const std::string& word, std::function<void()> handler) {
            // The vector keeps the order of registration, which the map would lose, and the map
            // lets post find a handler by its word.
            observed.push_back(word);
            handlers[word] = std::move(handler);
            return TaskHandle();
        };
        seams.endEventLoop = [this] { ++loopsEnded; };
        return std::make_shared<AppDelegate>(loop, controller, std::move(seams));
    }

    void post(const std::string& word) {
        // An unregistered word makes at() throw, so the test fails there and does not go on as if
        // the command had been delivered.
        handlers.at(word)();
        loop.runPending();
    }

    std::shared_ptr<DisplayController> controller;
    std::vector<std::string> observed;
    std::map<std::string, std::function<void()>> handlers;
    int loopsEnded = 0;
};

TEST_F(DelegateTest, ASecondInstanceDoesNothing) {
    auto delegate = makeDelegate(false);
    EXPECT_FALSE(delegate->applicationDidFinishLaunching());
    EXPECT_TRUE(observed.empty());
    EXPECT_TRUE(statusQueue.empty()) << "the controller never started";
}

TEST_F(DelegateTest, ObservesTheCommandsBeforeStartingTheController) {
    auto delegate = makeDelegate();
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    EXPECT_EQ(observed, (std::vector<std::string>{"restore", "toggle", "quit", "keep-screen-on-on",
                                                  "keep-screen-on-off", "show-window",
                                                  "brightness-up", "brightness-down",
                                                  "brightness-up-fine", "brightness-down-fine"}));
    runReads();
    // The default machine has its panel lit, and a switch-on is still requested. The restore
    // command does not rely on what the last read said.
    post("restore");
    EXPECT_FALSE(controller->policy().automatic);
    EXPECT_EQ(changes, std::vector<bool>{true}) << "the emergency restore switches on";
}

TEST_F(DelegateTest, TheAppEndsOnlyAfterThePanelIsBack) {
    machine = DisplaySnapshot{1, false, false, 1, false, false};  // the panel is dark
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    runReads();

    post("quit");
    post("quit");  // a second request while the first runs ends nothing by itself
    EXPECT_EQ(loopsEnded, 0);
    // The machine stays dark after a failed change, so this is a real failure to restore and the
    // app must keep running.
    finishChange(std::string("Panel refused."));
    runReads();
    EXPECT_EQ(loopsEnded, 0) << "a failed restore keeps the app running";
    EXPECT_FALSE(delegate->readyToTerminate());

    delegate->requestTermination();  // the whole handshake again
    // Two requests in all, one for each handshake: the second quit posted above added none.
    ASSERT_EQ(changes.size(), 2u);
    finishChange();
    runReads();
    EXPECT_EQ(loopsEnded, 1);
    EXPECT_TRUE(delegate->readyToTerminate());
}

TEST_F(DelegateTest, AnEndingSessionEndsTheAppWithinItsLimitWhateverTheRestoreDoes) {
    struct Case {
        const char* name;
        std::optional<std::string> failure;  // nothing: the restore never answers
        // Tells apart the two cases without a failure: when true, finishChange reports success,
        // and when false the change gets no answer and only the time limit can end the app.
        bool answered;
        double endsAfter;
    };
    const Case cases[] = {
        {"restore confirmed", std::nullopt, true, 0.0},
        {"restore failed", std::string("Panel refused."), true, 0.0},
        {"restore still running", std::nullopt, false, 4.0},
    };
    for (const Case& c : cases) {
        machine = DisplaySnapshot{1, false, false, 1, false, false};  // the panel is dark
        loopsEnded = 0;
        changes.clear();
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        runReads();
        delegate->sessionEnding();
        ASSERT_EQ(changes, std::vector<bool>{true}) << c.name << ": it tries to restore first";
        if (c.answered) {
            finishChange(c.failure);
            runReads();
        }
        // For the answered cases this advances by 0, so the app must already have ended without
        // waiting. The unanswered one needs its full 4 seconds.
        loop.advance(c.endsAfter);
        runReads();
        EXPECT_EQ(loopsEnded, 1) << c.name;
        // A guardian takes over when the restore failed or gave no answer in time. After a
        // confirmed restore there is nothing left for it to do.
        EXPECT_EQ(delegate->leftForGuardian(), c.failure.has_value() || !c.answered) << c.name;
        // Ten more seconds run past the four-second limit in the answered cases too, so a limit
        // still ticking after the end would count a second one.
        loop.advance(10.0);
        EXPECT_EQ(loopsEnded, 1) << c.name << ": ended once";
        // The last case leaves its change unanswered. Dropping the callback keeps it from
        // outlasting the delegate it was made for.
        pendingChange = nullptr;
    }
}

}  // namespace
}  // namespace lv
