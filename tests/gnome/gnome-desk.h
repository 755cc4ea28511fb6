#pragma once

// GNOME laptops on a real compositor, mutter 43: over the dummy Xorg of the X11 desk, and
// headless on Wayland. The executables drive the GNOME stack.

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temporary-folder.h"
#include "x11/x11-desk.h"

namespace lv::test {

// A logical monitor as GetCurrentState reports it: where, whether primary, and its monitors.
struct SeenLogicalMonitor {
    int x = 0;
    int y = 0;
    bool primary = false;
    std::vector<std::string> connectors;

    bool operator==(const SeenLogicalMonitor&) const = default;
};

inline void PrintTo(const SeenLogicalMonitor& m, std::ostream* out) {
    *out << "(" << m.x << ", " << m.y << (m.primary ? ", primary" : "") << ",";
    for (const std::string& c : m.connectors) *out << " " << c;
    *out << ")";
}

// The logical monitors in gdbus's text of a GetCurrentState answer: each
// "(x, y, scale, [uint32 ]transform, primary, [('CONNECTOR', …), …], …)".
inline std::vector<SeenLogicalMonitor> logicalMonitorsIn(const std::string& text) {
    std::vector<SeenLogicalMonitor> all;
    for (std::size_t at = text.find('('); at != std::string::npos; at = text.find('(', at + 1)) {
        SeenLogicalMonitor seen;
        double scale = 0;
        int used = 0;
        if (std::sscanf(text.c_str() + at, "(%d, %d, %lf, %n", &seen.x, &seen.y, &scale, &used) !=
                3 ||
            used == 0)
            continue;
        std::size_t next = at + static_cast<std::size_t>(used);
        if (text.compare(next, 7, "uint32 ") == 0) next += 7;
        unsigned transform = 0;
        char primary[6] = {};
        used = 0;
        if (std::sscanf(text.c_str() + next, "%u, %5[a-z], [(%n", &transform, primary, &used) !=
                2 ||
            used == 0)
            continue;
        seen.primary = std::string(primary) == "true";
        const std::size_t end = text.find(']', next + static_cast<std::size_t>(used));
        for (std::size_t quote = text.find("('", next); quote < end;
             quote = text.find("('", quote + 1)) {
            const std::size_t close = text.find('\'', quote + 2);
            seen.connectors.push_back(text.substr(quote + 2, close - quote - 2));
            quote = text.find(')', close);
        }
        all.push_back(std::move(seen));
    }
    return all;
}

// GNOME's compositor on a session bus of the test's own, with its own runtime and config folders
// (it would write monitors.xml there); `gdbus`, GNOME's own client, tells what it reports.
// `--status` and `--set off`, each run by `run`, end with `status` and `sentence` alone on
// standard error.
inline void expectStatusAndSwitchOffSay(
    const std::function<ProcessResult(const std::vector<std::string>&)>& run, int status,
    const std::string& sentence) {
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"--status"}, {"--set", "off"}}) {
        SCOPED_TRACE(arguments[0]);
        ProcessResult result = run(arguments);
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, sentence);
    }
}

class MutterSession {
public:
    MutterSession() {
        ::mkdir(folder_.file("runtime").c_str(), 0700);
        ::mkdir(folder_.file("config").c_str(), 0700);
    }
    ~MutterSession() { mutter_.reset(); }
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    PrivateBus sessionBus;

    // gdbus's answer to GetCurrentState; empty when the call fails.
    std::string currentState() const {
        ProcessResult result =
            gdbus({"call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
                   "/org/gnome/Mutter/DisplayConfig", "--method",
                   "org.gnome.Mutter.DisplayConfig.GetCurrentState"});
        return result.status == 0 ? result.out : std::string();
    }
    std::vector<SeenLogicalMonitor> logicalMonitors() const {
        return logicalMonitorsIn(currentState());
    }
    // Whether the monitor on `connector` is in a logical monitor: lit, for mutter.
    bool shows(const std::string& connector) const {
        for (const SeenLogicalMonitor& logical : logicalMonitors()) {
            for (const std::string& member : logical.connectors) {
                if (member == connector) return true;
            }
        }
        return false;
    }
    // The configuration's serial, which ApplyMonitorsConfig must quote.
    std::string serial() const {
        unsigned serial = 0;
        return std::sscanf(currentState().c_str(), "(uint32 %u,", &serial) == 1
                   ? std::to_string(serial)
                   : std::string();
    }
    // Whether mutter stored a configuration of its own (method 2 would).
    bool monitorsXmlWritten() const {
        struct stat status {};
        return ::stat(folder_.file("config/monitors.xml").c_str(), &status) == 0;
    }
    ProcessResult gdbus(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "/usr/bin/gdbus");
        return runProcess(arguments, {{"DBUS_SESSION_BUS_ADDRESS", sessionBus.address()},
                                      {"PATH", "/usr/bin:/bin"}});
    }
    void stopMutter() { mutter_.reset(); }

