#include "menubar/menu-bar-controller.h"

#include <QAction>
#include <QColor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QProcess>
#include <QStringList>
#include <algorithm>

#include "menubar/about-panel.h"
#include "menubar/desktop-look.h"
#include "menubar/menu-window.h"
#include "menubar/status-notifier-item.h"

namespace lv {

namespace {

constexpr char kName[] = "Lumenveil";
constexpr char kApplicationID[] = "org.lumenveil.Lumenveil";
// The state's icon in the theme (installed in hicolor), which the desktop recolours for its
// panel; the same drawings are built in for the pixels.
constexpr char kIconOn[] = "org.lumenveil.Lumenveil-symbolic";
constexpr char kIconOff[] = "org.lumenveil.Lumenveil-off-symbolic";
constexpr char kIconBusy[] = "org.lumenveil.Lumenveil-busy-symbolic";
constexpr int kStatusImageSize = 18;  // the size the menu bar draws it at, in points
constexpr int kStatusImageSizes[] = {kStatusImageSize, 16, 22, 24, 32, 36, 48, 64};

// Keys as a PC keyboard names them; the ellipses are single characters (U+2026).
constexpr char kKeepScreenOnToolTip[] =
    "Keep active screens from dimming or sleeping until you turn this off or quit Lumenveil. "
    "Closing the lid or choosing Sleep still works.";
constexpr char kRestoreToolTip[] = "Emergency restore works across apps: Ctrl+Alt+Super+R.";
constexpr char kBrightnessToolTip[] =
    "Redirect brightness keys to a supported external display while the built-in screen is "
    "off. Shift+Alt makes smaller changes.";

// A menu title shows `text` as it is: "&" would otherwise mark a mnemonic.
QString menuText(std::string_view text) {
    QString result = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // A monitor called "R&D" becomes "R&&D" here and is shown as "R&D" again, by Qt as well as
    // through dbusMenuLabel.
    result.replace(QLatin1Char('&'), QLatin1String("&&"));
    return result;
}

void setTitle(QAction* item, std::string_view title) { item->setText(menuText(title)); }

// A menu title as the menu draws it: "&&" is "&", a single "&" marks a mnemonic and is not drawn.
QString withoutMnemonics(const QString& title) {
    QString drawn;
    for (qsizetype i = 0; i < title.size(); ++i) {
        if (title[i] == QLatin1Char('&') && i + 1 < title.size()) ++i;
        drawn += title[i];
    }
    return drawn;
}

// Shows a failure in full where a host can show it, once as it first appears: a desktop
// notification (org.freedesktop.Notifications), where that service runs.
void notifyFailure(const QString& whole) {
    if (!sessionBusConfigured()) return;
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QLatin1String(kApplicationID)}};
    // In the order Notify takes them: 0u replaces no earlier notification, the empty list offers
    // no buttons, and -1 leaves the display time to the server. The numbers need these exact
    // types, since the call's signature is built from them.
    notify << QLatin1String(kName) << 0u << QLatin1String(kApplicationID) << QLatin1String(kName)
           << whole << QStringList() << hints << -1;
    QDBusConnection::sessionBus().asyncCall(notify);  // nobody there: nothing shown
}

// The drawing's shape in one colour.
QImage tinted(QImage image, const QColor& colour) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    painter.end();
    return image;
}

// Sent once when no tray shows the icon: the app runs, and how to reach it.
constexpr char kNoTrayNotice[] =
    "Lumenveil is running without a tray icon. Open Lumenveil again to see its window, or use "
    "lumenveil --toggle and lumenveil --restore. For a tray icon on GNOME, install the "
    "AppIndicator extension (gnome-shell-extension-appindicator).";

