/*
 * Puts the app's icon and menu in the tray by serving a StatusNotifierItem on the session bus and
 * announcing it to the watcher, now or whenever one appears. The nested Object answers the host's
 * calls from the owner's current fields; the setters store new values first and then send a
 * signal, upon which the host reads them again. On X11, without a watcher or a bus, a
 * QSystemTrayIcon stands in until a watcher accepts the item. An empty service_ means that nothing
 * was put on the bus, and signal() and the destructor then do nothing there.
 */
#include "menubar/status-notifier-item.h"

#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtEndian>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "menubar/dbus-menu-exporter.h"
#include "menubar/tray-dbus-types.h"

namespace lv {

namespace {

constexpr char kInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48};

constexpr char kNoTray[] =
    "No tray is running (nothing owns org.kde.StatusNotifierWatcher on the session bus), so "
    "Lumenveil shows no tray icon until one starts; on GNOME the AppIndicator extension provides "
    "one. Ctrl+Alt+Super+R and the lumenveil command work meanwhile.";
// On an X server, where a tray of the older kind (XEmbed) would do as well.
constexpr char kNoX11Tray[] =
    "No tray is running (nothing owns org.kde.StatusNotifierWatcher on the session bus, and no "
    "system tray owns _NET_SYSTEM_TRAY_S0 on the X display), so Lumenveil shows no tray icon "
    "until one starts; on GNOME the AppIndicator extension provides one. Ctrl+Alt+Super+R and "
    "the lumenveil command work meanwhile.";

constexpr char kNoSessionBus[] =
    "No session bus answers, so Lumenveil shows no tray icon and lumenveil --toggle, --quit and "
    "--keep-screen-on cannot reach it; automatic switching, lumenveil --restore and, on X11, "
    "Ctrl+Alt+Super+R work without one, and the app ends (the built-in screen back on) when "
    "it is sent SIGTERM.";
constexpr char kNoSessionBusButXEmbed[] =
    "No session bus answers, so lumenveil --toggle, --quit and --keep-screen-on cannot reach "
    "Lumenveil; its icon in the system tray, automatic switching, lumenveil --restore and "
    "Ctrl+Alt+Super+R work without one, and the app ends (the built-in screen back on) when it "
    "is sent SIGTERM.";

// True only with Qt's X11 platform plugin; an app running as a Wayland client gets false even if
// an X server is also there.
bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

constexpr char kIntrospection[] = R"xml(<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
)xml";

// Handed to answerPropertiesCall() as the known properties. A name added here also needs a branch
// in property() and an entry in kIntrospection, with the same D-Bus type in both.
constexpr const char* kPropertyNames[] = {
    "Category",          "Id",
    "Title",             "Status",
    "WindowId",          "IconThemePath",
    "IconName",          "IconPixmap",
    "OverlayIconName",   "OverlayIconPixmap",
    "AttentionIconName", "AttentionIconPixmap",
    "AttentionMovieName", "ToolTip",
    "ItemIsMenu",        "Menu"};

// The icon's pixels at the sizes panels draw, as the protocol carries them.
QList<IconPixmap> pixmapsOf(const QIcon& icon) {
    QList<IconPixmap> pixmaps;
    if (icon.isNull()) return pixmaps;
    for (int size : kPixmapSizes) {
        // The icon may give a picture of another size than asked for, so the width and height sent
        // are read from the image itself.
        QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) continue;
        IconPixmap pixmap{image.width(), image.height(), {}};
        // Four bytes a pixel with no padding between rows: a 22 by 22 picture takes 1936 bytes.
        // The widening cast comes first so that the product is not computed in int.
        pixmap.argb.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
        auto* out = reinterpret_cast<quint32*>(pixmap.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            // The protocol wants the bytes as A, R, G, B whatever the machine's byte order: the
            // pixel 0xFF112233 goes out as FF 11 22 33.
            for (int x = 0; x < image.width(); ++x) *out++ = qToBigEndian(row[x]);
        }
        pixmaps.append(pixmap);
    }
    return pixmaps;
}

}  // namespace

