/*
 * Mirrors a QMenu as a window of ordinary widgets, one row for each visible action. A rebuild
 * throws the old rows away and reads the actions afresh, so the rows hold no state of their own,
 * and a click goes back to its action through trigger(). A changed action asks for a rebuild from
 * the event loop, so a clicked row is not deleted while its own signal is still running.
 */
#include "menubar/menu-window.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace lv {

namespace {

// A row's words as the menu shows them, without the mnemonic marks.
QString plain(const QAction* action) {
    // Doubled ampersands are parked as \x01 so that removing the single marks spares them: "A &&
    // &B" becomes "A & B".
    QString text = action->text();
    text.replace(QLatin1String("&&"), QLatin1String("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

}  // namespace

MenuWindow::MenuWindow(QMenu* menu) : menu_(menu), rows_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("lumenveil.window"));
    setWindowTitle(QStringLiteral("Lumenveil"));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("org.lumenveil.Lumenveil")));
    rows_->setSizeConstraint(QLayout::SetFixedSize);
    rebuild();
}

void MenuWindow::present() {
    rebuild();
    show();
    raise();
    activateWindow();
}

void MenuWindow::scheduleRebuild() {
    if (rebuildScheduled_) return;
    rebuildScheduled_ = true;
    // Once the menu's whole update is done, not once per row.
    QTimer::singleShot(0, this, [this] {
        rebuildScheduled_ = false;
        rebuild();
    });
}

void MenuWindow::rebuild() {
    while (QLayoutItem* row = rows_->takeAt(0)) {
        delete row->widget();
        delete row;
    }
    for (QAction* action : menu_->actions()) {
        // Any change of the menu's rows shows here too.
        connect(action, &QAction::changed, this, &MenuWindow::scheduleRebuild,
                Qt::UniqueConnection);
        // Skipped only after connecting, so that a hidden action gets its row once it becomes
        // visible.
        if (!action->isVisible()) continue;
        QWidget* row = nullptr;
        if (action->isSeparator()) {
            auto* line = new QFrame(this);
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Sunken);
            row = line;
        } else if (action->isCheckable()) {
            auto* box = new QCheckBox(plain(action), this);
            box->setChecked(action->isChecked());
            // setChecked does not emit clicked, so filling in the box never triggers the action.
            connect(box, &QCheckBox::clicked, action, [action] { action->trigger(); });
            row = box;
        } else if (!action->isEnabled()) {
            row = new QLabel(plain(action), this);
        } else {
            auto* button = new QPushButton(plain(action), this);
            connect(button, &QPushButton::clicked, action, [action] { action->trigger(); });
            row = button;
        }
        row->setObjectName(action->objectName());
        // A disabled plain action is a label and stays enabled here, so its text is not greyed;
        // only a disabled switch is.
        row->setEnabled(action->isEnabled() || !action->isCheckable());
        row->setToolTip(action->toolTip());
        rows_->addWidget(row);
    }
}

}  // namespace lv
