/*
 * Reads the style, palette, font and menu rules an LXQt session has configured and applies them to
 * the application and one menu. The search folders come from the XDG variables; lxqt.conf is
 * looked up in the config folders and the theme in the data folders. Both searches put the user's
 * folder ahead of the system's. Values then pass as text through small converters that give
 * nothing for input they can't parse, so a missing or malformed setting leaves that part of the
 * look alone. The theme's panel style sheet is cut down to its QMenu rules before a menu gets it.
 */
#include "menubar/desktop-look.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QRegularExpression>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <memory>
#include <vector>

#include "menubar/status-notifier-item.h"

namespace lv {

namespace {

// Empty parts are skipped, so "/a::/b" gives two folders, and a variable that is unset, empty or
// only colons gives the fallback list.
QStringList foldersFrom(const char* variable, const QString& fallback) {
    QStringList folders = qEnvironmentVariable(variable).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (folders.isEmpty()) folders = fallback.split(QLatin1Char(':'));
    return folders;
}

// A variable that is set but empty counts as unset; otherwise the paths built from it would start
// at the root.
QString folderFrom(const char* variable, const QString& fallback) {
    const QString folder = qEnvironmentVariable(variable);
    return folder.isEmpty() ? fallback : folder;
}

// lxqt.conf as LXQt reads it: the user's file, then each system folder's, a key from the first
// file that has it.
class LxqtSettings {
public:
    explicit LxqtSettings(const XdgFolders& folders) {
        QStringList configFolders{folders.configHome};
        configFolders += folders.configDirs;
        for (const QString& folder : configFolders) {
            // Regular files alone: a named pipe in its place must not stall the start.
            const QString file = folder + QLatin1String("/lxqt/lxqt.conf");
            if (QFileInfo(file).isFile()) {
                files_.push_back(std::make_unique<QSettings>(file, QSettings::IniFormat));
            }
        }
    }

    // A value that holds commas is read as a list when it is not quoted: joined again.
    QString text(const QString& key) const {
        for (const auto& file : files_) {
            const QVariant value = file->value(key);
            // Only a key that is absent moves the search on to the next file: a value in the
            // user's file hides the system's even when a caller then can't parse it.
            if (!value.isValid()) continue;
            return value.typeId() == QMetaType::QStringList
                       ? value.toStringList().join(QLatin1Char(','))
                       : value.toString();
        }
        return {};
    }

private:
    // Held by pointer because a QSettings, being a QObject, can't be copied or moved when the
    // vector grows.
    std::vector<std::unique_ptr<QSettings>> files_;
};

// LXQt's palette: a window colour, from which Qt derives the shades, and the colours chosen
// beside it; none without a window colour.
std::optional<QPalette> paletteOf(const LxqtSettings& settings) {
    const QColor window(settings.text(QStringLiteral("Palette/window_color")));
    // An absent key arrives here as an empty string, which makes an invalid colour.
    if (!window.isValid()) return std::nullopt;
    QPalette palette(window);
    const struct {
        const char* key;
        std::vector<QPalette::ColorRole> roles;
    } chosen[] = {
        {"window_text_color", {QPalette::WindowText, QPalette::ButtonText}},
        {"base_color", {QPalette::Base}},
        {"text_color", {QPalette::Text}},
        {"highlight_color", {QPalette::Highlight}},
        {"highlighted_text_color", {QPalette::HighlightedText}},
        {"link_color", {QPalette::Link}},
        {"link_visited_color", {QPalette::LinkVisited}},
    };
    for (const auto& colour : chosen) {
        const QColor value(settings.text(QLatin1String("Palette/") + QLatin1String(colour.key)));
        // An absent or unreadable colour keeps the shade derived from the window colour.
        if (!value.isValid()) continue;
        for (QPalette::ColorRole role : colour.roles) palette.setColor(role, value);
    }
    return palette;
}

// An unquoted font value such as Sans,10,-1 is read as a list, and text() puts its commas back,
// which fromString() needs to tell the fields apart.
std::optional<QFont> fontOf(const LxqtSettings& settings) {
    const QString described = settings.text(QStringLiteral("Qt/font"));
    QFont font;
    if (described.isEmpty() || !font.fromString(described)) return std::nullopt;
    return font;
}

// The theme's folder: the user's themes first, then each system folder's.
QString themeFolder(const XdgFolders& folders, const QString& theme) {
    if (theme.isEmpty()) return {};
    QStringList dataFolders{folders.dataHome};
    dataFolders += folders.dataDirs;
    for (const QString& folder : dataFolders) {
        const QString candidate = folder + QLatin1String("/lxqt/themes/") + theme;
        // A folder counts only if it holds the panel's style sheet, so a user's copy of a theme
        // without that file doesn't hide the system's complete one.
        if (QFileInfo(candidate + QLatin1String("/lxqt-panel.qss")).isFile()) return candidate;
    }
    return {};
}

// "QMenu" itself or one of its parts and states ("QMenu::item:selected", "QMenu QToolButton"),
// not QMenuBar nor a menu inside some other widget.
bool isMenuSelector(const QString& selector) {
    static const QRegularExpression menu(QStringLiteral("^QMenu($|[\\s:.#\\[])"));
    return menu.match(selector).hasMatch();
}

// With the folder /themes/dark, url("arrow.svg") becomes url(/themes/dark/arrow.svg). Absolute
// paths, Qt resources (":/..."), addresses with a scheme and empty urls are copied as they stand.
QString withAbsoluteUrls(const QString& body, const QString& folder) {
    static const QRegularExpression url(
        QStringLiteral("url\\(\\s*(['\"]?)([^)'\"]*)\\1\\s*\\)"));
    QString result;
    qsizetype from = 0;
    for (auto match = url.globalMatch(body); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        const QString path = found.captured(2).trimmed();
        const bool relative = !path.isEmpty() && !path.startsWith(QLatin1Char('/')) &&
                              !path.startsWith(QLatin1Char(':')) &&
                              !path.contains(QLatin1String("://"));
        result += body.mid(from, found.capturedStart() - from);
        result += relative ? QLatin1String("url(") + folder + QLatin1Char('/') + path +
                                 QLatin1Char(')')
                           : found.captured(0);
        from = found.capturedEnd();
    }
    // The text after the last match, or the whole body when there was none.
    return result + body.mid(from);
}

}  // namespace

XdgFolders XdgFolders::fromEnvironment() {
    const QString home = QDir::homePath();
    return {folderFrom("XDG_CONFIG_HOME", home + QLatin1String("/.config")),
            foldersFrom("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg")),
            folderFrom("XDG_DATA_HOME", home + QLatin1String("/.local/share")),
            foldersFrom("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share"))};
}

