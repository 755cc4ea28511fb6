// The menu-bar app as a real process, offscreen, on a rig and a private session bus: the story
// end to end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "bus/private-bus.h"
#include "support/process-runner.h"

namespace lv {
namespace {

class AppProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.rigOK({"reset", "laptop"});
        std::filesystem::create_directories(sandbox.folder().file("config/lumenveil"));
    }

    test::Environment environment() {
        test::Environment env = sandbox.environment();
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        env["QT_QPA_PLATFORM"] = "offscreen";
        return env;
    }

    std::unique_ptr<test::BackgroundProcess> startApp(bool automatic) {
        test::writeFile(sandbox.preferencesPath(), std::string("{\"AutomaticSwitching\": ") +
                                                       (automatic ? "true" : "false") + "}");
        auto app =
            std::make_unique<test::BackgroundProcess>(sandbox.lumenveilArgv({}), environment());
        // Running once the command line finds it.
        EXPECT_TRUE(test::eventually([&] {
            return client({"--keep-screen-on", "off"}).status == 0;
        }));
        return app;
    }

    // The app has read the displays once (it remembers the panel's ID then), so that a toggle
    // acts on what it saw.
    void waitForFirstRead() {
        ASSERT_TRUE(test::eventually(
            [&] {
                return test::readFile(sandbox.preferencesPath()).find("CachedBuiltinDisplayID") !=
                       std::string::npos;
            },
            10000));
    }

    test::ProcessResult client(const std::vector<std::string>& arguments) {
        return test::runProcess(sandbox.lumenveilArgv(arguments), environment());
    }

    // A guardian of this test's app: its ready file lies in this sandbox.
    bool guardianRunning() {
        return test::runProcess(
                   {"/usr/bin/pgrep", "-f", "--", "--ready-file " + sandbox.runtimePath()}, {})
                   .status == 0;
    }

    // The session folder's entries whose names start with one of `prefixes`.
    std::vector<std::string> sessionEntries(const std::vector<std::string>& prefixes = {"worker-"}) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(sandbox.sessionFolder())) {
            std::string name = entry.path().filename();
            for (const std::string& prefix : prefixes) {
                if (name.rfind(prefix, 0) == 0) names.push_back(name);
            }
        }
        return names;
    }

    pid_t guardianPID() {
        std::string out = test::runProcess({"/usr/bin/pgrep", "-f", "--",
                                            "--ready-file " + sandbox.runtimePath()},
                                           {})
                              .out;
        return static_cast<pid_t>(std::atoi(out.c_str()));
    }

    test::PrivateBus bus;
    test::Sandbox sandbox;
};

TEST_F(AppProcessTest, SwitchesAutomaticallyAndRestoresOnQuit) {
    auto app = startApp(true);
    sandbox.rigOK({"plug"});
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    EXPECT_TRUE(guardianRunning());

    // A second copy sees the first and leaves at once.
    EXPECT_EQ(client({}).status, 0);

    EXPECT_EQ(client({"--quit"}).out, "Sent quit to Lumenveil.\n");
    ASSERT_TRUE(app->waitFor(15000)) << "the app ends once the panel is back";
    EXPECT_EQ(app->result().status, 0);
    EXPECT_TRUE(sandbox.panelActive());
}

TEST_F(AppProcessTest, UnpluggingTheLastMonitorBringsThePanelBack) {
    auto app = startApp(true);
    sandbox.rigOK({"plug"});
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    sandbox.rigOK({"unplug", "--all"});
    ASSERT_TRUE(test::eventually([&] { return sandbox.panelActive(); }, 10000));
    client({"--quit"});
    EXPECT_TRUE(app->waitFor(15000));
}

