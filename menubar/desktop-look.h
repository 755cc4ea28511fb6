#pragma once

// LXQt's look for the app's own menu and windows. LXQt gives its Qt 5 programs a style, a
// palette and a font from lxqt.conf (through its Qt platform theme), and its panel draws menus
// with the rules of the chosen LXQt theme. A Qt 6 program gets none of that, so the menu a left
// click on the panel's icon opens (the app's own; LXQt's panel sends Activate) would be Qt's
// light default beside the panel's own menu of the same rows (a right click), dark in a dark
// theme. Read here from the same files, in the same order as LXQt reads them.

#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <optional>

class QMenu;

namespace lv {

// Where settings and themes are looked up, first folder first (the XDG base directories).
struct XdgFolders {
    QString configHome;
    QStringList configDirs;
    QString dataHome;
    QStringList dataDirs;

    static XdgFolders fromEnvironment();
};

struct DesktopLook {
    QString style;                   // a Qt style's name; empty keeps Qt's
    std::optional<QPalette> palette;  // LXQt's palette, when one is chosen
    std::optional<QFont> font;
    QString menuStyleSheet;  // the theme's rules for menus, empty without a theme
};

DesktopLook lxqtLook(const XdgFolders& folders);

// The rules of a style sheet that style QMenu and its parts, comments dropped, with each
// relative url() made absolute in `folder` (where the style sheet is).
QString menuRules(const QString& styleSheet, const QString& folder);

// In an LXQt session, gives the application LXQt's style, palette and font, and `menu` the
// panel theme's rules for menus; elsewhere nothing.
void takeDesktopLook(QMenu& menu);

}  // namespace lv