bool desktopIsLxqt() {
    // The variable is a colon-separated list and whole entries are compared, in any case: "X:lxqt"
    // matches, "MyLXQt" does not. Unset, it gives one empty entry and so no match.
    const QStringList desktops =
        QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP")).split(QLatin1Char(':'));
    return desktops.contains(QStringLiteral("LXQt"), Qt::CaseInsensitive);
}

bool hostRecoloursThemeIcons() {
    // LXQt's panel draws a theme's symbolic icon in the colour it was drawn in (dark), on dark
    // panels too; from the pixels it draws the ringed drawing, readable on any panel.
    return !desktopIsLxqt();
}

// Tells whether a session bus can be expected, without connecting to one. A non-empty address is
// taken at its word; otherwise there must be a socket named bus in the runtime directory, for
// example /run/user/1000/bus. A plain file of that name does not count.
bool sessionBusConfigured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat status {};
    return runtime != nullptr && runtime[0] != '\0' &&
           ::stat((std::string(runtime) + "/bus").c_str(), &status) == 0 &&
           S_ISSOCK(status.st_mode);
}

// The bus face of the item. It keeps no copies: each answer is made from the owner's fields at the
// time of the call, so a setter has nothing to update here. The owner is its QObject parent and
// must outlive its registration on the bus.
class StatusNotifierItem::Object final : public QDBusVirtualObject {
public:
    explicit Object(StatusNotifierItem& owner) : owner_(owner) {}

    QString introspect(const QString&) const override { return QString::fromLatin1(kIntrospection); }

    // Tries the call as a property access, then as one of the item's methods, and otherwise
    // answers with an error, so that the caller is not left waiting for a timeout. It sends the
    // reply itself and returns true to tell Qt that the message is dealt with.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::optional<QDBusMessage> reply = answerPropertiesCall(
            message, kPropertyNames, [this](const QString& name) { return property(name); });
        if (!reply) reply = answerItemCall(message);
        if (!reply) {
            reply = message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                             QStringLiteral("No such call or property."));
        }
        connection.send(*reply);
        return true;
    }

private:
    // org.kde.StatusNotifierItem's methods; nothing for an unknown call.
    std::optional<QDBusMessage> answerItemCall(const QDBusMessage& message) {
        const QList<QVariant> in = message.arguments();
        const QString method = message.member();
        // The argument count is checked before in[0] and in[1] are read; a call with another count
        // falls through to the UnknownMethod error.
        if ((method == QLatin1String("Activate") || method == QLatin1String("ContextMenu")) &&
            in.size() == 2) {
            popUp(in[0].toInt(), in[1].toInt());
            return message.createReply();
        }
        // Accepted without effect, so that a host which sends them gets an empty reply and not an
        // error.
        if (method == QLatin1String("SecondaryActivate") || method == QLatin1String("Scroll") ||
            method == QLatin1String("ProvideXdgActivationToken")) {
            return message.createReply();
        }
        return {};
    }

    // The type inside each QVariant decides the D-Bus signature sent, so it has to match
    // kIntrospection: the plain 0 for WindowId is an "i". An unknown name gives an invalid
    // QVariant.
    QVariant property(const QString& name) const {
        const QList<IconPixmap> none;
        if (name == QLatin1String("Category")) return QStringLiteral("Hardware");
        if (name == QLatin1String("Id") || name == QLatin1String("Title")) {
            return QStringLiteral("Lumenveil");
        }
        if (name == QLatin1String("Status")) return QStringLiteral("Active");
        if (name == QLatin1String("WindowId")) return 0;
        if (name == QLatin1String("IconName")) {
            // With theme icons off the name is left empty, which leaves the host the pixels of
            // IconPixmap to draw.
            return owner_.themeIcons_ ? owner_.iconName_ : QString();
        }
        if (name == QLatin1String("IconPixmap")) return QVariant::fromValue(pixmapsOf(owner_.icon_));
        if (name == QLatin1String("IconThemePath") || name == QLatin1String("OverlayIconName") ||
            name == QLatin1String("AttentionIconName") ||
            name == QLatin1String("AttentionMovieName")) {
            return QString();
        }
        if (name == QLatin1String("OverlayIconPixmap") ||
            name == QLatin1String("AttentionIconPixmap")) {
            // Empty, but still a typed list, so that it goes out with the signature a(iiay).
            return QVariant::fromValue(none);
        }
        if (name == QLatin1String("ToolTip")) {
            return QVariant::fromValue(
                TrayToolTip{owner_.iconName_, {}, owner_.title_, owner_.description_});
        }
        if (name == QLatin1String("ItemIsMenu")) return true;
        if (name == QLatin1String("Menu")) {
            return QVariant::fromValue(QDBusObjectPath(QLatin1String(kMenuPath)));
        }
        return {};
    }

    // At the pointer when the host gives no place; from the event loop, after the answer.
    void popUp(int x, int y) {
        // The menu may be deleted before the timer fires, hence the QPointer; with owner_ as the
        // timer's context, nothing runs once the item itself is gone. Only (0, 0) counts as no
        // place: (0, 5) is used as given.
        QPointer<QMenu> menu = owner_.menu_;
        const QPoint at = x == 0 && y == 0 ? QCursor::pos() : QPoint(x, y);
        QTimer::singleShot(0, &owner_, [menu, at] {
            if (menu) menu->popup(at);
        });
    }

    StatusNotifierItem& owner_;
};

