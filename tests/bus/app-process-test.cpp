// The menu-bar app as a real process, offscreen, on a rig and a private session bus: the story
// end to end.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "bus/private-bus.h"
#include "support/process-runner.h"

namespace lv {
namespace {

class AppProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.rigOK({"reset", "laptop"});
        std::filesystem::create_directories(sandbox.folder().file("config/lumenveil"));
    }

    test::Environment environment() {
        test::Environment env = sandbox.environment();
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        env["QT_QPA_PLATFORM"] = "offscreen";
        return env;
    }

    std::unique_ptr<test::BackgroundProcess> startApp(bool automatic) {
        test::writeFile(sandbox.preferencesPath(), std::string("{\"AutomaticSwitching\": ") +
                                                       (automatic ? "true" : "false") + "}");
        auto app =
            std::make_unique<test::BackgroundProcess>(sandbox.lumenveilArgv({}), environment());
        // Running once the command line finds it.
        EXPECT_TRUE(test::eventually([&] {
            return client({"--keep-screen-on", "off"}).status == 0;
        }));
        return app;
    }

    test::ProcessResult client(const std::vector<std::string>& arguments) {
        return test::runProcess(sandbox.lumenveilArgv(arguments), environment());
    }

    // A guardian of this test's app: its ready file lies in this sandbox.
    bool guardianRunning() {
        return test::runProcess(
                   {"/usr/bin/pgrep", "-f", "--", "--ready-file " + sandbox.runtimePath()}, {})
                   .status == 0;
    }

    test::PrivateBus bus;
    test::Sandbox sandbox;
};

TEST_F(AppProcessTest, SwitchesAutomaticallyAndRestoresOnQuit) {
    auto app = startApp(true);
    sandbox.rigOK({"plug"});
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    EXPECT_TRUE(guardianRunning());

    // A second copy sees the first and leaves at once.
    EXPECT_EQ(client({}).status, 0);

    EXPECT_EQ(client({"--quit"}).out, "Sent quit to Lumenveil.\n");
    ASSERT_TRUE(app->waitFor(15000)) << "the app ends once the panel is back";
    EXPECT_EQ(app->result().status, 0);
    EXPECT_TRUE(sandbox.panelActive());
}

TEST_F(AppProcessTest, UnpluggingTheLastMonitorBringsThePanelBack) {
    auto app = startApp(true);
    sandbox.rigOK({"plug"});
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    sandbox.rigOK({"unplug", "--all"});
    ASSERT_TRUE(test::eventually([&] { return sandbox.panelActive(); }, 10000));
    client({"--quit"});
    EXPECT_TRUE(app->waitFor(15000));
}

TEST_F(AppProcessTest, TheGuardianBringsThePanelBackAfterTheAppIsKilled) {
    auto app = startApp(true);
    sandbox.rigOK({"plug"});
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    app->signal(SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return sandbox.panelActive(); }, 10000));
}

TEST_F(AppProcessTest, RestoreWhileTheAppRunsTurnsAutomaticSwitchingOff) {
    auto app = startApp(true);
    sandbox.rigOK({"plug"});
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    EXPECT_EQ(client({"--restore"}).status, 0);
    EXPECT_TRUE(sandbox.panelActive());
    // The app heard it: the panel stays on.
    sandbox.rigOK({"unplug", "--all"});
    sandbox.rigOK({"plug"});
    EXPECT_FALSE(test::eventually([&] { return !sandbox.panelActive(); }, 2000));
    auto stored = nlohmann::json::parse(test::readFile(sandbox.preferencesPath()));
    EXPECT_EQ(stored["AutomaticSwitching"], false);
    client({"--quit"});
    EXPECT_TRUE(app->waitFor(15000));
}

}  // namespace
}  // namespace lv
