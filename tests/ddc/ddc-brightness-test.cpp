// A monitor's own brightness over DDC/CI, from real processes: DdcBrightness (through the
// driver) against one monitor that umockdev emulates on /dev/i2c-3, with ddcutil, the library's
// own command-line client, as the independent peer that must see what we set, and the reverse.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/ddc-bus.h"
#include "support/edid-builder.h"
#include "support/process-runner.h"
#include "support/temporary-folder.h"

namespace lv::test {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

const std::string kMonitorEdid = hex(composeEdid({"LVT", 0x2201, 7001, std::string("Lumen Test")}));

bool hostHasI2cDevices() {
    DIR* folder = ::opendir("/dev");
    bool found = false;
    while (dirent* entry = folder != nullptr ? ::readdir(folder) : nullptr)
        found = found || std::strncmp(entry->d_name, "i2c-", 4) == 0;
    if (folder != nullptr) ::closedir(folder);
    return found;
}

// A private world: umockdev's leftovers in its own TMPDIR, the library's configuration and cache
// in folders of its own, the session memory in a file.
class DdcWorld {
public:
    DdcWorld() {
        runProcess({"/bin/mkdir", "-p", folder_.file("tmp"), folder_.file("config"),
                    folder_.file("cache")},
                   {});
    }
    std::string memoryFile() const { return folder_.file("session-memory"); }
    std::string memory() const { return readFile(memoryFile()); }

    Environment environment() const {
        return {{"PATH", "/usr/bin:/bin"},
                {"TMPDIR", folder_.file("tmp")},
                {"XDG_CONFIG_HOME", configHome},
                {"XDG_CACHE_HOME", cacheHome}};
    }
    // The driver's steps, under a testbed with `monitor` options when given, started through
    // `wrapper` when given.
    ProcessResult driver(const std::vector<std::string>& monitor,
                         const std::vector<std::string>& steps, bool testbed = true,
                         const std::vector<std::string>& wrapper = {}) const {
        std::vector<std::string> argv;
        if (testbed) {
            argv = {DDC_MONITOR_TESTBED_EXE};
            argv.insert(argv.end(), monitor.begin(), monitor.end());
            argv.push_back("--");
        }
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        argv.insert(argv.end(), {DDC_BRIGHTNESS_DRIVER_EXE, "--memory", memoryFile()});
        argv.insert(argv.end(), steps.begin(), steps.end());
        return runProcess(argv, environment());
    }
    // A shell script under one testbed, so that its processes share the monitor.
    ProcessResult script(const std::vector<std::string>& monitor, const std::string& text) const {
        std::vector<std::string> argv = {DDC_MONITOR_TESTBED_EXE};
        argv.insert(argv.end(), monitor.begin(), monitor.end());
        argv.insert(argv.end(), {"--", BASH_EXE, "-c", text});
        Environment environment = this->environment();
        environment["DRIVER"] =
            std::string(DDC_BRIGHTNESS_DRIVER_EXE) + " --memory " + memoryFile();
        environment["DDCUTIL"] = std::string(DDCUTIL_EXE) + " --sleep-multiplier 0.1 --brief";
        return runProcess(argv, environment);
    }

    // Lets another user reach the world's folders, not write to them.
    void openToOtherUsers() const {
        for (const std::string& path : {folder_.path(), folder_.file("tmp")})
            ::chmod(path.c_str(), 0711);
    }

private:
    TemporaryFolder folder_;

public:
    std::string configHome = folder_.file("config");
    std::string cacheHome = folder_.file("cache");
};

// The driver's own lines only: nothing of the library on either stream.
void expectOnlyDriverLines(const ProcessResult& result, const std::vector<std::string>& expected) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(lines(result.out), expected);
}

// ddcutil's reading of feature 0x10 in a script's output: "VCP 10 C <current> <maximum>".
std::string peerReading(const std::string& out) {
    for (const std::string& line : lines(out)) {
        if (line.rfind("VCP 10 C ", 0) == 0) return line.substr(9);
    }
    return "(none)";
}