// Like a template image, the shape in the desktop's text colour, ringed with its window colour:
// a tray that draws the pixels as they are (XEmbed trays, hosts that recolour nothing) shows it
// readable on a light panel and on a dark one alike.
QImage outlined(const QImage& image) {
    const QPalette palette = QGuiApplication::palette();
    const QImage ring = tinted(image, palette.color(QPalette::Window));
    QImage drawn(image.size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    QPainter painter(&drawn);
    const int width = std::max(1, (image.width() + 5) / 11);  // 2 pixels at 22
    for (int dy = -width; dy <= width; ++dy) {
        for (int dx = -width; dx <= width; ++dx) {
            if (dx * dx + dy * dy <= width * width) painter.drawImage(dx, dy, ring);
        }
    }
    painter.drawImage(0, 0, tinted(image, palette.color(QPalette::WindowText)));
    painter.end();
    return drawn;
}

// The name as the status item's picture, for a tray that can only show pictures.
QIcon nameIcon() {
    QFont font = QGuiApplication::font();
    font.setBold(true);
    QFontMetrics metrics(font);
    // The inner max keeps the image from being empty if the font measures nothing, and the 2 adds
    // a margin. A name 70 wide in a font 15 high gives an image of 72 by 18.
    QImage image(std::max(1, metrics.horizontalAdvance(QLatin1String(kName))) + 2,
                 std::max(kStatusImageSize, metrics.height()), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(QGuiApplication::palette().color(QPalette::WindowText));
    painter.drawText(image.rect(), Qt::AlignCenter, QLatin1String(kName));
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

}  // namespace

QIcon MenuBarController::bundledStatusImage(const char* themeName) {
    QIcon icon;
    const QString file = QStringLiteral(":/lumenveil/%1.svg").arg(QLatin1String(themeName));
    for (int size : kStatusImageSizes) {
        QImageReader reader(file);
        reader.setScaledSize(QSize(size, size));
        QImage image = reader.read();
        if (image.isNull()) return {};
        icon.addPixmap(QPixmap::fromImage(outlined(image)));
    }
    return icon;
}

MenuBarController::StatusImages MenuBarController::bundledStatusImages() {
    return {bundledStatusImage(kIconOn), bundledStatusImage(kIconOff),
            bundledStatusImage(kIconBusy), true};
}

bool MenuBarController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == menu_.get() && event->type() == QEvent::PaletteChange) {
        // The pixels carry the old text colour, so they are drawn again, as the name or as the
        // built-in icons. Pictures that came without the bundled flag stay as they were given. The
        // tray item still has the previous icon until updateStatusDescription() hands it the new
        // one.
        if (!statusTitle_.isEmpty()) {
            images_ = {nameIcon(), nameIcon(), nameIcon(), false};
        } else if (images_.bundled) {
            images_ = bundledStatusImages();
        }
        updateStatusDescription();
    }
    return QObject::eventFilter(watched, event);
}

MenuBarController::MenuBarController(MenuCallbacks callbacks,
                                     std::shared_ptr<LoginItemService> loginItems,
                                     std::function<void()> openLoginSettings, StatusImages images)
    : callbacks_(std::move(callbacks)),
      loginItems_(std::move(loginItems)),
      loginSwitch_(*loginItems_),
      openLoginSettings_(std::move(openLoginSettings)),
      menu_(std::make_unique<QMenu>()),
      images_(std::move(images)) {
    menu_->setObjectName(QStringLiteral("menu"));
    menu_->setToolTipsVisible(true);
    menu_->setAccessibleName(QLatin1String(kName));
    // Before the rows: a long message is cut to the others' width in the menu's font.
    takeDesktopLook(*menu_);
    // The login rows show what the system reports each time the menu opens.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { refreshLoginStatus(); });
    addActions();
    if (images_.on.isNull()) {
        // A tray shows pictures only: the name becomes one.
        statusTitle_ = QLatin1String(kName);
        images_ = {nameIcon(), nameIcon(), nameIcon(), false};
    }
    // The drawn pictures are in the desktop's text colour: a new theme draws them again.
    menu_->installEventFilter(this);
    update(MenuState{});
    refreshLoginStatus();
    statusItem_ = std::make_unique<StatusNotifierItem>(
        menu_.get(), [] { notifyFailure(QLatin1String(kNoTrayNotice)); });
    statusItem_->setObjectName(QStringLiteral("lumenveil.status"));
    updateStatusDescription();
}

MenuBarController::~MenuBarController() = default;

void MenuBarController::showWindow() {
    if (!window_) window_ = std::make_unique<MenuWindow>(menu_.get());
    window_->present();
}

// The menu owns the new action, so the raw pointers kept from here are good for as long as menu_
// lives. The object name is what item() searches by, so it has to be unique.
QAction* MenuBarController::addItem(const char* name, const char* title) {
    QAction* item = menu_->addAction(menuText(title));
    item->setObjectName(QString::fromLatin1(name));
    return item;
}

