// Lumenveil as a Debian user gets it: the package made from this build tree (CPack, as
// scripts/package makes it), unpacked into a throwaway root and run from there; the manual pages
// against --help and the rig's usage; the shell completions; the desktop entry and the AppStream
// metadata as the distributions' own validators read them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build-info.h"
#include "bus/private-bus.h"
#include "bus/streamed-process.h"
#include "bus/tray-menu-reader.h"
#include "kde/kwin-desk.h"
#include "support/process-runner.h"
#include "ui/xvfb-server.h"
#include "support/temporary-folder.h"

namespace lv::test {
namespace {

namespace fs = std::filesystem;

// Every tool is run with this small, fixed environment unless a test passes another, and the
// C.UTF-8 locale keeps messages untranslated, so the texts searched for below do not vary with the
// developer's own settings.
const Environment kPlain{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};

std::string source(const std::string& path) { return std::string(SOURCE_DIR) + "/" + path; }

// The hyphen counts, so "--keep-screen-on" and "lumenveil-rig" stay whole. Capitals, digits and
// dots do not, and each ends a run: "Usage:" yields "sage".
bool isWordCharacter(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

// The runs of lower-case letters and hyphens in a text that start with `lead` and then a letter
// ("--" for the long options, "" for the words), each once.
std::set<std::string> wordsIn(const std::string& text, const std::string& lead) {
    std::set<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        if (!isWordCharacter(text[at]) || (at > 0 && isWordCharacter(text[at - 1]))) {
            ++at;
            continue;
        }
        // Takes the longest run from here, so a word is judged whole. "--status, lid" splits into
        // "--status" and "lid".
        std::size_t end = at;
        while (end < text.size() && isWordCharacter(text[end])) ++end;
        const std::string word = text.substr(at, end - at);
        // The size test comes first, as word[lead.size()] needs a character after the lead: a bare
        // "--" is dropped there. With an empty lead the last test looks at the first character, so
        // options and lone hyphens are left out and only plain words remain.
        if (word.rfind(lead, 0) == 0 && word.size() > lead.size() && word[lead.size()] != '-') {
            words.insert(word);
        }
        at = end;
    }
    return words;
}

std::set<std::string> optionsIn(const std::string& text) { return wordsIn(text, "--"); }

// A manual page's section `name` as plain text, its escaped hyphens as hyphens.
std::string manSection(const std::string& page, const std::string& name) {
    const std::string text = readFile(page);
    // The newline in the pattern makes the heading match to its end, so a longer heading that
    // merely starts with the name is not taken. A page without the section gives an empty string,
    // in which a caller finds no words.
    const std::size_t start = text.find(".SH " + name + "\n");
    if (start == std::string::npos) return {};
    // The next heading ends the section. For the page's last section there is none, and npos as
    // the length makes substr take everything to the end.
    const std::size_t end = text.find("\n.SH ", start + 1);
    std::string section = text.substr(start, end == std::string::npos ? end : end - start);
    // Removes only the backslash, so "\-\-set" becomes "--set" after two passes. Without this the
    // options on the page would never equal those in the --help output. Each pass takes out one
    // backslash, so the loop ends.
    for (std::size_t at; (at = section.find("\\-")) != std::string::npos;) section.erase(at, 1);
    return section;
}

TEST(ManualPages, EveryOptionOfHelpAndNoOtherAndEveryRigCommand) {
    const ProcessResult help = runProcess({LUMENVEIL_EXE, "--help"}, kPlain);
    ASSERT_EQ(help.status, 0);
    // Comparing whole sets checks both directions: an option missing from the page fails, and so
    // does one the page still lists after the program dropped it.
    EXPECT_EQ(optionsIn(manSection(source("data/man/lumenveil.1"), "OPTIONS")),
              optionsIn(help.out));

    // The rig's usage names its commands and their words; the page describes each.
    const ProcessResult usage = runProcess({LUMENVEIL_RIG_EXE, "--bogus"}, kPlain);
    const std::string commands = manSection(source("data/man/lumenveil-rig.1"), "COMMANDS");
    // Cuts off whatever the program says before the usage, such as a complaint about the bad
    // option, so that its words are not taken for commands. The text comes from stderr, and substr
    // throws if "Usage:" is absent, which fails the test.
    const std::string usageLine = usage.err.substr(usage.err.find("Usage:"));
    std::set<std::string> words = wordsIn(usageLine, "");
    words.merge(optionsIn(usageLine));
    // A lower bound on what was parsed: with few or no words the loop below would pass without
    // having checked much.
    EXPECT_GT(words.size(), 15u) << usageLine;
    std::set<std::string> described = wordsIn(commands, "");
    described.merge(optionsIn(commands));
    // Checked one way only, since the page's prose naturally holds many words that the usage does
    // not.
    for (const std::string& word : words) {
        // Neither is a command: the first is the program's own name, the second is what wordsIn
        // leaves of "Usage" once the capital is skipped.
        if (word == "lumenveil-rig" || word == "sage") continue;
        EXPECT_TRUE(described.count(word)) << word;
    }
}

TEST(ManualPages, RenderWithoutAWarning) {
    for (const char* page : {"data/man/lumenveil.1", "data/man/lumenveil-rig.1"}) {
        SCOPED_TRACE(page);
        // All warnings are turned on with -ww, and -z suppresses the rendered page. groff can warn
        // and still exit with 0, so stderr has to be empty as well.
        const ProcessResult groff =
            runProcess({"/usr/bin/groff", "-ww", "-man", "-Tutf8", "-z", source(page)}, kPlain);
        EXPECT_EQ(groff.status, 0);
        EXPECT_EQ(groff.err, "");
        // Renders the page through man itself, as a reader would. With cat as the pager nothing
        // waits for a key, and the fixed width makes the layout independent of the terminal.
        const ProcessResult man =
            runProcess({"/usr/bin/man", "-l", source(page)}, {{"PATH", "/usr/bin:/bin"},
                                                              {"MANPAGER", "cat"},
                                                              {"LC_ALL", "C.UTF-8"},
                                                              {"MANWIDTH", "80"}});
        EXPECT_EQ(man.status, 0) << man.err;
        EXPECT_NE(man.out.find("lumenveil"), std::string::npos);
    }
}

// What the bash completion offers for the words typed so far (the last one partial).
std::string bashOffers(const std::string& file, const std::string& function,
                       const std::vector<std::string>& words) {
    // Sets by hand the variables bash fills in before it calls a completion function. For
    // {"lumenveil", "--s"} the script holds COMP_WORDS=( 'lumenveil' '--s' ) and COMP_CWORD=1. The
    // quotes keep an empty last word as an element of its own; a word must not itself contain a
    // single quote.
    std::string script = "source '" + source(file) + "'\nCOMP_WORDS=(";
    for (const std::string& word : words) script += " '" + word + "'";
    // The index points at the last word, the one being completed, so the list of words must not be
    // empty. The function is called without arguments and has to work from these variables alone.
    script += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n" + function +
              "\necho \"${COMPREPLY[*]}\"\n";
    // The echo joins the offers with spaces and ends the line, so the result is "on off\n" for two
    // offers and a bare "\n" for none.
    return runProcess({"/bin/bash", "--norc", "-c", script}, kPlain).out;
}

TEST(Completions, BashOffersOptionsStatesAndRigCommands) {
    struct Case {
        std::vector<std::string> words;
        const char* offered;
    };
    // An empty last word stands for the cursor after a space, where every candidate is offered; a
    // partial one filters them, as "of" leaves only "off". The comparison is of exact text, so the
    // order of the offers counts too, and "\n" asserts that nothing is offered.
    const Case app[] = {
        {{"lumenveil", "--s"}, "--status --set\n"},
        {{"lumenveil", "--set", ""}, "on off\n"},
        {{"lumenveil", "--keep-screen-on", "of"}, "off\n"},
        {{"lumenveil", "--brightness-set", ""}, "\n"},
        {{"lumenveil", "--quit", "--"}, "\n"},
    };
    for (const Case& c : app) {
        EXPECT_EQ(bashOffers("data/completions/bash/lumenveil", "_lumenveil", c.words), c.offered)
            << c.words.back();
    }
    const Case rig[] = {
        {{"lumenveil-rig", "l"}, "lid\n"},
        {{"lumenveil-rig", "lid", ""}, "open closed unknown\n"},
        {{"lumenveil-rig", "reset", "d"}, "desk\n"},
        {{"lumenveil-rig", "plug", "--n"}, "--name --no-framebuffer\n"},
        {{"lumenveil-rig", "plug", "--name", ""}, "\n"},
    };
    for (const Case& c : rig) {
        EXPECT_EQ(bashOffers("data/completions/bash/lumenveil-rig", "_lumenveil_rig", c.words),
                  c.offered)
            << c.words.back();
    }
}

TEST(Completions, EveryShellReadsItsFiles) {
    const std::pair<const char*, const char*> checks[] = {
        {"/bin/bash", "data/completions/bash/lumenveil"},
        {"/bin/bash", "data/completions/bash/lumenveil-rig"},
        {"/usr/bin/zsh", "data/completions/zsh/_lumenveil"},
        {"/usr/bin/fish", "data/completions/fish/lumenveil.fish"},
        {"/usr/bin/fish", "data/completions/fish/lumenveil-rig.fish"},
    };
    for (auto [shell, file] : checks) {
        // With -n the shell parses the file without executing it, so this catches syntax errors,
        // not wrong offers.
        const ProcessResult checked = runProcess({shell, "-n", source(file)}, kPlain);
        EXPECT_EQ(checked.status, 0) << file << ": " << checked.err;
    }
    // fish offers the states after --set, as bash does.
    const ProcessResult fish =
        runProcess({"/usr/bin/fish", "--no-config", "-c",
                    "source " + source("data/completions/fish/lumenveil.fish") +
                        "; complete -C 'lumenveil --set '"},
                   kPlain);
    // fish prints each candidate, a tab and its description. Including the tab in the search keeps
    // a mere "on" inside some description from passing as the offer.
    EXPECT_NE(fish.out.find("on\t"), std::string::npos) << fish.out << fish.err;
    EXPECT_NE(fish.out.find("off\t"), std::string::npos) << fish.out;
}

TEST(Metadata, TheDesktopEntryAndTheAppStreamDataPassTheirValidators) {
    const ProcessResult desktop = runProcess(
        {"/usr/bin/desktop-file-validate", source("data/org.lumenveil.Lumenveil.desktop")}, kPlain);
    EXPECT_EQ(desktop.status, 0) << desktop.out << desktop.err;
    // The validator can print warnings or hints and still exit with 0, so silence is required too.
    EXPECT_EQ(desktop.out, "");
    // With --no-net the validator does not try to reach the links in the metadata, so the result
    // does not depend on a network.
    const ProcessResult appstream =
        runProcess({"/usr/bin/appstreamcli", "validate", "--no-net",
                    source("data/org.lumenveil.Lumenveil.metainfo.xml")},
                   kPlain);
    EXPECT_EQ(appstream.status, 0) << appstream.out << appstream.err;
}

// Builds and unpacks the package anew for each test that uses it, since googletest makes a fresh
// fixture every time. A failed ASSERT in SetUp keeps the test's body from running, so the tests
// may rely on `package` naming a .deb and `root` holding its unpacked tree. Both are paths inside
// `folder`, and the tests run the programs from there.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ProcessResult packed =
            runProcess({CPACK_EXE, "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake", "-B",
                        folder.file("out")},
                       kPlain);
        ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
        for (const auto& entry : fs::directory_iterator(folder.file("out"))) {
            // CPack also leaves its working directory in the output folder, so the package is
            // picked by its extension; the path stays empty if none was made, which the next
            // assertion reports.
            if (entry.path().extension() == ".deb") package = entry.path();
        }
        ASSERT_FALSE(package.empty()) << packed.out;
        root = folder.file("root");
        // Extraction with -x only writes the files below `root`: no maintainer script runs, no
        // dependency is checked and dpkg's database is untouched.
        ASSERT_EQ(runProcess({"/usr/bin/dpkg-deb", "-x", package, root}, kPlain).status, 0);
    }

