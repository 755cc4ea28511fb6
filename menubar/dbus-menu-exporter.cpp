/*
 * Puts a QMenu on the session bus as a com.canonical.dbusmenu object, so that a tray host can draw
 * the menu itself. Each row gets a number from idOf, and the host's calls name rows by it; answers
 * are built from the live QAction at the time of the call. In the other direction, an event filter
 * on the menu notes added, removed and changed rows, and announce() turns what has gathered into
 * at most one signal. The properties the host was last told are kept in said_, so that a changed
 * row sends only its differences. Clicks come back as events and trigger the QAction from the
 * event loop.
 */
#include "menubar/dbus-menu-exporter.h"

#include <QAction>
#include <QActionEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <optional>

#include "menubar/tray-dbus-types.h"

namespace lv {

namespace {

constexpr char kInterface[] = "com.canonical.dbusmenu";
// These names go to answerPropertiesCall together with menuProperty, which must have a value for
// each of them.
constexpr const char* kMenuProperties[] = {"Version", "TextDirection", "Status", "IconThemePath"};

// Served as plain text by introspect. The signatures have to be kept in step by hand with the
// replies answerMenuCall builds and the signals announce() sends.
constexpr char kIntrospection[] = R"xml(<interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg type="i" name="parentId" direction="in"/>
    <arg type="i" name="recursionDepth" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/>
    <arg type="u" name="revision" direction="out"/>
    <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg type="ai" name="ids" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/>
    <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg type="i" name="id" direction="in"/>
    <arg type="s" name="name" direction="in"/>
    <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
    <arg type="i" name="id" direction="in"/>
    <arg type="s" name="eventId" direction="in"/>
    <arg type="v" name="data" direction="in"/>
    <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg type="a(isvu)" name="events" direction="in"/>
    <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
    <arg type="i" name="id" direction="in"/>
    <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
    <arg type="ai" name="ids" direction="in"/>
    <arg type="ai" name="updatesNeeded" direction="out"/>
    <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
    <arg type="a(ia{sv})" name="updatedProps"/>
    <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
    <arg type="u" name="revision"/>
    <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
    <arg type="i" name="id"/>
    <arg type="u" name="timestamp"/>
  </signal>
</interface>
)xml";

// dbusmenu's names for a key sequence's parts: [["Control", "Alt", "Super", "R"]].
QList<QStringList> shortcutOf(const QKeySequence& sequence) {
    QList<QStringList> chords;
    // One pass for each chord of a multi-step shortcut, so two chords give two inner lists.
    for (int i = 0; i < sequence.count(); ++i) {
        const QKeyCombination combination = sequence[i];
        const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
        QStringList chord;
        if (modifiers & Qt::ControlModifier) chord << QStringLiteral("Control");
        if (modifiers & Qt::AltModifier) chord << QStringLiteral("Alt");
        if (modifiers & Qt::ShiftModifier) chord << QStringLiteral("Shift");
        if (modifiers & Qt::MetaModifier) chord << QStringLiteral("Super");
        // The key is turned into a sequence of its own, so its text carries no modifiers; the
        // portable form is not translated, which keeps the name the same in every language.
        chord << QKeySequence(combination.key()).toString(QKeySequence::PortableText);
        chords << chord;
    }
    return chords;
}

// Only the properties asked for, or all when none are named.
QVariantMap filtered(const QVariantMap& all, const QStringList& names) {
    if (names.isEmpty()) return all;
    QVariantMap kept;
    // A name the row does not have is skipped rather than sent with an empty value.
    for (const QString& name : names) {
        if (all.contains(name)) kept.insert(name, all.value(name));
    }
    return kept;
}

// The values' types must match the introspection text: 3u is sent as "u", the empty QStringList as
// "as". An unknown name gives an invalid QVariant.
QVariant menuProperty(const QString& name) {
    if (name == QLatin1String("Version")) return QVariant::fromValue(3u);
    if (name == QLatin1String("TextDirection")) return QStringLiteral("ltr");
    if (name == QLatin1String("Status")) return QStringLiteral("normal");
    if (name == QLatin1String("IconThemePath")) return QStringList();
    return {};
}

}  // namespace

// Turns Qt's label markup into dbusmenu's, where an underscore marks the access key and a doubled
// one stands for itself. For example "Keep &Screen_On && more", followed by a tab and "Ctrl+K",
// becomes "Keep _Screen__On & more".
QString dbusMenuLabel(const QString& text) {
    QString label;
    // What follows a tab is the shortcut's text, which hosts draw from "shortcut".
    const qsizetype end = text.contains(QLatin1Char('\t')) ? text.indexOf(QLatin1Char('\t'))
                                                            : text.size();
    for (qsizetype i = 0; i < end; ++i) {
        const QChar c = text[i];
        // An ampersand that is the last character before the end or the tab has nothing to mark,
        // so it falls through and is copied as it is.
        if (c == QLatin1Char('&') && i + 1 < end) {
            ++i;
            label += text[i] == QLatin1Char('&') ? QStringLiteral("&") : QStringLiteral("_") + text[i];
        } else if (c == QLatin1Char('_')) {
            label += QStringLiteral("__");
        } else {
            label += c;
        }
    }
    return label;
}

