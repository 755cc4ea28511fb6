// The lid as the status read asks logind for it, over a real bus daemon, from the fake logind
// the tests drive.

#include "platform/linux/dbus-property-reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "bus/private-bus.h"
#include "bus/streamed-process.h"
#include "platform/linux/lid-state.h"
#include "support/process-runner.h"

namespace lv::test {
namespace {

// Runs the property reader against a bus daemon belonging to the test, with a separate process
// playing logind. A test starts that process with a lid state, reads the lid through the bus, and
// changes it with command lines on the process's standard input. Each change is acknowledged
// before the test reads again, so the expected value never depends on timing. The bus is a fixture
// member while readers and fake services are locals, so it outlives them.
class DBusPropertyReaderTest : public ::testing::Test {
protected:
    std::unique_ptr<StreamedProcess> startLogind(const std::string& lid) {
        // The child gets this map as its environment, so its system bus is the private one.
        // Input::Lines lets a test write commands to it later.
        auto logind = std::make_unique<StreamedProcess>(
            std::vector<std::string>{FAKE_LOGIND_EXE, "--lid", lid},
            std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
            std::string(), StreamedProcess::Input::Lines);
        // Waiting for this line keeps a test's first read from racing the start of the service.
        EXPECT_EQ(logind->readLine(), "ready");
        return logind;
    }

    // Three outcomes: true or false as logind answered, nullopt when no boolean could be had.
    // Comparing with true or false therefore also fails on nullopt.
    std::optional<bool> lidClosed(DBusPropertyReader& reader) {
        return reader.readBoolean("org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "LidClosed", 2000);
    }
    std::optional<DBusPropertyReader::PendingRead> sendLidRead(DBusPropertyReader& reader) {
        return reader.sendReadBoolean("org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "LidClosed", 2000);
    }
    // Returns once the service has answered, so a read after it sees the new state. A failed
    // ASSERT leaves only this helper: the calling test goes on, marked as failed.
    void setLid(StreamedProcess& logind, const std::string& state) {
        ASSERT_TRUE(logind.writeLine("lid " + state));
        ASSERT_EQ(logind.readLine(), "ok");
    }

    PrivateBus bus;
};

TEST_F(DBusPropertyReaderTest, OneConnectionFollowsTheLid) {
    auto logind = startLogind("closed");
    DBusPropertyReader reader(bus.address());
    EXPECT_EQ(lidClosed(reader), true);
    ASSERT_TRUE(logind->writeLine("lid open"));
    ASSERT_EQ(logind->readLine(), "ok");
    EXPECT_EQ(lidClosed(reader), false);
    // Another property of the same object is no boolean to read.
    EXPECT_EQ(reader.readBoolean("org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "NoSuchProperty", 2000),
              std::nullopt);
    EXPECT_EQ(lidClosed(reader), false) << "an error answer leaves the connection usable";
}

TEST_F(DBusPropertyReaderTest, NothingWithoutLogindOrWithoutABus) {
    DBusPropertyReader onTheBus(bus.address());
    EXPECT_EQ(lidClosed(onTheBus), std::nullopt) << "no logind on the bus";
    DBusPropertyReader nowhere("unix:path=" + bus.socketPath() + ".none");
    EXPECT_EQ(lidClosed(nowhere), std::nullopt);
    DBusPropertyReader notUnix("tcp:host=localhost,port=1");
    EXPECT_EQ(lidClosed(notUnix), std::nullopt);
}

TEST_F(DBusPropertyReaderTest, ALogindThatComesLaterIsFound) {
    DBusPropertyReader reader(bus.address());
    EXPECT_EQ(lidClosed(reader), std::nullopt);
    auto logind = startLogind("closed");
    // The same reader failed a moment ago; that failure must not stick to it.
    EXPECT_EQ(lidClosed(reader), true);
}

TEST_F(DBusPropertyReaderTest, ANameHasAnOwnerOnlyWhileItsServiceIsThere) {
    DBusPropertyReader reader(bus.address());
    EXPECT_EQ(reader.nameHasOwner("org.freedesktop.login1", 2000), false);
    {
        auto logind = startLogind("open");
        EXPECT_EQ(reader.nameHasOwner("org.freedesktop.login1", 2000), true);
        EXPECT_EQ(lidClosed(reader), false) << "the same connection reads properties too";
    }
    // The bus notices the ended process in its own time, hence the polling. Comparing with false,
    // not negating, keeps a failed query (nullopt) from passing as "no owner".
    EXPECT_TRUE(
        eventually([&] { return reader.nameHasOwner("org.freedesktop.login1", 2000) == false; }));
    DBusPropertyReader nowhere("unix:path=" + bus.socketPath() + ".none");
    EXPECT_EQ(nowhere.nameHasOwner("org.freedesktop.login1", 2000), std::nullopt);
}

TEST_F(DBusPropertyReaderTest, AReadSentFirstIsAnsweredWhenAwaitedAndTheConnectionGoesOn) {
    auto logind = startLogind("closed");
    DBusPropertyReader reader(bus.address());
    std::optional<DBusPropertyReader::PendingRead> first = sendLidRead(reader);
    ASSERT_TRUE(first.has_value());
    // Fresh means that this send had to open the connection.
    EXPECT_TRUE(first->fresh);
    EXPECT_EQ(reader.awaitBoolean(*first, 2000), true);
    setLid(*logind, "open");
    EXPECT_EQ(lidClosed(reader), false);
    std::optional<DBusPropertyReader::PendingRead> second = sendLidRead(reader);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->fresh) << "the kept connection carries it";
    EXPECT_EQ(reader.awaitBoolean(*second, 2000), false);
}

TEST_F(DBusPropertyReaderTest, AnAnswerNobodyAwaitedIsNoLaterCallsAnswer) {
    auto logind = startLogind("closed");
    DBusPropertyReader reader(bus.address());
    // The pending read is dropped, yet its answer, which can still say closed, may arrive on this
    // connection. The next read must skip it: taking it would give true instead of false.
    ASSERT_TRUE(sendLidRead(reader).has_value());
    setLid(*logind, "open");
    EXPECT_EQ(lidClosed(reader), false);
}

TEST_F(DBusPropertyReaderTest, ASentReadIsNothingWithoutLogindOrWithoutABus) {
    DBusPropertyReader onTheBus(bus.address());
    std::optional<DBusPropertyReader::PendingRead> pending = sendLidRead(onTheBus);
    ASSERT_TRUE(pending.has_value()) << "the bus takes the call";
    // With no logind the send succeeds and the failure shows only here; with no bus, below, the
    // send itself fails.
    EXPECT_EQ(onTheBus.awaitBoolean(*pending, 2000), std::nullopt);
    DBusPropertyReader nowhere("unix:path=" + bus.socketPath() + ".none");
    EXPECT_FALSE(sendLidRead(nowhere).has_value());
}

TEST_F(DBusPropertyReaderTest, AnEarlyLidReadingAnswersTheNextReadAndNoLaterOne) {
    auto logind = startLogind("closed");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    {
        // The address must already be in the environment, as neither this object nor readLidClosed
        // is given one.
        EarlyLidReading early;
        EXPECT_EQ(readLidClosed(), 1);
    }
    { EarlyLidReading untaken; }
    setLid(*logind, "open");
    // The reading nobody took was made while the lid was closed; had it outlived its object, this
    // would be 1.
    EXPECT_EQ(readLidClosed(), 0);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(DBusPropertyReaderTest, TheSystemBusAddressComesFromTheEnvironment) {
    auto logind = startLogind("closed");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    EXPECT_EQ(readLidClosed(), 1);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace lv::test