void MenuBarController::addActions() {
    // Informational lines are disabled for good; the others are enabled and disabled only here.
    QAction* heading = addItem("heading", kName);
    QFont bold = QGuiApplication::font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setEnabled(false);
    displayStatus_ = addItem("displayStatus", "");
    displayStatus_->setEnabled(false);
    monitorStatus_ = addItem("monitorStatus", "");
    monitorStatus_->setEnabled(false);
    menu_->addSeparator();

    toggleItem_ = addItem("toggleItem", "Turn Off Built-in Display");
    connect(toggleItem_, &QAction::triggered, this, [this] {
        if (callbacks_.onToggle) callbacks_.onToggle();
    });

    keepScreenOnItem_ = addItem("keepScreenOnItem", "Keep Screen On Indefinitely");
    keepScreenOnItem_->setCheckable(true);
    keepScreenOnItem_->setToolTip(QString::fromUtf8(kKeepScreenOnToolTip));
    connect(keepScreenOnItem_, &QAction::triggered, this, [this] {
        // The check mark follows the owner's report, not the click.
        keepScreenOnItem_->setChecked(keepScreenOn_);
        if (callbacks_.onKeepScreenOn) callbacks_.onKeepScreenOn(!keepScreenOn_);
    });
    keepScreenOnMessageItem_ = addItem("keepScreenOnMessageItem", "");
    keepScreenOnMessageItem_->setEnabled(false);
    keepScreenOnMessageItem_->setVisible(false);

    automaticItem_ = addItem("automaticItem", "Automatically Switch on Monitor Connection");
    automaticItem_->setCheckable(true);
    connect(automaticItem_, &QAction::triggered, this, [this] {
        automaticItem_->setChecked(automatic_);
        if (callbacks_.onAutomatic) callbacks_.onAutomatic(!automatic_);
    });
    pausedItem_ = addItem("pausedItem", pausedItemTitle);
    pausedItem_->setEnabled(false);
    pausedItem_->setVisible(false);
    messageItem_ = addItem("messageItem", "");
    messageItem_->setEnabled(false);
    messageItem_->setVisible(false);
    for (std::size_t i = 0; i < noticeItems_.size(); ++i) {
        const std::string name = i == 0 ? "noticeItem" : "noticeItem" + std::to_string(i + 1);
        noticeItems_[i] = addItem(name.c_str(), "");
        noticeItems_[i]->setEnabled(false);
        noticeItems_[i]->setVisible(false);
    }
    menu_->addSeparator();

    // Ctrl+Alt+Super+R. While the menu is closed the app-wide emergency hot key does the same.
    QAction* restore = addItem("restoreItem", "Restore Built-in Display");
    restore->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::META | Qt::Key_R));
    // Shown as a PC keyboard names it; Qt would write "Meta+Ctrl+Alt+R". LXQt's panel draws the
    // menu it reads with Qt's words, and names the key Meta in its own settings: there, this
    // menu and the tooltip say it as LXQt does.
    QString keys = QStringLiteral("Ctrl+Alt+Super+R");
    QString toolTip = QString::fromUtf8(kRestoreToolTip);
    if (desktopIsLxqt()) {
        const QString lxqt = restore->shortcut().toString(QKeySequence::NativeText);
        toolTip.replace(keys, lxqt);
        keys = lxqt;
    }
    restore->setText(restore->text() + QLatin1Char('\t') + keys);
    restore->setToolTip(toolTip);
    connect(restore, &QAction::triggered, this, [this] {
        if (callbacks_.onRestore) callbacks_.onRestore();
    });
    menu_->addSeparator();

    brightnessItem_ = addItem("brightnessItem", "Use Brightness Keys for External Display");
    brightnessItem_->setCheckable(true);
    brightnessItem_->setChecked(brightnessEnabled_);
    brightnessItem_->setToolTip(QString::fromUtf8(kBrightnessToolTip));
    connect(brightnessItem_, &QAction::triggered, this, [this] {
        brightnessItem_->setChecked(brightnessEnabled_);
        if (callbacks_.onBrightnessToggle) callbacks_.onBrightnessToggle(!brightnessEnabled_);
    });
    brightnessPermissionItem_ = addItem("brightnessPermissionItem", "Allow Brightness Keys\u2026");
    brightnessPermissionItem_->setVisible(false);
    connect(brightnessPermissionItem_, &QAction::triggered, this, [this] {
        if (callbacks_.onBrightnessPermission) callbacks_.onBrightnessPermission();
    });
    brightnessMessageItem_ = addItem("brightnessMessageItem", "");
    brightnessMessageItem_->setEnabled(false);
    brightnessMessageItem_->setVisible(false);
    menu_->addSeparator();

    loginItem_ = addItem("loginItem", "Launch at Login");
    loginItem_->setCheckable(true);
    connect(loginItem_, &QAction::triggered, this, [this] { toggleLaunchAtLogin(); });
    loginSettingsItem_ = addItem("loginSettingsItem", "Allow Lumenveil in Login Items\u2026");
    loginSettingsItem_->setVisible(false);
    connect(loginSettingsItem_, &QAction::triggered, this, [this] {
        if (openLoginSettings_) openLoginSettings_();
    });
    loginMessageItem_ = addItem("loginMessageItem", "");
    loginMessageItem_->setEnabled(false);
    loginMessageItem_->setVisible(false);
    menu_->addSeparator();

    QAction* about = addItem("aboutItem", "About Lumenveil");
    connect(about, &QAction::triggered, this, [] { showAboutPanel(); });
    QAction* quit = addItem("quitItem", "Quit Lumenveil");
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [this] {
        if (callbacks_.onQuit) callbacks_.onQuit();
    });
}