// The bus-facing half of the exporter. It keeps no state of its own: rows, numbers and the
// revision are read from the owner, which is also its QObject parent.
class DBusMenuExporter::Object final : public QDBusVirtualObject {
public:
    explicit Object(DBusMenuExporter& owner) : owner_(owner) {}

    QString introspect(const QString&) const override { return QString::fromLatin1(kIntrospection); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::optional<QDBusMessage> reply =
            answerPropertiesCall(message, kMenuProperties, menuProperty);
        // Tried only when the message was not a properties call. A call that still has no reply,
        // because its name, argument count or row is unknown, gets the error below.
        if (!reply) reply = answerMenuCall(message);
        if (!reply) {
            reply =
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                         QStringLiteral("No such menu row or call."));
        }
        connection.send(*reply);
        // True even after an error reply, because that reply has been sent; false would make Qt
        // answer the call a second time.
        return true;
    }

private:
    // com.canonical.dbusmenu's methods; nothing for an unknown call or row.
    std::optional<QDBusMessage> answerMenuCall(const QDBusMessage& message) {
        const QList<QVariant> in = message.arguments();
        const QString method = message.member();
        std::optional<QDBusMessage> reply;
        if (method == QLatin1String("GetLayout") && in.size() == 3) {
            const int parent = in[0].toInt();
            // 0 is the menu itself. Any other number is a row, and a row is answered without
            // children, since submenus are not exported.
            if (parent == 0) {
                reply = message.createReply(
                    {QVariant::fromValue(owner_.revision_),
                     QVariant::fromValue(root(in[1].toInt(), in[2].toStringList()))});
            } else if (QAction* action = owner_.actions_.value(parent)) {
                reply = message.createReply(
                    {QVariant::fromValue(owner_.revision_),
                     QVariant::fromValue(
                         MenuLayoutItem{parent, filtered(owner_.propertiesOf(action),
                                                         in[2].toStringList()),
                                        {}})});
            }
        } else if (method == QLatin1String("GetGroupProperties") && in.size() == 2) {
            QList<MenuItemProperties> rows;
            // Numbers without a row are left out of the answer instead of failing the whole call.
            for (int id : qdbus_cast<QList<int>>(in[0])) {
                if (QAction* action = owner_.actions_.value(id)) {
                    rows.append({id, filtered(owner_.propertiesOf(action), in[1].toStringList())});
                }
            }
            reply = message.createReply(QVariant::fromValue(rows));
        } else if (method == QLatin1String("GetProperty") && in.size() == 2) {
            if (QAction* action = owner_.actions_.value(in[0].toInt())) {
                const QVariant value = owner_.propertiesOf(action).value(in[1].toString());
                // A property the row does not have right now, such as "shortcut" on a row without
                // one, leaves the reply empty and so ends as an error. The QDBusVariant wrapper
                // makes the answer a "v", as declared.
                if (value.isValid()) {
                    reply = message.createReply(QVariant::fromValue(QDBusVariant(value)));
                }
            }
        } else if (method == QLatin1String("Event") && in.size() == 4) {
            // Root events are accepted too, since "opened" arrives for number 0.
            if (owner_.actions_.contains(in[0].toInt()) || in[0].toInt() == 0) {
                event(in[0].toInt(), in[1].toString());
                reply = message.createReply();
            }
        } else if (method == QLatin1String("EventGroup") && in.size() == 1) {
            QList<int> unknown;
            // Const on purpose: beginStructure and the other bracket calls have a reading and a
            // writing overload, and only a const argument picks the reading one.
            const QDBusArgument events = in[0].value<QDBusArgument>();
            events.beginArray();
            while (!events.atEnd()) {
                int id = 0;
                QString name;
                QDBusVariant data;
                uint timestamp = 0;
                events.beginStructure();
                // The fields must be read in the order of the declared (isvu). Data and timestamp
                // are not used, but reading them moves on to the end of the structure.
                events >> id >> name >> data >> timestamp;
                events.endStructure();
                if (id == 0 || owner_.actions_.contains(id)) {
                    event(id, name);
                } else {
                    // One unknown row does not stop the batch: the others are still handled, and
                    // this number is returned in idErrors.
                    unknown.append(id);
                }
            }
            events.endArray();
            reply = message.createReply(QVariant::fromValue(unknown));
        } else if (method == QLatin1String("AboutToShow") && in.size() == 1) {
            // Only the root can have news; for another number the && stops before aboutToShow()
            // and the answer is false.
            reply = message.createReply(in[0].toInt() == 0 && aboutToShow());
        } else if (method == QLatin1String("AboutToShowGroup") && in.size() == 1) {
            QList<int> updated;
            if (qdbus_cast<QList<int>>(in[0]).contains(0) && aboutToShow()) updated.append(0);
            reply = message.createReply(
                {QVariant::fromValue(updated), QVariant::fromValue(QList<int>())});
        }
        return reply;
    }

    MenuLayoutItem root(int depth, const QStringList& names) {
        MenuLayoutItem item{0, {{QStringLiteral("children-display"), QStringLiteral("submenu")}}, {}};
        // Depth 0 asks for the root alone. Every other value, -1 for "all levels" included, gives
        // the same answer, because there is just one level of rows. The name filter applies to the
        // rows, not to the root's own property.
        if (depth == 0) return item;
        for (QAction* action : owner_.menu_->actions()) {
            item.children.append(
                {owner_.idOf(action), filtered(owner_.propertiesOf(action), names), {}});
        }
        return item;
    }

    // The rows change when the menu opens (the login rows read the system then). What changed is
    // announced at once, before the host's call is answered: a host that waits for the answer
    // before it shows the menu (Qt's) shows the new rows, and the answer says there were changes.
    bool aboutToShow() {
        // Emitted without popping up the QMenu. Slots connected directly change the rows during
        // this call, and the event filter has noted those changes by the time announce() runs.
        emit owner_.menu_->aboutToShow();
        return owner_.announce();
    }

    void event(int id, const QString& name) {
        // A host may send this as well as AboutToShow. The second pass then announces only what
        // has changed since the first.
        if (name == QLatin1String("opened") && id == 0) aboutToShow();
        if (name != QLatin1String("clicked")) return;
        // From the event loop: the host's call is answered first.
        QPointer<QAction> action = owner_.actions_.value(id);
        // The row can be deleted or disabled before the timer fires, hence the QPointer and the
        // check inside. A click on the root finds no action and does nothing. With the owner as
        // context, the call is dropped if the exporter goes first.
        QTimer::singleShot(0, &owner_, [action] {
            if (action && action->isEnabled()) action->trigger();
        });
    }

    DBusMenuExporter& owner_;
};

