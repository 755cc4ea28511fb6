// The monitor's own brightness on the X11 stack: the monitor DUMMY1 shows on the real X server
// is the one an emulated DDC/CI monitor answers for on /dev/i2c-3 (the same EDID), read and set
// through the built executable and checked with ddcutil, the peer's own client.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bus/private-bus.h"
#include "bus/streamed-process.h"
#include "bus/tray-menu-reader.h"
#include "ddc/monitor-script.h"
#include "x11/x11-desk.h"

namespace lv::test {
namespace {

constexpr const char* kNoDdcSentence =
    "The monitor does not answer DDC/CI: switch DDC/CI on in its on-screen menu, or change its "
    "brightness with its own buttons.";

// The app in the background, as a script starts it: the dummy server's keymap gains the
// brightness keys at their usual keycodes, and the script goes on once the keys drive the
// monitor.
const std::string kStartApp =
    R"(xmodmap -e "keycode 232 = XF86MonBrightnessDown" -e "keycode 233 = XF86MonBrightnessUp"
       "$LUMENVEIL" 2>/dev/null & app=$!)" +
    kAwaitAppOnMonitor;

class X11BrightnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"tmp", "cache"}) {
            ::mkdir(desk.sandbox.folder().file(folder).c_str(), 0700);
        }
        desk.panelAndMonitor();
        // Brightness follows the monitor while the panel is off.
        ProcessResult off = desk.lumenveil({"--set", "off"});
        ASSERT_EQ(off.status, 0) << off.err << desk.lumenveil({"--status"}).out
                                 << desk.server.xrandr({"--listmonitors"})
                                 << desk.server.property("DUMMY1", "EDID").value_or("no EDID");
    }

    // The command line that runs `command` under an emulated monitor with DUMMY1's identity,
    // at `brightness` of `maximum`, with the testbed's further `options`.
    std::vector<std::string> underMonitorArgv(std::vector<std::string> options, int brightness,
                                              int maximum,
                                              const std::vector<std::string>& command) {
        MonitorIdentity identity = madeUpMonitor("DUMMY1");
        std::vector<std::string> argv{DDC_MONITOR_TESTBED_EXE,
                                      "--brightness",
                                      std::to_string(brightness),
                                      "--maximum",
                                      std::to_string(maximum),
                                      "--manufacturer",
                                      identity.manufacturer,
                                      "--product",
                                      std::to_string(identity.productCode),
                                      "--serial",
                                      std::to_string(identity.serialNumber),
                                      "--name",
                                      *identity.name};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }

    // The executables' environment, with the emulated monitor's folders.
    Environment monitorEnvironment() {
        Environment env = desk.environment();
        env["TMPDIR"] = desk.sandbox.folder().file("tmp");
        env["XDG_CACHE_HOME"] = desk.sandbox.folder().file("cache");
        env["LUMENVEIL"] = LUMENVEIL_EXE;
        return env;
    }

    // Runs `script` (bash) under the emulated monitor.
    ProcessResult underMonitor(const std::string& script, int brightness, int maximum,
                               std::vector<std::string> options = {}) {
        return runProcess(
            underMonitorArgv(std::move(options), brightness, maximum, {"/bin/bash", "-c", script}),
            monitorEnvironment());
    }

    X11Desk desk;
};

