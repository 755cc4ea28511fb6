// The test X server itself: a real Xorg (dummy video driver) of each test's own, shaped like a
// laptop with its panel and the monitors plugged into it, by the C++ fixture and by the shell
// functions the demo uses. What the tests of the display stack take for granted is checked here
// against the server's own client, xrandr.

#include "support/xorg-dummy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process-runner.h"
#include "support/temporary-folder.h"

namespace lv::test {
namespace {

// Each test starts an Xorg server of its own, shapes its outputs through the C++ fixture, the
// fixture tool or the shell functions, and compares what the server then reports with fixed
// layouts and composed EDIDs. The small helpers look outside X, at the server's socket, process
// and user, so that the start and the stop are checked as well as the displays. The identities
// kPanelIdentity and madeUpMonitor tie the two ways of making a server together: the EDIDs set
// from C++ and from the shell must come out the same.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Drops the leading colon, so ":4" gives "/tmp/.X11-unix/X4". The display must have no host before
// the colon and no screen after the number.
std::string socketFile(const std::string& display) {
    return "/tmp/.X11-unix/X" + display.substr(1);
}

// The user a process runs as, from /proc.
std::string userOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads "Uid:", a tab, then the real user id and others, split by tabs. Position
        // 5 is just past the first tab, so "Uid:\t65534\t65534" gives "65534": a number, not a
        // user name.
        if (line.rfind("Uid:", 0) == 0) return line.substr(5, line.find('\t', 5) - 5);
    }
    // Also the result when the process is gone: the file does not open and the loop never runs.
    return "";
}

// The result points into the caller's vector and is good only until that vector is changed or
// destroyed; null when no output has the name.
const ListedOutput* find(const std::vector<ListedOutput>& outputs, const std::string& name) {
    for (const ListedOutput& output : outputs) {
        if (output.name == name) return &output;
    }
    return nullptr;
}

