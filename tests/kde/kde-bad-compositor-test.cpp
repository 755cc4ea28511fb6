// The KDE stack against a KWin that misbehaves (tests/kde/fake-kwin, served from KWin's output
// protocols): a laptop's real connector names and EDIDs, a monitor whose EDID is garbage, a
// configuration answered "failed", and a compositor that goes away mid-change. Each is one
// sentence, and the panel is never left off.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "kde/kwin-desk.h"

namespace lv::test {
namespace {

class FakeKWin {
public:
    explicit FakeKWin(std::vector<std::string> options = {})
        : logind_(startFakeLogind(systemBus_)) {
        ::mkdir(folder_.file("runtime").c_str(), 0700);
        std::vector<std::string> argv{FAKE_KWIN_EXE, socket()};
        argv.insert(argv.end(), options.begin(), options.end());
        kwin_ = std::make_unique<StreamedProcess>(argv, Environment{}, log());
        if (kwin_->readLine() != "ready") throw std::runtime_error("fake-kwin did not start");
    }

    std::string socket() const { return folder_.file("runtime/fake-kwin"); }
    std::string log() const { return folder_.file("fake-kwin.log"); }  // its standard error

    ProcessResult lumenveil(const std::vector<std::string>& arguments) const {
        Environment env = sandbox.environment();
        env["LUMENVEIL_STACK"] = "kde";
        env["WAYLAND_DISPLAY"] = socket();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus_.address();
        env.erase("DISPLAY");
        return runProcess(sandbox.lumenveilArgv(arguments), env);
    }
    nlohmann::json status() const { return statusOf(lumenveil({"--status"})); }
    void signal(int number) const { ::kill(kwin_->pid(), number); }
    // Plasma's own tool against the fake, sending `arguments`.
    void kscreenDoctor(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), KSCREEN_DOCTOR_EXE);
        runProcess(arguments,
                   {{"PATH", "/usr/bin:/bin"},
                    {"HOME", folder_.path()},
                    {"XDG_RUNTIME_DIR", folder_.file("runtime")},
                    {"QT_QPA_PLATFORM", "wayland"},
                    {"WAYLAND_DISPLAY", socket()}},
                   10000);
    }

    Sandbox sandbox;

private:
    TemporaryFolder folder_;
    PrivateBus systemBus_;
    std::unique_ptr<StreamedProcess> logind_;
    std::unique_ptr<StreamedProcess> kwin_;
};