TEST_F(X11BrightnessTest, StatusAndSetAgreeWithDdcutilBothWays) {
    // A monitor whose brightness runs to 80, at 24: 0.3. (ddcutil, emulated, also says it finds
    // no /sys/bus/i2c: only its reading counts.)
    ProcessResult result = underMonitor(
        R"("$LUMENVEIL" --brightness-status && "$LUMENVEIL" --brightness-set 0.8 &&)"
        R"( { ddcutil --terse getvcp 10 2>/dev/null | grep '^VCP'; } && ddcutil setvcp 10 40 >/dev/null 2>&1 &&)"
        R"( "$LUMENVEIL" --brightness-status)",
        24, 80);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "") << "nothing of the library on standard error";
    std::vector<std::string> printed = lines(result.out);
    ASSERT_EQ(printed.size(), 4u) << result.out;
    // Standard output carries our JSON alone, which scripts parse.
    nlohmann::json first = nlohmann::json::parse(printed[0]);
    EXPECT_DOUBLE_EQ(first["brightness"].get<double>(), 0.3);
    EXPECT_NE(first["displayID"], 0);
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(printed[1])["brightness"].get<double>(), 0.8);
    EXPECT_EQ(printed[2], "VCP 10 C 64 80") << "ddcutil reads what we set";
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(printed[3])["brightness"].get<double>(), 0.5)
        << "we read what ddcutil set";
    // The bus that answered is remembered for the session's next processes.
    EXPECT_NE(readFile(desk.sandbox.sessionFolder() + "/ddc-buses").find("i2c-3 "),
              std::string::npos);
}

// Two units of one model (the same EDID) on DUMMY1 and DUMMY2, each output's connector linked to
// its own bus by the kernel: the main one changes and the other keeps its level, whichever is
// main. Where no connector says which bus is whose, neither is guessed at.
TEST_F(X11BrightnessTest, OfTwoIdenticalMonitorsTheMainOneChanges) {
    desk.server.plug("DUMMY2", "1920x1080", "DUMMY1", madeUpMonitor("DUMMY1"));
    const std::string levels =
        R"(for bus in 3 4; do ddcutil --terse --bus $bus getvcp 10 2>/dev/null | grep '^VCP'; done)";
    ProcessResult result = underMonitor(
        R"(xrandr --output DUMMY1 --primary && "$LUMENVEIL" --brightness-set 0.8 >/dev/null &&)" +
            levels +
            R"( && xrandr --output DUMMY2 --primary && "$LUMENVEIL" --brightness-set 0.2 >/dev/null &&)" +
            levels,
        50, 100, {"--connector", "card0-DUMMY1", "--twin", "card0-DUMMY2"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{"VCP 10 C 80 100", "VCP 10 C 50 100",
                                                           "VCP 10 C 80 100", "VCP 10 C 20 100"}));

    ProcessResult unbound = underMonitor(R"(xrandr --output DUMMY1 --primary &&)"
                                         R"( "$LUMENVEIL" --brightness-set 0.8)",
                                         50, 100, {"--twin", "card0-HDMI-A-9"});
    EXPECT_EQ(unbound.status, 1);
    EXPECT_EQ(unbound.out, "");
    EXPECT_EQ(unbound.err,
              "Two monitors of the same model are connected, and Lumenveil cannot tell which I2C "
              "bus belongs to which: change their brightness with their own buttons.\n");
}

TEST_F(X11BrightnessTest, AMonitorWithDdcSwitchedOffGetsItsSentence) {
    ProcessResult result =
        runProcess(underMonitorArgv({"--no-ddc"}, 50, 100, {LUMENVEIL_EXE, "--brightness-status"}),
                   monitorEnvironment());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(kNoDdcSentence) + "\n");
}

TEST_F(X11BrightnessTest, TheAppsBrightnessKeysStepTheMonitorsOwnBrightness) {
    PrivateBus sessionBus;
    const std::string log = desk.sandbox.folder().file("monitor.log");
    desk.writePreferences(R"({"AutomaticSwitching": true})");
    // Each press is checked with ddcutil once the app's write is done and the monitor is quiet
    // (DDC/CI has no arbitration: two clients asking at once can spoil each other's reads):
    // 40 of 80 is 0.5; a plain press adds 1/16 (45 of 80), a fine one (Shift+Alt) takes 1/64
    // off (0.546875: 44 of 80).
    ProcessResult result =
        underMonitor("export DBUS_SESSION_BUS_ADDRESS='" + sessionBus.address() +
                         "' QT_QPA_PLATFORM=offscreen MONITOR_LOG='" + log + "'\n" + kStartApp +
                         R"(level
           xdotool key XF86MonBrightnessUp; settle 5; level
           xdotool key shift+alt+XF86MonBrightnessDown; settle 5; level
           kill -KILL $app)",
                     40, 80, {"--log", log});
    EXPECT_EQ(lines(result.out),
              (std::vector<std::string>{"VCP 10 C 40 80", "VCP 10 C 45 80", "VCP 10 C 44 80"}))
        << result.err;
}

