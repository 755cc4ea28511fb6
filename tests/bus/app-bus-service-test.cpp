// The app's side of the session bus: owning the name and hearing the command line.

#include "platform/linux/app-bus-service.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bus/private-bus.h"
#include "platform/runtime/manual-loop.h"
#include "support/process-runner.h"

namespace lv {
namespace {

// Members are destroyed in reverse order, so the private bus outlives the sandbox and the loop.
class AppBusServiceTest : public ::testing::Test {
protected:
    // connect() is given only the loop, so the private bus's address is supplied through this
    // process's environment.
    void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1); }
    void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    test::ProcessResult client(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {LUMENVEIL_EXE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The child gets the sandbox's environment, not this process's, so the bus address has to
        // be added again.
        test::Environment environment = sandbox.environment();
        environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        return test::runProcess(argv, environment);
    }

    test::PrivateBus bus;
    test::Sandbox sandbox;
    ManualLoop loop;
};

TEST_F(AppBusServiceTest, OwnsTheNameOnceAndHearsTheCommands) {
    auto first = AppBusService::connect(loop);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->claimName(), AppBusService::Claim::owned);
    // A second connection from the same process is enough to play another instance, because a bus
    // name belongs to a connection, not to a process.
    auto second = AppBusService::connect(loop);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->claimName(), AppBusService::Claim::takenByAnother);

    std::vector<std::string> heard;
    // The returned handles keep the observers registered, so they must stay in scope while
    // commands are expected.
    auto toggle = first->observe("toggle", [&] { heard.push_back("toggle"); });
    auto keepOn = first->observe("keep-screen-on-on", [&] { heard.push_back("on"); });
    EXPECT_EQ(client({"--toggle"}).out, "Sent toggle to Lumenveil.\n");
    EXPECT_EQ(client({"--keep-screen-on", "on"}).status, 0);
    // The client's exit does not mean the callbacks have run; they run as the loop is pumped here,
    // hence the polling.
    ASSERT_TRUE(test::eventually([&] {
        loop.runPending();
        return heard.size() == 2;
    }));
    EXPECT_EQ(heard, (std::vector<std::string>{"toggle", "on"}));

    toggle.reset();
    EXPECT_EQ(client({"--toggle"}).status, 0);
    // This command marks the end of the wait: once it is heard, the toggle sent before it has had
    // its chance. Were the toggle still observed, the third entry would be "toggle" or the count
    // would reach 4.
    EXPECT_EQ(client({"--keep-screen-on", "on"}).status, 0);
    ASSERT_TRUE(test::eventually([&] {
        loop.runPending();
        return heard.size() == 3;
    }));
    EXPECT_EQ(heard.back(), "on") << "a dropped observer hears nothing";
}

TEST_F(AppBusServiceTest, WithoutABusOneInstanceRestsOnALock) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.socketPath() + ".none").c_str(), 1);
    // The address names a socket path beside the real one, so connecting yields nothing and the
    // lock has to decide.
    EXPECT_FALSE(AppBusService::connect(loop));
    ::setenv("XDG_RUNTIME_DIR", sandbox.runtimePath().c_str(), 1);
    EXPECT_TRUE(claimInstanceLock());
    // A second process of the same user cannot take it while this one lives.
    test::Environment environment = sandbox.environment();
    // With -n, flock gives up at once with a failing status instead of waiting for the lock held
    // by this process.
    test::ProcessResult other = test::runProcess(
        {"/usr/bin/flock", "-n",
         sandbox.runtimePath() + "/lumenveil-" + std::to_string(::getuid()) + ".instance.lock",
         "/bin/true"},
        environment);
    EXPECT_NE(other.status, 0);
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace lv
