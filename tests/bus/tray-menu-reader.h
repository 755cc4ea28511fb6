#pragma once

// The app's tray menu as a desktop's tray host reads it: the item's menu path from
// org.kde.StatusNotifierItem and its rows from com.canonical.dbusmenu, asked with busctl on a
// test's private bus.

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lv::test {

// The icons the item shows for the app's state once no change is under way (a third one, busy,
// while a change runs: the app's worker confirms a change a moment after the display shows it).
inline constexpr char kPanelOnIcon[] = "org.lumenveil.Lumenveil-symbolic";
inline constexpr char kPanelOffIcon[] = "org.lumenveil.Lumenveil-off-symbolic";

// What tests/bus/fake-notifications prints for the one notification an app with no tray of
// either kind sends as it starts.
inline constexpr char kNoTrayNotification[] =
    "Notify replaces 0 Lumenveil|Lumenveil is running without a tray icon. Open Lumenveil again "
    "to see its window, or use lumenveil --toggle and lumenveil --restore. For a tray icon on "
    "GNOME, install the AppIndicator extension (gnome-shell-extension-appindicator).|value "
    "-1|transient 0|-1";

// The name the item of the app with process ID `app` has on the bus.
std::string trayItemOf(pid_t app);

struct MenuRow {
    int id = 0;
    std::string label;
    // The row's whole text: the label, or for a label cut with "…", the whole it was cut from
    // (its accessible-desc, which begins as the label does).
    std::string text;
    bool enabled = true;
    bool visible = true;
};

class TrayMenuReader {
public:
    TrayMenuReader(std::string busAddress, std::string busctl)
        : address_(std::move(busAddress)), busctl_(std::move(busctl)) {}

    // busctl's answer in JSON (an empty object for an empty reply); nullopt, with a test
    // failure added, when busctl fails.
    std::optional<nlohmann::json> call(std::vector<std::string> arguments) const;
    // The menu's object path, once the item `service` has its menu ("/NO_DBUSMENU" before).
    std::optional<std::string> menuPath(const std::string& service) const;
    // Every row, depth first.
    std::vector<MenuRow> rows(const std::string& service, const std::string& menuPath) const;
    // The item's IconName; nullopt, without a test failure, while the item is not on the bus.
    std::optional<std::string> iconName(const std::string& service) const;
    // Every row once one labelled `label` is among them (10 s at most: then the last rows read,
    // without it).
    std::vector<MenuRow> rowsOnceShown(const std::string& service, const std::string& label) const;
    // Waits up to 10 s for the item to show `icon`: the app has settled in that state.
    bool settlesOn(const std::string& service, const std::string& icon) const;
    // The visible rows' whole texts as they read now, one per line, for a failing test to show.
    std::string menuText(const std::string& service) const;

private:
    // busctl's answer in JSON; nullopt when busctl fails, with what it said in `error`.
    std::optional<nlohmann::json> ask(std::vector<std::string> arguments,
                                      std::string* error = nullptr) const;

    std::string address_;
    std::string busctl_;
};

// The row labelled `label`, or, for a row cut to the menu's width, whose whole text is `label`.
std::optional<MenuRow> findRow(const std::vector<MenuRow>& rows, const std::string& label);

}  // namespace lv::test