// Continuous DDC/CI traffic disturbs some monitors: the idle app with the panel off reads the
// monitor only when something asks (a key, the menu, a command, a change of displays).
TEST_F(X11BrightnessTest, TheIdleAppLeavesTheMonitorAlone) {
    PrivateBus sessionBus;
    const std::string log = desk.sandbox.folder().file("monitor.log");
    ProcessResult result =
        underMonitor("export DBUS_SESSION_BUS_ADDRESS='" + sessionBus.address() +
                         "' QT_QPA_PLATFORM=offscreen MONITOR_LOG='" + log + "'\n" + kStartApp +
                         R"(sleep 1; before=$(wc -l < "$MONITOR_LOG")
           sleep 8; echo $(( $(wc -l < "$MONITOR_LOG") - before ))
           kill -KILL $app)",
                     40, 80, {"--log", log});
    EXPECT_EQ(result.out, "0\n") << "requests in 8 s of four polls\n" << readFile(log);
}

TEST_F(X11BrightnessTest, AHeldKeyEndsWhereItsPressesAddUpWithOneWriteAtATime) {
    PrivateBus sessionBus;
    const std::string log = desk.sandbox.folder().file("monitor.log");
    // Held for 2 s, the key arrives 40 times, 50 ms apart: faster than the monitor takes a
    // write (its mandated waits alone are 90 ms). 40 fine steps up from 20 of 128 (each 1/64,
    // 2 of 128) end at 100. Once the monitor's log is quiet for a second, ddcutil reads it.
    ProcessResult result =
        underMonitor("export DBUS_SESSION_BUS_ADDRESS='" + sessionBus.address() +
                         "' QT_QPA_PLATFORM=offscreen MONITOR_LOG='" + log + "'\n" + kStartApp +
                         R"(xdotool key --repeat 40 --repeat-delay 38 shift+alt+XF86MonBrightnessUp
           settle 10; level
           kill -KILL $app)",
                     20, 128, {"--log", log});
    EXPECT_EQ(result.out, "VCP 10 C 100 128\n") << result.err;

    // Every write waits for the monitor's answer to the read that confirms it before the next
    // one goes out, and the presses that arrive meanwhile make one write together.
    int writes = 0;
    bool confirmed = true;
    std::string lastWrite;
    for (const std::string& line : lines(readFile(log))) {
        std::istringstream words(line);
        std::string time, request, value;
        words >> time >> request >> value;
        if (request == "set") {
            EXPECT_TRUE(confirmed) << "a write went out before the one before it was confirmed";
            confirmed = false;
            lastWrite = value;
            ++writes;
        } else if (request == "get") {
            confirmed = true;
        }
    }
    EXPECT_EQ(lastWrite, "100");
    EXPECT_GE(writes, 2);
    EXPECT_LT(writes, 40) << "presses that arrive during a write are coalesced";
}

// The monitor works when the app starts, then stops answering or answers garbage. The next
// press gets the monitor's own sentence in the menu, the keys go back to the system, and the
// app keeps running.
struct MonitorFailure {
    const char* option;    // the emulated monitor's
    const char* sentence;  // the menu's
};

class X11BrightnessFailureTest : public X11BrightnessTest,
                                 public ::testing::WithParamInterface<MonitorFailure> {};

