#pragma once

// sway 1.9 on wlroots 0.17 with its headless backend: outputs "HEADLESS-1", "HEADLESS-2", ...
// of 1920x1080, on a runtime folder and session bus of the desk's own, logind with the lid
// open, and a sandbox for the executables, which drive the wlroots stack. `wlr-randr`, the
// wlroots family's own client, tells what sway reports; `swaymsg` plugs (create_output) and
// unplugs. Headless heads carry no make, model or serial and none is a panel: the preferences
// name them (namePanelAndMonitors).

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

// A head as `wlr-randr` reports it: the mode in pixels, the place, the scale and transform.
struct SeenHead {
    std::string name;
    bool enabled = false;
    int x = 0;
    int y = 0;
    int width = 0;  // the current mode; 0 while disabled
    int height = 0;
    double scale = 1;
    std::string transform = "normal";

    bool operator==(const SeenHead&) const = default;
};

inline void PrintTo(const SeenHead& h, std::ostream* out) {
    *out << "(" << h.name << (h.enabled ? " enabled " : " disabled ") << h.x << "," << h.y << " "
         << h.width << "x" << h.height << " scale " << h.scale << " " << h.transform << ")";
}

// The heads in wlr-randr's text:
//   HEADLESS-1 "Headless output 1"
//     Enabled: yes
//     Modes:
//       1920x1080 px, 60.000000 Hz (preferred, current)
//     Position: 0,0
//     Transform: normal
//     Scale: 1.000000
inline std::vector<SeenHead> headsIn(const std::string& text) {
    std::vector<SeenHead> heads;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ') {
            heads.push_back({line.substr(0, line.find(' '))});
            continue;
        }
        if (heads.empty()) continue;
        SeenHead& head = heads.back();
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        const std::string item = line.substr(start);
        int width = 0;
        int height = 0;
        char buffer[32] = {};
        if (item.rfind("Enabled: ", 0) == 0) {
            head.enabled = item == "Enabled: yes";
        } else if (std::sscanf(item.c_str(), "%dx%d px", &width, &height) == 2 &&
                   item.find("current") != std::string::npos) {
            head.width = width;
            head.height = height;
        } else if (item.rfind("Position: ", 0) == 0) {
            std::sscanf(item.c_str(), "Position: %d,%d", &head.x, &head.y);
        } else if (std::sscanf(item.c_str(), "Transform: %31s", buffer) == 1) {
            head.transform = buffer;
        } else if (item.rfind("Scale: ", 0) == 0) {
            std::sscanf(item.c_str(), "Scale: %lf", &head.scale);
        }
    }
    return heads;
}

class SwayDesk {
public:
    // `config` is added to sway's configuration (key bindings, output lines); `debugLog` has
    // sway log what it does (swayLog()), new layer surfaces among it.
    explicit SwayDesk(int headCount = 2, const std::string& config = "", bool debugLog = false)
        : logind_(startFakeLogind(systemBus_)), headCount_(headCount), debugLog_(debugLog) {
        ::mkdir(runtime().c_str(), 0700);
        writeFile(folder_.file("sway.conf"), "xwayland disable\n" + config);
        startSway();
    }
    ~SwayDesk() { sway_.reset(); }
    SwayDesk(const SwayDesk&) = delete;
    SwayDesk& operator=(const SwayDesk&) = delete;

    // Starts sway on the desk's runtime folder (again, after stopSway: a compositor that
    // restarted, with its headless outputs anew).
    void startSway() {
        Environment env = peerEnvironment();
        env["WLR_BACKENDS"] = "headless";
        env["WLR_RENDERER"] = "pixman";
        env["WLR_LIBINPUT_NO_DEVICES"] = "1";
        env["WLR_HEADLESS_OUTPUTS"] = std::to_string(headCount_);
        env.erase("WAYLAND_DISPLAY");
        std::vector<std::string> argv{"/bin/sh",
                                      "-c",
                                      "exec \"$@\" 2>>\"$0\"",
                                      swayLog(),
                                      SWAY_PEER_PREFIX "/bin/sway",
                                      "-c",
                                      folder_.file("sway.conf")};
        if (debugLog_) argv.push_back("-d");
        sway_ = std::make_unique<BackgroundProcess>(argv, env);
        if (!eventually(
                [&] {
                    socket_ = entryOf("wayland-", ".lock");
                    // This sway's own: one killed before may have left its socket behind.
                    ipc_ = "sway-ipc." + std::to_string(::getuid()) + "." +
                           std::to_string(sway_->pid()) + ".sock";
                    const std::string ipc = runtime() + "/" + ipc_;
                    return !socket_.empty() && ::access(ipc.c_str(), F_OK) == 0 &&
                           heads().size() == static_cast<std::size_t>(headCount_);
                },
                20000))
            throw std::runtime_error("sway did not show its outputs:\n" + readFile(swayLog()));
    }
    void stopSway() {
        sway_.reset();
        socket_.clear();
        ipc_.clear();
    }
    // Stops or continues sway as a debugger or a hung compositor would.
    void signalSway(int number) { sway_->signal(number); }

