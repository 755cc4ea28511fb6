// --toggle, --quit, --keep-screen-on and the notice of --restore, through the built executable,
// heard on a private session bus by a stand-in for the running app.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bus/private-bus.h"
#include "bus/streamed-process.h"
#include "support/process-runner.h"

namespace lv {
namespace {

using Arguments = std::vector<std::string>;

constexpr const char* kNotRunning = "Lumenveil is not running. Open the app first.\n";
constexpr const char* kBadKeepScreenOn = "Expected --keep-screen-on on or off\n";
constexpr const char* kRestored = "Built-in display restored.\n";

std::string notification(const std::string& word) {
    return "org.lumenveil.Lumenveil." + word;
}

std::string describe(const Arguments& arguments) {
    std::string text;
    for (const std::string& argument : arguments) text += "[" + argument + "]";
    return text;
}

// A sandbox whose commands find the session bus at `busAddress`; without one, they look in
// their runtime folder as a user session would.
class World {
  public:
    explicit World(std::optional<std::string> busAddress) : environment_(sandbox_.environment()) {
        if (busAddress) environment_["DBUS_SESSION_BUS_ADDRESS"] = *busAddress;
    }

    const test::Sandbox& sandbox() const { return sandbox_; }
    const test::Environment& environment() const { return environment_; }

    test::ProcessResult lumenveil(const Arguments& arguments) const {
        Arguments argv{LUMENVEIL_EXE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::runProcess(argv, environment_);
    }

    // A desk with its monitor and the panel switched off, as the app leaves it.
    void panelOff() const {
        sandbox_.rigOK({"reset", "desk"});
        sandbox_.rigOK({"set", "displays.0.online", "false"});
        sandbox_.rigOK({"set", "displays.0.active", "false"});
    }

    // Unlike a plain look, a status that cannot be read fails the test.
    bool panelActive() const {
        test::ProcessResult status = lumenveil({"--builtin-id", "1", "--status"});
        if (status.status != 0) throw std::runtime_error("--status failed: " + status.err);
        return nlohmann::json::parse(status.out).at("builtinActive").get<bool>();
    }

    nlohmann::json preferences() const {
        return nlohmann::json::parse(test::readFile(sandbox_.preferencesPath()));
    }

  private:
    test::Sandbox sandbox_;
    test::Environment environment_;
};

// The stand-in for the running app: it owns the application's bus name (unless it only
// listens) and reports each notification it hears; it exits after `count` of them.
class FakeApp {
  public:
    FakeApp(const test::PrivateBus& bus, int count, bool ownsName = true)
        : process_(ownsName ? Arguments{FAKE_APP_EXE, std::to_string(count)}
                            : Arguments{FAKE_APP_EXE, std::to_string(count), "--listen-only"},
                   {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}) {
        if (std::optional<std::string> line = process_.readLine(); line != "ready") {
            throw std::runtime_error("The fake app did not start: " + line.value_or("(nothing)"));
        }
    }

    // The next notification heard, or "(nothing)". After one wait in vain it waits no more,
    // so that a command that posts nothing fails its test once, not once per line.
    std::string heard() {
        std::optional<std::string> line = silent_ ? std::nullopt : process_.readLine();
        silent_ = !line;
        return line.value_or("(nothing)");
    }

    // Its exit status once it has heard all it waited for; killed if it has gone silent.
    int waitForExit() {
        if (silent_) process_.kill();
        return process_.waitForExit();
    }

