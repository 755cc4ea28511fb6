#include "platform/rig/rig-watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    RigWatchTest() : path_(folder_.file("rig.json")), file_(rig::openRigFile(path_)) {
        edit([](Json& rig) { rig = rig::laptopRig(); });
    }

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

    TaskHandle watchEverything() {
        return rig::watchRig(
            loop_, path_,
            {[this] { log_.push_back("reconfigured"); }, [this] { log_.push_back("willSleep"); },
             [this] { log_.push_back("didWake"); }});
    }

    // Both clocks move by the same amount, running whatever falls due.
    void advanceMs(std::int64_t milliseconds) {
        clock_.sleepMs(milliseconds);
        loop_.advance(static_cast<double>(milliseconds) / 1000);
    }

    std::vector<std::string> takeLog() { return std::exchange(log_, {}); }

    test::InstalledVirtualClock clock_;
    test::TemporaryFolder folder_;
    std::string path_;
    std::unique_ptr<rig::RigSource> file_;
    ManualLoop loop_;
    std::vector<std::string> log_;
};

TEST_F(RigWatchTest, EachNewVersionOfTheRigIsOneReconfiguration) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    const std::vector<Case> cases = {
        {"plug a monitor", [](Json& rig) { rig::plugMonitor(rig, {}); }},
        {"unplug every monitor", [](Json& rig) { rig::unplugAllMonitors(rig); }},
        {"close the lid", [](Json& rig) { rig["rootDomain"]["AppleClamshellState"] = true; }},
        {"a field set by its path",
         [](Json& rig) {
             std::string error;
             rig::setPath(rig, "displays.0.brightness", 0.25, error);
         }},
    };
    TaskHandle watch = watchEverything();
    ASSERT_TRUE(watch);
    EXPECT_EQ(loop_.runPending(), 0);
    for (const Case& each : cases) {
        edit(each.change);
        loop_.runPending();
        EXPECT_EQ(takeLog(), std::vector<std::string>{"reconfigured"}) << each.name;
    }
    // An edit that changes nothing writes nothing, so there is nothing to report.
    edit([](Json&) {});
    loop_.runPending();
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(RigWatchTest, OtherFilesInTheFolderAreNotTheRig) {
    TaskHandle watch = watchEverything();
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
    ASSERT_TRUE(rig::openRigFile(path)->update([](Json&, std::string&) { return true; }, error));
    loop_.runPending();
    EXPECT_EQ(calls, 1);
}

TEST_F(RigWatchTest, MissingFolderCannotBeWatched) {
    EXPECT_FALSE(rig::watchRigDisplays(loop_, folder_.file("nowhere/rig.json"), [] {}));
}

TEST_F(RigWatchTest, PendingChangesShowAtTheirDeadlinesWithoutAnyFileEvent) {
    TaskHandle watch = watchEverything();
    edit([](Json& rig) {
        rig["delays"]["powerMs"] = 200;
        rig["delays"]["topologyMs"] = 500;
        std::uint32_t monitor = rig::plugMonitor(rig, {});
        rig::scheduleChange(rig, "topology", monitor, false);
        rig::scheduleChange(rig, "power", 1, false);
    });
    loop_.runPending();
    EXPECT_EQ(takeLog(), std::vector<std::string>{"reconfigured"});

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

TEST_F(RigWatchTest, ChangesThatNeverShowSetNoTimer) {
    TaskHandle watch = watchEverything();
    edit([](Json& rig) {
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
        std::vector<std::string> power;
        TaskHandle watch = rig::watchRigPower(
            loop_, path_, [&] { power.push_back("willSleep"); },
            [&] { power.push_back("didWake"); });
        for (bool sleeping : each.writes) {
            setSleeping(sleeping);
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
        each.stop(watch);
        setSleeping(true);
        loop_.runPending();
        advanceMs(1000);
        EXPECT_TRUE(takeLog().empty()) << each.name;
        setSleeping(false);
        loop_.runPending();
    }
}

TEST_F(RigWatchTest, ACallbackMayCancelItsOwnWatch) {
    TaskHandle watch;
    int calls = 0;
    watch = rig::watchRigDisplays(loop_, path_, [&] {
        ++calls;
        watch.reset();
    });
    edit([](Json& rig) { rig::plugMonitor(rig, {}); });
    loop_.runPending();
    edit([](Json& rig) { rig::unplugAllMonitors(rig); });
    loop_.runPending();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace lv