struct StepCase {
    std::string maximum;
    std::string start;
    std::string asked;        // what we set, in 0...1
    std::string ourReading;   // our get afterwards
    std::string peerAfterUs;  // ddcutil's "current maximum"
    std::string peerSets;     // what ddcutil sets next
    std::string ourReadingOfPeer;
};

class DdcSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(DdcSteps, SetRoundsToTheMonitorsStepsAndAgreesWithDdcutilBothWays) {
    const StepCase& c = GetParam();
    DdcWorld world;
    ProcessResult result = world.script({"--maximum", c.maximum, "--brightness", c.start},
                                        "$DRIVER get set:" + c.asked +
                                            " get && $DDCUTIL getvcp 10 && $DDCUTIL setvcp 10 " +
                                            c.peerSets + " && $DRIVER get");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    std::vector<std::string> out = lines(result.out);
    std::vector<std::string> ours;
    for (const std::string& line : out) {
        // ddcutil's own complaints about the emulated sysfs are its business.
        if (line.rfind("get ", 0) == 0 || line.rfind("set ", 0) == 0) ours.push_back(line);
    }
    char start[16];
    std::snprintf(start, sizeof start, "%.3f", std::stod(c.start) / std::stod(c.maximum));
    EXPECT_EQ(ours,
              (std::vector<std::string>{"get 0 " + std::string(start), "set 0",
                                        "get 0 " + c.ourReading, "get 0 " + c.ourReadingOfPeer}));
    EXPECT_EQ(peerReading(result.out), c.peerAfterUs + " " + c.maximum);
}

INSTANTIATE_TEST_SUITE_P(
    Maxima, DdcSteps,
    ::testing::Values(StepCase{"100", "30", "0.504", "0.500", "50", "73", "0.730"},
                      // 0.51 of 50 is 25.5: the nearest step up, 26.
                      StepCase{"50", "20", "0.51", "0.520", "26", "7", "0.140"},
                      StepCase{"50", "20", "0.009", "0.000", "0", "50", "1.000"}),
    [](const ::testing::TestParamInfo<StepCase>& param) {
        return "Maximum" + param.param.maximum + "Set" + param.param.peerAfterUs;
    });

// Every key press moves the monitor at least one of its own units the pressed way until its
// range ends, whatever its maximum (sixteenths and sixty-fourths fit few of them).
TEST(DdcBrightness, EveryKeyPressMovesTheMonitorAtLeastOneUnit) {
    struct Case {
        int maximum;
        int start;
        const char* key;  // Shift+Alt: -fine
    };
    const Case cases[] = {{100, 50, "up"},      {100, 81, "up"},    {100, 44, "down"},
                          {100, 44, "up-fine"}, {255, 128, "down"}, {20, 10, "up-fine"},
                          {10, 5, "down-fine"}, {1, 0, "up"},       {1, 1, "down"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "maximum " << c.maximum << " from " << c.start << ", " << c.key);
        DdcWorld world;
        const int presses = 5;
        std::string body;
        for (int i = 0; i < presses; ++i) body += std::string(" press:") + c.key;
        ProcessResult result = world.script(
            {"--maximum", std::to_string(c.maximum), "--brightness", std::to_string(c.start)},
            "$DRIVER" + body + " && $DDCUTIL getvcp 10");
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        const int direction = std::string(c.key).rfind("up", 0) == 0 ? 1 : -1;
        int unit = c.start;
        int seen = 0;
        for (const std::string& line : lines(result.out)) {
            if (line.rfind("press ", 0) != 0) continue;
            ASSERT_EQ(line.rfind("press 0 ", 0), 0u) << line;
            ++seen;
            const int now = static_cast<int>(std::lround(std::stod(line.substr(8)) * c.maximum));
            const int end = direction > 0 ? c.maximum : 0;
            if (unit == end) {
                EXPECT_EQ(now, end) << "stays at the end";
            } else {
                EXPECT_GE((now - unit) * direction, 1) << "from " << unit << " to " << now;
            }
            unit = now;
        }
        EXPECT_EQ(seen, presses);
        EXPECT_EQ(peerReading(result.out), std::to_string(unit) + " " + std::to_string(c.maximum))
            << "ddcutil reads where the presses ended";
    }
}