    TemporaryFolder folder;
    std::string package;
    std::string root;
};

TEST_F(PackageTest, CarriesEverythingAndItsDependencies) {
    // The listing shows paths relative to the package's root with a leading "./", which is why the
    // expected names start that way. The module's directory is a string macro, joined to its
    // neighbours when compiled.
    const ProcessResult listed = runProcess({"/usr/bin/dpkg-deb", "-c", package}, kPlain);
    for (const char* file :
         {"./usr/bin/lumenveil", "./usr/bin/lumenveil-rig",
          "./usr/" LUMENVEIL_MODULE_DIR "/lumenveil-desktop.so",
          "./usr/share/applications/org.lumenveil.Lumenveil.desktop",
          "./usr/share/icons/hicolor/scalable/apps/org.lumenveil.Lumenveil.svg",
          "./usr/share/icons/hicolor/symbolic/apps/org.lumenveil.Lumenveil-symbolic.svg",
          "./usr/share/icons/hicolor/symbolic/apps/org.lumenveil.Lumenveil-off-symbolic.svg",
          "./usr/share/icons/hicolor/symbolic/apps/org.lumenveil.Lumenveil-busy-symbolic.svg",
          "./usr/share/metainfo/org.lumenveil.Lumenveil.metainfo.xml",
          "./usr/share/man/man1/lumenveil.1.gz", "./usr/share/man/man1/lumenveil-rig.1.gz",
          "./usr/share/bash-completion/completions/lumenveil",
          "./usr/share/zsh/vendor-completions/_lumenveil",
          "./usr/share/fish/vendor_completions.d/lumenveil.fish",
          "./usr/share/doc/lumenveil/copyright", "./usr/share/doc/lumenveil/changelog.Debian.gz"}) {
        EXPECT_NE(listed.out.find(file), std::string::npos) << file;
    }
    // Nothing that would switch anything on for every user.
    EXPECT_EQ(listed.out.find("/etc/"), std::string::npos);

    // Asked for two fields, dpkg-deb puts each field's name before its value, and the "Recommends:
    // " search below relies on that.
    const ProcessResult control =
        runProcess({"/usr/bin/dpkg-deb", "-f", package, "Depends", "Recommends"}, kPlain);
    EXPECT_NE(control.out.find("libqt6widgets6"), std::string::npos) << control.out;
    EXPECT_NE(control.out.find("qt6-wayland"), std::string::npos) << control.out;
    // The leading comma and space pin the start of the name, so "libddcutil" cannot stand in for
    // "ddcutil"; they also require that it is not the first entry.
    EXPECT_NE(control.out.find(", ddcutil"), std::string::npos) << "its udev rule: " << control.out;
    EXPECT_NE(control.out.find("libc6"), std::string::npos) << control.out;
    EXPECT_NE(control.out.find("Recommends: libddcutil"), std::string::npos) << control.out;
}