TEST(XorgDummyServer, TwoAtOnceOnDisplaysOfTheirOwnAndNothingLeftBehind) {
    // Copied out of the servers because the checks that matter most run after both have been
    // destroyed.
    struct Seen {
        std::string display;
        pid_t pid;
        ino_t socket;  // another test's server may take the display number once it is free
    };
    std::vector<Seen> seen;
    {
        // Both live at once, so the second has to find a display number the first has not taken.
        XorgDummyServer first;
        XorgDummyServer second;
        EXPECT_NE(first.display(), second.display());
        for (const XorgDummyServer* server : {&first, &second}) {
            struct stat socket {};
            EXPECT_EQ(::stat(socketFile(server->display()).c_str(), &socket), 0);
            seen.push_back({server->display(), server->pid(), socket.st_ino});
            EXPECT_EQ(server->outputs().size(), 16u);
            // Only a test run as root can see the server change its user; otherwise it runs as the
            // test's own.
            if (::geteuid() == 0) {
                EXPECT_EQ(userOf(server->pid()), "65534");
            }
        }
    }
    for (const Seen& server : seen) {
        SCOPED_TRACE(server.display);
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH also proves it
        // was reaped, as a zombie would still be found.
        EXPECT_EQ(::kill(server.pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        struct stat socket {};
        // A socket at this path counts as left behind only if its inode is the one seen earlier; a
        // missing file gives false at once.
        bool ours = ::stat(socketFile(server.display).c_str(), &socket) == 0 &&
                    socket.st_ino == server.socket;
        EXPECT_FALSE(ours) << "its socket was left behind";
    }
}

TEST(XorgDummyServer, AServerThatDiesAtStartSaysWhy) {
    try {
        XorgDummyServer server({"-no-such-option"});
        // Reached only if the constructor returned, which means the server accepted the option.
        FAIL() << "started on " << server.display();
    } catch (const std::runtime_error& problem) {
        std::string message = problem.what();
        EXPECT_NE(message.find("Xorg did not start"), std::string::npos) << message;
        // The refused option has to be in the message, so that a failed start can be understood
        // from the exception alone.
        EXPECT_NE(message.find("-no-such-option"), std::string::npos) << message;
    }
}

TEST(XorgDummyServer, OnlyDummy0IsConnectedAndLitAtStart) {
    XorgDummyServer server;
    std::vector<ListedOutput> outputs = server.outputs();
    ASSERT_EQ(outputs.size(), 16u);
    for (const ListedOutput& output : outputs) {
        SCOPED_TRACE(output.name);
        bool panel = output.name == "DUMMY0";
        EXPECT_EQ(output.connected, panel);
        // Connected and lit are checked apart because they can differ: an unplugged output stays
        // lit.
        EXPECT_EQ(output.lit, panel);
    }
    EXPECT_EQ(server.listMonitors(),
              (std::vector<ListedMonitor>{{"DUMMY0", 1920, 1080, 0, 0, true}}));
    // Nothing a real driver would give it, until the test does.
    EXPECT_EQ(server.property("DUMMY0", "EDID"), std::nullopt);
    EXPECT_EQ(server.property("DUMMY0", "ConnectorType"), std::nullopt);
}

TEST(XorgDummyServer, AMarkedPanelHasItsConnectorTypeAndEdid) {
    XorgDummyServer server;
    server.markPanel();
    EXPECT_EQ(server.property("DUMMY0", "ConnectorType"), "Panel");
    EXPECT_EQ(server.property("DUMMY0", "EDID"), toHex(composeEdid(kPanelIdentity)));

    // Any bytes at all, for EDIDs that are not, and none.
    for (const std::string hex : {"00ffff", "", "00ffffffffffff00"}) {
        SCOPED_TRACE(hex);
        server.fixture({"edid-hex", "DUMMY0", hex});
        // For the empty string this tells a property of no bytes, read as an empty string, from a
        // missing one, read as nullopt as below.
        EXPECT_EQ(server.property("DUMMY0", "EDID"), hex);
    }
    server.fixture({"edid-none", "DUMMY0"});
    EXPECT_EQ(server.property("DUMMY0", "EDID"), std::nullopt);
    server.fixture({"connector", "DUMMY0", "eDP"});
    EXPECT_EQ(server.property("DUMMY0", "ConnectorType"), "eDP");
}

TEST(XorgDummyServer, PluggedMonitorsLightUpToTheRightWithTheirEdids) {
    XorgDummyServer server;
    server.markPanel();
    // The defaults are 1920x1080, to the right of DUMMY0, with the identity madeUpMonitor gives
    // for the name.
    server.plug("DUMMY1");
    server.plug("DUMMY2", "1280x1024", "DUMMY1", std::nullopt);
    // Each x is the sum of the widths to its left: 1920 for DUMMY1, 1920 + 1920 = 3840 for DUMMY2.
    EXPECT_EQ(server.listMonitors(), (std::vector<ListedMonitor>{
                                         {"DUMMY0", 1920, 1080, 0, 0, true},
                                         {"DUMMY1", 1920, 1080, 1920, 0, false},
                                         {"DUMMY2", 1280, 1024, 3840, 0, false},
                                     }));
    // The EDID outlives the probes after the plug (listMonitors and property probe again).
    EXPECT_EQ(server.property("DUMMY1", "EDID"), toHex(composeEdid(madeUpMonitor("DUMMY1"))));
    EXPECT_EQ(server.property("DUMMY2", "EDID"), std::nullopt);
    EXPECT_EQ(server.property("DUMMY0", "EDID"), toHex(composeEdid(kPanelIdentity)));
    // The serial number follows from the output's name, so a test can compose the expected EDID
    // again without asking the fixture for it.
    EXPECT_EQ(madeUpMonitor("DUMMY1").serialNumber, 10001u);
}

TEST(XorgDummyServer, AnUnpluggedMonitorReadsDisconnectedWhileItsCrtcStaysLit) {
    XorgDummyServer server;
    // Not the made-up identity for DUMMY3, so the check after the replug shows that the fixture
    // kept the one it was given.
    MonitorIdentity identity{"LVX", 0x0042, 77, "Spare"};
    server.plug("DUMMY3", "1920x1080", "DUMMY0", identity);
    server.unplug("DUMMY3");
    std::vector<ListedOutput> outputs = server.outputs();
    const ListedOutput* unplugged = find(outputs, "DUMMY3");
    ASSERT_NE(unplugged, nullptr);
    EXPECT_FALSE(unplugged->connected);
    EXPECT_TRUE(unplugged->lit);
    EXPECT_EQ(unplugged->x, 1920);
    // The monitor list goes by what is lit, not by what is connected, so the unplugged one still
    // counts beside DUMMY0.
    EXPECT_EQ(server.listMonitors().size(), 2u);
    EXPECT_EQ(server.property("DUMMY3", "EDID"), std::nullopt);

    server.replug("DUMMY3");
    // This assignment makes the pointer held in unplugged stale, which is why DUMMY3 is looked up
    // again.
    outputs = server.outputs();
    ASSERT_NE(find(outputs, "DUMMY3"), nullptr);
    EXPECT_TRUE(find(outputs, "DUMMY3")->connected);
    EXPECT_EQ(server.property("DUMMY3", "EDID"), toHex(composeEdid(identity)));
}

TEST(X11FixtureTool, RefusesBadInputInOneSentenceAndChangesNothing) {
    XorgDummyServer server;
    server.markPanel();
    const std::string panelEdid = toHex(composeEdid(kPanelIdentity));
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // Several rows sit just past a limit: 0x10000 is one more than the 16 bits of a product code
    // hold, 4294967296 one more than the 32 bits of a serial number, and the 19-character name
    // exceeds the 13 an EDID text field has room for. "12ab" must be refused whole, not read as
    // 12.
    const Case cases[] = {
        {{}, 2},
        {{"frobnicate", "DUMMY0"}, 2},
        {{"connector", "DUMMY0"}, 2},
        {{"connector", "HDMI-9", "HDMI"}, 2},
        {{"connector", "DUMMY0", ""}, 2},
        {{"edid", "DUMMY0", "lvm", "1", "2"}, 2},
        {{"edid", "DUMMY0", "LVM", "0x10000", "2"}, 2},
        {{"edid", "DUMMY0", "LVM", "12ab", "2"}, 2},
        {{"edid", "DUMMY0", "LVM", "1", "4294967296"}, 2},
        {{"edid", "DUMMY0", "LVM", "1", "2", "A name far too long"}, 2},
        {{"edid", "DUMMY99", "LVM", "1", "2"}, 2},
        {{"edid-hex", "DUMMY0", "00ff0"}, 2},
        {{"edid-hex", "DUMMY0", "00fg"}, 2},
        {{"edid-none", "DUMMY0", "DUMMY1"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{LUMENVEIL_X11_FIXTURE_EXE};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        ProcessResult result = runProcess(argv, {{"DISPLAY", server.display()}});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        // Fatal, because the next check would pass on empty text: find gives npos, and size() - 1
        // wraps round to the same value.
        ASSERT_FALSE(result.err.empty());
        // The first newline is also the last character, so there is exactly one line.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    }
    EXPECT_EQ(server.property("DUMMY0", "EDID"), panelEdid);
    EXPECT_EQ(server.property("DUMMY0", "ConnectorType"), "Panel");

    // No X server where DISPLAY points: status 1.
    TemporaryFolder nowhere;
    for (const std::string& display : {nowhere.file("X0"), std::string()}) {
        SCOPED_TRACE(display);
        // The arguments are good this time, so the failure comes from the connection: status 1, as
        // against 2 above.
        ProcessResult result =
            runProcess({LUMENVEIL_X11_FIXTURE_EXE, "edid-none", "DUMMY0"}, {{"DISPLAY", display}});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    }
}

// The demo's shell functions make the same server, the same way.
TEST(XorgDummyShellFunctions, StartShapeAndStopAServer) {
    TemporaryFolder folder;
    // The server runs as nobody when the test runs as root.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
    // The raw string is closed and opened again around XORG_DUMMY_SH, so that the macro's path
    // lands between the quotes after source. DUMMY2 is plugged before DUMMY1, which goes to its
    // right, so that places and output order differ.
    const std::string script = R"(set -euo pipefail
source ")" XORG_DUMMY_SH R"("
xorg_dummy_start "$1/server"
echo "pid $XORG_DUMMY_PID"
xorg_dummy_mark_panel DUMMY0
xorg_dummy_plug DUMMY2
xorg_dummy_plug DUMMY1 1280x1024 DUMMY2
DISPLAY=$XORG_DUMMY_DISPLAY xrandr --listmonitors
xorg_dummy_unplug DUMMY2
DISPLAY=$XORG_DUMMY_DISPLAY xrandr -q | grep '^DUMMY2 '
xorg_dummy_replug DUMMY2
DISPLAY=$XORG_DUMMY_DISPLAY xrandr --prop | grep -A20 -E '^DUMMY[02] ' |
    grep -E 'Connector|EDID|^\s+[0-9a-f]{32}$'
xorg_dummy_stop
echo "stopped ${XORG_DUMMY_PID:-}"
)";
    ProcessResult result = runProcess(
        {BASH_EXE, "-c", script, "bash", folder.path()},
        {{"PATH", "/usr/bin:/bin"}, {"LUMENVEIL_X11_FIXTURE", LUMENVEIL_X11_FIXTURE_EXE}});
    // With set -e and pipefail, a failure of xrandr or of a grep that finds nothing ends the
    // script with a status other than 0.
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string& out = result.out;
    SCOPED_TRACE(out);

    ASSERT_EQ(out.rfind(":", 0), 0u);
    const std::string display = out.substr(0, out.find('\n'));
    // stoi stops at the newline after the digits.
    const pid_t pid = std::stoi(out.substr(out.find("pid ") + 4));
    // Monitors come in the server's order of outputs, whatever their places.
    EXPECT_NE(out.find("Monitors: 3\n"), std::string::npos);
    // Pixels over millimetres, which agree with 96 dots per inch: 1280 * 25.4 / 96 is 338.7,
    // listed as 339 below. The star marks the primary monitor.
    EXPECT_NE(out.find(": +*DUMMY0 1920/508x1080/286+0+0 "), std::string::npos);
    EXPECT_NE(out.find(": +DUMMY1 1280/339x1024/271+3840+0 "), std::string::npos);
    EXPECT_NE(out.find(": +DUMMY2 1920/508x1080/286+1920+0 "), std::string::npos);
    // A disconnected output still shows a size and a place because its CRTC is lit.
    EXPECT_NE(out.find("DUMMY2 disconnected 1920x1080+1920+0"), std::string::npos);
    EXPECT_NE(out.find("ConnectorType: Panel"), std::string::npos);
    // The same identities as the C++ fixture's, 16 bytes to a line.
    for (const MonitorIdentity& identity : {kPanelIdentity, madeUpMonitor("DUMMY2")}) {
        std::string hex = toHex(composeEdid(identity));
        // 32 hex digits are 16 bytes, so an EDID of 128 bytes is looked for in 8 pieces. DUMMY2's
        // were printed after its replug, so they also show that its EDID came back.
        for (std::size_t line = 0; line < hex.size(); line += 32) {
            EXPECT_NE(out.find(hex.substr(line, 32)), std::string::npos) << line;
        }
    }
    // Nothing between the space and the newline: stopping cleared XORG_DUMMY_PID, and the :- in
    // the script keeps set -u from failing on it.
    EXPECT_NE(out.find("stopped \n"), std::string::npos);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_FALSE(exists(socketFile(display)));
}

}  // namespace
}  // namespace lv::test