// The app and its guardian both watch for the last monitor going: whatever the moment of the
// unplug against the guardian's checks, the panel is switched on once.
TEST_F(AppProcessTest, OneUnplugMakesOneSwitchOn) {
    auto powerOnRequests = [&] {
        return nlohmann::json::parse(sandbox.rigOK({"show"})).value("powerOnRequests", 0);
    };
    // A switch-on that takes a while, as a compositor's may: the guardian's checks meet it.
    sandbox.rigOK({"set", "delays.powerMs", "900"});
    auto app = startApp(true);
    for (int phaseMs : {0, 250, 500, 750}) {
        sandbox.rigOK({"plug"});
        ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
        // The switch-off has ended (one whose monitor goes before it is confirmed is undone,
        // and the app switches on after it: another story).
        ASSERT_TRUE(test::eventually([&] { return sessionEntries().empty(); }));
        ::usleep(static_cast<useconds_t>(phaseMs) * 1000);
        const int before = powerOnRequests();
        sandbox.rigOK({"unplug", "--all"});
        ASSERT_TRUE(test::eventually([&] { return sandbox.panelActive(); }, 10000));
        ::usleep(2500 * 1000);  // past the guardian's next two checks
        EXPECT_EQ(powerOnRequests() - before, 1) << phaseMs;
    }
    client({"--quit"});
    EXPECT_TRUE(app->waitFor(15000));
}

TEST_F(AppProcessTest, TheGuardianBringsThePanelBackAfterTheAppIsKilled) {
    auto app = startApp(true);
    sandbox.rigOK({"plug"});
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    app->signal(SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return sandbox.panelActive(); }, 10000));
}

TEST_F(AppProcessTest, RestoreWhileTheAppRunsTurnsAutomaticSwitchingOff) {
    auto app = startApp(true);
    sandbox.rigOK({"plug"});
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    EXPECT_EQ(client({"--restore"}).status, 0);
    EXPECT_TRUE(sandbox.panelActive());
    // The app heard it: the panel stays on.
    sandbox.rigOK({"unplug", "--all"});
    sandbox.rigOK({"plug"});
    EXPECT_FALSE(test::eventually([&] { return !sandbox.panelActive(); }, 2000));
    auto stored = nlohmann::json::parse(test::readFile(sandbox.preferencesPath()));
    EXPECT_EQ(stored["AutomaticSwitching"], false);
    client({"--quit"});
    EXPECT_TRUE(app->waitFor(15000));
}

TEST_F(AppProcessTest, ATerminationSignalBringsThePanelBackBeforeTheAppEnds) {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        sandbox.rigOK({"reset", "desk"});
        auto app = startApp(false);
        waitForFirstRead();
        EXPECT_EQ(client({"--toggle"}).status, 0);
        ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000)) << number;
        app->signal(number);
        ASSERT_TRUE(app->waitFor(15000)) << number;
        // The guardian would take a second or more: the panel is on as the app ends.
        EXPECT_TRUE(sandbox.panelActive()) << number;
        EXPECT_EQ(app->result().status, 0) << number;
    }
}

