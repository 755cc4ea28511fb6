#pragma once

// KDE Plasma's compositor, KWin 5.27, with its virtual backend: outputs "Virtual-0",
// "Virtual-1", ... of 1920x1080, laid left to right, on a session bus, runtime and config folders
// of the desk's own, logind with the lid open, and a sandbox for the executables, which drive the
// KDE stack. `kscreen-doctor -o`, Plasma's own client, tells what KWin reports. KWin's outputs
// have no EDID and none is a panel: the preferences name them (namePanelAndMonitor).
//
// As a Plasma session runs it (KWinSession::plasma), kscreen's daemon (the KDED module
// "kscreen" in kded5, with the fake logind's UPower, without which it does not start) watches
// beside KWin and saves every configuration it sees as the layout for that set of outputs, which
// KWin applies again at its next start and at the next plug of the same outputs; and outputs can be
// plugged and unplugged under connector names of the test's choice (tests/kde/kwin-hotplug-shim).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus/private-bus.h"
#include "bus/streamed-process.h"
#include "support/process-runner.h"
#include "support/temporary-folder.h"
#include "x11/x11-desk.h"

namespace lv::test {

// An output as `kscreen-doctor -o` reports it.
struct SeenOutput {
    std::string name;
    bool enabled = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const SeenOutput&) const = default;
};

inline void PrintTo(const SeenOutput& o, std::ostream* out) {
    *out << "(" << o.name << (o.enabled ? " enabled " : " disabled ") << o.x << "," << o.y << " "
         << o.width << "x" << o.height << ")";
}

// The outputs in kscreen-doctor's text: "Output: 1 Virtual-0 enabled connected … Geometry: 0,0
// 1920x1080 …", its colours taken out.
inline std::vector<SeenOutput> outputsIn(std::string text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            while (i < text.size() && text[i] != 'm') ++i;
            continue;
        }
        plain += text[i];
    }
    std::vector<SeenOutput> all;
    std::istringstream lines(plain);
    for (std::string line; std::getline(lines, line);) {
        SeenOutput seen;
        char name[64] = {};
        char state[16] = {};
        if (std::sscanf(line.c_str(), "Output: %*d %63s %15s", name, state) != 2) continue;
        seen.name = name;
        seen.enabled = std::string(state) == "enabled";
        const std::size_t geometry = line.find("Geometry: ");
        if (geometry != std::string::npos) {
            std::sscanf(line.c_str() + geometry, "Geometry: %d,%d %dx%d", &seen.x, &seen.y,
                        &seen.width, &seen.height);
        }
        all.push_back(std::move(seen));
    }
    return all;
}

enum class KWinSession { bare, plasma };

class KWinDesk {
public:
    explicit KWinDesk(int outputCount = 2, KWinSession session = KWinSession::bare)
        : logind_(startFakeLogind(systemBus_)), outputCount_(outputCount), session_(session) {
        ::mkdir(folder_.file("runtime").c_str(), 0700);
        ::mkdir(folder_.file("config").c_str(), 0700);
        // The packaged binary carries a file capability that a container may refuse to run;
        // a copy carries none.
        ProcessResult copied = runProcess({"/bin/cp", KWIN_WAYLAND_EXE, kwinCopy()}, {});
        if (copied.status != 0) throw std::runtime_error("cannot copy kwin_wayland: " + copied.err);
        startKWin();
    }

