#pragma once

// A QMenu published on the session bus as tray hosts read menus: com.canonical.dbusmenu
// (version 3) at one object path. Each action is a row with a stable id (the menu itself is 0):
// its label (with "_" marking the mnemonic), enabled, visible, a check mark where it is
// checkable, its shortcut, and "separator" rows. Rows added or removed are announced with one
// LayoutUpdated; changes to rows (a label, a row shown or hidden) with one
// ItemsPropertiesUpdated that carries only what changed, which a host applies to the menu it
// shows, even while it is open; a host's "clicked" triggers the action from the event loop, and its
// AboutToShow runs the menu's aboutToShow first, as opening it on screen would, and answers
// once what that changed is announced.
// Main thread only.

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <cstdint>

class QAction;
class QMenu;

namespace lv {

class DBusMenuExporter final : public QObject {
public:
    // Publishes `menu` at `path` on the session bus; nothing happens without a bus.
    DBusMenuExporter(QMenu* menu, const QString& path);
    ~DBusMenuExporter() override;
    DBusMenuExporter(const DBusMenuExporter&) = delete;
    DBusMenuExporter& operator=(const DBusMenuExporter&) = delete;

    const QString& path() const { return path_; }

    // The row an action is published as, and its properties: for tests and for the host.
    int idOf(QAction* action);
    QVariantMap propertiesOf(QAction* action) const;

    class Object;  // the bus side

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Announces what changed in this turn of the event loop, on the next one.
    void announceSoon();
    // Sends what changed since the last announcement; false when nothing did.
    bool announce();

    QMenu* menu_;
    QString path_;
    Object* object_ = nullptr;
    QHash<QAction*, int> ids_;
    QHash<int, QAction*> actions_;
    int nextID_ = 1;
    std::uint32_t revision_ = 1;
    bool announcing_ = false;      // an announcement is on its way
    bool layoutChanged_ = false;   // rows came or went since the last one
    QList<QAction*> changed_;      // rows whose properties changed since
    QHash<int, QVariantMap> said_;  // each row's properties as last announced or first seen
};

// The label a host shows for a Qt action text: "&&" is a plain "&", "&x" marks x as the
// mnemonic ("_x" in dbusmenu), a plain "_" is written "__", and a tab and the shortcut's text
// after it are left out.
QString dbusMenuLabel(const QString& text);

}  // namespace lv