struct UnreachableCase {
    std::string name;
    std::vector<std::string> monitor;
    bool testbed;
    int error;
    std::string sentence;
};

class DdcUnreachable : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(DdcUnreachable, EveryCallAnswersTheSameSentenceAndNothingElse) {
    const UnreachableCase& c = GetParam();
    if (!c.testbed && hostHasI2cDevices()) GTEST_SKIP() << "this machine has /dev/i2c-* itself";
    DdcWorld world;
    ProcessResult result = world.driver(c.monitor, {"can", "get", "set:0.5"}, c.testbed);
    std::string tail = " " + std::to_string(c.error) + " " + c.sentence;
    expectOnlyDriverLines(result, {"can" + tail, "get" + tail, "set" + tail});
}

INSTANTIATE_TEST_SUITE_P(
    Monitors, DdcUnreachable,
    ::testing::Values(
        UnreachableCase{"WithoutDdc",
                        {"--no-ddc"},
                        true,
                        6,
                        "The monitor does not answer DDC/CI: switch DDC/CI on in its on-screen "
                        "menu, or change its brightness with its own buttons."},
        UnreachableCase{"WithoutFeature10",
                        {"--no-brightness"},
                        true,
                        7,
                        "The monitor does not let its brightness be changed over DDC/CI: change "
                        "it with its own buttons."},
        // A different monitor on the only bus.
        UnreachableCase{"AnotherOnTheBus",
                        {"--manufacturer", "QQM", "--product", "66", "--serial", "12"},
                        true,
                        5,
                        "The monitor answers on no I2C bus: connect it without a dock or adapter "
                        "in between, or change its brightness with its own buttons."},
        UnreachableCase{"NoI2cDevices",
                        {},
                        false,
                        3,
                        "No I2C device reaches the monitor because the i2c-dev kernel module is "
                        "not loaded: run `sudo modprobe i2c-dev`, and add it to "
                        "/etc/modules-load.d to keep it."}),
    [](const ::testing::TestParamInfo<UnreachableCase>& param) { return param.param.name; });