    // Starts KWin on the desk's socket (again, after stopKWin: a compositor that restarted, or
    // a new login), and in a Plasma session kscreen's daemon after it.
    void startKWin() {
        // Its standard error goes to a file: scripts print there (windows()). The hot-plug
        // shim is loaded into KWin alone: it needs KWin's own symbols.
        const std::string preload = session_ == KWinSession::plasma
                                        ? std::string("LD_PRELOAD=") + KWIN_HOTPLUG_SHIM + " "
                                        : "";
        kwin_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/bin/sh", "-c", preload + "exec \"$@\" 2>>\"$0\"", kwinLog(),
                                     kwinCopy(), "--virtual", "--output-count",
                                     std::to_string(outputCount_), "--width", "1920", "--height",
                                     "1080", "--socket", kSocket, "--no-lockscreen",
                                     "--no-global-shortcuts", "--no-kactivities"},
            kwinEnvironment());
        if (!eventually([&] { return outputs().size() == static_cast<std::size_t>(outputCount_); },
                        20000))
            throw std::runtime_error("KWin did not show its outputs");
        if (session_ == KWinSession::plasma) startDisplayDaemon();
    }
    ~KWinDesk() { stopKWin(); }
    KWinDesk(const KWinDesk&) = delete;
    KWinDesk& operator=(const KWinDesk&) = delete;

    Sandbox sandbox;
    PrivateBus sessionBus;

    // The compositor's socket, which clients with another runtime folder reach by its path.
    std::string waylandDisplay() const { return folder_.file("runtime/") + kSocket; }

    Environment environment() const {
        Environment env = sandbox.environment();
        env["LUMENVEIL_STACK"] = "kde";
        env["WAYLAND_DISPLAY"] = waylandDisplay();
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
    // Virtual-0 is the panel, Virtual-1 a monitor.
    void namePanelAndMonitor(const std::string& more = "") const {
        writePreferences(R"({"BuiltinOutputName": "Virtual-0", "PhysicalOutputNames": )"
                         R"(["Virtual-1"])" +
                         more + "}");
    }

    // kscreen-doctor with `arguments`; its exit status says nothing (0 when nothing changed).
    // Now and then it waits for ever on an answer it has missed: such a run is killed after 10 s
    // and tried again, said on standard error; a KWin that leaves three runs unanswered is stuck.
    std::string kscreenDoctor(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), KSCREEN_DOCTOR_EXE);
        Environment env = kwinEnvironment();
        env["QT_QPA_PLATFORM"] = "wayland";
        env["WAYLAND_DISPLAY"] = kSocket;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            ProcessResult result = runProcess(arguments, env, 10000);
            if (!result.timedOut) return result.out;
            std::cerr << "kscreen-doctor did not answer (attempt " << attempt << "):\n"
                      << result.err;
        }
        throw std::runtime_error("KWin left kscreen-doctor unanswered three times; its log:\n" +
                                 readFile(kwinLog()));
    }
    std::vector<SeenOutput> outputs() const { return outputsIn(kscreenDoctor({"-o"})); }
    std::optional<SeenOutput> output(const std::string& name) const {
        for (const SeenOutput& seen : outputs()) {
            if (seen.name == name) return seen;
        }
        return std::nullopt;
    }

    // KWin and, in a Plasma session, the daemon and the display backend it had the bus start
    // (kscreen_backend_launcher, which serves Plasma's tools and kscreen-doctor): at a new
    // login none of them is left, and a backend still tied to the KWin that went would answer
    // kscreen-doctor with no outputs at all.
    void stopKWin() {
        daemon_.reset();
        if (session_ == KWinSession::plasma) stopDisplayBackend();
        kwin_.reset();
    }

    // A monitor plugged into connector `name` (HDMI-A-1, say) and unplugged again, as KWin
    // sees a cable (a Plasma session's desk only). Each is done once KWin lists the change.
    void plug(const std::string& name) {
        const std::string answer = hotPlug("plug", {name, "1920", "1080"});
        if (answer != "('" + name + "',)\n")
            throw std::runtime_error("the hot-plug shim plugged " + answer);
        if (!eventually([&] { return output(name).has_value(); }, 10000))
            throw std::runtime_error("KWin did not list " + name +
                                     " after its plug: " + ::testing::PrintToString(outputs()));
    }
    void unplug(const std::string& name) {
        hotPlug("unplug", {name});
        if (!eventually([&] { return !output(name).has_value(); }, 10000))
            throw std::runtime_error("KWin still lists " + name + " after its unplug");
    }

    // How many configurations kscreen's daemon has saved as the user's layouts so far.
    std::size_t layoutsSaved() const { return occurrences(kSavedLine); }
    // Waits until the daemon has saved a configuration beyond the first `count`, and a moment
    // more, in which it could save yet another: what it holds then is what KWin applies later.
    void awaitLayoutSavedBeyond(std::size_t count) const {
        if (!eventually([&] { return layoutsSaved() > count; }, 10000))
            throw std::runtime_error("kscreen's daemon saved no layout; its log:\n" +
                                     readFile(daemonLog()));
        for (std::size_t seen = layoutsSaved();; seen = layoutsSaved()) {
            ::usleep(1'000'000);
            if (layoutsSaved() == seen) return;
        }
    }

    // The lid, as logind and UPower show it to KWin, kscreen's daemon and Lumenveil.
    void closeLid(bool closed) {
        ASSERT_TRUE(logind_->writeLine(closed ? "lid closed" : "lid open"));
        ASSERT_EQ(logind_->readLine(), "ok");
    }

    // The windows KWin manages, as its own scripting sees them: for each, "caption", "screen"
    // (the output's place: 0 for Virtual-0), "x", "y", "width", "height" (the frame, in the
    // desktop's coordinates), "onScreenDisplay", "wantsInput", "active".
    nlohmann::json windows() const {
        return nlohmann::json::parse(
            script("var found = [];\n"
                   "var all = workspace.clientList();\n"
                   "for (var i = 0; i < all.length; ++i) {\n"
                   "  var w = all[i];\n"
                   "  found.push({caption: w.caption, screen: w.screen,\n"
                   "    x: w.frameGeometry.x, y: w.frameGeometry.y,\n"
                   "    width: w.frameGeometry.width,\n"
                   "    height: w.frameGeometry.height,\n"
                   "    onScreenDisplay: w.onScreenDisplay,\n"
                   "    wantsInput: w.wantsInput, active: w.active});\n"
                   "}\n"
                   "answer(JSON.stringify(found));\n"));
    }

    // Runs a KWin script and gives what it passed to answer(). Over D-Bus
    // (org.kde.kwin.Scripting, through gdbus); the script prints its answer to KWin's standard
    // error.
    std::string script(const std::string& body) const {
        const std::string marker = "LUMENVEIL-SCRIPT-" + std::to_string(++scripts_);
        const std::string file = folder_.file(marker + ".js");
        writeFile(file, "function answer(text) { print('" + marker + " ' + text); }\n" + body);
        ProcessResult loaded = gdbus({"call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting",
                                      "-m", "org.kde.kwin.Scripting.loadScript", file, marker});
        int id = -1;
        if (std::sscanf(loaded.out.c_str(), "(%d,)", &id) != 1 || id < 0)
            throw std::runtime_error("KWin did not load a script: " + loaded.out + loaded.err);
        gdbus({"call", "--session", "-d", "org.kde.KWin", "-o", "/" + std::to_string(id), "-m",
               "org.kde.kwin.Script.run"});
        std::optional<std::string> answer;
        eventually(
            [&] {
                const std::string log = readFile(kwinLog());
                const std::size_t at = log.find(marker + " ");
                if (at == std::string::npos) return false;
                const std::size_t from = at + marker.size() + 1;
                const std::size_t end = log.find('\n', from);
                answer = log.substr(from, end == std::string::npos ? end : end - from);
                return true;
            },
            10000);
        gdbus({"call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting", "-m",
               "org.kde.kwin.Scripting.unloadScript", marker});
        if (!answer)
            throw std::runtime_error("KWin's script gave no answer:\n" + readFile(kwinLog()));
        return *answer;
    }

