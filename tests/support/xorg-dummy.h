#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/edid-builder.h"
#include "support/temporary-folder.h"

namespace lv::test {

// A monitor as `xrandr --listmonitors` shows it.
struct ListedMonitor {
    std::string name;
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool primary = false;

    bool operator==(const ListedMonitor&) const = default;
};

// An output as `xrandr -q` shows it: whether it is connected, and whether a CRTC shows it (lit)
// and where.
struct ListedOutput {
    std::string name;
    bool connected = false;
    bool lit = false;
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
};

// The built-in panel that markPanel gives DUMMY0 unless told otherwise: no serial number and no
// name, as panels ship.
inline const MonitorIdentity kPanelIdentity{"LVP", 0x0C01, 0, std::nullopt};

// The monitor that plug gives `output` unless told otherwise, one per output:
// LVM 0x2701, serial 10000 + the output's number, "Lumen 27" (scripts/lib/xorg-dummy.sh agrees).
MonitorIdentity madeUpMonitor(const std::string& output);

// An Xorg of the test's own with the dummy video driver: a real X server with RandR 1.6 and
// sixteen outputs, DUMMY0 connected and lit at start, the rest free to be "plugged". It picks a
// free display itself, runs as nobody when the test runs as root, and is stopped and reaped,
// its folder removed, when the object goes. See tests/support/xorg-dummy.conf.
class XorgDummyServer {
public:
    // Throws, with the end of the server's log, when the server does not come up.
    // `extraArguments` go at the end of the server's command line.
    explicit XorgDummyServer(const std::vector<std::string>& extraArguments = {});
    ~XorgDummyServer();
    XorgDummyServer(const XorgDummyServer&) = delete;
    XorgDummyServer& operator=(const XorgDummyServer&) = delete;

    const std::string& display() const { return display_; }  // ":N"
    pid_t pid() const { return pid_; }
    std::string logPath() const { return folder_.file("xorg.log"); }

    // Runs xrandr, or lumenveil-x11-fixture, against this server: its standard output. Throws
    // with its standard error when it fails.
    std::string xrandr(const std::vector<std::string>& arguments) const;
    std::string fixture(const std::vector<std::string>& arguments) const;
    // xrandr lighting an output. xrandr grows the screen, then sets the CRTC: a compositor that
    // manages the server may size the screen back in between (BadValue), so a refused change
    // is made again, a few times.
    void light(const std::vector<std::string>& arguments) const;

    // Makes `output` a laptop's built-in panel: ConnectorType Panel and the EDID of `identity`.
    void markPanel(const std::string& output = "DUMMY0",
                   const MonitorIdentity& identity = kPanelIdentity);

    // Plugs a monitor into `output` and lights it with `mode` to the right of `rightOf`, then
    // gives it the EDID of `identity` (madeUpMonitor(output) unless given; none: no EDID, as a
    // remote or virtual output). The EDID comes once the output is connected (it has a mode):
    // the server drops an EDID set on a disconnected output at its next probe.
    void plug(const std::string& output, const std::string& mode = "1920x1080",
              const std::string& rightOf = "DUMMY0");
    void plug(const std::string& output, const std::string& mode, const std::string& rightOf,
              const std::optional<MonitorIdentity>& identity);

    // The nearest the dummy driver comes to an unplug: the output reads disconnected (it is
    // made non-desktop) and loses its EDID, while its CRTC stays lit, as after a real unplug
    // until a client reacts. replug connects it again with the EDID it had when plugged.
    void unplug(const std::string& output);
    void replug(const std::string& output);

    std::vector<ListedMonitor> listMonitors() const;  // `xrandr --listmonitors`
    std::vector<ListedOutput> outputs() const;        // `xrandr -q`
    // An output's property as `xrandr --prop` prints it, its value lines joined and trimmed
    // ("Panel"; an EDID as one string of lower-case hex); nothing when it has no such property.
    std::optional<std::string> property(const std::string& output, const std::string& name) const;

    // Ends the server now (SIGTERM, then SIGKILL), as when the session's X server goes away.
    void stop();

private:
    TemporaryFolder folder_;
    pid_t pid_ = -1;
    std::string display_;
    std::map<std::string, std::optional<MonitorIdentity>> plugged_;
};

// Lower-case hex of `bytes`, as xrandr prints an EDID.
std::string toHex(const std::vector<std::uint8_t>& bytes);

}  // namespace lv::test
