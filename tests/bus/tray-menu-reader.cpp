#include "bus/tray-menu-reader.h"

#include <gtest/gtest.h>

#include "support/process-runner.h"

namespace lv::test {
namespace {

// node: [id, {property: {type, data}}, [{type, data: node}, ...]]
void collectRows(const nlohmann::json& node, std::vector<MenuRow>& rows) {
    MenuRow row;
    row.id = node.at(0).get<int>();
    const nlohmann::json& properties = node.at(1);
    if (properties.contains("label")) row.label = properties["label"]["data"].get<std::string>();
    if (properties.contains("enabled")) row.enabled = properties["enabled"]["data"].get<bool>();
    rows.push_back(row);
    for (const nlohmann::json& child : node.at(2)) collectRows(child.at("data"), rows);
}

}  // namespace

std::optional<nlohmann::json> TrayMenuReader::call(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {busctl_, "--address=" + address_, "--json=short", "--"});
    ProcessResult result = runProcess(arguments, {{"PATH", "/usr/bin:/bin"}});
    if (result.status != 0) {
        ADD_FAILURE() << "busctl failed: " << result.err;
        return std::nullopt;
    }
    return result.out.empty() ? nlohmann::json::object() : nlohmann::json::parse(result.out);
}

std::optional<std::string> TrayMenuReader::menuPath(const std::string& service) const {
    auto menu = call(
        {"get-property", service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu"});
    if (!menu) return std::nullopt;
    std::string path = menu->at("data").get<std::string>();
    if (path.empty() || path == "/NO_DBUSMENU") return std::nullopt;
    return path;
}

std::vector<MenuRow> TrayMenuReader::rows(const std::string& service,
                                          const std::string& menuPath) const {
    std::vector<MenuRow> rows;
    auto answer = call(
        {"call", service, menuPath, "com.canonical.dbusmenu", "GetLayout", "iias", "0", "-1", "0"});
    if (answer) collectRows(answer->at("data").at(1), rows);
    return rows;
}

std::optional<MenuRow> findRow(const std::vector<MenuRow>& rows, const std::string& label) {
    for (const MenuRow& row : rows) {
        if (row.label == label) return row;
    }
    return std::nullopt;
}

}  // namespace lv::test
