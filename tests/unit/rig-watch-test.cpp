/*
 * Checks that a watch on a rig file turns edits and scheduled changes into three events:
 * reconfigured, willSleep and didWake. A test edits the file, lets the loop deliver with
 * `runPending`, then compares what the callbacks recorded. Whatever state the rig has when a watch
 * starts is its baseline, which is why several tests plug a monitor or set sleep first. Scheduled
 * changes land by the clock without a write, so tests about them move time or count the timers
 * left in the loop.
 */
#include "platform/rig/rig-watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rig/rig-display-stack.h"
#include "platform/rig/rig-store.h"
#include "platform/runtime/manual-loop.h"
#include "support/temporary-folder.h"
#include "support/virtual-clock.h"

namespace lv {
namespace {

using rig::Json;

// A rig file in a folder of its own, the shared clock and the main loop both virtual and moved
// together, and a log of the events the watch reports.
class RigWatchTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared below: the clock is installed first, then
    // come the folder, the path inside it and the source that opens that path. Declaring `path_`
    // or `file_` above what it uses would read a member not yet built.
    RigWatchTest() : path_(folder_.file("rig.json")), file_(rig::openRigFile(path_)) {
        edit([](Json& rig) { rig = rig::laptopRig(); });
    }

    // A failed assertion here returns from `edit` alone. The test is marked as failed, but its
    // body goes on, so later mismatches may only follow from the first one.
    void edit(const std::function<void(Json&)>& change) {
        std::string error;
        ASSERT_TRUE(file_->update(
            [&](Json& rig, std::string&) {
                change(rig);
                return true;
            },
            error))
            << error;
    }

    void setSleeping(bool sleeping) {
        edit([&](Json& rig) { rig["sleeping"] = sleeping; });
    }

    // The callbacks capture the fixture. Tests keep the handle in a local variable, so it is gone
    // before `log_` and `loop_` are destroyed.
    TaskHandle watchEverything() {
        return rig::watchRig(
            loop_, path_,
            {[this] { log_.push_back("reconfigured"); }, [this] { log_.push_back("willSleep"); },
             [this] { log_.push_back("didWake"); }});
    }

    // Both clocks move by the same amount, running whatever falls due.
    void advanceMs(std::int64_t milliseconds) {
        // The clock goes first, so that timers run by `advance` read the new time. The other way
        // round, a timer due at 200 ms would run while the clock still stood before the deadline.
        clock_.sleepMs(milliseconds);
        // The loop counts in seconds: 199 ms becomes 0.199. Without the cast, integer division
        // would make that 0.
        loop_.advance(static_cast<double>(milliseconds) / 1000);
    }

    // Taking the log also empties it, so each expectation covers only the events since the
    // previous take.
    std::vector<std::string> takeLog() { return std::exchange(log_, {}); }