void MenuBarController::showMessage(QAction* item, const std::optional<std::string>& message,
                                    bool notify) {
    showLine(item, messageLine(message), notify);
}

bool MenuBarController::isMessageRow(const QAction* item) const {
    return item == messageItem_ || item == keepScreenOnMessageItem_ ||
           item == brightnessMessageItem_ || item == loginMessageItem_ ||
           std::find(noticeItems_.begin(), noticeItems_.end(), item) != noticeItems_.end();
}

int MenuBarController::messageWidth() const {
    // Menus keep a column for shortcuts beside every row: a message may be as wide as the widest
    // of the other labels shown.
    int widest = 0;
    for (const QAction* action : menu_->actions()) {
        if (action->isSeparator() || !action->isVisible() || isMessageRow(action)) continue;
        QString text = action->text();
        if (const qsizetype tab = text.indexOf(QLatin1Char('\t')); tab >= 0) text.truncate(tab);
        widest = std::max(widest, QFontMetrics(action->font().resolve(menu_->font()))
                                      .horizontalAdvance(withoutMnemonics(text)));
    }
    return widest;
}

void MenuBarController::showLine(QAction* item, const MessageLine& line, bool notify) {
    // Cut to the width of the other rows, so that a long message never widens the menu; the
    // whole is in the tooltip.
    const QString title = QString::fromStdString(line.title);
    setTitle(item, QFontMetrics(item->font().resolve(menu_->font()))
                       .elidedText(title, Qt::ElideRight, messageWidth())
                       .toStdString());
    item->setToolTip(line.toolTip ? QString::fromStdString(*line.toolTip) : QString());
    item->setVisible(!line.hidden);
    const QString whole =
        line.hidden ? QString() : QString::fromStdString(line.toolTip.value_or(line.title));
    QString& shown = messages_[item];
    if (notify && !whole.isEmpty() && whole != shown) notifyFailure(whole);
    shown = whole;
}

QAction* MenuBarController::item(std::string_view name) const {
    const QString wanted = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    // Separators have no object name, so an empty name would otherwise match the first of them.
    if (wanted.isEmpty()) return nullptr;
    for (QAction* action : menu_->actions()) {
        if (action->objectName() == wanted) return action;
    }
    return nullptr;
}

void MenuBarController::update(const MenuState& state) {
    automatic_ = state.automatic;
    DisplayMenu shown = displayMenu(state);
    displayStatusTitle_ = shown.displayStatusTitle;
    setTitle(displayStatus_, shown.displayStatusTitle);
    setTitle(monitorStatus_, shown.monitorStatusTitle);
    setTitle(toggleItem_, shown.toggleTitle);
    toggleItem_->setEnabled(shown.toggleEnabled);
    automaticItem_->setChecked(shown.automaticChecked);
    pausedItem_->setVisible(!shown.pausedHidden);
    showMessage(messageItem_, state.message);
    // Standing conditions are never notified.
    for (std::size_t i = 0; i < noticeItems_.size(); ++i) {
        showLine(noticeItems_[i], i < shown.notices.size() ? shown.notices[i] : messageLine({}),
                 false);
    }
    state_ = state;
    updateStatusDescription();
}

