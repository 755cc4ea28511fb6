#pragma once

#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/private-bus.h"
#include "bus/streamed-process.h"
#include "support/process-runner.h"
#include "support/xorg-dummy.h"

namespace lv::test {

// A `--status` run's JSON; null, with a test failure, when the run failed.
inline nlohmann::json statusOf(const ProcessResult& result) {
    EXPECT_EQ(result.status, 0) << result.err;
    return result.status == 0 ? nlohmann::json::parse(result.out) : nlohmann::json();
}

// logind on `bus`, the lid open; it takes "lid closed" and "lid open" on its standard input.
inline std::unique_ptr<StreamedProcess> startFakeLogind(const PrivateBus& bus) {
    auto logind = std::make_unique<StreamedProcess>(
        std::vector<std::string>{FAKE_LOGIND_EXE, "--lid", "open"},
        Environment{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, std::string(),
        StreamedProcess::Input::Lines);
    if (logind->readLine() != "ready") throw std::runtime_error("fake logind did not start");
    return logind;
}

// A laptop on a real X server: the server, logind with the lid open, and a sandbox for the
// executables, which drive the X11 stack.
class X11Desk {
public:
    X11Desk() : logind_(startFakeLogind(systemBus_)) {}
    // A guardian left behind by a killed app would reach, through its display number, the next
    // test's X server once this one has gone: none outlives the desk.
    ~X11Desk() {
        runProcess({"/usr/bin/pkill", "-KILL", "-f", "--", "--ready-file " + sandbox.runtimePath()},
                   {});
    }
    X11Desk(const X11Desk&) = delete;
    X11Desk& operator=(const X11Desk&) = delete;

    XorgDummyServer server;
    Sandbox sandbox;

    Environment environment() const {
        Environment env = sandbox.environment();
        env["LUMENVEIL_STACK"] = "x11";
        env["DISPLAY"] = server.display();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus_.address();
        return env;
    }

    ProcessResult lumenveil(const std::vector<std::string>& arguments) const {
        return runProcess(sandbox.lumenveilArgv(arguments), environment());
    }

    nlohmann::json status() const { return statusOf(lumenveil({"--status"})); }

    void closeLid(bool closed) {
        ASSERT_TRUE(logind_->writeLine(closed ? "lid closed" : "lid open"));
        ASSERT_EQ(logind_->readLine(), "ok");
    }

    void writePreferences(const std::string& json) const { sandbox.writePreferences(json); }

    // A panel and a monitor on its right, as a desk usually is.
    void panelAndMonitor(const std::string& mode = "1280x1024") {
        server.markPanel();
        server.plug("DUMMY1", mode);
    }

private:
    PrivateBus systemBus_;
    std::unique_ptr<StreamedProcess> logind_;
};

inline std::vector<std::string> monitorNames(const std::vector<ListedMonitor>& monitors) {
    std::vector<std::string> names;
    for (const ListedMonitor& monitor : monitors) names.push_back(monitor.name);
    return names;
}

}  // namespace lv::test