    test::InstalledVirtualClock clock_;
    test::TemporaryFolder folder_;
    std::string path_;
    std::unique_ptr<rig::RigSource> file_;
    ManualLoop loop_;
    std::vector<std::string> log_;
};

TEST_F(RigWatchTest, ANewVersionOfTheRigIsAReconfigurationOnlyWhenTheTopologyChanged) {
    const std::vector<std::string> reconfigured = {"reconfigured"};
    const std::vector<std::string> nothing = {};
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::vector<std::string> expected;
    };
    // The path is kept as a bare pointer, which holds because the cases pass string literals; the
    // value is copied into the returned function.
    auto set = [](const char* path, Json value) {
        return [path, value](Json& rig) {
            std::string error;
            ASSERT_TRUE(rig::setPath(rig, path, value, error)) << error;
        };
    };
    // One rig, changed case after case: the panel and, from the first case on, a monitor (2).
    const std::vector<Case> cases = {
        {"plug a monitor", [](Json& rig) { rig::plugMonitor(rig, {}); }, reconfigured},
        {"the monitor's brightness", set("displays.1.brightness", 0.25), nothing},
        {"the panel's brightness", set("displays.0.brightness", 0.1), nothing},
        {"whether a brightness can change", set("displays.1.canChangeBrightness", 0), nothing},
        {"a fault", set("faults.setBrightness", 1000), nothing},
        {"a delay", set("delays.topologyMs", 500), nothing},
        {"a change that has not landed yet",
         [](Json& rig) { rig::scheduleChange(rig, "topology", 2, false); }, nothing},
        {"sleep", set("sleeping", true), {"willSleep"}},
        {"wake", set("sleeping", false), {"didWake"}},
        {"the monitor becomes main", set("displays.1.main", true), reconfigured},
        {"mirroring", [](Json& rig) { rig::setMirroring(rig, true); }, reconfigured},
        {"no more mirroring", [](Json& rig) { rig::setMirroring(rig, false); }, reconfigured},
        {"the panel goes offline", set("displays.0.online", false), reconfigured},
        {"the panel's framebuffer powers down",
         set("framebuffers.0.properties.IOPowerManagement.CurrentPowerState", 0), reconfigured},
        {"close the lid", set("rootDomain.AppleClamshellState", true), reconfigured},
        {"the monitor's serial number", set("displays.1.serial", 7), reconfigured},
        {"unplug every monitor", [](Json& rig) { rig::unplugAllMonitors(rig); }, reconfigured},
    };
    TaskHandle watch = watchEverything();
    ASSERT_TRUE(watch);
    // Starting on an existing rig queues nothing, since what the watch finds is the state later
    // versions are compared with.
    EXPECT_EQ(loop_.runPending(), 0);
    for (const Case& each : cases) {
        edit(each.change);
        // The clock stands still throughout this test, so the topology change scheduled by one
        // case, with its 500 ms delay, stays pending and adds no event to the cases after it.
        loop_.runPending();
        EXPECT_EQ(takeLog(), each.expected) << each.name;
    }
    // An edit that changes nothing writes nothing, so there is nothing to report.
    edit([](Json&) {});
    loop_.runPending();
    EXPECT_TRUE(takeLog().empty());
}

// The brightness keys write through the display stack many times a second while a monitor is
// driven; none of those writes may look like a display change.
TEST_F(RigWatchTest, TheDisplayStacksOwnBrightnessWritesAreNoReconfiguration) {
    std::uint32_t monitor = 0;
    edit([&](Json& rig) { monitor = rig::plugMonitor(rig, {}); });
    TaskHandle watch = watchEverything();
    // The stack opens the file for itself instead of sharing `file_`, so its writes come from a
    // second source on the same path.
    rig::RigDisplayStack stack(rig::openRigFile(path_));
    // These are 9, 10 and 11 sixteenths, which a float holds exactly; the last can therefore be
    // compared with plain equality below.
    for (float level : {0.5625f, 0.625f, 0.6875f}) {
        ASSERT_EQ(stack.setBrightness(monitor, level), 0);
        loop_.runPending();
    }
    EXPECT_TRUE(takeLog().empty());
    float level = 0;
    ASSERT_EQ(stack.getBrightness(monitor, level), 0);
    EXPECT_EQ(level, 0.6875f) << "the writes themselves landed";
}

