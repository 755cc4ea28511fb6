/*
 * Converts the tray's structured values to and from D-Bus arguments, and answers property reads on
 * the tray's objects. Each write operator puts a struct's fields in a fixed order, and its read
 * operator takes them back in the same order, so the two must change together. Menu layouts nest,
 * so their operators call themselves through variants. QtDBus finds the operators only for
 * registered types, so registerTrayDBusTypes must run before such a value is sent.
 */
#include "menubar/tray-dbus-types.h"

#include <QDBusMetaType>
#include <QDBusVariant>
#include <QStringList>

namespace lv {

// A D-Bus signature cannot refer to itself, so each child travels inside a variant. An item 0 with
// one child 5 becomes (0, properties, [variant (5, properties, [])]).
QDBusArgument& operator<<(QDBusArgument& argument, const MenuLayoutItem& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    // The element type is given up front because an array without children must still carry its
    // signature.
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const MenuLayoutItem& child : item.children) {
        argument << QDBusVariant(QVariant::fromValue(child));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, MenuLayoutItem& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    // Children are appended below, so any that the target already holds must go first.
    item.children.clear();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        // The variant holds a structure still in wire form; the cast runs this operator again for
        // the next level down.
        item.children.append(qdbus_cast<MenuLayoutItem>(child.variant()));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const MenuItemProperties& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, MenuItemProperties& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const MenuItemPropertyNames& item) {
    argument.beginStructure();
    argument << item.id << item.names;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, MenuItemPropertyNames& item) {
    argument.beginStructure();
    argument >> item.id >> item.names;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const IconPixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.argb;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, IconPixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.argb;
    argument.endStructure();
    return argument;
}

// The field order gives the signature sa(iiay)ss.
QDBusArgument& operator<<(QDBusArgument& argument, const TrayToolTip& toolTip) {
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.description;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, TrayToolTip& toolTip) {
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.description;
    argument.endStructure();
    return argument;
}

std::optional<QDBusMessage> answerPropertiesCall(
    const QDBusMessage& message, std::span<const char* const> names,
    const std::function<QVariant(const QString& name)>& valueOf) {
    if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties")) return {};
    const QList<QVariant> in = message.arguments();
    if (message.member() == QLatin1String("Get") && in.size() == 2) {
        // The arguments are the interface name, then the property name; only the second is used.
        const QVariant value = valueOf(in[1].toString());
        // Get returns the type v, so the value is wrapped; unwrapped, the reply would carry the
        // value's own type.
        if (value.isValid()) return message.createReply(QVariant::fromValue(QDBusVariant(value)));
    } else if (message.member() == QLatin1String("GetAll")) {
        QVariantMap all;
        for (const char* name : names)
            all.insert(QLatin1String(name), valueOf(QLatin1String(name)));
        // A QVariantMap is sent as a{sv}, which already makes each value a variant.
        return message.createReply(all);
    }
    return {};
}

void registerTrayDBusTypes() {
    // The static's initialiser runs on the first call only, and C++ makes concurrent first calls
    // wait for it.
    static const bool registered = [] {
        qDBusRegisterMetaType<MenuLayoutItem>();
        qDBusRegisterMetaType<MenuItemProperties>();
        // A list is a separate metatype, which registering its element does not cover.
        qDBusRegisterMetaType<QList<MenuItemProperties>>();
        qDBusRegisterMetaType<MenuItemPropertyNames>();
        qDBusRegisterMetaType<QList<MenuItemPropertyNames>>();
        qDBusRegisterMetaType<IconPixmap>();
        qDBusRegisterMetaType<QList<IconPixmap>>();
        qDBusRegisterMetaType<TrayToolTip>();
        qDBusRegisterMetaType<QList<QStringList>>();
        return true;
    }();
    (void)registered;
}

}  // namespace lv
