#pragma once

// The app's tray menu as a desktop's tray host reads it: the item's menu path from
// org.kde.StatusNotifierItem and its rows from com.canonical.dbusmenu, asked with busctl on a
// test's private bus.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lv::test {

struct MenuRow {
    int id = 0;
    std::string label;
    bool enabled = true;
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

private:
    std::string address_;
    std::string busctl_;
};

std::optional<MenuRow> findRow(const std::vector<MenuRow>& rows, const std::string& label);

}  // namespace lv::test
