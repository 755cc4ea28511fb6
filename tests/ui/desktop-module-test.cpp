// lumenveil-desktop.so as the menu-bar role sees it: found from the executable's folder in a
// build tree or an installed tree, refused with one sentence otherwise, and its table working.

#include "platform/desktop/desktop-module-loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include "build-info.h"
#include "support/temporary-folder.h"
#include "ui/xvfb-server.h"

namespace lv {
namespace {

namespace fs = std::filesystem;

// Comes from the build as a macro. The loader tests copy this file into temporary trees, while the
// later tests load it straight from its own folder.
const std::string kModule = LUMENVEIL_DESKTOP_MODULE;

TEST(DesktopModuleLoader, FindsTheModuleInABuildTreeOrAnInstalledTree) {
    struct Layout {
        const char* name;
        // Joined to the prefix as a relative path; in the build layout it is the same folder as
        // the executable's.
        const char* folder;  // where the module lies, under the prefix
    };
    for (const Layout& layout :
         {Layout{"build tree", "bin"}, Layout{"installed tree", LUMENVEIL_MODULE_DIR}}) {
        SCOPED_TRACE(layout.name);
        test::TemporaryFolder prefix;
        fs::create_directories(prefix.file("bin"));
        fs::create_directories(prefix.file(layout.folder));
        std::string placed = prefix.file(layout.folder) + "/lumenveil-desktop.so";
        fs::copy_file(kModule, placed);

        // Both layouts pass only the bin folder, so in the installed one the loader has to find
        // its way from there to the module folder under the same prefix.
        DesktopModuleLoad load = loadDesktopModule(prefix.file("bin"));
        // Fatal, because the lines below read through the pointer; the loader's own sentence is
        // printed as the reason.
        ASSERT_NE(load.module, nullptr) << load.error;
        EXPECT_EQ(load.path, placed);
        EXPECT_EQ(load.error, "");
        EXPECT_EQ(load.module->interface, kDesktopModuleInterface);
        EXPECT_NE(load.module->createMainLoop, nullptr);
        EXPECT_NE(load.module->globalHotKeyFactory, nullptr);
        EXPECT_NE(load.module->runEventLoop, nullptr);
        EXPECT_NE(load.module->quitEventLoop, nullptr);
    }
}

TEST(DesktopModuleLoader, ExplainsInOneSentenceWhyThereIsNoModule) {
    struct Situation {
        const char* name;
        std::string content;   // of bin/lumenveil-desktop.so; empty: no file
        std::string expected;  // the sentence, with PREFIX for the folder
        // False where the sentence ends in a reason whose wording is not fixed here; then only its
        // beginning and its final full stop are compared.
        bool exact;
    };
    const Situation situations[] = {
        {"no module", "",
         "The desktop module lumenveil-desktop.so was not found in PREFIX/bin or "
         "PREFIX/" LUMENVEIL_MODULE_DIR ".",
         true},
        {"not a library", "garbage",
         "Cannot load the desktop module PREFIX/bin/lumenveil-desktop.so: ", false},
        {"no entry point", test::readFile(FOREIGN_MODULE),
         "The desktop module PREFIX/bin/lumenveil-desktop.so has no entry point.", true},
        {"another version", test::readFile(OTHER_VERSION_MODULE),
         "The desktop module PREFIX/bin/lumenveil-desktop.so was built for another Lumenveil.",
         true},
    };
    for (const Situation& situation : situations) {
        SCOPED_TRACE(situation.name);
        test::TemporaryFolder prefix;
        fs::create_directories(prefix.file("bin"));
        if (!situation.content.empty()) {
            test::writeFile(prefix.file("bin/lumenveil-desktop.so"), situation.content);
        }
        std::string expected = situation.expected;
        // Replaces each PREFIX in turn, two of them in the first situation. The search starts
        // again from the front every time, so it ends only because the folder's path does not
        // contain that word itself.
        for (std::size_t at; (at = expected.find("PREFIX")) != std::string::npos;) {
            expected.replace(at, 6, prefix.path());
        }

        DesktopModuleLoad load = loadDesktopModule(prefix.file("bin"));
        EXPECT_EQ(load.module, nullptr);
        if (situation.exact) {
            EXPECT_EQ(load.error, expected);
        } else {
            EXPECT_EQ(load.error.substr(0, expected.size()), expected);
            EXPECT_EQ(load.error.back(), '.');
        }
    }
}

TEST(DesktopModule, RunsTheHotKeyActionOnQtsMainThread) {
    // The server has to be up before its display name can go into the environment, and both
    // variables have to be set before createMainLoop, since Qt picks its platform when the
    // application is constructed.
    test::XvfbServer xvfb;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);  // for the hot key's own connection
    DesktopModuleLoad load = loadDesktopModule(fs::path(kModule).parent_path());
    ASSERT_NE(load.module, nullptr) << load.error;
    const LumenveilDesktopModule& module = *load.module;

