#pragma once

// The structured values that the tray's D-Bus interfaces carry, and how QtDBus writes them:
// com.canonical.dbusmenu's layout (ia{sv}av) and rows (ia{sv}), and org.kde.StatusNotifierItem's
// pixmaps (iiay: width, height, ARGB32 in network byte order) and tooltip (sa(iiay)ss).

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <span>

namespace lv {

struct MenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<MenuLayoutItem> children;
};

struct MenuItemProperties {
    int id = 0;
    QVariantMap properties;
};

// Properties a row no longer has, as ItemsPropertiesUpdated lists them.
struct MenuItemPropertyNames {
    int id = 0;
    QStringList names;
};

struct IconPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;  // big-endian ARGB32, row by row
};

struct TrayToolTip {
    QString iconName;
    QList<IconPixmap> pixmaps;
    QString title;
    QString description;
};

QDBusArgument& operator<<(QDBusArgument& argument, const MenuLayoutItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuLayoutItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const MenuItemProperties& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuItemProperties& item);
QDBusArgument& operator<<(QDBusArgument& argument, const MenuItemPropertyNames& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuItemPropertyNames& item);
QDBusArgument& operator<<(QDBusArgument& argument, const IconPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& argument, IconPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& argument, const TrayToolTip& toolTip);
const QDBusArgument& operator>>(const QDBusArgument& argument, TrayToolTip& toolTip);

// Makes the types above known to QtDBus (and dbusmenu's shortcuts, aas); once per process, any
// number of calls.
void registerTrayDBusTypes();

// The answer to an org.freedesktop.DBus.Properties call (Get, GetAll) on an object whose
// properties are `names`, each read with `valueOf` (an invalid value: no such property); nothing
// for a call of another interface or an unknown property.
std::optional<QDBusMessage> answerPropertiesCall(
    const QDBusMessage& message, std::span<const char* const> names,
    const std::function<QVariant(const QString& name)>& valueOf);

}  // namespace lv

Q_DECLARE_METATYPE(lv::MenuLayoutItem)
Q_DECLARE_METATYPE(lv::MenuItemProperties)
Q_DECLARE_METATYPE(lv::MenuItemPropertyNames)
Q_DECLARE_METATYPE(lv::IconPixmap)
Q_DECLARE_METATYPE(lv::TrayToolTip)