private:
    static constexpr const char* kSocket = "lumenveil-test-kwin";

    static constexpr const char* kSavedLine = "kscreen.kded: Config saved on:";
    static constexpr const char* kWatchingLine = "kscreen.kded: Monitor for changes:  true";

    std::string kwinLog() const { return folder_.file("kwin.log"); }
    std::string daemonLog() const { return folder_.file("kded5.log"); }

    // kded5 with kscreen's module, as a Plasma session loads it, its log to a file.
    void startDisplayDaemon() {
        Environment env = kwinEnvironment();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus_.address();
        env["QT_QPA_PLATFORM"] = "wayland";
        env["WAYLAND_DISPLAY"] = kSocket;
        env["QT_LOGGING_RULES"] = "kscreen.kded=true";
        const std::size_t watching = occurrences(kWatchingLine);
        daemon_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", daemonLog(),
                                     KDED5_EXE},
            env);
        const bool loaded = eventually(
            [&] {
                return gdbus({"call", "--session", "-d", "org.kde.kded5", "-o", "/kded", "-m",
                              "org.kde.kded5.loadModule", "kscreen"})
                           .out == "(true,)\n";
            },
            20000);
        // It watches once it has applied what it holds for these outputs: changes before that
        // it never sees.
        if (!loaded || !eventually([&] { return occurrences(kWatchingLine) > watching; }, 20000))
            throw std::runtime_error("kded5 did not load kscreen's module; its log:\n" +
                                     readFile(daemonLog()));
    }

    std::size_t occurrences(const std::string& line) const {
        const std::string log = readFile(daemonLog());
        std::size_t count = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        return count;
    }

    void stopDisplayBackend() const {
        ProcessResult owner =
            gdbus({"call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                   "-m", "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.kde.KScreen"});
        unsigned pid = 0;
        if (owner.status != 0 || std::sscanf(owner.out.c_str(), "(uint32 %u,)", &pid) != 1) return;
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 5000);
    }

    // A call of the hot-plug shim's; its answer, or an exception with what it said.
    std::string hotPlug(const std::string& method,
                        const std::vector<std::string>& arguments) const {
        std::vector<std::string> call{"call", "--session",
                                      "-d",   "org.kde.KWin",
                                      "-o",   "/LumenveilTestHotPlug",
                                      "-m",   "org.lumenveil.Test.HotPlug." + method};
        call.insert(call.end(), arguments.begin(), arguments.end());
        ProcessResult answer = gdbus(call);
        if (answer.status != 0 || answer.out.find("ERROR") != std::string::npos)
            throw std::runtime_error("the hot-plug shim said: " + answer.out + answer.err);
        return answer.out;
    }
    std::string kwinCopy() const { return folder_.file("kwin_wayland"); }
    ProcessResult gdbus(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "/usr/bin/gdbus");
        return runProcess(arguments, kwinEnvironment());
    }

    Environment kwinEnvironment() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", sessionBus.address()},
                {"XDG_RUNTIME_DIR", folder_.file("runtime")},
                {"XDG_CONFIG_HOME", folder_.file("config")},
                {"HOME", folder_.path()},
                {"PATH", "/usr/bin:/bin"}};
    }

    TemporaryFolder folder_;
    PrivateBus systemBus_;
    std::unique_ptr<StreamedProcess> logind_;
    int outputCount_ = 2;
    KWinSession session_;
    std::unique_ptr<BackgroundProcess> kwin_;
    std::unique_ptr<BackgroundProcess> daemon_;
    mutable int scripts_ = 0;
};

}  // namespace lv::test