TEST_P(X11BrightnessFailureTest, AMonitorThatFailsMidPressIsSaidAndTheAppGoesOn) {
    const std::string sentence = GetParam().sentence;
    const char* failure = GetParam().option;
    PrivateBus sessionBus;
    TrayMenuReader tray(sessionBus.address(), BUSCTL_EXE);
    StreamedProcess watcher({FAKE_STATUS_NOTIFIER_WATCHER_EXE},
                            {{"DBUS_SESSION_BUS_ADDRESS", sessionBus.address()}});
    ASSERT_EQ(watcher.readLine(), "ready");
    const std::string trigger = desk.sandbox.folder().file("failing");
    Environment env = monitorEnvironment();
    env["DBUS_SESSION_BUS_ADDRESS"] = sessionBus.address();
    env["QT_QPA_PLATFORM"] = "xcb";
    BackgroundProcess app(underMonitorArgv({failure, trigger}, 50, 100,
                                           {"/bin/bash", "-c", std::string(kStartApp) + R"(
                                               echo started > "$XDG_RUNTIME_DIR/app-started"
                                               wait $app)"}),
                          env);
    std::optional<std::string> service = watcher.readLine();
    ASSERT_TRUE(service) << "the tray item never registered";
    const std::string started = desk.sandbox.runtimePath() + "/app-started";
    ASSERT_TRUE(eventually([&] { return ::access(started.c_str(), F_OK) == 0; }, 15000));

    std::string menuPath;
    ASSERT_TRUE(eventually([&] {
        menuPath = tray.menuPath(*service).value_or("");
        return !menuPath.empty();
    }));
    auto brightnessMessage = [&]() -> std::optional<MenuRow> {
        for (const MenuRow& row : tray.rows(*service, menuPath)) {
            if (row.label.rfind("The monitor", 0) == 0) return row;
        }
        return std::nullopt;
    };
    auto keysTaken = [&] {
        return readFile(desk.sandbox.sessionFolder() + "/brightness-state.json")
                   .find("\"displayID\":0") == std::string::npos;
    };
    EXPECT_FALSE(brightnessMessage());

    writeFile(trigger, "");
    ASSERT_EQ(runProcess({"/usr/bin/xdotool", "key", "XF86MonBrightnessUp"}, env).status, 0);
    ASSERT_TRUE(eventually([&] { return !keysTaken(); }, 15000))
        << "the keys go back to the system";
    std::optional<MenuRow> shown;
    ASSERT_TRUE(eventually([&] { return (shown = brightnessMessage()).has_value(); })) << [&] {
        std::string all;
        for (const MenuRow& row : tray.rows(*service, menuPath)) all += row.label + "\n";
        return all;
    }();
    // The menu's line is the sentence cut to the menu's width, the whole beside it.
    EXPECT_EQ(shown->text, sentence);
    ASSERT_GT(shown->label.size(), std::string("…").size());
    EXPECT_EQ(
        sentence.rfind(shown->label.substr(0, shown->label.size() - std::string("…").size()), 0),
        0u)
        << shown->label;
    EXPECT_LT(shown->label.size(), sentence.size());
    EXPECT_FALSE(app.waitFor(0)) << "the app keeps running";
}

INSTANTIATE_TEST_SUITE_P(
    Monitors, X11BrightnessFailureTest,
    ::testing::Values(
        MonitorFailure{"--silent-while",
                       "The monitor did not answer when asked its brightness: try again, and "
                       "check its cable if it keeps failing."},
        // It does answer: telling the user to switch DDC/CI on would send them the wrong way.
        MonitorFailure{"--garbage-while",
                       "The monitor answers, but its replies arrive garbled: check its cable, and "
                       "connect it without a dock or adapter in between if it keeps failing."}),
    [](const ::testing::TestParamInfo<MonitorFailure>& param) {
        return std::string(param.param.option) == "--silent-while" ? "Silent" : "Garbage";
    });

}  // namespace
}  // namespace lv::test