QString menuRules(const QString& styleSheet, const QString& folder) {
    static const QRegularExpression comment(QStringLiteral("/\\*.*?\\*/"),
                                            QRegularExpression::DotMatchesEverythingOption);
    QString text = styleSheet;
    // Comments go first, since a brace or comma inside one would upset the splitting below. The
    // match is the shortest possible, so the rules between two comments survive.
    text.remove(comment);
    QString rules;
    qsizetype at = 0;
    while (true) {
        const qsizetype open = text.indexOf(QLatin1Char('{'), at);
        // The guard matters: indexOf() takes a negative start as counting from the end of the
        // text.
        const qsizetype close = open < 0 ? -1 : text.indexOf(QLatin1Char('}'), open);
        // A last rule without its closing brace is dropped.
        if (close < 0) break;
        QStringList kept;
        // Each selector of a group is judged alone: "QMenu, QToolBar { color: red }" comes out as
        // "QMenu { color: red }".
        for (const QString& selector : text.mid(at, open - at).split(QLatin1Char(','))) {
            if (isMenuSelector(selector.trimmed())) kept.append(selector.trimmed());
        }
        if (!kept.isEmpty()) {
            rules += kept.join(QLatin1String(", ")) + QLatin1String(" {") +
                     withAbsoluteUrls(text.mid(open + 1, close - open - 1), folder) +
                     QLatin1String("}\n");
        }
        at = close + 1;
    }
    return rules;
}

DesktopLook lxqtLook(const XdgFolders& folders) {
    const LxqtSettings settings(folders);
    DesktopLook look{settings.text(QStringLiteral("Qt/style")), paletteOf(settings),
                     fontOf(settings), {}};
    // A key without a group prefix is looked up in the file's [General] section.
    const QString theme = themeFolder(folders, settings.text(QStringLiteral("theme")));
    // With no theme the path would be "/lxqt-panel.qss" at the root, so the emptiness test comes
    // before open().
    if (QFile panelRules(theme + QLatin1String("/lxqt-panel.qss"));
        !theme.isEmpty() && panelRules.open(QIODevice::ReadOnly)) {
        look.menuStyleSheet = menuRules(QString::fromUtf8(panelRules.readAll()), theme);
    }
    return look;
}

void takeDesktopLook(QMenu& menu) {
    if (!desktopIsLxqt()) return;
    const DesktopLook look = lxqtLook(XdgFolders::fromEnvironment());
    // A style only Qt 5 has (a plugin of LXQt's own) leaves Qt's, as does one the user asked
    // this program for.
    const bool styleChosen = !qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE");
    // create() returns null for a name it doesn't know, which skips setStyle() just as an empty
    // name does.
    if (QStyle* style = look.style.isEmpty() || styleChosen ? nullptr
                                                            : QStyleFactory::create(look.style)) {
        // The application takes ownership of the style.
        QApplication::setStyle(style);
    }
    if (look.palette) QApplication::setPalette(*look.palette);
    if (look.font) QApplication::setFont(*look.font);
    // Replaces whatever style sheet the menu had, with an empty one when no theme was found.
    menu.setStyleSheet(look.menuStyleSheet);
}

}  // namespace lv