TEST_F(RigWatchTest, OtherFilesInTheFolderAreNotTheRig) {
    TaskHandle watch = watchEverything();
    // This name begins with the rig's whole file name, so matching by prefix would wrongly report
    // it.
    test::writeFile(folder_.file("rig.json.bak"), "{}");
    test::writeFile(folder_.file("notes"), "x");
    loop_.runPending();
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(RigWatchTest, RigCreatedAfterTheWatchStartedIsSeen) {
    test::TemporaryFolder other;
    std::string path = other.file("rig.json");
    int calls = 0;
    TaskHandle watch = rig::watchRigDisplays(loop_, path, [&] { ++calls; });
    ASSERT_TRUE(watch);
    std::string error;
    // The change touches nothing, yet one call is expected: here the file coming into being is the
    // news, unlike an empty edit of an existing rig.
    ASSERT_TRUE(rig::openRigFile(path)->update([](Json&, std::string&) { return true; }, error));
    loop_.runPending();
    EXPECT_EQ(calls, 1);
}

TEST_F(RigWatchTest, MissingFolderCannotBeWatched) {
    // A missing file can be watched for, but a missing parent folder yields an empty handle.
    EXPECT_FALSE(rig::watchRigDisplays(loop_, folder_.file("nowhere/rig.json"), [] {}));
}

TEST_F(RigWatchTest, PendingChangesShowAtTheirDeadlinesWithoutAnyFileEvent) {
    TaskHandle watch = watchEverything();
    // One edit holds three changes with different times: the plug shows at once, the power change
    // at 200 ms and the topology change at 500 ms.
    edit([](Json& rig) {
        rig["delays"]["powerMs"] = 200;
        rig["delays"]["topologyMs"] = 500;
        std::uint32_t monitor = rig::plugMonitor(rig, {});
        rig::scheduleChange(rig, "topology", monitor, false);
        rig::scheduleChange(rig, "power", 1, false);
    });
    loop_.runPending();
    EXPECT_EQ(takeLog(), std::vector<std::string>{"reconfigured"});

    // Each deadline is tested from both sides: nothing at 199 ms, an event at 200, nothing at 499
    // and an event at 500.
    advanceMs(199);
    EXPECT_TRUE(takeLog().empty());
    advanceMs(1);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"reconfigured"});
    advanceMs(299);
    EXPECT_TRUE(takeLog().empty());
    advanceMs(1);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"reconfigured"});
    // Nothing is left to wait for, although no one has written the landed changes back yet.
    EXPECT_EQ(loop_.pendingTimers(), 0U);
    advanceMs(10'000);
    EXPECT_TRUE(takeLog().empty());

    // And what landed is what a reader of the rig now sees.
    rig::RigLoad load = file_->load();
    ASSERT_TRUE(load.ok);
    EXPECT_TRUE((*load.rig)["pending"].empty());
}

TEST_F(RigWatchTest, ALandedChangeIsNewsOnlyWhenItChangesTheTopology) {
    std::uint32_t monitor = 0;
    edit([&](Json& rig) { monitor = rig::plugMonitor(rig, {}); });
    TaskHandle watch = watchEverything();
    edit([&](Json& rig) {
        rig["delays"]["topologyMs"] = 500;
        rig::scheduleChange(rig, "topology", monitor, false);
    });
    loop_.runPending();
    EXPECT_TRUE(takeLog().empty()) << "still pending";
    // Someone else puts the monitor where the pending change would: that is the change.
    edit([&](Json& rig) { (*rig::findDisplay(rig, monitor))["active"] = false; });
    loop_.runPending();
    EXPECT_EQ(takeLog(), std::vector<std::string>{"reconfigured"});
    // The deadline passes, but the monitor is already inactive. An event therefore depends on a
    // difference from the topology last seen, not on a timer having run.
    advanceMs(500);
    EXPECT_TRUE(takeLog().empty()) << "landing where the monitor already is changes nothing";
}

TEST_F(RigWatchTest, ChangesThatNeverShowSetNoTimer) {
    TaskHandle watch = watchEverything();
    edit([](Json& rig) {
        // A null delay means the change never lands, so there is no deadline to set a timer for.
        rig["delays"]["powerMs"] = nullptr;
        rig::scheduleChange(rig, "power", 1, false);
    });
    loop_.runPending();
    EXPECT_EQ(loop_.pendingTimers(), 0U);
}

TEST_F(RigWatchTest, ChangesAlreadyDueWhenTheWatchStartsAreNotNews) {
    edit([](Json& rig) {
        rig["delays"]["powerMs"] = 100;
        rig::scheduleChange(rig, "power", 1, false);
    });
    // Only the clock moves, since no watch has set a timer yet. At 100 ms the change is due
    // exactly as the watch starts and belongs to its baseline.
    clock_.sleepMs(100);
    TaskHandle watch = watchEverything();
    EXPECT_EQ(loop_.pendingTimers(), 0U);
}