    Sandbox sandbox;
    PrivateBus sessionBus;

    // The compositor's socket, which clients with another runtime folder reach by its path.
    std::string waylandDisplay() const { return runtime() + "/" + socket_; }

    Environment environment() const {
        Environment env = sandbox.environment();
        env["LUMENVEIL_STACK"] = "wlroots";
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
    // HEADLESS-1 is the panel, the others are monitors (including those plugged later: sway
    // never reuses a name, so up to HEADLESS-40).
    void namePanelAndMonitors(const std::string& more = "") const {
        std::string monitors;
        for (int i = 2; i <= 40; ++i)
            monitors += std::string(i == 2 ? "" : ", ") + "\"HEADLESS-" + std::to_string(i) + "\"";
        writePreferences(R"({"BuiltinOutputName": "HEADLESS-1", "PhysicalOutputNames": [)" +
                         monitors + "]" + more + "}");
    }

    // wlr-randr with `arguments`, as the user would run it: its result.
    ProcessResult wlrRandr(std::vector<std::string> arguments = {}) const {
        arguments.insert(arguments.begin(), "/usr/bin/wlr-randr");
        return runProcess(arguments, clientEnvironment(), 10000);
    }
    std::vector<SeenHead> heads() const {
        if (socket_.empty()) return {};
        ProcessResult listed = wlrRandr();
        return listed.status == 0 ? headsIn(listed.out) : std::vector<SeenHead>{};
    }
    std::optional<SeenHead> head(const std::string& name) const {
        for (const SeenHead& seen : heads()) {
            if (seen.name == name) return seen;
        }
        return std::nullopt;
    }
    bool enabled(const std::string& name) const {
        std::optional<SeenHead> seen = head(name);
        return seen && seen->enabled;
    }

    // A client of the desk's sway (swayidle, say) in the background.
    std::unique_ptr<BackgroundProcess> startClient(const std::vector<std::string>& argv) const {
        return std::make_unique<BackgroundProcess>(argv, clientEnvironment());
    }

    // swaymsg with `arguments` on the desk's sway.
    ProcessResult swaymsg(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(),
                         {SWAY_PEER_PREFIX "/bin/swaymsg", "-s", runtime() + "/" + ipc_});
        return runProcess(arguments, peerEnvironment(), 10000);
    }
    // A monitor plugged in: a new head, whose name it gives.
    std::string plug() {
        const std::size_t before = heads().size();
        ProcessResult made = swaymsg({"create_output"});
        if (made.status != 0) throw std::runtime_error("swaymsg create_output: " + made.err);
        std::string name;
        eventually(
            [&] {
                const std::vector<SeenHead> now = heads();
                if (now.size() <= before) return false;
                name = now.back().name;
                return true;
            },
            5000);
        return name;
    }
    void unplug(const std::string& name) const {
        ProcessResult gone = swaymsg({"output", name, "unplug"});
        if (gone.status != 0) throw std::runtime_error("swaymsg unplug: " + gone.out + gone.err);
    }

    void closeLid(bool closed) {
        ASSERT_TRUE(logind_->writeLine(closed ? "lid closed" : "lid open"));
        ASSERT_EQ(logind_->readLine(), "ok");
    }

    std::string swayLog() const { return folder_.file("sway.log"); }

private:
    std::string runtime() const { return folder_.file("runtime"); }

    // The runtime folder's first entry that starts with `prefix` and does not end with `not`.
    std::string entryOf(const std::string& prefix, const std::string& notSuffix) const {
        std::string found;
        if (DIR* folder = ::opendir(runtime().c_str())) {
            while (const dirent* entry = ::readdir(folder)) {
                const std::string name = entry->d_name;
                const bool excluded =
                    !notSuffix.empty() && name.size() >= notSuffix.size() &&
                    name.compare(name.size() - notSuffix.size(), notSuffix.size(), notSuffix) == 0;
                if (name.rfind(prefix, 0) == 0 && !excluded) found = name;
            }
            ::closedir(folder);
        }
        return found;
    }

    // What sway and its clients see; the commands of its key bindings reach the app on the
    // session bus, as in a session.
    Environment peerEnvironment() const {
        return {{"XDG_RUNTIME_DIR", runtime()},
                {"DBUS_SESSION_BUS_ADDRESS", sessionBus.address()},
                {"HOME", folder_.path()},
                {"LD_LIBRARY_PATH", SWAY_PEER_PREFIX "/lib"},
                {"PATH", "/usr/bin:/bin"}};
    }
    Environment clientEnvironment() const {
        Environment env = peerEnvironment();
        env.erase("LD_LIBRARY_PATH");  // wlr-randr is Debian's, on Debian's libwayland
        env["WAYLAND_DISPLAY"] = socket_;
        return env;
    }

    TemporaryFolder folder_;
    PrivateBus systemBus_;
    std::unique_ptr<StreamedProcess> logind_;
    int headCount_ = 2;
    bool debugLog_ = false;
    std::unique_ptr<BackgroundProcess> sway_;
    std::string socket_;
    std::string ipc_;
};

}  // namespace lv::test