DBusMenuExporter::DBusMenuExporter(QMenu* menu, const QString& path) : menu_(menu), path_(path) {
    // Done before the object is reachable, since the custom structures in replies and signals need
    // their D-Bus types registered.
    registerTrayDBusTypes();
    object_ = new Object(*this);
    object_->setParent(this);
    QDBusConnection::sessionBus().registerVirtualObject(path_, object_);
    // Rows already in the menu raise no ActionAdded event for a filter installed later, so they
    // get their numbers here.
    for (QAction* action : menu_->actions()) idOf(action);
    menu_->installEventFilter(this);
}

// The menu must still exist here. The object is a QObject child, deleted only after this body and
// the members are gone, so it is taken off the bus first and no call can reach a half-destroyed
// owner.
DBusMenuExporter::~DBusMenuExporter() {
    menu_->removeEventFilter(this);
    QDBusConnection::sessionBus().unregisterObject(path_);
}

// Returns the row's number, giving out a new one on first sight. A number is not reused, and it
// stays with the action until the action is destroyed, so a row taken out and put back keeps it.
int DBusMenuExporter::idOf(QAction* action) {
    auto known = ids_.constFind(action);
    if (known != ids_.cend()) return *known;
    const int id = nextID_++;
    ids_.insert(action, id);
    actions_.insert(id, action);
    // The starting point for later comparisons in announce().
    said_.insert(id, propertiesOf(action));
    // By the time destroyed is emitted the QAction part is gone, so the pointer serves only as a
    // key and must not be followed. Removing it from changed_ keeps announce() from reading a
    // deleted action.
    QObject::connect(action, &QObject::destroyed, this, [this, action, id] {
        ids_.remove(action);
        actions_.remove(id);
        said_.remove(id);
        changed_.removeAll(action);
    });
    return id;
}