    // Qt's application keeps referring to argc and argv for as long as it lives, so they are
    // static rather than locals of the test.
    static int argc = 1;
    static char name[] = "lumenveil";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<MainLoop> loop = module.createMainLoop(argc, argv);
    // A default id matches no running thread, so the comparison at the end also fails if the
    // action never ran.
    std::thread::id ranOn;
    std::unique_ptr<GlobalHotKey> hotKey = module.globalHotKeyFactory(*loop)([&] {
        ranOn = std::this_thread::get_id();
        module.quitEventLoop(0);
    });
    // Ends the loop with status 1 if the key press gets lost, so that the test fails instead of
    // hanging. The handle is kept because the task has to stay pending while the loop runs.
    TaskHandle safety = loop->postAfter(10, [&] { module.quitEventLoop(1); });
    // Pressed from a second thread because runEventLoop blocks this one; the hot key already
    // exists by then.
    std::thread presser([&] { xvfb.press("ctrl+alt+super+r"); });
    int status = module.runEventLoop();
    presser.join();

    EXPECT_EQ(status, 0) << "no press arrived";
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // The hot key and the pending task were made with the loop, so they go before it.
    hotKey.reset();
    safety.reset();
    loop.reset();
}

TEST(DesktopModule, MakesTheBrightnessIndicatorThatAsksForTheDisplaysScreen) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    DesktopModuleLoad load = loadDesktopModule(fs::path(kModule).parent_path());
    ASSERT_NE(load.module, nullptr) << load.error;
    const LumenveilDesktopModule& module = *load.module;
    ASSERT_NE(module.createBrightnessIndicator, nullptr);

    static int argc = 1;
    static char name[] = "lumenveil";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<MainLoop> loop = module.createMainLoop(argc, argv);
    std::vector<std::uint32_t> asked;
    std::shared_ptr<BrightnessIndicator> indicator =
        module.createBrightnessIndicator(*loop, [&](std::uint32_t displayID) {
            // Each look-up is noted before it is answered, so display 9, which has no screen, is
            // recorded as well.
            asked.push_back(displayID);
            return displayID == 5 ? std::optional(IndicatorScreen{0, "DELL U2720Q", ""}) : std::nullopt;
        });
    ASSERT_NE(indicator, nullptr);
    // A display with a screen, one without, and a level that is not a number: the first two ask
    // once each and the third does not ask, which leaves 5, 9 in the list.
    indicator->show(0.5f, 5);
    indicator->show(0.5f, 9);
    indicator->show(std::numeric_limits<float>::quiet_NaN(), 5);  // not worth a look-up

    loop->post([&] { module.quitEventLoop(0); });  // one turn: the window maps and paints
    EXPECT_EQ(module.runEventLoop(), 0);
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{5, 9}));
    indicator.reset();  // with its pending hide, before the loop and the application
    loop.reset();
}

}  // namespace
}  // namespace lv
