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
#include "support/process-runner.h"

namespace lv {
namespace {

struct Row {
    int id = 0;
    std::string label;
    bool enabled = true;
};

// Every row of a GetLayout answer, depth first, as busctl prints it in JSON.
void collectRows(const nlohmann::json& node, std::vector<Row>& rows) {
    // node: [id, {property: {type, data}}, [{type, data: node}, ...]]
    Row row;
    row.id = node.at(0).get<int>();
    const nlohmann::json& properties = node.at(1);
    if (properties.contains("label")) row.label = properties["label"]["data"].get<std::string>();
    if (properties.contains("enabled")) row.enabled = properties["enabled"]["data"].get<bool>();
    rows.push_back(row);
    for (const nlohmann::json& child : node.at(2)) collectRows(child.at("data"), rows);
}

std::optional<Row> findRow(const std::vector<Row>& rows, const std::string& label) {
    for (const Row& row : rows) {
        if (row.label == label) return row;
    }
    return std::nullopt;
}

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

    // busctl on this test's bus, its answer in JSON.
    std::optional<nlohmann::json> busctl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {BUSCTL_EXE, "--address=" + bus.address(), "--json=short", "--"});
        test::ProcessResult result = test::runProcess(arguments, {{"PATH", "/usr/bin:/bin"}});
        if (result.status != 0) {
            ADD_FAILURE() << "busctl failed: " << result.err;
            return std::nullopt;
        }
        // A call with an empty reply prints nothing.
        return result.out.empty() ? nlohmann::json::object() : nlohmann::json::parse(result.out);
    }

    std::vector<Row> layout(const std::string& service, const std::string& menuPath) {
        std::vector<Row> rows;
        auto answer = busctl({"call", service, menuPath, "com.canonical.dbusmenu", "GetLayout",
                              "iias", "0", "-1", "0"});
        if (answer) collectRows(answer->at("data").at(1), rows);
        return rows;
    }

    test::PrivateBus bus;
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
        auto menu = busctl({"get-property", *service, "/StatusNotifierItem",
                            "org.kde.StatusNotifierItem", "Menu"});
        if (menu) menuPath = menu->at("data").get<std::string>();
        return !menuPath.empty() && menuPath != "/NO_DBUSMENU";
    }));

    // The first render comes from the display controller once it has read the rig.
    std::vector<Row> rows;
    ASSERT_TRUE(test::eventually([&] {
        rows = layout(*service, menuPath);
        return findRow(rows, "1 external monitor connected").has_value();
    }));
    EXPECT_TRUE(findRow(rows, "Built-in display is on"));
    std::optional<Row> toggle = findRow(rows, "Turn Off Built-in Display");
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->enabled);
    EXPECT_FALSE(findRow(rows, "Turn On Built-in Display"));

    ASSERT_TRUE(busctl({"call", *service, menuPath, "com.canonical.dbusmenu", "Event", "isvu",
                        std::to_string(toggle->id), "clicked", "s", "", "0"}));
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    EXPECT_TRUE(test::eventually([&] {
        rows = layout(*service, menuPath);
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