// Computed afresh on each call, for the host's questions and for the comparison in announce(). A
// key that does not apply is left out instead of being sent empty, which is how announce() notices
// that a property is gone.
QVariantMap DBusMenuExporter::propertiesOf(QAction* action) const {
    QVariantMap properties;
    if (action->isSeparator()) {
        properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        properties.insert(QStringLiteral("label"), dbusMenuLabel(action->text()));
    }
    properties.insert(QStringLiteral("enabled"), action->isEnabled());
    properties.insert(QStringLiteral("visible"), action->isVisible());
    if (action->isCheckable()) {
        properties.insert(QStringLiteral("toggle-type"), QStringLiteral("checkmark"));
        properties.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
    }
    if (!action->shortcut().isEmpty()) {
        properties.insert(QStringLiteral("shortcut"),
                          QVariant::fromValue(shortcutOf(action->shortcut())));
    }
    // A row's whole text where the host shows only its cut label: screen readers read it.
    QString plain = action->text();
    // Qt falls back to the row's text when no tooltip was set, so a tooltip equal to the text
    // without its ampersands adds nothing and is not sent.
    plain.remove(QLatin1Char('&'));
    if (!action->isSeparator() && !action->toolTip().isEmpty() && action->toolTip() != plain) {
        properties.insert(QStringLiteral("accessible-desc"), action->toolTip());
    }
    return properties;
}

// Only takes notes; the signal follows later, so a batch of edits ends up in one announcement.
// Events are passed on and the menu handles them as usual.
bool DBusMenuExporter::eventFilter(QObject* watched, QEvent* event) {
    if (watched == menu_) {
        switch (event->type()) {
            case QEvent::ActionAdded:
                idOf(static_cast<QActionEvent*>(event)->action());
                layoutChanged_ = true;
                announceSoon();
                break;
            case QEvent::ActionRemoved:
                // The maps are left alone: the action may live on and return. The layout is built
                // from the menu's own list, so the row is missing from it either way.
                layoutChanged_ = true;
                announceSoon();
                break;
            case QEvent::ActionChanged:
                // Several setters called in a row raise several events, but the action is listed
                // once; announce() compares just its final state.
                if (QAction* action = static_cast<QActionEvent*>(event)->action();
                    !changed_.contains(action)) {
                    changed_.append(action);
                }
                announceSoon();
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Starts one zero-delay timer however many changes arrive before it fires.
void DBusMenuExporter::announceSoon() {
    if (announcing_) return;
    announcing_ = true;
    QTimer::singleShot(0, this, [this] { announce(); });
}

// Sends what has gathered since the last announcement and returns whether there was anything to
// send. aboutToShow() also calls it directly; a timer still pending from announceSoon() then finds
// nothing left and sends nothing.
bool DBusMenuExporter::announce() {
    announcing_ = false;
    QDBusMessage signal;
    if (layoutChanged_) {
        // The host reads the whole menu again, each row's properties included.
        ++revision_;
        signal = QDBusMessage::createSignal(path_, QLatin1String(kInterface),
                                            QStringLiteral("LayoutUpdated"));
        // Parent 0 means that the layout is to be read again from the root.
        signal << QVariant::fromValue(revision_) << 0;
        // A new layout covers property changes as well, so every known row is recorded as told.
        // Otherwise the next comparison would report the same changes again.
        for (auto row = actions_.cbegin(); row != actions_.cend(); ++row) {
            said_.insert(row.key(), propertiesOf(row.value()));
        }
    } else {
        QList<MenuItemProperties> updated;
        QList<MenuItemPropertyNames> removed;
        for (QAction* action : changed_) {
            const int id = ids_.value(action, 0);
            if (id == 0) continue;
            const QVariantMap now = propertiesOf(action);
            const QVariantMap before = said_.value(id);
            MenuItemProperties changes{id, {}};
            for (auto property = now.cbegin(); property != now.cend(); ++property) {
                // A property that is new to the row has no earlier value, and the invalid QVariant
                // found in its place counts as different.
                if (before.value(property.key()) != property.value()) {
                    changes.properties.insert(property.key(), property.value());
                }
            }
            MenuItemPropertyNames gone{id, {}};
            for (auto property = before.cbegin(); property != before.cend(); ++property) {
                // For example, a row that loses its shortcut has "shortcut" in before but not in
                // now, so the name goes out in the removed list.
                if (!now.contains(property.key())) gone.names.append(property.key());
            }
            if (!changes.properties.isEmpty()) updated.append(changes);
            if (!gone.names.isEmpty()) removed.append(gone);
            // Recorded even when nothing differs, as with an edit that was undone before the
            // announcement.
            said_.insert(id, now);
        }
        if (!updated.isEmpty() || !removed.isEmpty()) {
            signal = QDBusMessage::createSignal(path_, QLatin1String(kInterface),
                                                QStringLiteral("ItemsPropertiesUpdated"));
            signal << QVariant::fromValue(updated) << QVariant::fromValue(removed);
        }
    }
    layoutChanged_ = false;
    changed_.clear();
    // A default QDBusMessage is not a signal, so this holds when neither branch made one, for
    // example when a row changed in something propertiesOf does not export.
    if (signal.type() != QDBusMessage::SignalMessage) return false;
    QDBusConnection::sessionBus().send(signal);
    return true;
}

}  // namespace lv
