// The menu-bar app as a real process on a rig, a private session bus with a fake tray host and
// an Xvfb of the test's own (the offscreen platform has no D-Bus tray, xcb has): its item
// registers with the host, its menu is read over com.canonical.dbusmenu as a desktop's tray
// would read it, and a click on a row sent that way reaches the panel.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bus/private-bus.h"
#include "bus/streamed-process.h"
#include "bus/tray-menu-reader.h"
#include "support/process-runner.h"

namespace lv {
namespace {

using test::findRow;
using test::MenuRow;

class TrayMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::optional<std::string> number = xvfb.readLine();
        ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
        display = ":" + *number;
        sandbox.rigOK({"reset", "laptop"});
        sandbox.rigOK({"plug"});
        std::filesystem::create_directories(sandbox.folder().file("config/lumenveil"));
        test::writeFile(sandbox.preferencesPath(), "{\"AutomaticSwitching\": false}");
    }

    test::Environment environment() {
        test::Environment env = sandbox.environment();
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        env["QT_QPA_PLATFORM"] = "xcb";
        env["DISPLAY"] = display;
        return env;
    }

    test::ProcessResult client(const std::vector<std::string>& arguments) {
        return test::runProcess(sandbox.lumenveilArgv(arguments), environment());
    }

    test::PrivateBus bus;
    test::TrayMenuReader tray{bus.address(), BUSCTL_EXE};
    test::Sandbox sandbox;
    // Writes its display number on standard output once it takes clients.
    test::StreamedProcess xvfb{
        {XVFB_EXE, "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "800x600x24"},
        {{"PATH", "/usr/bin:/bin"}},
        sandbox.folder().file("xvfb.log")};
    std::string display;
};

TEST_F(TrayMenuTest, TheTrayShowsTheMenuAndAClickTurnsThePanelOff) {
    test::StreamedProcess watcher({FAKE_STATUS_NOTIFIER_WATCHER_EXE},
                                  {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(watcher.readLine(), "ready");
    ASSERT_TRUE(sandbox.panelActive());

    test::BackgroundProcess app(sandbox.lumenveilArgv({}), environment());
    std::optional<std::string> service = watcher.readLine();
    ASSERT_TRUE(service) << "the tray item never registered";

    // The menu's object path; "/NO_DBUSMENU" until the item has its menu.
    std::string menuPath;
    ASSERT_TRUE(test::eventually([&] {
        menuPath = tray.menuPath(*service).value_or("");
        return !menuPath.empty();
    }));

    // The first render comes from the display controller once it has read the rig.
    std::vector<MenuRow> rows;
    ASSERT_TRUE(test::eventually([&] {
        rows = tray.rows(*service, menuPath);
        return findRow(rows, "1 external monitor connected").has_value();
    }));
    EXPECT_TRUE(findRow(rows, "Built-in display is on"));
    std::optional<MenuRow> toggle = findRow(rows, "Turn Off Built-in Display");
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->enabled);
    EXPECT_FALSE(findRow(rows, "Turn On Built-in Display"));

    ASSERT_TRUE(tray.call({"call", *service, menuPath, "com.canonical.dbusmenu", "Event", "isvu",
                           std::to_string(toggle->id), "clicked", "s", "", "0"}));
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    EXPECT_TRUE(test::eventually([&] {
        rows = tray.rows(*service, menuPath);
        return findRow(rows, "Built-in display is off") &&
               findRow(rows, "Turn On Built-in Display");
    }));

    EXPECT_EQ(client({"--quit"}).status, 0);
    ASSERT_TRUE(app.waitFor(15000)) << "the app ends once the panel is back";
    EXPECT_EQ(app.result().status, 0);
    EXPECT_TRUE(sandbox.panelActive());
}

}  // namespace
}  // namespace lv