// The order matters: the D-Bus types, the name, the item and the menu are in place before the
// watcher hears of the item, since a host may read them at once. Without a bus it returns early,
// leaving service_ empty and onNoTray_ uncalled.
StatusNotifierItem::StatusNotifierItem(QMenu* menu, std::function<void()> onNoTray)
    : menu_(menu), onNoTray_(std::move(onNoTray)) {
    // The configuration test comes first, so that no connection is tried when there is no sign of
    // a bus.
    if (!sessionBusConfigured() || !QDBusConnection::sessionBus().isConnected()) {
        say(showInXEmbedTray() ? kNoSessionBusButXEmbed : kNoSessionBus);
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    registerTrayDBusTypes();
    // The process id keeps the name unique on the bus: process 4242 gets
    // org.kde.StatusNotifierItem-4242-1.
    service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid());
    bus.registerService(service_);
    object_ = new Object(*this);
    object_->setParent(this);
    bus.registerVirtualObject(QLatin1String(kItemPath), object_);
    exporter_ = std::make_unique<DBusMenuExporter>(menu_, QLatin1String(kMenuPath));

    // A watcher that comes later, or comes back, takes the item then.
    watcher_ = new QDBusServiceWatcher(QLatin1String(kWatcher), bus,
                                       QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this,
            [this] { registerWithWatcher(); });
    // Asked after the service watcher is connected, so that a tray starting in between is not
    // missed.
    if (bus.interface()->isServiceRegistered(QLatin1String(kWatcher))) {
        registerWithWatcher();
    } else if (!showInXEmbedTray()) {
        sayNoTray();
    }
}

// Returns false, having created nothing, when not on X11 or when no tray is available. Otherwise
// xembed_ is set, and the setters keep it up to date beside the bus item.
bool StatusNotifierItem::showInXEmbedTray() {
    // Qt docks a tray icon on X11 through the XEmbed system tray protocol when no
    // StatusNotifierWatcher is there (and through the watcher when it is, which is this
    // class's own job).
    if (!onX11() || !QSystemTrayIcon::isSystemTrayAvailable()) return false;
    xembed_ = new QSystemTrayIcon(this);
    xembed_->setContextMenu(menu_);
    xembed_->setIcon(icon_);
    xembed_->setToolTip(toolTip());
    // Shown with its first picture (Qt shows none without one).
    if (!icon_.isNull()) xembed_->show();
    // A left click opens the same menu, as a StatusNotifierItem host's Activate does.
    connect(xembed_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                if (why == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
            });
    return true;
}

