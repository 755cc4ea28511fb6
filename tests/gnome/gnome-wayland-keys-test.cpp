// The keys on Wayland: the app in a Wayland session (WAYLAND_DISPLAY set) takes its emergency
// shortcut and brightness keys from the desktop portal's global shortcuts, a fake portal
// written from its published interface, on the session bus where mutter serves the displays
// (mutter over the dummy Xorg, the one place here with a real panel and a real monitor), with
// an emulated DDC/CI monitor for DUMMY1. What the keys did is what mutter and the monitor say.

#include <gtest/gtest.h>

#include "bus/streamed-process.h"
#include "bus/tray-menu-reader.h"
#include "gnome/gnome-desk.h"

namespace lv::test {
namespace {

constexpr const char* kEmergencyBound = "bound emergency-restore=CTRL+ALT+LOGO+r";
constexpr const char* kBrightnessBound =
    "bound brightness-up=XF86MonBrightnessUp brightness-down=XF86MonBrightnessDown "
    "brightness-up-fine=SHIFT+ALT+XF86MonBrightnessUp "
    "brightness-down-fine=SHIFT+ALT+XF86MonBrightnessDown";

class GnomeWaylandKeysTest : public ::testing::Test {
protected:
    GnomeWaylandKeysTest() {
        for (const char* folder : {"tmp", "cache"}) {
            ::mkdir(gnome.desk.sandbox.folder().file(folder).c_str(), 0700);
        }
    }

    // The app's environment in a Wayland session. The toolkit draws on the X server (Qt's
    // tray item needs a platform with a tray); the keys go by WAYLAND_DISPLAY alone.
    Environment appEnvironment() const {
        Environment env = gnome.environment();
        env["WAYLAND_DISPLAY"] = "wayland-0";
        env["QT_QPA_PLATFORM"] = "xcb";
        env["TMPDIR"] = gnome.desk.sandbox.folder().file("tmp");
        env["XDG_CACHE_HOME"] = gnome.desk.sandbox.folder().file("cache");
        return env;
    }

    // The app under an emulated monitor with DUMMY1's identity at 40 of 80, its requests
    // logged to `log`.
    std::unique_ptr<BackgroundProcess> startApp(const std::string& log) {
        MonitorIdentity identity = madeUpMonitor("DUMMY1");
        std::vector<std::string> argv{DDC_MONITOR_TESTBED_EXE,
                                      "--brightness",
                                      "40",
                                      "--maximum",
                                      "80",
                                      "--manufacturer",
                                      identity.manufacturer,
                                      "--product",
                                      std::to_string(identity.productCode),
                                      "--serial",
                                      std::to_string(identity.serialNumber),
                                      "--name",
                                      *identity.name,
                                      "--log",
                                      log,
                                      "--"};
        for (const std::string& word : gnome.desk.sandbox.lumenveilArgv({})) argv.push_back(word);
        return std::make_unique<BackgroundProcess>(argv, appEnvironment());
    }

    bool panelLit() const { return gnome.shows("DUMMY0"); }