protected:
    // The environment mutter and the session's services share: the bus, the runtime and
    // config folders, and `extra`.
    Environment sessionEnvironment(Environment extra) const {
        extra["DBUS_SESSION_BUS_ADDRESS"] = sessionBus.address();
        extra["XDG_RUNTIME_DIR"] = folder_.file("runtime");
        extra["XDG_CONFIG_HOME"] = folder_.file("config");
        extra["HOME"] = folder_.path();
        extra["PATH"] = "/usr/bin:/bin";
        return extra;
    }

    // Starts mutter with `arguments` and `environment` besides the session's own, and waits
    // until it serves its display configuration.
    void startMutter(const std::vector<std::string>& arguments, Environment environment) {
        std::vector<std::string> argv{MUTTER_EXE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        mutter_ = std::make_unique<BackgroundProcess>(argv, sessionEnvironment(environment));
        if (!eventually([&] { return !currentState().empty(); }, 20000))
            throw std::runtime_error("mutter did not serve its display configuration");
    }

    std::string runtimePath(const std::string& name) const {
        return folder_.file("runtime/" + name);
    }

private:
    TemporaryFolder folder_;
    std::unique_ptr<BackgroundProcess> mutter_;
};

// A GNOME laptop on X11: mutter (`mutter --x11`) managing the dummy Xorg of the X11 desk, its
// DUMMY0 marked as the panel and EDIDs on the monitors.
class GnomeDesk : public MutterSession {
public:
    // The desk's server shaped as `shape` says before mutter starts (it reads the outputs then).
    explicit GnomeDesk(const std::function<void(X11Desk&)>& shape = [](X11Desk& d) {
        d.panelAndMonitor();
    }) {
        shape(desk);
        startMutter({"--x11", "--replace", "--display=" + desk.server.display(), "--sm-disable"},
                    {{"DISPLAY", desk.server.display()}, {"XDG_SESSION_TYPE", "x11"}});
    }

    X11Desk desk;

    // mutter started again after a crash or a restart of the session's shell.
    void restartMutter() {
        stopMutter();
        startMutter({"--x11", "--replace", "--display=" + desk.server.display(), "--sm-disable"},
                    {{"DISPLAY", desk.server.display()}, {"XDG_SESSION_TYPE", "x11"}});
    }

    Environment environment() const {
        Environment env = desk.environment();
        env["LUMENVEIL_STACK"] = "gnome";
        env["DBUS_SESSION_BUS_ADDRESS"] = sessionBus.address();
        return env;
    }
    ProcessResult lumenveil(const std::vector<std::string>& arguments) const {
        return runProcess(desk.sandbox.lumenveilArgv(arguments), environment());
    }
    nlohmann::json status() const { return statusOf(lumenveil({"--status"})); }

    // Hot-plug as mutter sees it: it reads a monitor's EDID when the output comes, not when
    // only its EDID property changes, and the fixture can set the EDID only once the output is
    // connected. The output is therefore made to go (non-desktop) and come back with it.
    void plug(const std::string& output, const std::string& mode) {
        desk.server.plug(output, mode);
        desk.server.unplug(output);
        replug(output);
    }
    // The output is lit again as a desktop lights a monitor that comes: the dummy driver makes
    // no hot-plug event, on which mutter would do it itself.
    void replug(const std::string& output) {
        desk.server.replug(output);
        desk.server.light({"--output", output, "--auto", "--right-of", "DUMMY0"});
        desk.server.xrandr({"--output", output, "--set", "non-desktop", "1"});
        desk.server.xrandr({"--output", output, "--set", "non-desktop", "0"});
    }
};

