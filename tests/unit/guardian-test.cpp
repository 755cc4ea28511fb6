/*
 * Drives the guardian's watch loop through scripted checks, with no real displays, processes or
 * waiting, and compares the requests, restores, reports and sleeps that come out. A World holds
 * the answers for one check, and GuardianRun plays a list of them from its constructor, so a test
 * only builds one and reads its fields. Asking whether the parent is alive moves the script to its
 * next World, and the other callbacks answer from the current one, so the loop must ask that first
 * in each check. A run ends when the loop returns or the script runs out.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "recovery/guardian.h"

namespace lv {
namespace {

// One check's world, as the guardian sees it.
struct World {
    // The defaults describe a quiet check: the parent lives and a monitor is connected, so nothing
    // is restored although the panel is dark.
    bool alive = true;
    bool sleeping = false;
    bool readFails = false;
    bool lidClosed = false;     // in the snapshot
    bool clamshell = false;     // the registry's Boolean
    std::int64_t externals = 1;
    bool restoreFails = false;
    bool panelLit = false;
    bool changeUnderWay = false;  // another process holds the display lock
};

// Runs the loop over a script of checks and records what it did.
struct GuardianRun {
    std::vector<World> checks;
    bool requestFails = false;

    int status = -1;
    int checksRun = 0;
    std::vector<std::string> events;  // "request@N", "restore@N", report lines
    std::vector<std::int64_t> sleeps;

    // Runs the whole loop before it returns. failRequests holds for the entire run, unlike
    // restoreFails, which is set per check.
    explicit GuardianRun(std::vector<World> script, bool failRequests = false)
        : checks(std::move(script)), requestFails(failRequests) {
        GuardianEnvironment env;
        // Valid only once parentAlive has run, since checksRun counts from 1: "restore@3" belongs
        // to checks[2].
        auto now = [this]() -> const World& { return checks[static_cast<std::size_t>(checksRun - 1)]; };
        env.parentAlive = [this, now] {
            // Each check starts by asking for the parent; running past the script ends the run.
            if (checksRun == static_cast<int>(checks.size())) throw std::out_of_range("script ended");
            ++checksRun;
            return now().alive;
        };
        env.sleepingEntry = [now] { return now().sleeping; };
        env.readSnapshot = [now]() -> std::optional<DisplaySnapshot> {
            if (now().readFails) return std::nullopt;
            // Only the panel, the monitor count and the lid come from the script; the other values
            // are the same in each check.
            return DisplaySnapshot{1, now().panelLit, true, now().externals, now().lidClosed,
                                   false};
        };
        env.lidClosed = [now] { return now().clamshell; };
        env.requestRestore = [this] {
            // Recorded before the throw, so failed attempts appear in the events as well.
            events.push_back("request@" + std::to_string(checksRun));
            if (requestFails) throw DisplayFailure("folder refused");
        };
        env.restore = [this, now] {
            events.push_back("restore@" + std::to_string(checksRun));
            if (now().restoreFails) throw DisplayFailure("not confirmed");
        };
        env.changeUnderWay = [now] { return now().changeUnderWay; };
        // Returns at once and only notes the wait the loop asked for.
        env.sleep = [this](std::int64_t milliseconds) { sleeps.push_back(milliseconds); };
        env.report = [this](const std::string& line) { events.push_back(line); };
        // The end of the script is deliberately not a DisplayFailure, which the loop reports and
        // carries on from.
        try {
            status = runGuardianLoop(env);
        } catch (const std::out_of_range&) {
            status = -1;  // still watching when the script ran out
        }
    }
};

// Works on a copy, so it can be put on top of another World without changing it.
World parentGone(World world = {}) {
    world.alive = false;
    return world;
}

World noMonitor(World world = {}) {
    world.externals = 0;
    return world;
}

using Events = std::vector<std::string>;

TEST(Guardian, RestoresOnceTheParentHasGone) {
    GuardianRun run({World{}, World{}, parentGone()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.events, (Events{"request@3", "restore@3"}));
}

// The first check learns of the lid from the snapshot; the second has no snapshot and must fall
// back on the registry's Boolean. Neither may even make the request.
TEST(Guardian, WaitsWhileTheLidIsClosedAfterTheParentHasGone) {
    World closedInSnapshot = parentGone();
    closedInSnapshot.lidClosed = true;
    World closedInRegistry = parentGone();
    closedInRegistry.readFails = true;
    closedInRegistry.clamshell = true;
    GuardianRun run({closedInSnapshot, closedInRegistry, parentGone()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.events, (Events{"request@3", "restore@3"}));
}

TEST(Guardian, RestoresAtTheSecondCheckWithoutAMonitorWhileTheParentLives) {
    GuardianRun run({noMonitor(), noMonitor()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.events, (Events{"restore@2"})) << "no request while the parent lives";
}

TEST(Guardian, PausedOrFoundChecksStartTheCountAgain) {
    World asleep = noMonitor();
    asleep.sleeping = true;
    World unreadable = noMonitor();
    unreadable.readFails = true;
    // The count goes 1, paused, 1, monitor found, 1, unreadable, 1, so it never reaches the 2 that
    // would restore.
    GuardianRun run({noMonitor(), asleep, noMonitor(), World{}, noMonitor(), unreadable, noMonitor()});
    EXPECT_EQ(run.status, -1) << "never two checks in a row without a monitor";
    EXPECT_TRUE(run.events.empty());
}

// The same flag pauses a check while the parent lives, as the test above shows; here the very
// first check must act.
TEST(Guardian, AStaleSleepingEntryOfADeadParentIsIgnored) {
    World stale = parentGone();
    stale.sleeping = true;
    GuardianRun run({stale});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.events, (Events{"request@1", "restore@1"}));
}

TEST(Guardian, SlowsDownAfterFiveFailedRestoresAndNeverGivesUp) {
    World failing = parentGone();
    failing.restoreFails = true;
    World closed = failing;
    closed.lidClosed = true;
    // Restores fail at checks 1, 2, 4, 5 and 6; the closed lid at 3 neither adds to the failures
    // nor clears them. The sleep after check 6 is therefore the first of 5000, and check 9
    // succeeds and returns without sleeping, which leaves eight sleeps. The request succeeded at
    // check 1 and is not made again.
    GuardianRun run({failing, failing, closed, failing, failing, failing, failing, failing,
                     parentGone()});
    EXPECT_EQ(run.status, 0) << "the restore that finally works ends the guardian";
    EXPECT_EQ(run.checksRun, 9);
    EXPECT_EQ(run.sleeps,
              (std::vector<std::int64_t>{1000, 1000, 1000, 1000, 1000, 5000, 5000, 5000}))
        << "the closed lid pauses one check; after the fifth failure, every five seconds";
    EXPECT_EQ(run.events,
              (Events{"request@1", "restore@1", "Lumenveil recovery: not confirmed", "restore@2",
                      "restore@4", "restore@5", "restore@6",
                      "Lumenveil recovery: the built-in screen may still be off; trying again "
                      "every 5 seconds.",
                      "restore@7", "restore@8", "restore@9"}))
        << "the same reason is said once";
}

TEST(Guardian, WithTheParentAliveStepsInOnlyForAPanelLeftOffWithNoChangeUnderWay) {
    World lit = noMonitor();
    lit.panelLit = true;
    World changing = noMonitor();
    changing.changeUnderWay = true;
    World unreadable = noMonitor();
    unreadable.readFails = true;
    // The first check counts one, then the lit panel, the change under way and the failed read
    // each keep the count from reaching two. Only checks 7 and 8 come in a row.
    GuardianRun run({noMonitor(), lit, lit, changing, changing, unreadable, noMonitor(),
                     noMonitor()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.events, (Events{"restore@8"}))
        << "the app's own switch-on under way, or done, makes no second one";
}

TEST(Guardian, RetriesEveryCheckAfterAFailureEvenWithTheParentAlive) {
    World failing = noMonitor();
    failing.restoreFails = true;
    // The third check has a monitor and a living parent, which alone would call for nothing; the
    // failure at check 2 is what makes it restore. It succeeds, so the fourth check never runs.
    GuardianRun run({noMonitor(), failing, World{}, World{}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.events,
              (Events{"restore@2", "Lumenveil recovery: not confirmed", "restore@3"}));
}

TEST(Guardian, AFailedRequestIsReportedAndRetriedWhileTheRestoreGoesOn) {
    World failing = parentGone();
    failing.restoreFails = true;
    // Requests fail in both checks, so the request is made again at check 2, and its reason is
    // reported again too. The restore follows each time and decides when the run ends.
    GuardianRun run({failing, parentGone()}, true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.events,
              (Events{"request@1", "Lumenveil recovery coordination: folder refused", "restore@1",
                      "Lumenveil recovery: not confirmed", "request@2",
                      "Lumenveil recovery coordination: folder refused", "restore@2"}));
}

TEST(Guardian, RefusesToStartWithoutAPlausibleParent) {
    // No process has id 0 or a negative one, and 1 is the system's first process. Status 2 sets
    // this refusal apart from the 0 of a finished restore.
    for (std::int32_t parent : {0, 1, -5}) {
        EXPECT_EQ(runGuardian(parent, 1, std::nullopt), 2) << parent;
    }
}

}  // namespace
}  // namespace lv
