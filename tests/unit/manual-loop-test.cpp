/*
 * Tests the event loop whose virtual clock is moved by advance(), so timers can be checked without
 * waiting. Timed tasks run from advance(), while posted tasks and readable descriptors are served
 * by runPending(). The handle returned for a timer or watch also keeps it alive: dropping it stops
 * the task.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "platform/runtime/manual-loop.h"

namespace lv {
namespace {

TEST(ManualLoop, RunsTimersInTimeOrderOnTheVirtualClock) {
    ManualLoop loop;
    std::vector<std::string> ran;
    auto late = loop.postAfter(0.4, [&] { ran.push_back("0.4@" + std::to_string(loop.now())); });
    auto early = loop.postAfter(0.1, [&] { ran.push_back("0.1"); });
    auto cancelled = loop.postAfter(0.2, [&] { ran.push_back("never"); });
    cancelled->cancel();
    auto dropped = loop.postAfter(0.2, [&] { ran.push_back("dropped"); });
    dropped.reset();

    loop.advance(0.39);
    EXPECT_EQ(ran, (std::vector<std::string>{"0.1"}));
    loop.advance(0.01);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_DOUBLE_EQ(loop.now(), 0.4);
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(ManualLoop, RepeatsUntilCancelledEvenFromItsOwnTask) {
    ManualLoop loop;
    int ticks = 0;
    // Declared before it is assigned so the task can capture it by reference and cancel itself.
    // Ten seconds would hold five ticks; cancelling at the third, at 6 s, leaves three.
    TaskHandle timer;
    timer = loop.repeat(2.0, [&] {
        if (++ticks == 3) timer->cancel();
    });
    loop.advance(10);
    EXPECT_EQ(ticks, 3);
}

TEST(ManualLoop, PostsFromOtherThreadsAndWatchesDescriptors) {
    ManualLoop loop;
    std::thread::id ranOn;
    std::thread([&] { loop.post([&] { ranOn = std::this_thread::get_id(); }); }).join();
    EXPECT_EQ(loop.runPending(), 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int reads = 0;
    auto watch = loop.watchReadable(fds[0], [&] {
        char byte;
        if (::read(fds[0], &byte, 1) == 1) ++reads;
    });
    EXPECT_EQ(loop.runPending(), 0);
    ASSERT_EQ(::write(fds[1], "xy", 2), 2);
    // Two bytes are waiting and each callback reads one, so a single runPending() has to call the
    // watch until the pipe is empty.
    loop.runPending();
    EXPECT_EQ(reads, 2);
    watch.reset();
    ASSERT_EQ(::write(fds[1], "z", 1), 1);
    loop.runPending();
    EXPECT_EQ(reads, 2) << "a dropped watch stops";
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ManualLoop, WeakClosuresDoNothingOnceTheirOwnerIsGone) {
    ManualLoop loop;
    struct Owner {
        int calls = 0;
    };
    auto owner = std::make_shared<Owner>();
    auto handle = loop.postAfter(1, weakly(owner, [](Owner& o) { ++o.calls; }));
    auto second = loop.postAfter(2, weakly(owner, [](Owner& o) { ++o.calls; }));
    loop.advance(1);
    EXPECT_EQ(owner->calls, 1);
    std::weak_ptr<Owner> watcher = owner;
    owner.reset();
    // Reaches the second timer, whose closure must find the owner gone.
    loop.advance(1);
    EXPECT_TRUE(watcher.expired());
}

}  // namespace
}  // namespace lv
