// The fake logind that tests drive the lid and sleep with, seen from the bus the way a client
// sees the real one: busctl, a client of the test's own, and the app's own sleep watch.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/private-bus.h"
#include "bus/streamed-process.h"
#include "platform/linux/logind-sleep-watch.h"
#include "platform/linux/sd-bus-library.h"
#include "platform/runtime/manual-loop.h"
#include "support/process-runner.h"

namespace lv::test {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// The values of LidClosed that PropertiesChanged signals from logind carry, in order.
class LidSignals {
public:
    LidSignals() : sd_(*sdbus::library()) {
        if (sd_.openSystem(&bus_) < 0) throw std::runtime_error("cannot reach the system bus");
        // Subscribing waits for the bus's answer: no signal sent after this is missed.
        if (sd_.matchSignal(bus_, &slot_, kLogindName, kLogindPath,
                            "org.freedesktop.DBus.Properties", "PropertiesChanged",
                            &LidSignals::onSignal, this) < 0) {
            throw std::runtime_error("cannot watch logind");
        }
    }
    ~LidSignals() {
        sd_.slotUnref(slot_);
        sd_.closeUnref(bus_);
    }
    LidSignals(const LidSignals&) = delete;
    LidSignals& operator=(const LidSignals&) = delete;

    // Reads the bus until `count` signals have come, or a while has passed.
    const std::vector<bool>& awaitCount(std::size_t count) {
        eventually([&] {
            while (sd_.process(bus_, nullptr) > 0) {
            }
            return values_.size() >= count;
        });
        return values_;
    }

private:
    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<LidSignals*>(userdata);
        const char* interface = nullptr;
        const char* property = nullptr;
        int closed = -1;
        // (s interface, a{sv} changed with LidClosed alone, as empty)
        int r =
            self->sd_.messageRead(message, "sa{sv}as", &interface, 1, &property, "b", &closed, 0);
        if (r >= 0 && std::string(interface) == kManager && std::string(property) == "LidClosed") {
            self->values_.push_back(closed != 0);
        } else {
            ADD_FAILURE() << "an unexpected PropertiesChanged";
        }
        return 0;
    }

    const sdbus::Library& sd_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::vector<bool> values_;
};

class FakeLogindTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(sdbus::library(), nullptr);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    std::unique_ptr<StreamedProcess> start(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{FAKE_LOGIND_EXE};
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<StreamedProcess>(
            argv,
            std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", systemBus.address()}},
            std::string(), StreamedProcess::Input::Lines);
    }

    // LidClosed as busctl reads it: "b true", "b false", or its error.
    std::string lidClosed() {
        ProcessResult result = runProcess({BUSCTL_EXE, "--system", "get-property", kLogindName,
                                           kLogindPath, kManager, "LidClosed"},
                                          {{"DBUS_SYSTEM_BUS_ADDRESS", systemBus.address()}});
        if (result.status != 0) return "busctl failed: " + result.err;
        return result.out.substr(0, result.out.find('\n'));
    }

    PrivateBus systemBus;
};

TEST_F(FakeLogindTest, ServesTheLidItStartsWith) {
    struct Case {
        std::vector<std::string> options;
        const char* reads;
    };
    const Case cases[] = {
        {{}, "b false"},
        {{"--lid", "open"}, "b false"},
        {{"--lid", "closed"}, "b true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        auto logind = start(c.options);
        ASSERT_EQ(logind->readLine(), "ready");
        EXPECT_EQ(lidClosed(), c.reads);
        logind->closeInput();
        EXPECT_EQ(logind->waitForExit(), 0);
    }
}

TEST_F(FakeLogindTest, SignalsTheLidWhenItChangesAndOnlyThen) {
    auto logind = start();
    ASSERT_EQ(logind->readLine(), "ready");
    LidSignals signals;
    for (const char* command : {"lid closed", "lid closed", "lid open"}) {
        ASSERT_TRUE(logind->writeLine(command));
        ASSERT_EQ(logind->readLine(), "ok") << command;
    }
    // A signal for the repeated "closed" would come before the one for "open".
    EXPECT_EQ(signals.awaitCount(2), (std::vector<bool>{true, false}));
    EXPECT_EQ(lidClosed(), "b false");
    ASSERT_TRUE(logind->writeLine("lid closed"));
    ASSERT_EQ(logind->readLine(), "ok");
    EXPECT_EQ(lidClosed(), "b true");
}

TEST_F(FakeLogindTest, SleepAndWakeReachTheAppsSleepWatch) {
    auto logind = start();
    ASSERT_EQ(logind->readLine(), "ready");
    ManualLoop loop;
    std::vector<std::string> log;
    TaskHandle watch = watchLogindSleep(
        loop, [&] { log.push_back("willSleep"); }, [&] { log.push_back("didWake"); });
    ASSERT_TRUE(watch);
    for (const char* command : {"sleep", "wake"}) {
        ASSERT_TRUE(logind->writeLine(command));
        ASSERT_EQ(logind->readLine(), "ok") << command;
    }
    EXPECT_TRUE(eventually([&] {
        loop.runPending();
        return log.size() >= 2;
    }));
    EXPECT_EQ(log, (std::vector<std::string>{"willSleep", "didWake"}));
}

TEST_F(FakeLogindTest, BadInputGetsOneSentence) {
    auto logind = start();
    ASSERT_EQ(logind->readLine(), "ready");
    ASSERT_TRUE(logind->writeLine("lid ajar"));
    std::optional<std::string> answer = logind->readLine();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind("error: unknown command \"lid ajar\"", 0), 0u) << *answer;
    // Still serving, and the lid as it was.
    EXPECT_EQ(lidClosed(), "b false");

    // The name is taken: status 1. A bad option: status 2. Each with one line on standard error.
    struct Case {
        std::vector<std::string> options;
        int status;
    };
    for (const Case& c : {Case{{}, 1}, Case{{"--lid", "ajar"}, 2}, Case{{"--lid"}, 2}}) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> argv{FAKE_LOGIND_EXE};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ProcessResult result = runProcess(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", systemBus.address()}});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        ASSERT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    }
    logind->closeInput();
    EXPECT_EQ(logind->waitForExit(), 0);
}

}  // namespace
}  // namespace lv::test
