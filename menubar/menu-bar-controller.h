#pragma once

// The status item in the desktop's tray and the menu that drops down from it: the app's only
// user interface besides the brightness indicator. It draws what its owners hand it, with the
// rules of menu-state.h, and turns every choice into one of the owner's callbacks; it decides
// nothing about displays, keep-awake or brightness itself, and an item changes only when the
// owner reports the new state back. The launch-at-login rows and the About window are its own.
// Main thread only.

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/display-controller.h"
#include "menubar/login-item.h"
#include "menubar/menu-state.h"

class QAction;
class QMenu;

namespace lv {

class MenuWindow;
class StatusNotifierItem;

class MenuBarController final : public QObject, public MenuSink {
public:
    // The drawn pictures of the three states, for trays that take pixels: the panel on, the
    // panel off, a change under way.
    struct StatusImages {
        QIcon on;
        QIcon off;
        QIcon busy;
        bool bundled = false;  // drawn from the resources: drawn again for a new palette
    };
    // A status image from the app's resources (the icon theme's drawing of that name), tinted
    // in the desktop's text colour, 18 by 18 and larger; null when it cannot be drawn (no SVG
    // image plugin).
    static QIcon bundledStatusImage(const char* themeName);
    static StatusImages bundledStatusImages();

    // Builds the tray item and its menu, shows them drawn from the default MenuState and the
    // login item's current status. `openLoginSettings` runs when "Allow Lumenveil in Login
    // Items…" is chosen. A null `images.on` makes the item show the name as text instead.
    MenuBarController(MenuCallbacks callbacks, std::shared_ptr<LoginItemService> loginItems,
                      std::function<void()> openLoginSettings,
                      StatusImages images = bundledStatusImages());
    ~MenuBarController() override;
    MenuBarController(const MenuBarController&) = delete;
    MenuBarController& operator=(const MenuBarController&) = delete;

    void update(const MenuState& state) override;
    void updateKeepAwake(const KeepAwakeState& state) override;
    void updateBrightness(const BrightnessKeyState& state) override;
    void showWindow() override;

    StatusNotifierItem* statusItem() const { return statusItem_.get(); }
    QMenu* menu() const { return menu_.get(); }
    // An item by its name, which is also its object name: "heading", "displayStatus",
    // "monitorStatus", "toggleItem", "keepScreenOnItem", "keepScreenOnMessageItem",
    // "automaticItem", "pausedItem", "messageItem", "restoreItem", "brightnessItem",
    // "brightnessPermissionItem", "brightnessMessageItem", "loginItem", "loginSettingsItem",
    // "loginMessageItem", "aboutItem" or "quitItem"; null for any other name.
    QAction* item(std::string_view name) const;

    // "Lumenveil" when the item shows the name because there is no image, else empty.
    const QString& statusTitle() const { return statusTitle_; }
    // The description the tooltip is made from, as assistive technology is given it.
    const QString& accessibilityValue() const { return accessibilityValue_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* addItem(const char* name, const char* title);
    void addActions();
    // Shows a message row (cut to one line and to the menu's width, whole in its tooltip), and,
    // with `notify`, a message that is new in full in a desktop notification.
    void showMessage(QAction* item, const std::optional<std::string>& message, bool notify = true);
    void showLine(QAction* item, const MessageLine& line, bool notify);
    bool isMessageRow(const QAction* item) const;
    // How wide a message row may be without widening the menu, in the menu's font.
    int messageWidth() const;
    void updateStatusDescription();
    void refreshLoginStatus();
    void toggleLaunchAtLogin();
    void finishLoginChange();

    MenuCallbacks callbacks_;
    std::shared_ptr<LoginItemService> loginItems_;
    LoginSwitch loginSwitch_;
    std::function<void()> openLoginSettings_;

    // The menu outlives the tray item that shows it.
    std::unique_ptr<QMenu> menu_;
    StatusImages images_;
    std::unique_ptr<StatusNotifierItem> statusItem_;
    std::unique_ptr<MenuWindow> window_;  // made the first time it is asked for
    QString statusTitle_;
    QHash<QAction*, QString> messages_;  // each message row's whole text, empty when hidden
    MenuState state_;
    QString accessibilityValue_;

    QAction* displayStatus_ = nullptr;
    QAction* monitorStatus_ = nullptr;
    QAction* toggleItem_ = nullptr;
    QAction* keepScreenOnItem_ = nullptr;
    QAction* keepScreenOnMessageItem_ = nullptr;
    QAction* automaticItem_ = nullptr;
    QAction* pausedItem_ = nullptr;
    QAction* messageItem_ = nullptr;
    std::array<QAction*, kNoticeLines> noticeItems_{};
    QAction* brightnessItem_ = nullptr;
    QAction* brightnessPermissionItem_ = nullptr;
    QAction* brightnessMessageItem_ = nullptr;
    QAction* loginItem_ = nullptr;
    QAction* loginSettingsItem_ = nullptr;
    QAction* loginMessageItem_ = nullptr;

    // The values last shown; the switches ask for their inverse.
    std::string displayStatusTitle_;
    bool keepScreenOn_ = false;
    bool brightnessEnabled_ = true;
    bool automatic_ = false;
};

// Starts `argv` (program first, searched in PATH) detached from this process, with no shell;
// false when it cannot be started.
bool launchDetached(const std::vector<std::string>& argv);

}  // namespace lv
