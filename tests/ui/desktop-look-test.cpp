// LXQt's look as the app reads it: the menu rules taken from a panel theme, and lxqt.conf and
// the themes looked up in the order LXQt looks them up.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "menubar/desktop-look.h"
#include "support/temporary-folder.h"
#include "ui/offscreen-application.h"

namespace lv {
namespace {

// Checks how LXQt's look reaches the app. menuRules cuts a panel theme down to its plain QMenu
// rules, lxqtLook gathers lxqt.conf and a theme from a set of XDG folders into a DesktopLook, and
// takeDesktopLook puts a style on the running application. The LxqtLookTest fixture points the
// folders into a temporary tree, where each test writes just the files it needs before it asks for
// the look. The last test works through process-wide state instead, the environment and
// QApplication's style, and so has to clean up after itself.
TEST(MenuRulesTest, KeepsTheMenusRulesAloneWithTheirPicturesFoundInTheTheme) {
    const QString panelTheme = QStringLiteral(R"(
/* QMenu { color: red; } in a comment */
LXQtPanel #BackgroundWidget { background: black; }
QMenu {
    background: rgba(0, 0, 0, 80%);
    color: white;
}
QMenuBar { color: green; }
#MainMenu QMenu { color: blue; }
QMenu::item:selected, QToolButton:hover { background: #640b0c; }
QMenu::right-arrow { image: url(arrow-right.svg); }
QMenu::indicator:checked { image: url("checked.svg"); }
QMenu::indicator:unchecked { image: url(/usr/share/pictures/unchecked.svg); }
)");
    // The second argument is the theme's own folder: a relative picture is resolved against it, so
    // arrow-right.svg becomes /themes/dark/arrow-right.svg.
    const QString rules = menuRules(panelTheme, QStringLiteral("/themes/dark"));

    EXPECT_TRUE(rules.contains(QStringLiteral("background: rgba(0, 0, 0, 80%);")));
    EXPECT_TRUE(rules.contains(QStringLiteral("QMenu::item:selected {")))
        << "of a group, the menu's selector alone: " << rules.toStdString();
    EXPECT_TRUE(rules.contains(QStringLiteral("url(/themes/dark/arrow-right.svg)")));
    EXPECT_TRUE(rules.contains(QStringLiteral("url(/themes/dark/checked.svg)")));
    EXPECT_TRUE(rules.contains(QStringLiteral("url(/usr/share/pictures/unchecked.svg)")))
        << "an absolute path stays";
    // Each word marks something that must be dropped: red stands in a comment, blue belongs to a
    // QMenu nested under #MainMenu, and QToolButton shares a group with a menu selector that is
    // kept. QMenuBar begins with QMenu, so matching by prefix would let it through.
    for (const char* other : {"red", "BackgroundWidget", "QMenuBar", "blue", "QToolButton"}) {
        EXPECT_FALSE(rules.contains(QLatin1String(other))) << other << " in " << rules.toStdString();
    }
}

class LxqtLookTest : public test::OffscreenQtTest {
protected:
    // By position: the user's settings, the system's settings with etc ahead of defaults, the
    // user's data, then the shared data. Only paths are set here; write() makes the folders.
    void SetUp() override {
        folders = {QString::fromStdString(root.file("home-config")),
                   {QString::fromStdString(root.file("etc")),
                    QString::fromStdString(root.file("defaults"))},
                   QString::fromStdString(root.file("home-data")),
                   {QString::fromStdString(root.file("share"))}};
    }

    // Makes the parent folders first, so that a test can name a nested path in a tree that is
    // still empty.
    void write(const std::string& file, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(root.file(file)).parent_path());
        test::writeFile(root.file(file), content);
    }

    // The colour is the mark by which a test tells which copy of a theme was taken, as one theme
    // name can be written under both share and home-data.
    void writeTheme(const std::string& dataFolder, const std::string& theme,
                    const std::string& colour) const {
        write(dataFolder + "/lxqt/themes/" + theme + "/lxqt-panel.qss",
              "QMenu { color: " + colour + "; }\n");
    }

    test::TemporaryFolder root;
    XdgFolders folders;
};

TEST_F(LxqtLookTest, TheUsersSettingsAndThemesComeFirst) {
    // All three files name a theme but only the lowest has a [Qt] group, so the result shows a
    // merge key by key, not the first file found taken whole.
    write("defaults/lxqt/lxqt.conf",
          "[General]\ntheme=frost\n\n[Qt]\nstyle=Fusion\nfont=\"Sans,11,-1,5,50,0,0,0,0,0\"\n");
    write("etc/lxqt/lxqt.conf", "[General]\ntheme=light\n");
    write("home-config/lxqt/lxqt.conf", "[General]\n__userfile__=true\ntheme=dark\n");
    writeTheme("share", "dark", "white");
    writeTheme("share", "light", "black");
    writeTheme("home-data", "dark", "yellow");

    const DesktopLook look = lxqtLook(folders);

    // White would mean that the shared copy of dark was taken before the user's, and black that
    // the theme=light in etc had won.
    EXPECT_EQ(look.menuStyleSheet.toStdString(), "QMenu { color: yellow; }\n")
        << "the user's theme of the user's choice";
    EXPECT_EQ(look.style, QStringLiteral("Fusion")) << "what the user leaves unset, from defaults";
    ASSERT_TRUE(look.font);
    // The font setting lists the family first and the point size second, so "Sans,11,…" is Sans at
    // 11 points.
    EXPECT_EQ(look.font->family(), QStringLiteral("Sans"));
    EXPECT_EQ(look.font->pointSize(), 11);
    EXPECT_FALSE(look.palette) << "no palette chosen: Qt's";
}

TEST_F(LxqtLookTest, AChosenPaletteColoursTheRolesItNames) {
    // Six keys colour seven roles: window_text_color is expected on ButtonText as well as on
    // WindowText.
    write("home-config/lxqt/lxqt.conf",
          "[Palette]\nwindow_color=#232323\nwindow_text_color=#e1e6e6\nbase_color=#282828\n"
          "text_color=#b8b8b8\nhighlight_color=#640b0c\nhighlighted_text_color=#ebfdff\n");

    const DesktopLook look = lxqtLook(folders);

    ASSERT_TRUE(look.palette);
    const struct {
        QPalette::ColorRole role;
        const char* colour;
    } expected[] = {{QPalette::Window, "#232323"},     {QPalette::WindowText, "#e1e6e6"},
                    {QPalette::ButtonText, "#e1e6e6"}, {QPalette::Base, "#282828"},
                    {QPalette::Text, "#b8b8b8"},       {QPalette::Highlight, "#640b0c"},
                    {QPalette::HighlightedText, "#ebfdff"}};
    for (const auto& row : expected) {
        EXPECT_EQ(look.palette->color(row.role).name().toStdString(), row.colour)
            << "role " << row.role;
    }
}

TEST_F(LxqtLookTest, WithoutSettingsOrAThemeNothingChanges) {
    DesktopLook look = lxqtLook(folders);
    EXPECT_TRUE(look.style.isEmpty());
    EXPECT_FALSE(look.palette);
    EXPECT_FALSE(look.font);
    EXPECT_TRUE(look.menuStyleSheet.isEmpty());

    write("home-config/lxqt/lxqt.conf", "[General]\ntheme=gone\n");
    look = lxqtLook(folders);
    EXPECT_TRUE(look.menuStyleSheet.isEmpty()) << "a theme that is not installed";

    // A named pipe where the settings would be is not opened: nothing would ever answer.
    write("defaults/lxqt/lxqt.conf", "[General]\ntheme=dark\n");
    writeTheme("share", "dark", "white");
    // The regular file has to go first, since mkfifo fails on a path that exists.
    std::filesystem::remove(root.file("home-config/lxqt/lxqt.conf"));
    ASSERT_EQ(::mkfifo(root.file("home-config/lxqt/lxqt.conf").c_str(), 0600), 0);
    look = lxqtLook(folders);
    EXPECT_EQ(look.menuStyleSheet.toStdString(), "QMenu { color: white; }\n")
        << "the settings after it still count";
}

// In an LXQt session the app takes LXQt's style, unless the user asked it for one.
TEST_F(LxqtLookTest, TheStyleIsLxqtsUnlessTheUserChoseOne) {
    write("home-config/lxqt/lxqt.conf", "[Qt]\nstyle=Windows\n");
    // The user's own choice is given through QT_STYLE_OVERRIDE; a null leaves the variable unset,
    // and LXQt's Windows style is then expected.
    const struct {
        const char* override;
        const char* style;
    } cases[] = {{nullptr, "windows"}, {"Fusion", "fusion"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.override ? row.override : "no override");
        // Each round starts from Fusion: "windows" can then only come from takeDesktopLook, and
        // "fusion" means that LXQt's setting was not applied over the user's.
        QApplication::setStyle(QStringLiteral("Fusion"));
        ::setenv("XDG_CURRENT_DESKTOP", "LXQt", 1);
        ::setenv("XDG_CONFIG_HOME", root.file("home-config").c_str(), 1);
        if (row.override) ::setenv("QT_STYLE_OVERRIDE", row.override, 1);
        QMenu menu;
        takeDesktopLook(menu);
        ::unsetenv("QT_STYLE_OVERRIDE");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_CURRENT_DESKTOP");
        EXPECT_EQ(QApplication::style()->name().toStdString(), row.style);
    }
    // The style belongs to the whole application and would outlast this test.
    QApplication::setStyle(QStringLiteral("Fusion"));
}

}  // namespace
}  // namespace lv