TEST_F(RigWatchTest, SleepAndWakeAreReportedOncePerTransition) {
    struct Case {
        const char* name;
        bool asleepAtStart;
        std::vector<bool> writes;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"sleep then wake", false, {true, false}, {"willSleep", "didWake"}},
        {"repeated writes of one state",
         false,
         {true, true, false, false},
         {"willSleep", "didWake"}},
        {"awake stays awake", false, {false, false}, {}},
        {"asleep when the watch starts", true, {true, false, true}, {"didWake", "willSleep"}},
    };
    for (const Case& each : cases) {
        setSleeping(each.asleepAtStart);
        // Declared before the handle, so it outlives the watch whose callbacks write to it. The
        // watch ends with each round, before the next round sets its starting state.
        std::vector<std::string> power;
        TaskHandle watch = rig::watchRigPower(
            loop_, path_, [&] { power.push_back("willSleep"); },
            [&] { power.push_back("didWake"); });
        for (bool sleeping : each.writes) {
            setSleeping(sleeping);
            // Delivering after each write lets the watch see every state in turn. Started asleep,
            // the writes true, false, true give no event, then didWake, then willSleep.
            loop_.runPending();
        }
        EXPECT_EQ(power, each.expected) << each.name;
    }
}

TEST_F(RigWatchTest, PowerOnlyWatchSetsNoDisplayTimers) {
    std::vector<std::string> power;
    TaskHandle watch = rig::watchRigPower(loop_, path_, [&] { power.push_back("willSleep"); }, {});
    edit([](Json& rig) {
        rig["delays"]["powerMs"] = 100;
        // A landed power change is display news, as the deadline test shows, so a watch for sleep
        // and wake alone has no reason to wait for it.
        rig::scheduleChange(rig, "power", 1, false);
        rig["sleeping"] = true;
    });
    loop_.runPending();
    EXPECT_EQ(power, std::vector<std::string>{"willSleep"});
    EXPECT_EQ(loop_.pendingTimers(), 0U);
}

TEST_F(RigWatchTest, NothingArrivesOnceTheHandleIsCancelledOrDropped) {
    struct Case {
        const char* name;
        std::function<void(TaskHandle&)> stop;
    };
    const std::vector<Case> cases = {
        {"cancelled", [](TaskHandle& watch) { watch->cancel(); }},
        {"dropped", [](TaskHandle& watch) { watch.reset(); }},
    };
    for (const Case& each : cases) {
        TaskHandle watch = watchEverything();
        edit([](Json& rig) {
            rig["delays"]["powerMs"] = 100;
            rig::scheduleChange(rig, "power", 1, true);
        });
        // The edit above has not been delivered yet, so stopping must also silence what was
        // already under way, not just later writes.
        each.stop(watch);
        setSleeping(true);
        loop_.runPending();
        advanceMs(1000);
        EXPECT_TRUE(takeLog().empty()) << each.name;
        // Leaves the rig awake and the loop drained, so that the next case's sleep is a real
        // transition again.
        setSleeping(false);
        loop_.runPending();
    }
}

TEST_F(RigWatchTest, ACallbackMayCancelItsOwnWatch) {
    // Declared apart from its assignment because the callback refers to it.
    TaskHandle watch;
    int calls = 0;
    watch = rig::watchRigDisplays(loop_, path_, [&] {
        ++calls;
        // This drops the watch while its own callback is running, so it comes last and nothing
        // captured is used afterwards.
        watch.reset();
    });
    edit([](Json& rig) { rig::plugMonitor(rig, {}); });
    loop_.runPending();
    // A second topology change, which would raise the count to 2 if the watch were still alive.
    edit([](Json& rig) { rig::unplugAllMonitors(rig); });
    loop_.runPending();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace lv
