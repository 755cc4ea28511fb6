#pragma once

// The app's item in the desktop's tray, as Linux desktops show tray items: an
// org.kde.StatusNotifierItem on the session bus (KDE Plasma, GNOME with the AppIndicator
// extension, XFCE's and Cinnamon's status plugins, MATE, LXQt, waybar), registered with the tray
// host's org.kde.StatusNotifierWatcher when the item is made and again whenever a watcher
// appears (a panel that starts after the app, or restarts). Its menu is a QMenu published with
// com.canonical.dbusmenu; the item says it is a menu, and a host that sends Activate (a left
// click) gets the same menu at the pointer. Hosts draw IconName from the icon theme (LXQt, which
// would draw it unrecoloured, gets no name), else the drawn pixmaps. On X11 without a watcher,
// an XEmbed system tray (i3bar, trayer, a window manager's own) shows the same icon, tooltip and
// menu, until a watcher comes. With no tray host, that is said once, on standard error and in
// the system log, and the app goes on without an icon. Main thread only.

#include <QIcon>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QMenu;
class QDBusServiceWatcher;
class QSystemTrayIcon;

namespace lv {

class DBusMenuExporter;

// Whether this is an LXQt session (XDG_CURRENT_DESKTOP), whose panel reads the tray's menu and
// icon as Qt 5 does.
bool desktopIsLxqt();

// Whether this session's tray host draws a theme's symbolic icons in its panel's colour, so that
// it may be given the icon's name: every desktop's but LXQt's (XDG_CURRENT_DESKTOP).
bool hostRecoloursThemeIcons();

class StatusNotifierItem final : public QObject {
public:
    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";

    // Publishes the item and `menu` on the session bus, if there is one. `onNoTray` runs once
    // when no tray of either kind shows the icon as the item starts.
    explicit StatusNotifierItem(QMenu* menu, std::function<void()> onNoTray = {});
    ~StatusNotifierItem() override;
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // The picture: `themeName` for hosts that look it up in the icon theme, `drawn` for hosts
    // that take pixels.
    void setIcon(const QString& themeName, const QIcon& drawn);
    const QString& iconName() const { return iconName_; }
    const QIcon& icon() const { return icon_; }

    // The tooltip: its title line, and under it the whole of any message.
    void setToolTip(const QString& title, const QString& description);
    // The title, and the description on the lines after it when there is one.
    QString toolTip() const;

    QMenu* contextMenu() const { return menu_; }
    // The item's name on the bus; empty without a bus.
    const QString& serviceName() const { return service_; }
    // Whether a tray host's watcher has taken the item.
    bool isRegistered() const { return registered_; }
    // Whether the icon is docked in an X11 system tray instead (XEmbed: i3bar, trayer, ...).
    bool inXEmbedTray() const { return xembed_ != nullptr; }

    class Object;  // the bus side

private:
    void registerWithWatcher();
    // Docks the icon in the X display's XEmbed system tray, when there is one and no watcher;
    // false when there is none.
    bool showInXEmbedTray();
    void sayNoTray();
    // Why there is no icon, once, on standard error and to syslog.
    void say(const char* why);
    void signal(const char* name);

    QMenu* menu_;
    std::function<void()> onNoTray_;
    QString iconName_;
    QIcon icon_;
    QString title_;
    QString description_;
    QString service_;
    bool registered_ = false;
    bool noTraySaid_ = false;
    // Whether hosts get the icon's name as well as its pixels.
    bool themeIcons_ = hostRecoloursThemeIcons();
    Object* object_ = nullptr;
    std::unique_ptr<DBusMenuExporter> exporter_;
    QDBusServiceWatcher* watcher_ = nullptr;
    QSystemTrayIcon* xembed_ = nullptr;
};

// Whether this process has a session bus to publish on: DBUS_SESSION_BUS_ADDRESS, or the
// user's bus socket in XDG_RUNTIME_DIR. Without one nothing is started to find one.
bool sessionBusConfigured();

}  // namespace lv
