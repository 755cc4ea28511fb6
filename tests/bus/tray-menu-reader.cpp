/*
 * Runs busctl as a child process for each question and turns its JSON replies into menu rows,
 * property values or a text listing. Requests all pass through ask, which reports a failure as
 * nullopt; call wraps it and also fails the test, so a poll that expects early failures has to go
 * to ask first. Reading the menu takes two steps: menuPath finds the object, then rows fetches its
 * layout and collectRows flattens the tree. No reply is kept between calls, so polling sees the
 * current state.
 */
#include "bus/tray-menu-reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/process-runner.h"

namespace lv::test {
namespace {

// node: [id, {property: {type, data}}, [{type, data: node}, ...]]
void collectRows(const nlohmann::json& node, std::vector<MenuRow>& rows) {
    MenuRow row;
    row.id = node.at(0).get<int>();
    const nlohmann::json& properties = node.at(1);
    // A property missing from the reply leaves MenuRow's default, so a row that says nothing about
    // them counts as enabled and visible.
    if (properties.contains("label")) row.label = properties["label"]["data"].get<std::string>();
    if (properties.contains("enabled")) row.enabled = properties["enabled"]["data"].get<bool>();
    if (properties.contains("visible")) row.visible = properties["visible"]["data"].get<bool>();
    row.text = row.label;
    const std::string ellipsis = "\u2026";
    if (properties.contains("accessible-desc") && row.label.size() >= ellipsis.size() &&
        row.label.compare(row.label.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
        // A cut label: its whole is the description, when the label is its beginning.
        const std::string whole = properties["accessible-desc"]["data"].get<std::string>();
        // The description may span lines while the label is one line, so newlines become spaces
        // for the comparison only: label "Could not keep…" matches "Could not\nkeep the screen
        // on", and text keeps the newline.
        std::string oneLine = whole;
        std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
        if (oneLine.rfind(row.label.substr(0, row.label.size() - ellipsis.size()), 0) == 0) {
            row.text = whole;
        }
    }
    // A node goes in before its children, which gives the depth-first order; the layout's root is
    // a row too.
    rows.push_back(row);
    for (const nlohmann::json& child : node.at(2)) collectRows(child.at("data"), rows);
}

}  // namespace

// Process 4321 gives "org.kde.StatusNotifierItem-4321-1".
std::string trayItemOf(pid_t app) {
    return "org.kde.StatusNotifierItem-" + std::to_string(app) + "-1";
}

std::optional<nlohmann::json> TrayMenuReader::ask(std::vector<std::string> arguments,
                                                  std::string* error) const {
    // The "--" ends busctl's options, so an argument such as the "-1" that rows passes is not read
    // as one.
    arguments.insert(arguments.begin(), {busctl_, "--address=" + address_, "--json=short", "--"});
    ProcessResult result = runProcess(arguments, {{"PATH", "/usr/bin:/bin"}});
    if (result.status != 0) {
        if (error) *error = result.err;
        return std::nullopt;
    }
    // Parsing an empty string would throw, so a reply without output becomes an empty object.
    return result.out.empty() ? nlohmann::json::object() : nlohmann::json::parse(result.out);
}

std::optional<nlohmann::json> TrayMenuReader::call(std::vector<std::string> arguments) const {
    std::string error;
    std::optional<nlohmann::json> answer = ask(std::move(arguments), &error);
    if (!answer) ADD_FAILURE() << "busctl failed: " << error;
    return answer;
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
    // Arguments after the signature: parent 0 (the root), depth -1 (all levels) and a zero-length
    // list of property names (no filter). The reply holds a revision, then the layout, hence
    // at(1).
    auto answer = call(
        {"call", service, menuPath, "com.canonical.dbusmenu", "GetLayout", "iias", "0", "-1", "0"});
    if (answer) collectRows(answer->at("data").at(1), rows);
    return rows;
}

std::string TrayMenuReader::menuText(const std::string& service) const {
    std::optional<std::string> path = menuPath(service);
    if (!path) return "(no menu)\n";
    std::string text;
    for (const MenuRow& row : rows(service, *path)) {
        if (row.visible) text += row.text + (row.enabled ? "\n" : " (dimmed)\n");
    }
    return text;
}

std::optional<std::string> TrayMenuReader::iconName(const std::string& service) const {
    auto icon = ask(
        {"get-property", service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconName"});
    if (!icon) return std::nullopt;
    return icon->at("data").get<std::string>();
}

bool TrayMenuReader::settlesOn(const std::string& service, const std::string& icon) const {
    // A nullopt from iconName compares unequal to the icon, so an item not yet on the bus just
    // keeps the wait going.
    return eventually([&] { return iconName(service) == icon; }, 10000);
}

std::vector<MenuRow> TrayMenuReader::rowsOnceShown(const std::string& service,
                                                   const std::string& label) const {
    std::vector<MenuRow> rows;
    eventually(
        [&] {
            // The item registers a moment after the app answers its commands; a slow (sanitized)
            // app may not have it yet.
            if (!ask({"get-property", service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                      "Menu"})) {
                return false;
            }
            // Reached only after the quiet probe above succeeds, because menuPath goes through
            // call and would fail the test for an absent item.
            std::optional<std::string> path = menuPath(service);
            rows = path ? this->rows(service, *path) : std::vector<MenuRow>{};
            return findRow(rows, label).has_value();
        },
        10000);
    return rows;
}

std::optional<MenuRow> findRow(const std::vector<MenuRow>& rows, const std::string& label) {
    // The first match in the given order wins when several rows share a label.
    for (const MenuRow& row : rows) {
        if (row.label == label || row.text == label) return row;
    }
    return std::nullopt;
}

}  // namespace lv::test