    GnomeDesk gnome;
};

TEST_F(GnomeWaylandKeysTest,
       ThePortalCarriesTheEmergencyShortcutAndTheBrightnessKeysWhileRedirected) {
    StreamedProcess portal({FAKE_SHORTCUTS_PORTAL_EXE},
                           {{"DBUS_SESSION_BUS_ADDRESS", gnome.sessionBus.address()}}, "",
                           StreamedProcess::Input::Lines);
    ASSERT_EQ(portal.readLine(), "ready");
    StreamedProcess notifications({FAKE_NOTIFICATIONS_EXE},
                                  {{"DBUS_SESSION_BUS_ADDRESS", gnome.sessionBus.address()}});
    ASSERT_EQ(notifications.readLine(), "ready");
    const std::string log = gnome.desk.sandbox.folder().file("monitor.log");
    std::unique_ptr<BackgroundProcess> app = startApp(log);
    ASSERT_EQ(portal.readLine(), kEmergencyBound) << "bound at launch, for the app's life";

    // With the panel off, the brightness keys are redirected: only now are they taken.
    ProcessResult off = gnome.lumenveil({"--set", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    ASSERT_EQ(portal.readLine(), kBrightnessBound);
    ASSERT_TRUE(portal.writeLine("press brightness-up"));
    ASSERT_EQ(portal.readLine(), "ok");
    // 40 of 80 is 0.5; a plain press adds 1/16: 45 of 80, as the monitor itself logs it.
    EXPECT_TRUE(
        eventually([&] { return readFile(log).find(" set 45\n") != std::string::npos; }, 15000))
        << readFile(log);
    // The level shows as a transient notification, named after the monitor, that the next one
    // replaces.
    const std::string name = *madeUpMonitor("DUMMY1").name;
    EXPECT_EQ(notifications.readLine(), kNoTrayNotification) << "GNOME without its extension";
    EXPECT_EQ(notifications.readLine(),
              "Notify replaces 0 " + name + "|Brightness 56%|value 56|transient 1|1500");
    ASSERT_TRUE(portal.writeLine("press brightness-down-fine"));
    ASSERT_EQ(portal.readLine(), "ok");
    EXPECT_EQ(notifications.readLine(),
              "Notify replaces 2 " + name + "|Brightness 55%|value 55|transient 1|1500");

    ASSERT_TRUE(portal.writeLine("press emergency-restore"));
    ASSERT_EQ(portal.readLine(), "ok");
    EXPECT_TRUE(eventually([&] { return panelLit(); }, 10000)) << "mutter shows the panel again";
    EXPECT_EQ(portal.readLine(),
              "closed brightness-up brightness-down brightness-up-fine brightness-down-fine")
        << "the desktop has its brightness keys back";
    EXPECT_FALSE(app->waitFor(0)) << "the app keeps running";
}

TEST_F(GnomeWaylandKeysTest, WithoutAPortalTheMenuSaysWhyForBothKeys) {
    TrayMenuReader tray(gnome.sessionBus.address(), BUSCTL_EXE);
    StreamedProcess watcher({FAKE_STATUS_NOTIFIER_WATCHER_EXE},
                            {{"DBUS_SESSION_BUS_ADDRESS", gnome.sessionBus.address()}});
    ASSERT_EQ(watcher.readLine(), "ready");
    BackgroundProcess app(gnome.desk.sandbox.lumenveilArgv({}), appEnvironment());
    std::optional<std::string> service = watcher.readLine();
    ASSERT_TRUE(service) << "the tray item never registered";
    std::string menuPath;
    ASSERT_TRUE(eventually([&] {
        menuPath = tray.menuPath(*service).value_or("");
        return !menuPath.empty();
    }));
    // The menu's lines are the sentences cut to the menu's width, each whole beside its label.
    const std::string why =
        "This desktop gives apps no global shortcuts on Wayland (no desktop portal, "
        "xdg-desktop-portal, runs in this session)";
    const std::string hotKey = "Emergency shortcut unavailable: " + why +
                               ": bring the built-in display back from this menu or with "
                               "lumenveil --restore.";
    const std::string brightness = why +
                                   ": the brightness keys stay with the system; bind them to "
                                   "lumenveil --brightness-up and --brightness-down instead.";
    std::vector<std::string> labels;
    auto shows = [&](const std::string& sentence) {
        for (const std::string& label : labels) {
            if (label == sentence) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] {
        labels.clear();
        for (const MenuRow& row : tray.rows(*service, menuPath)) labels.push_back(row.text);
        return shows(hotKey) && shows(brightness);
    })) << ::testing::PrintToString(labels);
    EXPECT_FALSE(app.waitFor(0)) << "the app keeps running";
}

}  // namespace
}  // namespace lv::test