TEST(KdeBadCompositorTest, ALaptopsConnectorNamesAndEdidsNeedNoPreferences) {
    FakeKWin kwin;
    nlohmann::json status = kwin.status();
    EXPECT_NE(status["builtinID"], 0) << "eDP-1 is the panel";
    EXPECT_EQ(status["externalCount"], 1) << "HDMI-A-1 has an EDID";
    EXPECT_EQ(status["canDisable"], true);
    ProcessResult off = kwin.lumenveil({"--set", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(kwin.status()["builtinActive"], false);
    ProcessResult on = kwin.lumenveil({"--set", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(kwin.status()["builtinActive"], true);
}

// The fake refuses what KWin 5.27 refuses, so that the fast tests meet KWin's own rules: here a
// configuration that leaves no output enabled, sent by Plasma's own tool to both.
TEST(KdeBadCompositorTest, TheFakeRefusesWhatKWinRefuses) {
    KWinDesk desk;
    desk.kscreenDoctor({"output.Virtual-0.disable", "output.Virtual-1.disable"});
    std::vector<SeenOutput> real = desk.outputs();
    ASSERT_EQ(real.size(), 2u);
    for (const SeenOutput& output : real) EXPECT_TRUE(output.enabled) << "KWin: " << output.name;

    // The fake says why, in KWin's words, and changes nothing (what it takes, it applies:
    // ALaptopsConnectorNamesAndEdidsNeedNoPreferences switches).
    FakeKWin kwin;
    kwin.kscreenDoctor({"output.eDP-1.disable", "output.HDMI-A-1.disable"});
    EXPECT_EQ(readFile(kwin.log()),
              "fake-kwin: Disabling all outputs through configuration changes is not allowed\n");
    nlohmann::json status = kwin.status();
    EXPECT_EQ(status["builtinActive"], true);
    EXPECT_EQ(status["externalCount"], 1) << "the monitor stays enabled too";
}

// A KWin that is stopped (SIGSTOP, a hung frame) never answers: every role says so in time
// instead of waiting for ever.
TEST(KdeBadCompositorTest, AKWinThatDoesNotAnswerIsSaidAsSuch) {
    FakeKWin kwin;
    kwin.signal(SIGSTOP);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--status"}, {"--set", "off"}, {"--restore"}}) {
        ProcessResult result = kwin.lumenveil(arguments);
        EXPECT_EQ(result.status, 1) << arguments[0];
        EXPECT_FALSE(result.timedOut) << arguments[0];
        EXPECT_NE(result.err.find("KWin did not answer in time (it may be busy or stopped). Try "
                                  "again in a moment.\n"),
                  std::string::npos)
            << arguments[0] << ": " << result.err;
    }
    kwin.signal(SIGCONT);
    EXPECT_EQ(kwin.status()["builtinActive"], true);
}

TEST(KdeBadCompositorTest, AGarbageEdidIsNoMonitorToSwitchFor) {
    FakeKWin kwin({"--garbage-edid"});
    nlohmann::json status = kwin.status();
    EXPECT_EQ(status["externalCount"], 0);
    EXPECT_EQ(status["canDisable"], false);
    ProcessResult off = kwin.lumenveil({"--set", "off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(lines(off.err).size(), 1u) << off.err;
    EXPECT_EQ(kwin.status()["builtinActive"], true);
}

// A compositor that pauses as the switch-off arrives, and carries it out once it goes on: the
// outcome was unknown, so the panel's remembered layout is kept, no sentence said the change was
// stopped, and the restore afterwards finds its way back.
TEST(KdeBadCompositorTest, AnUnansweredSwitchOffKeepsItsMemoryAndSaysItMayStillHappen) {
    FakeKWin kwin({"--pause-on-apply", "16"});
    const std::string memory = kwin.sandbox.sessionFolder() + "/panel-layout";
    ProcessResult off = kwin.lumenveil({"--set", "off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.err.find("stopped"), std::string::npos) << off.err;
    EXPECT_NE(off.err.find("may still happen"), std::string::npos) << off.err;
    struct stat info {};
    EXPECT_EQ(::stat(memory.c_str(), &info), 0) << "the panel's layout is remembered";
    // The compositor goes on and switches the panel off after all.
    ASSERT_TRUE(eventually([&] { return kwin.status()["builtinActive"] == false; }, 10000));
    ProcessResult restored = kwin.lumenveil({"--restore"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(kwin.status()["builtinActive"], true);
    EXPECT_NE(::stat(memory.c_str(), &info), 0) << "forgotten once the panel is back";
}

TEST(KdeBadCompositorTest, ARefusedConfigurationIsOneSentenceAndThePanelStaysOn) {
    FakeKWin kwin({"--fail-apply"});
    ProcessResult off = kwin.lumenveil({"--set", "off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.out, "");
    // 3: KWin's "failed".
    EXPECT_EQ(off.err,
              "KDE did not confirm the screen-off change (panel call 0xe00002d8, layout 3, IO "
              "power state 2, topology off 0). The built-in screen was restored.\n");
    EXPECT_EQ(kwin.status()["builtinActive"], true);
}

TEST(KdeBadCompositorTest, ACompositorThatLeavesMidChangeIsOneSentence) {
    FakeKWin kwin({"--leave-on-apply"});
    ProcessResult off = kwin.lumenveil({"--set", "off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.out, "");
    // 1: the compositor went away; the restore that follows cannot reach it either.
    EXPECT_EQ(off.err,
              "Could not turn the built-in screen off (panel 0xe00002d8, layout 1). KDE has not "
              "confirmed that the built-in screen is restored (panel 0xe00002f0, layout 1001). "
              "Try the restore shortcut again or close and reopen the lid.\n");
}

}  // namespace
}  // namespace lv::test