// `apt install ./lumenveil_*.deb` on a fresh Debian 12: simulated from a system with nothing
// installed (an empty status file), apt finds every dependency, and what they need, in the
// machine's package lists. Nothing is installed.
TEST_F(PackageTest, AptTakesItOnASystemWithNothingInstalled) {
    writeFile(folder.file("status"), "");
    const ProcessResult simulated =
        runProcess({"/usr/bin/apt-get", "--simulate", "-o",
                    "Dir::State::status=" + folder.file("status"), "install", package},
                   kPlain, 60000);
    EXPECT_EQ(simulated.status, 0) << simulated.out << simulated.err;
    for (const char* installed : {"lumenveil", "libqt6svg6", "qt6-wayland", "libqt6widgets6"}) {
        // The newline before and the space after pin a whole package name on an "Inst" line, so
        // "lumenveil" is not satisfied by a longer name or by a mention elsewhere in the output.
        EXPECT_NE(simulated.out.find(std::string("\nInst ") + installed + " "), std::string::npos)
            << installed << " in\n" << simulated.out;
    }
}

TEST_F(PackageTest, TheInstalledProgramsRunFromTheirInstalledPlaces) {
    const std::string lumenveil = root + "/usr/bin/lumenveil";
    Sandbox sandbox;
    EXPECT_EQ(runProcess({lumenveil, "--version"}, sandbox.environment()).out, "Lumenveil 0.1.0\n");
    const ProcessResult help = runProcess({lumenveil, "--help"}, sandbox.environment());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--status"), std::string::npos);
    // The rig and the app are given the same sandbox environment, so this has to come before
    // --status, whose answer is then checked against the laptop that was just set up.
    EXPECT_EQ(
        runProcess({root + "/usr/bin/lumenveil-rig", "reset", "laptop"}, sandbox.environment())
            .status,
        0);
    const ProcessResult status = runProcess({lumenveil, "--status"}, sandbox.environment());
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(nlohmann::json::parse(status.out)["builtinActive"], true);

    // The app finds its desktop module where the package put it, and answers.
    PrivateBus bus;
    // The same sandbox, now with a session bus of its own and no need for a display. The app and
    // the commands that talk to it must share this environment, or they would not meet on the bus.
    Environment env = sandbox.environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    env["QT_QPA_PLATFORM"] = "offscreen";
    BackgroundProcess app({lumenveil}, env);
    // The app needs a moment before it can answer, so the command is repeated until it exits with
    // 0. That success is also the proof that the running app can be reached.
    EXPECT_TRUE(eventually(
        [&] {
            return runProcess({lumenveil, "--keep-screen-on", "off"}, env).status == 0;
        },
        10000))
        << "the installed app never answered";
    EXPECT_EQ(runProcess({lumenveil, "--quit"}, env).status, 0);
    // Fatal on a timeout, because the exit status read next is only meaningful once the app has
    // ended.
    ASSERT_TRUE(app.waitFor(15000));
    const ProcessResult ended = app.result();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

// The packages of a Depends field, alternatives included, without their versions.
std::set<std::string> packageNames(const std::string& field) {
    std::set<std::string> names;
    std::string name;
    bool inVersion = false;
    // The added comma ends the last name, which would otherwise never be inserted.
    for (char c : field + ",") {
        if (c == '(') inVersion = true;
        if (c == ')') inVersion = false;
        // The closing bracket has already cleared inVersion by now, so it needs its own test to
        // stay out of the next name.
        if (inVersion || c == ')') continue;
        if (c == ',' || c == '|' || c == ' ' || c == '\n') {
            // Separators often come in a row, as in ", " or " | ", so an empty name is normal here
            // and is passed over.
            if (!name.empty()) names.insert(name);
            name.clear();
        } else {
            name += c;
        }
    }
    return names;
}

// The Qt plugins a process has mapped.
std::set<std::string> loadedPlugins(pid_t pid) {
    std::set<std::string> plugins;
    // Works only while the process is alive, as its maps file goes with it. A library is mapped in
    // several segments, one line each; the set reduces them to one path.
    for (const std::string& line : lines(readFile("/proc/" + std::to_string(pid) + "/maps"))) {
        // The columns before the path (addresses, permissions, offset, device, inode) contain no
        // slash, so the first one starts the path. Anonymous mappings have none and are skipped.
        const std::size_t path = line.find('/');
        if (path != std::string::npos && line.find("/qt6/plugins/", path) != std::string::npos)
            plugins.insert(line.substr(path));
    }
    return plugins;
}

// The installed app in a session: its tray item's pictures, as a tray reads them, and the Qt
// plugins it has mapped once it answers.
struct StartedApp {
    // Stays null when the item never registers or the property cannot be read, which the caller's
    // is_array() check turns into a failure.
    nlohmann::json iconPixmaps;
    std::set<std::string> plugins;
};
// Checks with EXPECT rather than ASSERT throughout, since a fatal assertion needs a void function
// and would also skip the shutdown at the end. The environment must hold DBUS_SESSION_BUS_ADDRESS,
// or at() throws.
StartedApp startInstalledApp(const std::string& root, Environment env) {
    StartedApp started;
    const std::string bus = env.at("DBUS_SESSION_BUS_ADDRESS");
    StreamedProcess watcher({FAKE_STATUS_NOTIFIER_WATCHER_EXE}, {{"DBUS_SESSION_BUS_ADDRESS", bus}});
    // Waiting for this line before the app starts makes sure a tray is there for the item to
    // register with.
    EXPECT_EQ(watcher.readLine(), "ready");
    const std::string lumenveil = root + "/usr/bin/lumenveil";
    BackgroundProcess app({lumenveil}, env);
    // The watcher's next line names the bus service of the item that registered, which is then the
    // address for reading its property.
    const std::optional<std::string> service = watcher.readLine();
    EXPECT_TRUE(service) << "the item never registered with the tray";
    EXPECT_TRUE(eventually(
        [&] { return runProcess({lumenveil, "--keep-screen-on", "off"}, env).status == 0; },
        10000))
        << "the installed app never answered";
    if (service) {
        const TrayMenuReader tray(bus, BUSCTL_EXE);
        const std::optional<nlohmann::json> pixmaps = tray.call(
            {"get-property", *service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
             "IconPixmap"});
        if (pixmaps) started.iconPixmaps = pixmaps->at("data");
    }
    // Taken after the app has answered, so that its start-up plugins are mapped, and before
    // --quit, after which there would be no process to look at.
    started.plugins = loadedPlugins(app.pid());
    EXPECT_EQ(runProcess({lumenveil, "--quit"}, env).status, 0);
    EXPECT_TRUE(app.waitFor(15000));
    return started;
}

// The installed app starts with its icons on an X server, in a Wayland session without Xwayland
// (KWin's) and offscreen, and every plugin it loads there comes from a package it depends on
// (the test machine has them all, so its pictures alone would not show a missing one): the tray
// gets square pictures of the drawn icon (without Qt's SVG plugin, the app's name squashed to
// 16x4), and each plugin is traced to its package with dpkg.
TEST_F(PackageTest, StartsWithItsIconsOnX11AndWaylandFromPluginsOfItsDependencies) {
    // With a single field, dpkg-deb prints the value alone, so no "Depends:" gets into the names.
    const std::set<std::string> depends =
        packageNames(runProcess({"/usr/bin/dpkg-deb", "-f", package, "Depends"}, kPlain).out);
    // The X server and KWin are started once and serve the whole loop, while the sandbox and the
    // private bus are new for each platform, so no state or tray item carries over.
    XvfbServer xvfb;
    KWinDesk kwin(1);
    for (const char* platform : {"xcb", "wayland", "offscreen"}) {
        SCOPED_TRACE(platform);
        Sandbox sandbox;
        PrivateBus bus;
        Environment env;
        if (std::string(platform) == "wayland") {
            // As Qt chooses its platform in such a session, no X server anywhere.
            env = kwin.environment();
            // With a DISPLAY set, Qt could fall back to X11 and the app would start without the
            // Wayland plugin that this case is about.
            ASSERT_EQ(env.count("DISPLAY"), 0u);
            env.erase("QT_QPA_PLATFORM");
            env["XDG_SESSION_TYPE"] = "wayland";
        } else {
            ASSERT_EQ(runProcess({root + "/usr/bin/lumenveil-rig", "reset", "desk"},
                                 sandbox.environment())
                          .status,
                      0);
            env = sandbox.environment();
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
            // Names the platform outright, so the offscreen case does not use the X server even
            // though DISPLAY is set for it too.
            env["QT_QPA_PLATFORM"] = platform;
            env["DISPLAY"] = xvfb.display();
        }
        const StartedApp started = startInstalledApp(root, env);

        // Fatal, because the loop below would otherwise run over nothing and pass.
        ASSERT_TRUE(started.iconPixmaps.is_array() && !started.iconPixmaps.empty())
            << "no pictures in the tray: " << started.iconPixmaps.dump();
        // Each picture is width, height and pixel bytes, as the StatusNotifierItem protocol has
        // it, with four bytes to a pixel: 16x16 needs 1024. The 16x4 picture of a squashed name
        // fails the square test.
        for (const nlohmann::json& picture : started.iconPixmaps) {
            const int width = picture.at(0), height = picture.at(1);
            EXPECT_EQ(width, height) << "a square icon, not a word";
            EXPECT_GE(width, 16);
            EXPECT_EQ(picture.at(2).size(), static_cast<std::size_t>(width) * height * 4);
        }
        EXPECT_FALSE(started.plugins.empty()) << "no plugin at all: not even the platform's";
        // Left open at the end, since the Wayland plugins carry a suffix after "libqwayland". The
        // check shows which platform really drew the app, so a silent fallback to another cannot
        // pass.
        const std::string platformPlugin = std::string("/platforms/libq") +
                                           (std::string(platform) == "xcb" ? "xcb" : platform);
        EXPECT_TRUE(std::any_of(started.plugins.begin(), started.plugins.end(),
                                [&](const std::string& plugin) {
                                    return plugin.find(platformPlugin) != std::string::npos;
                                }))
            << "drawn through " << platformPlugin;
        for (const std::string& plugin : started.plugins) {
            // Looks the file up in the test machine's dpkg database, so a plugin that belongs to
            // no installed package fails here.
            const ProcessResult owner = runProcess({"/usr/bin/dpkg", "-S", plugin}, kPlain);
            ASSERT_EQ(owner.status, 0) << plugin << ": " << owner.err;
            // dpkg answers "package: path" or "package:amd64: path"; cutting at the first colon
            // gives the bare name in both forms.
            const std::string name = owner.out.substr(0, owner.out.find(':'));
            // Only packages named in the Depends field itself count. A plugin that arrives merely
            // through a dependency of a dependency fails.
            EXPECT_TRUE(depends.count(name)) << plugin << " comes from " << name;
        }
    }
}

}  // namespace
}  // namespace lv::test