TEST_F(AppProcessTest, OneAppRunsWhetherOrNotItHasASessionBus) {
    test::Environment noBus = environment();
    noBus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + sandbox.folder().file("no-bus");
    const std::string lock = sandbox.runtimePath() + "/lumenveil-" + std::to_string(::getuid()) +
                             ".instance.lock";
    // Read from /proc/locks: trying the lock ourselves could make the app think it taken.
    auto locked = [&] {
        struct stat info {};
        if (::stat(lock.c_str(), &info) != 0) return false;
        const std::string inode = ":" + std::to_string(info.st_ino) + " ";
        return test::readFile("/proc/locks").find(inode) != std::string::npos;
    };

    // With a bus first, then one without: the second leaves at once.
    auto app = startApp(false);
    EXPECT_EQ(test::runProcess(sandbox.lumenveilArgv({}), noBus).status, 0);
    EXPECT_FALSE(app->waitFor(0));
    client({"--quit"});
    ASSERT_TRUE(app->waitFor(15000));

    // Without a bus first, then one with a bus.
    test::BackgroundProcess busless(sandbox.lumenveilArgv({}), noBus);
    ASSERT_TRUE(test::eventually(locked, 10000))
        << (busless.waitFor(0) ? "it ended: " + busless.result().err : "it runs without the lock");
    EXPECT_EQ(client({}).status, 0);
    EXPECT_FALSE(busless.waitFor(0));
    busless.signal(SIGTERM);
    ASSERT_TRUE(busless.waitFor(15000));
    // It said why it shows nothing, and promised only what works without a bus.
    const std::string said = busless.result().err;
    EXPECT_NE(said.find("No session bus answers, so Lumenveil shows no tray icon and lumenveil "
                        "--toggle, --quit and --keep-screen-on cannot reach it;"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("No tray is running"), std::string::npos) << said;
}

TEST_F(AppProcessTest, AGuardiansOwnRestoreLeavesAutomaticSwitchingWorking) {
    auto app = startApp(true);
    sandbox.rigOK({"plug"});
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));

    // The app does not look while the monitor goes: its guardian brings the panel back. (Once
    // the switch-off has ended: one that the unplug meets undoes itself.)
    ASSERT_TRUE(test::eventually([&] { return sessionEntries().empty(); }));
    app->signal(SIGSTOP);
    sandbox.rigOK({"unplug", "--all"});
    ASSERT_TRUE(test::eventually([&] { return sandbox.panelActive(); }, 10000));
    ASSERT_TRUE(test::eventually([&] { return !guardianRunning(); }, 10000));
    app->signal(SIGCONT);

    // That restore is no emergency: no restore request, and a monitor plugged in again is used.
    EXPECT_FALSE(test::eventually(
        [&] { return std::filesystem::exists(sandbox.sessionFolder() + "/restore-request"); },
        3000));
    sandbox.rigOK({"plug"});
    EXPECT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    client({"--quit"});
    EXPECT_TRUE(app->waitFor(15000));
}

