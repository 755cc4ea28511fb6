// The production main loop on Qt's event loop, offscreen.

#include "platform/desktop/qt-main-loop.h"

#include <gtest/gtest.h>

#include "ui/offscreen-application.h"
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>

#include <thread>

namespace lv {
namespace {

// Schedules work on a QtMainLoop, then lets run() turn Qt's event loop until some task ends it.
// The exit code carries the verdict: a task that finishes the scenario exits with 0, while the
// fallback in run() exits with 1, so each test expects 0 before it trusts its counters. Tasks live
// only as long as their TaskHandle, which is why the tests keep handles in locals or in the
// fixture.
class QtMainLoopTest : public test::OffscreenQtTest {
protected:

    // Runs the event loop until a task quits it with 0; 1 when nothing did in ten seconds.
    int run() {
        // The handle is local, so returning drops it and the fallback cannot end a later run.
        TaskHandle safety = loop.postAfter(10, [] { QApplication::exit(1); });
        return QApplication::exec();
    }
    // The 50 ms leave time for a task that should have stopped to show itself. The handle goes
    // into a member because a local one would cancel the exit on return.
    void quitSoon() {
        quit = loop.postAfter(0.05, [] { QApplication::exit(0); });
    }

    QtMainLoop loop;
    TaskHandle quit;
};


TEST_F(QtMainLoopTest, PostsFromOtherThreadsRunOnTheMainThreadInOrder) {
    constexpr int kThreads = 2;
    constexpr int kTasks = 200;
    struct Ran {
        int source;
        int sequence;
        std::thread::id thread;
    };
    // Needs no lock: the tasks append on the main thread, and the posters only post.
    std::vector<Ran> ran;
    std::vector<std::thread> posters;
    for (int source = 0; source < kThreads; ++source) {
        posters.emplace_back([&, source] {
            for (int sequence = 0; sequence < kTasks; ++sequence) {
                loop.post([&, source, sequence] {
                    ran.push_back({source, sequence, std::this_thread::get_id()});
                    if (ran.size() == kThreads * kTasks) QApplication::exit(0);
                });
            }
        });
    }
    // Runs before the joins, so posts arrive while the loop is turning.
    EXPECT_EQ(run(), 0);
    for (std::thread& poster : posters) poster.join();

    ASSERT_EQ(ran.size(), std::size_t{kThreads * kTasks});
    // Order is checked per poster, since the two may interleave: (0,0), (1,0), (0,1) passes, but
    // (0,1) before (0,0) fails.
    int next[kThreads] = {};
    for (const Ran& task : ran) {
        EXPECT_EQ(task.thread, std::this_thread::get_id());
        EXPECT_EQ(task.sequence, next[task.source]++);
    }
}

TEST_F(QtMainLoopTest, ADelayedTaskRunsOnceUnlessCancelledOrDropped) {
    int kept = 0, cancelled = 0, dropped = 0;
    TaskHandle keptHandle = loop.postAfter(0.01, [&] { ++kept; });
    TaskHandle cancelledHandle = loop.postAfter(0.01, [&] { ++cancelled; });
    (void)loop.postAfter(0.01, [&] { ++dropped; });
    cancelledHandle->cancel();
    cancelledHandle->cancel();  // idempotent
    // Ten times the other delays, so a cancelled or dropped task that still fired would be
    // counted.
    TaskHandle end = loop.postAfter(0.1, [] { QApplication::exit(0); });
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(dropped, 0);
}

TEST_F(QtMainLoopTest, ARepeatTicksWhileAMenuIsOpenUntilCancelled) {
    QMenu menu;
    menu.addAction("Restore Built-in Display");
    int ticks = 0, ticksWhileOpen = 0;
    TaskHandle ticker = loop.repeat(0.01, [&] {
        ++ticks;
        if (menu.isVisible() && ++ticksWhileOpen == 3) menu.close();
    });
    int selfCancelled = 0;
    TaskHandle selfCancelling;
    // The handle is declared first so that the task can capture it and cancel itself from inside
    // its second tick.
    selfCancelling = loop.repeat(0.01, [&] {
        if (++selfCancelled == 2) selfCancelling->cancel();
    });
    // No tick count equals -1, so the comparison fails if the menu task never gets this far.
    int ticksAtCancel = -1;
    loop.post([&] {
        menu.exec(QPoint(0, 0));  // a nested event loop, as when the user opens the menu
        ticker->cancel();
        ticksAtCancel = ticks;
        quitSoon();
    });
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(ticksWhileOpen, 3);
    EXPECT_EQ(ticks, ticksAtCancel);
    EXPECT_EQ(selfCancelled, 2);
}

TEST_F(QtMainLoopTest, AWatchRunsWhileADescriptorIsReadableUntilDropped) {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    char byte = 'x';
    ASSERT_EQ(::write(pipe[1], &byte, 1), 1);
    int reads = 0;
    TaskHandle watch;
    watch = loop.watchReadable(pipe[0], [&] {
        char got;
        ASSERT_EQ(::read(pipe[0], &got, 1), 1);
        ++reads;
        // Leaves a byte in the pipe even after the second read, so a watch that outlived its
        // handle would fire again before the loop ends and make `reads` 3.
        ASSERT_EQ(::write(pipe[1], &byte, 1), 1);  // readable again
        if (reads == 2) {
            watch.reset();  // from inside its own task
            quitSoon();
        }
    });
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(reads, 2);
    ::close(pipe[0]);
    ::close(pipe[1]);
}

TEST_F(QtMainLoopTest, TellsTimeOnTheMachinesMonotonicClock) {
    // The rig keeps its deadlines on this clock, so the app's waits must agree with it.
    timespec monotonic{};
    ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
    // Seconds as a double; the tolerance of 1.0 covers the time between the two clock readings.
    double seconds = static_cast<double>(monotonic.tv_sec) + monotonic.tv_nsec / 1e9;
    EXPECT_NEAR(loop.now(), seconds, 1.0);
}

}  // namespace
}  // namespace lv