StatusNotifierItem::~StatusNotifierItem() {
    // Otherwise the menu and the item leave the bus before the name does. The item's object is a
    // child, deleted only after this body and the members are gone, so it must be unregistered
    // here or a late call could reach it with a dead owner.
    if (service_.isEmpty()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    exporter_.reset();
    bus.unregisterObject(QLatin1String(kItemPath));
    bus.unregisterService(service_);
}

// Passes the bus name to the watcher without blocking; the answer arrives through the event loop.
// It runs again each time a watcher appears, so registered_ tells the result of the latest
// attempt.
void StatusNotifierItem::registerWithWatcher() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(kWatcher), QStringLiteral("/StatusNotifierWatcher"), QLatin1String(kWatcher),
        QStringLiteral("RegisterStatusNotifierItem"));
    call << service_;
    auto* pending =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answer) {
                registered_ = !answer->isError();
                // One icon: the watcher's host shows the item now.
                if (registered_ && xembed_ != nullptr) {
                    xembed_->hide();
                    xembed_->deleteLater();
                    // Cleared at once, although the deletion waits for the event loop, so that the
                    // setters no longer touch the old icon.
                    xembed_ = nullptr;
                }
                if (!registered_) {
                    std::cerr << "The tray did not take Lumenveil's icon: "
                              << answer->error().message().toStdString() << "\n";
                }
                answer->deleteLater();
            });
}

// Runs onNoTray_ while the constructor is still at work, so the callback must not count on its
// caller already holding the finished item. An empty function is allowed.
void StatusNotifierItem::sayNoTray() {
    say(onX11() ? kNoX11Tray : kNoTray);
    if (onNoTray_) onNoTray_();
}

// Speaks once in the item's lifetime: the first reason given wins, and later ones are dropped.
void StatusNotifierItem::say(const char* why) {
    if (noTraySaid_) return;
    noTraySaid_ = true;
    std::cerr << why << "\n";
    ::syslog(LOG_USER | LOG_NOTICE, "%s", why);
}

// Sends a signal without arguments, which suits NewIcon and NewToolTip; NewStatus would need its
// string added.
void StatusNotifierItem::signal(const char* name) {
    if (service_.isEmpty()) return;
    QDBusConnection::sessionBus().send(QDBusMessage::createSignal(
        QLatin1String(kItemPath), QLatin1String(kInterface), QLatin1String(name)));
}

void StatusNotifierItem::setIcon(const QString& themeName, const QIcon& drawn) {
    // cacheKey tells whether two icons share the same data, not whether they look alike: a copy
    // compares equal, while the same picture drawn anew counts as a change.
    if (themeName == iconName_ && drawn.cacheKey() == icon_.cacheKey()) return;
    iconName_ = themeName;
    icon_ = drawn;
    if (xembed_ != nullptr) {
        xembed_->setIcon(icon_);
        // Needed for the first picture, as showInXEmbedTray() leaves the icon unshown while it has
        // none; repeating it later does no harm.
        xembed_->show();
    }
    signal("NewIcon");
}

// Does nothing when both texts are unchanged, which spares the host a needless read. The bus item
// keeps title and description apart, while the XEmbed icon takes them joined by toolTip().
void StatusNotifierItem::setToolTip(const QString& title, const QString& description) {
    if (title == title_ && description == description_) return;
    title_ = title;
    description_ = description;
    if (xembed_ != nullptr) xembed_->setToolTip(toolTip());
    signal("NewToolTip");
}

// Title and description on two lines, or the title alone, without a trailing line feed, when the
// description is empty.
QString StatusNotifierItem::toolTip() const {
    return description_.isEmpty() ? title_ : title_ + QLatin1Char('\n') + description_;
}

}  // namespace lv