void MenuBarController::updateKeepAwake(const KeepAwakeState& state) {
    KeepAwakeMenu shown = keepAwakeMenu(state);
    keepScreenOn_ = shown.keepScreenOnChecked;
    keepScreenOnItem_->setChecked(shown.keepScreenOnChecked);
    showMessage(keepScreenOnMessageItem_, state.message);
    updateStatusDescription();
}

void MenuBarController::updateBrightness(const BrightnessKeyState& state) {
    BrightnessMenu shown = brightnessMenu(state);
    brightnessEnabled_ = shown.brightnessChecked;
    brightnessItem_->setChecked(shown.brightnessChecked);
    brightnessPermissionItem_->setVisible(!shown.permissionHidden);
    showMessage(brightnessMessageItem_, state.message);
    updateStatusDescription();
}

void MenuBarController::updateStatusDescription() {
    StatusDescription status = statusDescription(displayStatusTitle_, keepScreenOn_);
    if (statusItem_) {
        // The whole of every message under the status: the menu shows them cut to one line.
        QStringList messages;
        std::vector<QAction*> lines{messageItem_};
        lines.insert(lines.end(), noticeItems_.begin(), noticeItems_.end());
        lines.insert(lines.end(),
                     {keepScreenOnMessageItem_, brightnessMessageItem_, loginMessageItem_});
        for (QAction* line : lines) {
            if (!messages_.value(line).isEmpty()) messages << messages_.value(line);
        }
        statusItem_->setToolTip(QString::fromStdString(status.toolTip), messages.join('\n'));
        const char* state = state_.busy ? kIconBusy : state_.builtinOff ? kIconOff : kIconOn;
        const QIcon& drawn = state_.busy         ? images_.busy
                             : state_.builtinOff ? images_.off
                                                 : images_.on;
        statusItem_->setIcon(QLatin1String(state), drawn.isNull() ? images_.on : drawn);
    }
    // A tray item has no accessibility interface of its own; its menu carries the value.
    accessibilityValue_ = QString::fromStdString(status.accessibilityValue);
    menu_->setAccessibleDescription(accessibilityValue_);
}

void MenuBarController::refreshLoginStatus() {
    // Asks the login service for its status anew, so a change made outside the application, such
    // as a deleted autostart entry, shows the next time the menu opens.
    LoginRows rows = loginSwitch_.rows();
    setTitle(loginItem_, rows.title);
    // A menu item has no mixed state; the title says that approval is needed.
    loginItem_->setChecked(rows.state == LoginSwitchState::on);
    loginItem_->setEnabled(rows.enabled);
    loginSettingsItem_->setVisible(rows.settingsVisible);
}

void MenuBarController::toggleLaunchAtLogin() {
    // One change at a time: begin() refuses while an earlier one is still waiting in the event
    // loop.
    if (!loginSwitch_.begin()) {
        refreshLoginStatus();  // the check mark shows the system's status, never the click
        return;
    }
    // Hiding the old failure also empties its stored text, so the same failure counts as new if it
    // happens again.
    showMessage(loginMessageItem_, std::nullopt);
    updateStatusDescription();
    refreshLoginStatus();
    // The change runs from the event loop, so the menu closes before it.
    QMetaObject::invokeMethod(
        this, [this] { finishLoginChange(); }, Qt::QueuedConnection);
}

void MenuBarController::finishLoginChange() {
    // finish() reads the status again and decides by it: enabled or awaiting approval is
    // unregistered, anything else is registered. It ends the change on failure too, so the refresh
    // below enables the row again.
    std::optional<std::string> failure = loginSwitch_.finish();
    if (failure) {
        showMessage(loginMessageItem_, failure);
        updateStatusDescription();
    }
    refreshLoginStatus();
}

bool launchDetached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return false;
    QStringList arguments;
    // The first element is the program and the rest reach it one by one without a shell, so a
    // folder name with spaces stays one argument. A true result means that the process started,
    // not that it succeeded.
    for (std::size_t i = 1; i < argv.size(); ++i) arguments << QString::fromStdString(argv[i]);
    return QProcess::startDetached(QString::fromStdString(argv.front()), arguments);
}

}  // namespace lv