// The library, or the monitor's node, out of the user's reach: libddcutil hidden in a mount
// namespace of the driver's own; /dev/i2c-3 given to a group the user (nobody) is not in.
TEST(DdcBrightness, ALibraryOrANodeOutOfReachGetsItsSentence) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace, another user";
    const std::string group = ::getgrnam("i2c") != nullptr ? "i2c" : "video";
    struct Case {
        std::string name;
        std::vector<std::string> monitor;
        std::vector<std::string> wrapper;
        int error;
        std::string sentence;
        bool busRemembered = false;  // by an earlier process of the session
    };
    const std::vector<std::string> hideLibrary{
        UNSHARE_EXE,
        "--mount",
        BASH_EXE,
        "-c",
        R"sh(for lib in $(/sbin/ldconfig -p | awk '/libddcutil\.so\.[45] / {print $NF}'); do
                 mount --bind /dev/null "$(readlink -f "$lib")" || exit 99
             done
             exec "$@")sh",
        "hide-library"};
    const Case cases[] = {
        // The monitor itself was reached on its bus, and kept silent: the library would not help.
        {"library missing, the monitor silent on its remembered bus",
         {"--no-ddc"},
         hideLibrary,
         6,
         "The monitor does not answer DDC/CI: switch DDC/CI on in its on-screen menu, or change "
         "its brightness with its own buttons.",
         true},
        // ddcutil forces its way past the kernel's ddcci driver; Lumenveil does not.
        {"library missing, the kernel's ddcci driver holding the remembered bus's address",
         {"--address-taken"},
         hideLibrary,
         12,
         "The kernel's ddcci driver holds the monitor's DDC/CI address: change the brightness "
         "through its backlight device, or unload it (`sudo modprobe -r ddcci_backlight ddcci`) "
         "so that Lumenveil can reach the monitor.",
         true},
        {"library missing",
         {},
         {UNSHARE_EXE, "--mount", BASH_EXE, "-c",
          R"sh(for lib in $(/sbin/ldconfig -p | awk '/libddcutil\.so\.[45] / {print $NF}'); do
                 mount --bind /dev/null "$(readlink -f "$lib")" || exit 99
             done
             exec "$@")sh",
          "hide-library"},
         1,
         "Changing a monitor's own brightness needs libddcutil: install it (the libddcutil4 "
         "package on Debian 12)."},
        {"node of another group",
         {"--node-group", group},
         {SETPRIV_EXE, "--reuid=65534", "--regid=65534", "--clear-groups"},
         4,
         "You are not in the group that owns /dev/i2c-3 (" + group +
             "): add yourself with `sudo usermod -aG " + group + " $USER` and log in again."},
        {"node left to root",
         {"--node-group", "root"},
         {SETPRIV_EXE, "--reuid=65534", "--regid=65534", "--clear-groups"},
         4,
         "Only root may use /dev/i2c-3: install ddcutil (or i2c-tools), whose udev rule gives "
         "the I2C devices to the i2c group, then add yourself with `sudo usermod -aG i2c $USER` "
         "and log in again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DdcWorld world;
        world.openToOtherUsers();
        if (c.busRemembered) writeFile(world.memoryFile(), "i2c-3 " + kMonitorEdid + "\n");
        ProcessResult result = world.driver(c.monitor, {"can", "get", "set:0.5"}, true, c.wrapper);
        std::string tail = " " + std::to_string(c.error) + " " + c.sentence;
        expectOnlyDriverLines(result, {"can" + tail, "get" + tail, "set" + tail});
    }
}

TEST(DdcBrightness, TheBusFoundIsRememberedForTheNextProcessAndRebuiltWhenStale) {
    DdcWorld world;
    expectOnlyDriverLines(world.driver({}, {"can", "bus", "library"}),
                          {"can 0", "bus 0 3", "library 0 loaded"});
    EXPECT_EQ(world.memory(), "i2c-3 " + kMonitorEdid + " 100\n");

    // A second process goes to the remembered bus and speaks to the monitor there itself,
    // without the library's detection of every bus; what it sets is what the next one reads.
    expectOnlyDriverLines(
        world.driver({}, {"get", "set:0.8", "get", "bus", "library"}),
        {"get 0 0.500", "set 0", "get 0 0.800", "bus 0 3", "library 0 not loaded"});
    EXPECT_EQ(world.memory(), "i2c-3 " + kMonitorEdid + " 100\n");

    // Another monitor on that bus now: the remembered bus is wrong for ours, and forgotten.
    std::vector<std::string> other = {"--manufacturer", "QQM", "--product", "66", "--serial", "12"};
    ProcessResult stale = world.driver(other, {"can"});
    EXPECT_EQ(stale.err, "");
    EXPECT_EQ(lines(stale.out).at(0).substr(0, 6), "can 5 ");
    EXPECT_EQ(world.memory(), "");

    // A bus that was never right (a dock's, since unplugged) is replaced by the one that is.
    writeFile(world.memoryFile(), "i2c-9 " + kMonitorEdid + "\n");
    expectOnlyDriverLines(world.driver({}, {"get", "bus"}), {"get 0 0.500", "bus 0 3"});
    EXPECT_EQ(world.memory(), "i2c-3 " + kMonitorEdid + " 100\n");
}

// What the monitor was asked, in order: its log without the times.
std::vector<std::string> requests(const std::string& log) {
    std::vector<std::string> asked;
    for (const std::string& line : lines(readFile(log)))
        asked.push_back(line.substr(line.find(' ') + 1));
    return asked;
}

