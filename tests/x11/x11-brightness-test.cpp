// The monitor's own brightness on the X11 stack: the monitor DUMMY1 shows on the real X server
// is the one an emulated DDC/CI monitor answers for on /dev/i2c-3 (the same EDID), read and set
// through the built executable and checked with ddcutil, the peer's own client.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus/private-bus.h"
#include "x11/x11-desk.h"

namespace lv::test {
namespace {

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

    // Runs `script` (bash) under an emulated monitor with DUMMY1's identity, at `brightness` of
    // `maximum`, with the executables' environment.
    ProcessResult underMonitor(const std::string& script, int brightness, int maximum) {
        MonitorIdentity identity = madeUpMonitor("DUMMY1");
        Environment env = desk.environment();
        env["TMPDIR"] = desk.sandbox.folder().file("tmp");
        env["XDG_CACHE_HOME"] = desk.sandbox.folder().file("cache");
        env["LUMENVEIL"] = LUMENVEIL_EXE;
        return runProcess({DDC_MONITOR_TESTBED_EXE, "--brightness", std::to_string(brightness),
                           "--maximum", std::to_string(maximum), "--manufacturer",
                           identity.manufacturer, "--product", std::to_string(identity.productCode),
                           "--serial", std::to_string(identity.serialNumber), "--name",
                           *identity.name, "--", "/bin/bash", "-c", script},
                          env);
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
    std::vector<std::string> lines;
    std::istringstream text(result.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    // Standard output carries our JSON alone, which scripts parse.
    nlohmann::json first = nlohmann::json::parse(lines[0]);
    EXPECT_DOUBLE_EQ(first["brightness"].get<double>(), 0.3);
    EXPECT_NE(first["displayID"], 0);
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(lines[1])["brightness"].get<double>(), 0.8);
    EXPECT_EQ(lines[2], "VCP 10 C 64 80") << "ddcutil reads what we set";
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(lines[3])["brightness"].get<double>(), 0.5)
        << "we read what ddcutil set";
    // The bus that answered is remembered for the session's next processes.
    EXPECT_NE(readFile(desk.sandbox.sessionFolder() + "/ddc-buses").find("i2c-3 "),
              std::string::npos);
}

TEST_F(X11BrightnessTest, AMonitorWithDdcSwitchedOffGetsItsSentence) {
    MonitorIdentity identity = madeUpMonitor("DUMMY1");
    Environment env = desk.environment();
    env["TMPDIR"] = desk.sandbox.folder().file("tmp");
    env["XDG_CACHE_HOME"] = desk.sandbox.folder().file("cache");
    ProcessResult result = runProcess(
        {DDC_MONITOR_TESTBED_EXE, "--no-ddc", "--manufacturer", identity.manufacturer, "--product",
         std::to_string(identity.productCode), "--serial", std::to_string(identity.serialNumber),
         "--name", *identity.name, "--", LUMENVEIL_EXE, "--brightness-status"},
        env);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "The monitor does not answer DDC/CI: switch DDC/CI on in its on-screen menu, or "
              "change its brightness with its own buttons.\n");
}

TEST_F(X11BrightnessTest, TheAppsBrightnessKeysStepTheMonitorsOwnBrightness) {
    PrivateBus sessionBus;
    desk.writePreferences(R"({"AutomaticSwitching": true})");
    // The dummy server's keymap has no brightness keys: give them their usual keycodes. Each
    // press is checked with ddcutil: 40 of 80 is 0.5; a plain press adds 1/16 (45 of 80), a
    // fine one (Shift+Alt) takes 1/64 off (0.546875: 44 of 80).
    ProcessResult result = underMonitor(
        R"(xmodmap -e "keycode 232 = XF86MonBrightnessDown" -e "keycode 233 = XF86MonBrightnessUp"
           export DBUS_SESSION_BUS_ADDRESS=")" +
            sessionBus.address() + R"(" QT_QPA_PLATFORM=offscreen
           "$LUMENVEIL" 2>/dev/null & app=$!
           for i in $(seq 200); do
               grep -qs '"displayID":[1-9]' "$XDG_RUNTIME_DIR"/lumenveil-*/brightness-state.json && break
               sleep 0.05
           done
           level() { ddcutil --terse getvcp 10 2>/dev/null | grep '^VCP'; }
           awaitChange() {
               for i in $(seq 20); do
                   now=$(level)
                   # ddcutil asking while the app writes can read garbage: only a value counts.
                   [ "$now" != "$1" ] && [[ $now == "VCP 10 C "* ]] && break
                   sleep 0.1
               done
               echo "$now"
           }
           before=$(level); echo "$before"
           xdotool key XF86MonBrightnessUp; up=$(awaitChange "$before"); echo "$up"
           xdotool key shift+alt+XF86MonBrightnessDown; awaitChange "$up"
           kill -KILL $app)",
        40, 80);
    std::vector<std::string> lines;
    std::istringstream text(result.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"VCP 10 C 40 80", "VCP 10 C 45 80", "VCP 10 C 44 80"}))
        << result.err;
}

}  // namespace
}  // namespace lv::test
