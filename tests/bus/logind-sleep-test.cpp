/*
 * Checks that sleep and wake signals on a system bus, and commands to a simulated rig, reach the
 * watcher's two callbacks. The fixture points the system bus address at its private daemon before
 * a test body runs, so the watch and FakeLogind meet there on separate connections. Callbacks
 * append to a shared log while logReaches pumps the loop, and the tests then compare the whole
 * log, so missing, extra and misordered events all show.
 */
#include "platform/linux/logind-sleep-watch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bus/private-bus.h"
#include "platform/linux/sd-bus-library.h"
#include "platform/runtime/manual-loop.h"
#include "support/process-runner.h"

namespace lv {
namespace {

constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindInterface = "org.freedesktop.login1.Manager";

// A connection to the fake system bus that says what logind says, optionally without owning
// logind's name.
class FakeLogind {
public:
    // Dereferences the library without a check, relying on SetUp having asserted that it loaded.
    // Failures throw, because gtest's ASSERT macros can't be used in a constructor.
    explicit FakeLogind(bool ownName = true) : sd_(*sdbus::library()) {
        if (sd_.openSystem(&bus_) < 0) throw std::runtime_error("cannot reach the fake system bus");
        if (ownName && sd_.requestName(bus_, "org.freedesktop.login1", 0) < 0) {
            throw std::runtime_error("cannot own the logind name");
        }
    }
    ~FakeLogind() { sd_.closeUnref(bus_); }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    void prepareForSleep(bool sleeping) {
        // A "b" argument is read from the variable arguments as an int.
        int value = sleeping ? 1 : 0;
        ASSERT_GE(
            sd_.emitSignal(bus_, kLogindPath, kLogindInterface, "PrepareForSleep", "b", value), 0);
        // No loop serves this connection, so the signal is pushed out here rather than left in the
        // send queue.
        ASSERT_GE(sd_.flush(bus_), 0);
    }

private:
    const sdbus::Library& sd_;
    sd_bus* bus_ = nullptr;
};

// The system bus for these tests is a private dbus-daemon of their own.
class LogindSleepTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no FakeLogind is built
        // without the library.
        ASSERT_NE(sdbus::library(), nullptr);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    // Points the address at a socket path beside the real one with ".none" appended, so that
    // connecting fails while the private daemon keeps running. It affects only connections opened
    // afterwards.
    void withoutSystemBus() {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS",
                 ("unix:path=" + systemBus.socketPath() + ".none").c_str(), 1);
    }

    TaskHandle watchLogind() {
        return watchLogindSleep(
            loop, [this] { log.push_back("willSleep"); }, [this] { log.push_back("didWake"); });
    }

    // Runs the loop until the log holds `count` entries (or a while has passed).
    bool logReaches(std::size_t count) {
        return test::eventually([&] {
            loop.runPending();
            return log.size() >= count;
        });
    }

    test::PrivateBus systemBus;
    ManualLoop loop;
    std::vector<std::string> log;
};

TEST_F(LogindSleepTest, PrepareForSleepGivesWillSleepAndDidWake) {
    TaskHandle watch = watchLogind();
    ASSERT_TRUE(watch);
    FakeLogind logind;
    logind.prepareForSleep(true);
    ASSERT_TRUE(logReaches(1));
    logind.prepareForSleep(false);
    ASSERT_TRUE(logReaches(2));
    // One more pass lets a surplus event reach the log before the exact comparison; logReaches
    // stops as soon as the count is met.
    loop.runPending();
    EXPECT_EQ(log, (std::vector<std::string>{"willSleep", "didWake"}));
}

TEST_F(LogindSleepTest, OnlyLogindIsBelieved) {
    TaskHandle watch = watchLogind();
    FakeLogind impostor(/*ownName=*/false);
    FakeLogind logind;
    // The two senders announce opposite states, so the log tells who was heard: a believed
    // impostor would add "willSleep", while the name's owner yields "didWake".
    impostor.prepareForSleep(true);
    logind.prepareForSleep(false);
    ASSERT_TRUE(logReaches(1));
    loop.runPending();
    EXPECT_EQ(log, std::vector<std::string>{"didWake"});
}

TEST_F(LogindSleepTest, NothingArrivesOnceTheHandleIsCancelled) {
    TaskHandle watch = watchLogind();
    FakeLogind logind;
    watch->cancel();
    logind.prepareForSleep(true);
    // A second watch hears the signal, so the first one had every chance to.
    std::vector<std::string> other;
    TaskHandle witness = watchLogindSleep(loop, [&] { other.push_back("willSleep"); }, {});
    // Sent after the witness subscribed, since the earlier signal went out before it was
    // listening. The cancelled watch has thus missed two signals by the time the log is checked.
    logind.prepareForSleep(true);
    ASSERT_TRUE(test::eventually([&] {
        loop.runPending();
        return !other.empty();
    }));
    EXPECT_TRUE(log.empty());
}

TEST_F(LogindSleepTest, NoSystemBusMeansNoWatchAndNoError) {
    withoutSystemBus();
    EXPECT_FALSE(watchLogind());
    EXPECT_EQ(loop.runPending(), 0);
}

// The app's power events: logind when there is a system bus, and the rig either way.
TEST_F(LogindSleepTest, PowerEventsComeFromTheRigAndFromLogind) {
    struct Case {
        const char* name;
        bool systemBus;
    };
    // The case with a bus must come first: withoutSystemBus changes the address for the rest of
    // the test, and nothing in the loop sets it back.
    for (const Case& each : {Case{"with a system bus", true}, Case{"without one", false}}) {
        SCOPED_TRACE(each.name);
        // Both cases share the fixture's log, and the counts awaited below start from zero.
        log.clear();
        if (!each.systemBus) withoutSystemBus();
        test::Sandbox sandbox;
        ASSERT_EQ(sandbox.rig({"reset", "laptop"}).status, 0);
        TaskHandle watch = watchPowerEvents(
            loop, sandbox.rigPath(), [this] { log.push_back("willSleep"); },
            [this] { log.push_back("didWake"); });
        // Unlike watchLogindSleep, this must give a handle even when there is no system bus,
        // because the rig remains as a source.
        ASSERT_TRUE(watch);

        ASSERT_EQ(sandbox.rig({"sleep"}).status, 0);
        ASSERT_TRUE(logReaches(1));
        ASSERT_EQ(sandbox.rig({"wake"}).status, 0);
        ASSERT_TRUE(logReaches(2));
        std::vector<std::string> expected = {"willSleep", "didWake"};
        if (each.systemBus) {
            // Built only in the case with a bus, as its constructor throws when it can't connect.
            // Its signal makes the third entry: willSleep, didWake, willSleep.
            FakeLogind logind;
            logind.prepareForSleep(true);
            ASSERT_TRUE(logReaches(3));
            expected.push_back("willSleep");
        }
        loop.runPending();
        EXPECT_EQ(log, expected);
    }
}

}  // namespace
}  // namespace lv