// A later process of the session sends a change first: the session knows the monitor's maximum,
// and the reading after the change checks it. On a bus the kernel links to its connector, the
// kernel's copy of the EDID says who is there, and nothing is read from the monitor for it.
TEST(DdcBrightness, ALaterProcessSendsTheChangeFirst) {
    for (bool connector : {false, true}) {
        SCOPED_TRACE(connector ? "a connector links to the bus" : "no connector links to it");
        DdcWorld world;
        const std::string log = world.memoryFile() + ".log";
        std::vector<std::string> monitor = {"--log", log};
        if (connector) monitor.insert(monitor.end(), {"--connector", "card0-DP-1"});
        expectOnlyDriverLines(world.driver(monitor, {"can"}), {"can 0"});
        ASSERT_EQ(world.memory(), "i2c-3 " + kMonitorEdid + " 100\n");

        writeFile(log, "");
        expectOnlyDriverLines(world.driver(monitor, {"can", "set:0.8", "get", "library"}),
                              {"can 0", "set 0", "get 0 0.800", "library 0 not loaded"});
        std::vector<std::string> expected = {"set 80", "get", "reply"};
        if (!connector) expected.insert(expected.begin(), "edid");
        EXPECT_EQ(requests(log), expected);

        // A maximum remembered wrong (50): the level still lands where it was asked, and the
        // session learns the right one.
        writeFile(world.memoryFile(), "i2c-3 " + kMonitorEdid + " 50\n");
        expectOnlyDriverLines(world.driver(monitor, {"set:0.3", "get"}), {"set 0", "get 0 0.300"});
        EXPECT_EQ(world.memory(), "i2c-3 " + kMonitorEdid + " 100\n");
    }
}

// Memory is no licence: a monitor that stopped answering gets its sentence at the change, and
// the next check asks it; another monitor on the connector now keeps the bus from being used.
TEST(DdcBrightness, TheRememberedMaximumGivesWayToWhatTheMonitorOrTheKernelSays) {
    const std::string sentence =
        "The monitor does not answer DDC/CI: switch DDC/CI on in its on-screen menu, or change "
        "its brightness with its own buttons.";
    DdcWorld world;
    writeFile(world.memoryFile(), "i2c-3 " + kMonitorEdid + " 100\n");
    expectOnlyDriverLines(world.driver({"--no-ddc"}, {"set:0.8", "can"}),
                          {"set 6 " + sentence, "can 6 " + sentence});
    EXPECT_EQ(world.memory().find(" 100"), std::string::npos) << world.memory();

    writeFile(world.memoryFile(), "i2c-3 " + kMonitorEdid + " 100\n");
    ProcessResult other = world.driver({"--connector", "card0-DP-1", "--connector-shows-another"},
                                       {"can", "library"});
    EXPECT_EQ(other.err, "");
    ASSERT_EQ(lines(other.out).size(), 2u) << other.out;
    EXPECT_EQ(lines(other.out)[1], "library 0 loaded") << "the bus was taken on memory";
}

// Two units of one model carry one EDID: each output's connector leads to its own bus (the
// library is not even needed to find it), and without a connector neither is guessed at.
TEST(DdcBrightness, TwinsAreToldApartByTheirConnectorsAndNeverGuessedAt) {
    const std::string twins =
        "13 Two monitors of the same model are connected, and Lumenveil cannot tell which I2C "
        "bus belongs to which: change their brightness with their own buttons.";
    DdcWorld world;
    ProcessResult result = world.script(
        {"--connector", "card0-DP-1", "--twin", "card0-DP-2"},
        "$DRIVER get set:0.8\n"
        "$DRIVER --connector DP-2 set:0.8 get bus library\n"
        "$DDCUTIL --bus 3 getvcp 10 | grep ^VCP; $DDCUTIL --bus 4 getvcp 10 | grep ^VCP\n"
        "$DRIVER --connector DP-1 set:0.2 get bus\n"
        "$DDCUTIL --bus 3 getvcp 10 | grep ^VCP; $DDCUTIL --bus 4 getvcp 10 | grep ^VCP\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(result.out),
              (std::vector<std::string>{"get " + twins, "set " + twins, "set 0", "get 0 0.800",
                                        "bus 0 4", "library 0 not loaded", "VCP 10 C 50 100",
                                        "VCP 10 C 80 100", "set 0", "get 0 0.200", "bus 0 3",
                                        "VCP 10 C 20 100", "VCP 10 C 80 100"}));

    // The X server's modesetting driver calls the kernel's HDMI-A-2 "HDMI-2".
    DdcWorld xWorld;
    ProcessResult hdmi = xWorld.script(
        {"--connector", "card0-HDMI-A-1", "--twin", "card0-HDMI-A-2"},
        "$DRIVER --connector HDMI-2 set:0.6 bus\n"
        "$DDCUTIL --bus 3 getvcp 10 | grep ^VCP; $DDCUTIL --bus 4 getvcp 10 | grep ^VCP\n");
    EXPECT_EQ(hdmi.status, 0) << hdmi.err;
    EXPECT_EQ(lines(hdmi.out),
              (std::vector<std::string>{"set 0", "bus 0 4", "VCP 10 C 50 100", "VCP 10 C 60 100"}));
}