TEST_F(AppProcessTest, ALockOnThePreferencesNeverHoldsUpTheApp) {
    sandbox.rigOK({"reset", "desk"});
    auto app = startApp(false);
    waitForFirstRead();
    int holder = ::open((sandbox.preferencesPath() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // Every read stores the panel's ID; none of that may stand between a toggle and the panel.
    EXPECT_EQ(client({"--toggle"}).status, 0);
    EXPECT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    ::usleep(1'000'000);  // the app takes in what its helper did
    EXPECT_EQ(client({"--toggle"}).status, 0);
    EXPECT_TRUE(test::eventually([&] { return sandbox.panelActive(); }, 10000));
    ::close(holder);
    client({"--quit"});
    EXPECT_TRUE(app->waitFor(15000));
}

TEST_F(AppProcessTest, KillingTheAppDuringASwitchOffNeverLeavesThePanelOff) {
    auto entriesOfTheDead = [&] { return sessionEntries({"worker-", "ready-"}); };
    // The kill lands before the guardian starts, while it starts, while the helper switches
    // off (slowly, here), and after.
    for (int afterMs : {0, 60, 250, 500, 900, 2000}) {
        sandbox.rigOK({"reset", "desk"});
        sandbox.rigOK({"set", "delays.topologyMs", "300"});
        auto app = startApp(false);
        waitForFirstRead();
        EXPECT_EQ(client({"--toggle"}).status, 0);
        ::usleep(static_cast<useconds_t>(afterMs) * 1000);
        app->signal(SIGKILL);
        ASSERT_TRUE(app->waitFor(5000));
        EXPECT_TRUE(test::eventually([&] { return sandbox.panelActive() && !guardianRunning(); },
                                     10000))
            << afterMs;
        // And it stays on: nothing left running switches it off later.
        EXPECT_FALSE(test::eventually([&] { return !sandbox.panelActive(); }, 1500)) << afterMs;
    }
    // What the dead left behind goes with the next switch-off.
    sandbox.rigOK({"reset", "desk"});
    auto app = startApp(false);
    waitForFirstRead();
    EXPECT_EQ(client({"--toggle"}).status, 0);
    ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
    client({"--quit"});
    ASSERT_TRUE(app->waitFor(15000));
    EXPECT_EQ(entriesOfTheDead(), std::vector<std::string>{});
}

// A file system with few inodes mounted on the sandbox's runtime folder (root only), which can
// be filled to its last inode and freed again.
class SmallRuntimeFileSystem {
public:
    explicit SmallRuntimeFileSystem(std::string path) : path_(std::move(path)) {
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "nr_inodes=200,mode=0700") == 0;
    }
    ~SmallRuntimeFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallRuntimeFileSystem(const SmallRuntimeFileSystem&) = delete;
    SmallRuntimeFileSystem& operator=(const SmallRuntimeFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // Creates files until no inode is left; true when the last creation failed for that.
    bool fill() {
        for (int n = 0;; ++n) {
            const std::string name = path_ + "/filler-" + std::to_string(n);
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return errno == ENOSPC;
            ::close(fd);
            fillers_.push_back(name);
        }
    }
    void free() {
        for (const std::string& name : fillers_) ::unlink(name.c_str());
        fillers_.clear();
    }

private:
    std::string path_;
    bool mounted_ = false;
    std::vector<std::string> fillers_;
};

// Lowers a process's descriptor limit to the number it keeps open (the fewest seen over a
// second and a half, so that a file it has open for a moment gives it no room): it can open
// nothing more.
void exhaustDescriptors(pid_t pid) {
    std::size_t open = SIZE_MAX;
    for (int sample = 0; sample < 4; ++sample) {
        if (sample > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            ++count;
        }
        open = std::min(open, count);
    }
    const rlimit limit{static_cast<rlim_t>(open), static_cast<rlim_t>(open)};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
}

TEST_F(AppProcessTest, ThePanelComesBackWhen) {
    enum class Event { unplug, killApp, killProcessGroup };
    struct Case {
        const char* when;
        bool fullRuntimeFolder;
        bool appStarved;       // the app's descriptor limit reached
        bool guardianStarved;  // the guardian's
        Event event;
    };
    const Case cases[] = {
        {"the runtime folder has no free inode and the monitor goes", true, false, false,
         Event::unplug},
        {"the runtime folder has no free inode and the app is killed", true, false, false,
         Event::killApp},
        {"the app has no descriptor left and the monitor goes", false, true, false, Event::unplug},
        {"the guardian has no descriptor left and the app is killed", false, false, true,
         Event::killApp},
        {"the app's whole process group is killed", false, false, false,
         Event::killProcessGroup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        sandbox.rigOK({"reset", "laptop"});
        SmallRuntimeFileSystem runtime(sandbox.runtimePath());
        if (c.fullRuntimeFolder && !runtime.mounted()) {
            GTEST_SKIP() << "mounting a file system needs root";
        }
        auto app = startApp(true);
        sandbox.rigOK({"plug"});
        ASSERT_TRUE(test::eventually([&] { return !sandbox.panelActive(); }, 10000));
        ASSERT_TRUE(guardianRunning());

        if (c.fullRuntimeFolder) {
            // Once the switch-off's helper has gone with its log, so that no inode comes free.
            ASSERT_TRUE(test::eventually([&] { return sessionEntries().empty(); }));
            ASSERT_TRUE(runtime.fill());
        }
        if (c.appStarved) exhaustDescriptors(app->pid());
        if (c.guardianStarved) exhaustDescriptors(guardianPID());
        switch (c.event) {
            case Event::unplug: sandbox.rigOK({"unplug", "--all"}); break;
            case Event::killApp: app->signal(SIGKILL); break;
            case Event::killProcessGroup: ::kill(-app->pid(), SIGKILL); break;
        }
        EXPECT_TRUE(test::eventually([&] { return sandbox.panelActive(); }, 15000));
        if (c.event == Event::unplug) {
            client({"--quit"});
            EXPECT_TRUE(app->waitFor(15000)) << "quit ends the app";
        }
        runtime.free();
        EXPECT_FALSE(test::eventually([&] { return !sandbox.panelActive(); }, 2000))
            << "nothing switches it off again";
        EXPECT_TRUE(test::eventually([&] { return !guardianRunning(); }, 10000));
    }
}

}  // namespace
}  // namespace lv
