#pragma once

// The menu as a small window of its own, for desktops where no tray shows the app's icon: the
// same rows as the menu (status lines as text, switches as check boxes, actions as buttons),
// enabled and disabled as there, and kept up to date as the menu changes. Choosing a row does
// what choosing it in the menu does. Opened when the app is launched again while it runs.

#include <QWidget>

class QMenu;
class QVBoxLayout;

namespace lv {

class MenuWindow final : public QWidget {
public:
    explicit MenuWindow(QMenu* menu);

    // Shows the window in front, its rows as the menu has them now.
    void present();

private:
    void rebuild();
    void scheduleRebuild();

    QMenu* menu_;
    QVBoxLayout* rows_;
    bool rebuildScheduled_ = false;
};

}  // namespace lv