TEST(DdcBrightness, AMalformedRememberedBusIsForgottenNotFatal) {
    for (const char* bus : {"i2c-99999999999", "i2c--3", "i2c-3x", "i2c-"}) {
        SCOPED_TRACE(bus);
        DdcWorld world;
        writeFile(world.memoryFile(), std::string(bus) + " " + kMonitorEdid + "\n");
        expectOnlyDriverLines(world.driver({}, {"get", "bus"}), {"get 0 0.500", "bus 0 3"});
    }
}

// A reading above the monitor's own maximum is no brightness to show.
TEST(DdcBrightness, AReadingAboveTheMaximumIsNotTakenForFullBrightness) {
    DdcWorld world;
    ProcessResult result = world.driver({"--maximum", "100", "--brightness", "150"}, {"get"});
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(lines(result.out).size(), 1u);
    EXPECT_EQ(lines(result.out)[0], "get 0 1.500") << "the backend says it is invalid";
}

TEST(DdcBrightness, TheOpenMonitorIsFoundAgainAfterTheDisplaysChange) {
    DdcWorld world;
    expectOnlyDriverLines(
        world.driver({"--brightness", "80"}, {"get", "changed", "set:0.25", "get"}),
        {"get 0 0.800", "changed 0", "set 0", "get 0 0.250"});
}

TEST(DdcBrightness, UnusableConfigurationAndCacheFoldersNeitherFailNorSpeak) {
    DdcWorld world;
    writeFile(world.memoryFile() + ".file", "not a folder");
    world.configHome = world.memoryFile() + ".file";
    world.cacheHome = "/proc/self/no-such-folder";
    expectOnlyDriverLines(world.driver({}, {"set:0.7", "get"}), {"set 0", "get 0 0.700"});
}

// Each exchange locks the bus's node as ddcutil 2.1 does: it waits for another client's lock,
// and says so when the lock stays taken. (A plain file stands in for the node: the emulated
// node is a socket of its own for every client, which no flock() could share.)
TEST(DdcBus, WaitsForAnotherClientsLockOnTheNodeAndSaysWhenItStaysTaken) {
    TemporaryFolder folder;
    const std::string node = folder.file("i2c-3");
    writeFile(node, "");
    const int other = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    std::optional<DdcBus> bus = DdcBus::openNode(node);
    ASSERT_TRUE(bus);

    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    EXPECT_FALSE(bus->get(0x10));
    EXPECT_EQ(bus->lastFailure(), DdcBus::Failure::busy);
    EXPECT_FALSE(bus->set(0x10, 5));
    EXPECT_EQ(bus->lastFailure(), DdcBus::Failure::busy);

    // Let go while the bus waits: it goes ahead (and finds no monitor on a plain file).
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::flock(other, LOCK_UN);
    });
    EXPECT_FALSE(bus->get(0x10));
    release.join();
    EXPECT_EQ(bus->lastFailure(), DdcBus::Failure::silent);
    // And it lets go itself after each exchange.
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

}  // namespace
}  // namespace lv::test
