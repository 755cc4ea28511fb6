// The menu-bar app as a real process on a rig, a private session bus with a fake tray host and
// an Xvfb of the test's own: its item registers with the host, whether the host comes before or
// after it, shows Lumenveil's names, the state's icon and the whole message, its menu is read
// over com.canonical.dbusmenu as a desktop's tray would read it, a click on a row sent that way
// reaches the panel, and a left click (Activate) opens the menu on screen.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/private-bus.h"
#include "bus/screen-image.h"
#include "bus/streamed-process.h"
#include "bus/tray-desk-test.h"
#include "bus/tray-menu-reader.h"
#include "support/process-runner.h"

namespace lv {
namespace {

using test::findRow;
using test::MenuRow;

class TrayMenuTest : public test::TrayDeskTest<> {
protected:
    // busctl's monitor of the bus, line by line (busctl buffers what it writes to a pipe), for
    // the menu's signals and what `more` matches, once it listens: once a signal of the test's
    // own, sent until then, comes through. Null, with a test failure, when it never does.
    std::unique_ptr<test::StreamedProcess> listeningMonitor(const std::vector<std::string>& more) {
        std::vector<std::string> argv{"/usr/bin/stdbuf", "-oL",          BUSCTL_EXE,
                                      "--address=" + bus.address(), "monitor", "--json=short",
                                      "--match", "type='signal',interface='com.canonical.dbusmenu'",
                                      "--match", "type='signal',interface='org.lumenveil.Test'"};
        for (const std::string& match : more) {
            argv.push_back("--match");
            argv.push_back(match);
        }
        auto monitor = std::make_unique<test::StreamedProcess>(
            argv, test::Environment{{"PATH", "/usr/bin:/bin"}}, sandbox.folder().file("monitor.log"));
        std::atomic<bool> heard{false};
        std::thread emitter([&] {
            for (int i = 0; i < 200 && !heard; ++i) {
                test::runProcess({BUSCTL_EXE, "--address=" + bus.address(), "emit", "/ready",
                                  "org.lumenveil.Test", "Ready"},
                                 {{"PATH", "/usr/bin:/bin"}});
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const std::optional<std::string> line = monitor->readLine();
        heard = true;
        emitter.join();
        if (!line || line->find("\"member\":\"Ready\"") == std::string::npos) {
            ADD_FAILURE() << "the monitor never listened: " << line.value_or("(nothing)");
            return nullptr;
        }
        return monitor;
    }

    // The app, registered with a tray host that was there before it, once its menu has the row
    // labelled `label` and `ready` holds for it: the item's name, its menu's path and that row;
    // nullopt, with a test failure, when it never does.
    struct AppInTray {
        std::string service, menuPath;
        MenuRow row;
    };
    std::optional<AppInTray> startInTray(const std::string& label,
                                         bool (*ready)(const MenuRow&) = nullptr) {
        trayHost.emplace(std::vector<std::string>{FAKE_STATUS_NOTIFIER_WATCHER_EXE},
                         test::Environment{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        EXPECT_EQ(trayHost->readLine(), "ready");
        trayApp.emplace(sandbox.lumenveilArgv({}), environment());
        const std::optional<std::string> service = trayHost->readLine();
        if (!service) {
            ADD_FAILURE() << "the tray item never registered";
            return std::nullopt;
        }
        AppInTray started{*service, {}, {}};
        const bool shown = test::eventually([&] {
            started.menuPath = tray.menuPath(*service).value_or("");
            const std::optional<MenuRow> row = findRow(tray.rows(*service, started.menuPath), label);
            if (row) started.row = *row;
            return row && (ready == nullptr || ready(*row));
        });
        if (!shown) {
            ADD_FAILURE() << "the menu never had the row " << label;
            return std::nullopt;
        }
        return started;
    }

    std::optional<test::StreamedProcess> trayHost;
    std::optional<test::BackgroundProcess> trayApp;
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
    const test::ProcessResult ended = app.result();
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.err, "") << "a start and a quit say nothing";
    EXPECT_TRUE(sandbox.panelActive());
}

// A row that changes while the host shows the menu reaches it as ItemsPropertiesUpdated with
// what changed, which a host applies to the menu it has open (and the menu grows for a row that
// appears); the whole layout is read again only when rows come or go.
TEST_F(TrayMenuTest, ARowThatChangesIsAnnouncedByItsPropertiesNotAsANewLayout) {
    const std::optional<AppInTray> started =
        startInTray("Turn Off Built-in Display", [](const MenuRow& row) { return row.enabled; });
    ASSERT_TRUE(started);
    const MenuRow& toggle = started->row;

    std::unique_ptr<test::StreamedProcess> monitor = listeningMonitor({});
    ASSERT_TRUE(monitor);

    // The monitor goes: the switch row is disabled.
    sandbox.rigOK({"unplug", "--all"});
    std::vector<nlohmann::json> announced;
    std::optional<std::string> line;
    while ((line = monitor->readLine())) {
        if (line->find("\"member\":\"Ready\"") != std::string::npos) continue;
        announced.push_back(nlohmann::json::parse(*line));
        if (announced.back().value("member", "") == "ItemsPropertiesUpdated") break;
    }
    ASSERT_FALSE(announced.empty()) << "nothing was announced";
    for (const nlohmann::json& signal : announced) {
        EXPECT_NE(signal.value("member", ""), "LayoutUpdated") << signal.dump();
    }
    const nlohmann::json& updated = announced.back();
    ASSERT_EQ(updated.value("member", ""), "ItemsPropertiesUpdated");
    bool disabled = false;
    for (const nlohmann::json& row : updated["payload"]["data"][0]) {
        if (row[0] != toggle.id) continue;
        EXPECT_FALSE(row[1].contains("label")) << "only what changed: " << row.dump();
        disabled = row[1].contains("enabled") && row[1]["enabled"]["data"] == false;
    }
    EXPECT_TRUE(disabled) << updated.dump();

    EXPECT_EQ(client({"--quit"}).status, 0);
    ASSERT_TRUE(trayApp->waitFor(15000));
}

// Opening the menu reads the login rows from the system again. A host asks first (AboutToShow,
// as Qt's hosts wait for the answer before they show the menu): what opening changed is announced
// before the answer, which says the menu changed, and only then.
TEST_F(TrayMenuTest, OpeningTheMenuAnnouncesWhatItChangedBeforeItAnswers) {
    const std::optional<AppInTray> started = startInTray("Launch at Login");
    ASSERT_TRUE(started);
    const MenuRow& login = started->row;
    std::unique_ptr<test::StreamedProcess> monitor =
        listeningMonitor({"type='method_return',sender='" + started->service + "'"});
    ASSERT_TRUE(monitor);
    auto aboutToShow = [&] {
        return tray.call({"call", started->service, started->menuPath, "com.canonical.dbusmenu",
                          "AboutToShow", "i", "0"});
    };

    // Launch at Login chosen in the desktop's own settings, behind the app's back.
    std::filesystem::create_directories(sandbox.folder().file("config/autostart"));
    test::writeFile(sandbox.folder().file("config/autostart/org.lumenveil.Lumenveil.desktop"),
                    "[Desktop Entry]\nType=Application\nName=Lumenveil\nExec=lumenveil\n");
    const std::optional<nlohmann::json> changed = aboutToShow();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->at("data").at(0), true) << "the answer says the menu changed";
    bool checkedBefore = false;
    std::optional<std::string> line;
    while ((line = monitor->readLine())) {
        const nlohmann::json message = nlohmann::json::parse(*line);
        if (message.value("type", "") == "method_return" &&
            message["payload"].value("type", "") == "b") {
            break;
        }
        if (message.value("member", "") != "ItemsPropertiesUpdated") continue;
        for (const nlohmann::json& row : message["payload"]["data"][0]) {
            if (row[0] == login.id && row[1].contains("toggle-state")) {
                checkedBefore = row[1]["toggle-state"]["data"] == 1;
            }
        }
    }
    EXPECT_TRUE(checkedBefore) << "the login row's check mark, announced before the answer";

    const std::optional<nlohmann::json> unchanged = aboutToShow();
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->at("data").at(0), false) << "nothing changed at this opening";

    EXPECT_EQ(client({"--quit"}).status, 0);
    ASSERT_TRUE(trayApp->waitFor(15000));
}

// Xvfb, as a remote or headless session has it: an X server whose one output is no panel. The
// app says no built-in display was found, switches nothing, and the session's end ends it at once.
TEST_F(TrayMenuTest, OnAnXServerWithoutAPanelTheMenuSaysSoAndSigtermEndsTheAppAtOnce) {
    test::StreamedProcess watcher({FAKE_STATUS_NOTIFIER_WATCHER_EXE},
                                  {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(watcher.readLine(), "ready");
    test::Environment env = environment();
    env["LUMENVEIL_STACK"] = "x11";
    test::BackgroundProcess app(sandbox.lumenveilArgv({}), env);
    std::optional<std::string> service = watcher.readLine();
    ASSERT_TRUE(service) << "the tray item never registered";
    const std::vector<MenuRow> rows = tray.rowsOnceShown(*service, "No built-in display found");
    ASSERT_TRUE(findRow(rows, "No built-in display found"));
    std::optional<MenuRow> toggle = findRow(rows, "Turn Off Built-in Display");
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->enabled);

    auto asked = std::chrono::steady_clock::now();
    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitFor(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(app.result().status, 0);
}

TEST_F(TrayMenuTest, ATrayThatComesAfterTheAppGetsItsItemAndALeftClickOpensTheMenu) {
    test::BackgroundProcess app(sandbox.lumenveilArgv({}), environment());
    // The item is on the bus, so the app has looked for a tray and found none.
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1";
    ASSERT_TRUE(test::eventually(
        [&] {
            return test::runProcess({BUSCTL_EXE, "--address=" + bus.address(), "status", item},
                                    {{"PATH", "/usr/bin:/bin"}})
                       .status == 0;
        },
        10000))
        << "the app never put its item on the bus";

    test::StreamedProcess watcher({FAKE_STATUS_NOTIFIER_WATCHER_EXE},
                                  {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(watcher.readLine(), "ready");
    std::optional<std::string> service = watcher.readLine();
    ASSERT_TRUE(service) << "the tray item never registered with the tray that came later";

    auto property = [&](const char* name) {
        std::optional<nlohmann::json> value = tray.call(
            {"get-property", *service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name});
        return value ? value->at("data") : nlohmann::json();
    };
    EXPECT_EQ(property("Id"), "Lumenveil");
    EXPECT_EQ(property("Title"), "Lumenveil");
    EXPECT_EQ(property("ItemIsMenu"), true);
    EXPECT_TRUE(test::eventually([&] { return property("IconName") == test::kPanelOnIcon; }));
    EXPECT_FALSE(property("IconPixmap").empty()) << "pixels for trays without the theme";
    // ToolTip: (icon name, pixmaps, title, description).
    EXPECT_EQ(property("ToolTip").at(2), "Lumenveil \u2014 built-in display is on");

    // The panel off: its own icon.
    ASSERT_EQ(client({"--set", "off"}).status, 0);
    EXPECT_TRUE(
        test::eventually([&] { return property("IconName") == test::kPanelOffIcon; }, 10000));

    // A left click: the menu opens on screen, a window of Lumenveil's class.
    auto menuShown = [&] {
        return test::runProcess({XDOTOOL_EXE, "search", "--onlyvisible", "--class", "Lumenveil"},
                                {{"DISPLAY", display}})
                   .status == 0;
    };
    EXPECT_FALSE(menuShown());
    ASSERT_TRUE(tray.call({"call", *service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                           "Activate", "ii", "100", "100"}));
    EXPECT_TRUE(test::eventually(menuShown));

    EXPECT_EQ(client({"--quit"}).status, 0);
    ASSERT_TRUE(app.waitFor(15000));
    EXPECT_EQ(app.result().err,
              "No tray is running (nothing owns org.kde.StatusNotifierWatcher on the session "
              "bus, and no system tray owns _NET_SYSTEM_TRAY_S0 on the X display), so Lumenveil "
              "shows no tray icon until one starts; on GNOME the AppIndicator extension provides "
              "one. Ctrl+Alt+Super+R and the lumenveil command work meanwhile.\n")
        << "said once, before the tray came";
}

// A tray that speaks only XEmbed (i3bar, as i3 runs it): without a StatusNotifierWatcher the
// icon docks in the X display's system tray, and a left click on it opens the same menu.
TEST_F(TrayMenuTest, ATrayOfTheOlderKindShowsTheIconAndAClickOpensTheMenu) {
    const std::string config = sandbox.folder().file("i3.conf");
    test::writeFile(
        config,
        "# i3 config file (v4)\nbar {\n    tray_output screen\n    status_command exec cat\n}\n");
    const test::Environment x{
        {"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}, {"HOME", sandbox.folder().path()}};
    test::BackgroundProcess i3({I3_EXE, "-c", config}, x);
    auto windows = [&](const char* className) {
        return test::lines(
            test::runProcess({XDOTOOL_EXE, "search", "--onlyvisible", "--class", className}, x)
                .out);
    };
    std::vector<std::string> bars;
    ASSERT_TRUE(test::eventually([&] { return !(bars = windows("i3bar")).empty(); }, 10000));

    test::BackgroundProcess app(sandbox.lumenveilArgv({}), environment());
    std::vector<std::string> icons;
    ASSERT_TRUE(test::eventually([&] { return (icons = windows("Lumenveil")).size() == 1; }, 10000))
        << "the icon";
    const std::string tree =
        test::runProcess({"/usr/bin/xwininfo", "-tree", "-id", bars.front()}, x).out;
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(icons.front()));
    EXPECT_NE(tree.find(hex), std::string::npos) << "docked in i3bar's tray:\n" << tree;

    // Readable on the bar as i3bar draws it (black unless configured): the icon's pixels against
    // the bar's own colour, measured on the screen.
    const test::Rect bar = test::windowGeometry(XWININFO_EXE, display, bars.front());
    const test::Rect icon = test::windowGeometry(XWININFO_EXE, display, icons.front());
    std::optional<test::Image> screen;
    test::IconContrast measured;
    EXPECT_TRUE(test::eventually([&] {
        screen = grab();
        if (!screen) return false;
        measured = test::iconContrast(*screen, icon, test::commonestColour(*screen, bar));
        return measured.readable >= 30;
    })) << "the icon stands out from the bar at 3:1 or more";
    std::cout << "i3bar: icon contrast " << measured.best << ":1, " << measured.readable
              << " pixels at 3:1 or more\n";
    EXPECT_GE(measured.best, 3.0);

    ASSERT_EQ(test::runProcess(
                  {XDOTOOL_EXE, "mousemove", "--window", icons.front(), "5", "5", "click", "1"}, x)
                  .status,
              0);
    EXPECT_TRUE(test::eventually([&] { return windows("Lumenveil").size() == 2; }))
        << "the menu opened beside the icon";
    if (const char* folder = std::getenv("LUMENVEIL_SCREENSHOTS")) {
        // The bar's right end with the menu open under it.
        test::Rect menu = icon;
        for (const std::string& id : windows("Lumenveil")) {
            if (id != icons.front()) menu = test::windowGeometry(XWININFO_EXE, display, id);
        }
        const int left = std::max(0, std::min(menu.x, icon.x) - 16);
        const int top = std::max(0, std::min(bar.y, menu.y) - 16);
        const int bottom = std::min(600, std::max(bar.y + bar.height, menu.y + menu.height) + 16);
        test::runProcess({"/usr/bin/xdotool", "mousemove", "0", "599"}, x);
        EXPECT_EQ(
            test::runProcess({SCREEN_GRAB_EXE, std::string(folder) + "/tray-i3bar.png",
                              std::to_string(left), std::to_string(top),
                              std::to_string(kScreenWidth - left), std::to_string(bottom - top)},
                             x)
                .status,
            0);
    }

    EXPECT_EQ(client({"--quit"}).status, 0);
    ASSERT_TRUE(app.waitFor(15000));
    EXPECT_EQ(app.result().err, "") << "a tray was there: nothing to say";
}

// No tray of either kind (GNOME without the AppIndicator extension): the first start says so in
// one notification, and launching the app again while it runs opens its menu as a window.
TEST_F(TrayMenuTest, WithoutATrayTheAppNotifiesOnceAndALaunchAgainOpensItsWindow) {
    test::StreamedProcess notifications({FAKE_NOTIFICATIONS_EXE},
                                        {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(notifications.readLine(), "ready");
    test::BackgroundProcess app(sandbox.lumenveilArgv({}), environment());
    EXPECT_EQ(notifications.readLine(), test::kNoTrayNotification);
    auto windowShown = [&] {
        return test::runProcess({XDOTOOL_EXE, "search", "--onlyvisible", "--name", "^Lumenveil$"},
                                {{"DISPLAY", display}})
                   .status == 0;
    };
    EXPECT_FALSE(windowShown());

    const test::ProcessResult again = test::runProcess(sandbox.lumenveilArgv({}), environment());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "") << "the second copy says nothing and leaves";
    EXPECT_TRUE(test::eventually(windowShown)) << "the first shows its window";
    if (const char* folder = std::getenv("LUMENVEIL_SCREENSHOTS")) {
        const std::string id = test::lines(test::runProcess({XDOTOOL_EXE, "search", "--onlyvisible",
                                                             "--name", "^Lumenveil$"},
                                                            {{"DISPLAY", display}})
                                               .out)
                                   .front();
        const test::Rect window = test::windowGeometry(XWININFO_EXE, display, id);
        EXPECT_EQ(test::runProcess({SCREEN_GRAB_EXE, std::string(folder) + "/no-tray-window.png",
                                    std::to_string(window.x), std::to_string(window.y),
                                    std::to_string(window.width), std::to_string(window.height)},
                                   {{"DISPLAY", display}})
                      .status,
                  0);
    }

    EXPECT_EQ(client({"--quit"}).status, 0);
    ASSERT_TRUE(app.waitFor(15000));
    notifications.kill();
    EXPECT_EQ(notifications.readLine(), std::nullopt) << "one notification in all";
}

// A failure the menu shows cut to one line is whole in the item's tooltip and, as it first
// appears, in a desktop notification.
TEST_F(TrayMenuTest, ANewFailureIsWholeInTheTooltipAndNotifiedOnce) {
    test::StreamedProcess watcher({FAKE_STATUS_NOTIFIER_WATCHER_EXE},
                                  {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(watcher.readLine(), "ready");
    test::StreamedProcess notifications({FAKE_NOTIFICATIONS_EXE},
                                        {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(notifications.readLine(), "ready");
    test::BackgroundProcess app(sandbox.lumenveilArgv({}), environment());
    std::optional<std::string> service = watcher.readLine();
    ASSERT_TRUE(service);

    // No screen saver service on this bus: Keep Screen On fails, twice.
    const std::string failure =
        "Could not keep the screen on: no screen saver service (org.freedesktop.ScreenSaver) "
        "runs in this session; the desktop's screen saver or power manager provides one (error "
        "0xe0db0002).";
    ASSERT_EQ(client({"--keep-screen-on", "on"}).status, 0);
    EXPECT_EQ(notifications.readLine(),
              "Notify replaces 0 Lumenveil|" + failure + "|value -1|transient 0|-1");
    auto toolTip = [&] {
        std::optional<nlohmann::json> value =
            tray.call({"get-property", *service, "/StatusNotifierItem",
                       "org.kde.StatusNotifierItem", "ToolTip"});
        return value ? value->at("data").at(3).get<std::string>() : std::string();
    };
    EXPECT_TRUE(test::eventually([&] { return toolTip() == failure; }));
    ASSERT_EQ(client({"--keep-screen-on", "on"}).status, 0);

    EXPECT_EQ(client({"--quit"}).status, 0);
    ASSERT_TRUE(app.waitFor(15000));
    notifications.kill();
    EXPECT_EQ(notifications.readLine(), std::nullopt) << "the same failure is notified once";
}

}  // namespace
}  // namespace lv