  private:
    test::StreamedProcess process_;
    bool silent_ = false;
};

// The ways of finding no session bus at all.
struct NoBus {
    const char* name;
    std::function<std::optional<std::string>(const test::TemporaryFolder&)> address;
};

// A socket file that nobody listens on any more, as a crashed bus leaves behind.
std::string staleSocket(const test::TemporaryFolder& folder) {
    const std::string path = folder.file("stale-bus");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot make a stale socket");
    }
    ::close(fd);
    return path;
}

// A bus that takes connections and never answers, as a stopped or wedged daemon does.
class SilentBus {
  public:
    explicit SilentBus(const std::string& path) : path_(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) ||
            ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot make a silent bus");
        }
    }
    ~SilentBus() { hangUp(); }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    std::string address() const { return "unix:path=" + path_; }
    // Drops every waiting connection: their clients see the bus go away.
    void hangUp() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

const NoBus kNoBus[] = {
    {"address of a missing socket",
     [](const test::TemporaryFolder& folder) -> std::optional<std::string> {
         return "unix:path=" + folder.file("no-such-bus");
     }},
    {"address of a socket nobody listens on",
     [](const test::TemporaryFolder& folder) -> std::optional<std::string> {
         return "unix:path=" + staleSocket(folder);
     }},
    {"no address and no bus in the runtime folder",
     [](const test::TemporaryFolder&) -> std::optional<std::string> { return std::nullopt; }},
};

void expectNotRunning(const test::ProcessResult& result, const std::string& context) {
    EXPECT_EQ(result.status, 1) << context;
    EXPECT_EQ(result.out, "") << context;
    EXPECT_EQ(result.err, kNotRunning) << context;
}

void expectRestored(const World& world, const test::ProcessResult& result,
                    const std::string& context) {
    EXPECT_EQ(result.status, 0) << context << ": " << result.err;
    EXPECT_EQ(result.out, kRestored) << context;
    EXPECT_EQ(result.err, "") << context;
    EXPECT_TRUE(world.panelActive()) << context;
    EXPECT_EQ(world.preferences().value("AutomaticSwitching", nlohmann::json()),
              nlohmann::json(false))
        << context;
}

const Arguments kUnsentCommands[] = {{"--toggle"},
                                     {"--quit"},
                                     {"--keep-screen-on", "on"},
                                     {"--toggle", "--quit"},
                                     {"--brightness-up", "--fine"}};

TEST(RemoteCommands, WithoutTheAppNothingIsPostedAndTheClientFails) {
    test::PrivateBus bus;
    // Hears everything on the bus without owning the application's name: not an app.
    FakeApp listener(bus, 1, /*ownsName=*/false);
    World world(bus.address());
    for (const Arguments& command : kUnsentCommands) {
        expectNotRunning(world.lumenveil(command), describe(command));
    }
    // --restore posts whether or not an app runs: if a failed command had posted, the
    // listener would have heard that first.
    world.panelOff();
    expectRestored(world, world.lumenveil({"--restore"}), "--restore");
    EXPECT_EQ(listener.heard(), notification("restore"));
    EXPECT_EQ(listener.waitForExit(), 0);
}

TEST(RemoteCommands, WithoutAnyBusTheAppCountsAsNotRunning) {
    for (const NoBus& situation : kNoBus) {
        test::TemporaryFolder folder;
        World world(situation.address(folder));
        for (const Arguments& command : kUnsentCommands) {
            expectNotRunning(world.lumenveil(command), situation.name + describe(command));
        }
    }
}

TEST(RemoteCommands, KeepScreenOnTakesOnlyOnOrOff) {
    const Arguments bad[] = {
        {"--keep-screen-on"},
        {"--keep-screen-on", "ON"},
        {"--keep-screen-on", "yes"},
        {"--keep-screen-on", "1"},
        {"--keep-screen-on", ""},
        {"--quit", "--keep-screen-on", "Off"},
        {"--toggle", "--keep-screen-on"},        // no value: --toggle does not step in
        {"--keep-screen-on", "--toggle", "on"},  // the value is whatever follows, options too
    };
    auto expectRejected = [&](const World& world, const std::string& situation) {
        for (const Arguments& command : bad) {
            test::ProcessResult result = world.lumenveil(command);
            EXPECT_EQ(result.status, 2) << situation << describe(command);
            EXPECT_EQ(result.out, "") << situation << describe(command);
            EXPECT_EQ(result.err, kBadKeepScreenOn) << situation << describe(command);
        }
    };

    test::PrivateBus bus;
    {
        FakeApp app(bus, 1);
        World world(bus.address());
        expectRejected(world, "app running");
        // The first notification the app hears is the one sent after the rejected commands.
        EXPECT_EQ(world.lumenveil({"--quit"}).out, "Sent quit to Lumenveil.\n");
        EXPECT_EQ(app.heard(), notification("quit"));
        EXPECT_EQ(app.waitForExit(), 0);
    }
    expectRejected(World(bus.address()), "no app");
    test::TemporaryFolder folder;
    expectRejected(World(kNoBus[0].address(folder)), "no bus");
}

TEST(RemoteCommands, FineGoesWithABrightnessStepOnly) {
    test::PrivateBus bus;
    FakeApp app(bus, 1);
    World world(bus.address());
    for (const Arguments& command : {Arguments{"--fine"}, Arguments{"--toggle", "--fine"}}) {
        test::ProcessResult result = world.lumenveil(command);
        EXPECT_EQ(result.status, 2) << describe(command);
        EXPECT_EQ(result.err, "Expected --brightness-up or --brightness-down with --fine\n")
            << describe(command);
    }
    EXPECT_EQ(world.lumenveil({"--quit"}).out, "Sent quit to Lumenveil.\n");
    EXPECT_EQ(app.heard(), notification("quit")) << "nothing was sent before";
    EXPECT_EQ(app.waitForExit(), 0);
}

TEST(RemoteCommands, EachCommandReachesTheRunningAppOnce) {
    struct Case {
        Arguments arguments;
        std::string word;
    };
    const Case cases[] = {
        {{"--toggle"}, "toggle"},
        {{"--quit"}, "quit"},
        {{"--keep-screen-on", "on"}, "keep-screen-on-on"},
        {{"--keep-screen-on", "off"}, "keep-screen-on-off"},
        {{"--toggle", "--keep-screen-on", "off"}, "keep-screen-on-off"},
        {{"--keep-screen-on", "on", "--quit"}, "keep-screen-on-on"},
        {{"--keep-screen-on", "off", "--keep-screen-on", "on"}, "keep-screen-on-off"},
        {{"--toggle", "--quit"}, "toggle"},
        {{"--quit", "--toggle"}, "toggle"},
        // Remote commands come before --restore, which then does not run.
        {{"--restore", "--toggle"}, "toggle"},
        {{"--toggle"}, "toggle"},  // a repeat is sent again
        // A compositor's key bindings run these: each press is a step of the running app.
        {{"--brightness-up"}, "brightness-up"},
        {{"--brightness-down"}, "brightness-down"},
        {{"--brightness-down", "--fine"}, "brightness-down-fine"},
        {{"--fine", "--brightness-up"}, "brightness-up-fine"},
        {{"--brightness-up", "--quit"}, "brightness-up"},
    };
    test::PrivateBus bus;
    FakeApp app(bus, static_cast<int>(std::size(cases)));
    World world(bus.address());
    world.panelOff();
    for (const Case& c : cases) {
        test::ProcessResult result = world.lumenveil(c.arguments);
        EXPECT_EQ(result.status, 0) << describe(c.arguments) << ": " << result.err;
        EXPECT_EQ(result.out, "Sent " + c.word + " to Lumenveil.\n") << describe(c.arguments);
        EXPECT_EQ(result.err, "") << describe(c.arguments);
        // One notification per command: a second one would show up in place of the next.
        EXPECT_EQ(app.heard(), notification(c.word)) << describe(c.arguments);
    }
    EXPECT_EQ(app.waitForExit(), 0);
    EXPECT_FALSE(world.panelActive());
    EXPECT_FALSE(std::filesystem::exists(world.sandbox().preferencesPath()));
}

TEST(RemoteCommands, FindTheBusInTheRuntimeFolderWithoutAnAddress) {
    World world(std::nullopt);
    test::PrivateBus bus(world.sandbox().runtimePath() + "/bus");
    FakeApp app(bus, 1);
    test::ProcessResult result = world.lumenveil({"--keep-screen-on", "on"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Sent keep-screen-on-on to Lumenveil.\n");
    EXPECT_EQ(app.heard(), notification("keep-screen-on-on"));
    EXPECT_EQ(app.waitForExit(), 0);
}

TEST(RestoreCommand, TellsTheRunningAppAndStillRestoresThePanel) {
    test::PrivateBus bus;
    FakeApp app(bus, 1);
    World world(bus.address());
    world.panelOff();
    std::filesystem::create_directories(world.sandbox().folder().file("config/lumenveil"));
    test::writeFile(world.sandbox().preferencesPath(), R"({"AutomaticSwitching": true})");

    expectRestored(world, world.lumenveil({"--restore"}), "--restore");
    EXPECT_EQ(app.heard(), notification("restore"));
    EXPECT_EQ(app.waitForExit(), 0);
}

TEST(RestoreCommand, GoesOnWithoutAnyBus) {
    for (const NoBus& situation : kNoBus) {
        test::TemporaryFolder folder;
        World world(situation.address(folder));
        world.panelOff();
        expectRestored(world, world.lumenveil({"--restore"}), situation.name);
    }
}

TEST(RestoreCommand, DoesNotWaitForABusThatNeverAnswers) {
    test::TemporaryFolder folder;
    SilentBus bus(folder.file("silent-bus"));
    World world(bus.address());
    world.panelOff();
    test::BackgroundProcess restore(world.sandbox().lumenveilArgv({"--restore"}),
                                    world.environment());
    // The emergency restore must bring the panel back while the bus still says nothing.
    const auto patience = static_cast<int>(std::chrono::milliseconds(test::kPatience).count());
    bool restoredMeanwhile =
        test::eventually([&] { return world.sandbox().panelActive(); }, patience);
    bus.hangUp();
    test::ProcessResult result = restore.result();
    EXPECT_TRUE(restoredMeanwhile);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kRestored);
}

}  // namespace
}  // namespace lv