// GNOME on Wayland with no hardware at all: headless mutter with virtual monitors "Meta-0",
// "Meta-1", ... of the sizes given (by default 1920x1080 and 1280x720), logind with the lid open,
// and a sandbox for the executables. With screen casting, PipeWire and WirePlumber run in the
// session, so that a screen-casting client can make a monitor come and go (startScreenCast).
class HeadlessGnome : public MutterSession {
public:
    enum class ScreenCasting { off, on };

    explicit HeadlessGnome(std::vector<std::string> sizes = {"1920x1080", "1280x720"},
                           ScreenCasting casting = ScreenCasting::off)
        : logind_(startFakeLogind(systemBus_)) {
        if (casting == ScreenCasting::on) {
            // PipeWire first: WirePlumber and mutter connect to it.
            pipewire_ = std::make_unique<BackgroundProcess>(
                std::vector<std::string>{PIPEWIRE_EXE}, sessionEnvironment({}));
            if (!eventually([&] { return ::access(runtimePath("pipewire-0").c_str(), F_OK) == 0; },
                            10000))
                throw std::runtime_error("PipeWire did not start");
            wireplumber_ = std::make_unique<BackgroundProcess>(
                std::vector<std::string>{WIREPLUMBER_EXE}, sessionEnvironment({}));
        }
        std::vector<std::string> arguments{"--headless", "--wayland", "--no-x11",
                                           "--wayland-display=lumenveil-test-wayland"};
        for (const std::string& size : sizes) {
            arguments.push_back("--virtual-monitor");
            arguments.push_back(size);
        }
        startMutter(arguments, {{"XDG_SESSION_TYPE", "wayland"}});
    }

    // A screen-casting client (mutter's ScreenCast, RecordVirtual) whose virtual stream makes
    // a monitor; it goes when the client is told "stop" or ends. Ready once it printed "node N".
    std::unique_ptr<StreamedProcess> startScreenCast() const {
        auto cast = std::make_unique<StreamedProcess>(std::vector<std::string>{VIRTUAL_MONITOR_EXE},
                                                      sessionEnvironment({}), "",
                                                      StreamedProcess::Input::Lines);
        std::optional<std::string> node = cast->readLine();
        if (!node || node->rfind("node ", 0) != 0)
            throw std::runtime_error("the screen cast did not start");
        return cast;
    }

    // Xwayland on this compositor, as a GNOME session starts it for X clients; ready once it
    // printed its display number, which `display` gets as ":N".
    std::unique_ptr<StreamedProcess> startXwayland(std::string& display) const {
        Environment env = sessionEnvironment({});
        env["WAYLAND_DISPLAY"] = "lumenveil-test-wayland";
        auto xwayland = std::make_unique<StreamedProcess>(
            std::vector<std::string>{XWAYLAND_EXE, "-displayfd", "1", "-noreset", "-nolisten",
                                     "tcp"},
            env);
        std::optional<std::string> number = xwayland->readLine();
        if (!number || number->empty()) throw std::runtime_error("Xwayland did not start");
        display = ":" + *number;
        return xwayland;
    }

    Sandbox sandbox;

    Environment environment() const {
        Environment env = sandbox.environment();
        env["LUMENVEIL_STACK"] = "gnome";
        env["DBUS_SESSION_BUS_ADDRESS"] = sessionBus.address();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus_.address();
        env.erase("DISPLAY");
        return env;
    }
    ProcessResult lumenveil(const std::vector<std::string>& arguments) const {
        return runProcess(sandbox.lumenveilArgv(arguments), environment());
    }
    nlohmann::json status() const { return statusOf(lumenveil({"--status"})); }
    void writePreferences(const std::string& json) const { sandbox.writePreferences(json); }

private:
    PrivateBus systemBus_;
    std::unique_ptr<StreamedProcess> logind_;
    std::unique_ptr<BackgroundProcess> pipewire_;
    std::unique_ptr<BackgroundProcess> wireplumber_;
};

}  // namespace lv::test
