#include "platform/kde/kde-display-source.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/linux/adjacent-layout.h"
#include "platform/linux/edid.h"

namespace lv::kde {

namespace {

constexpr std::int32_t kOutputGone = 1001;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Where one output was and how it showed the desktop.
struct Placement {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;  // its mode
    std::int32_t height = 0;
    std::int32_t refresh = 0;
    double scale = 1;
    std::int32_t transform = 0;
    std::uint32_t priority = 0;  // its place in KWin's output order, from 1; 0 when unknown
};

std::uint32_t priorityOf(const std::vector<std::string>& order, const std::string& name) {
    auto found = std::find(order.begin(), order.end(), name);
    return found == order.end() ? 0 : static_cast<std::uint32_t>(found - order.begin() + 1);
}

Placement placementOf(const KWinOutput& output, const std::vector<std::string>& order) {
    Placement placement{output.name,  output.x,         output.y, 0, 0, 0, output.scale,
                        output.transform, priorityOf(order, output.name)};
    if (output.current != nullptr) {
        placement.width = output.current->width;
        placement.height = output.current->height;
        placement.refresh = output.current->refresh;
    }
    return placement;
}

nlohmann::json encode(const std::string& panel, const std::vector<Placement>& layout) {
    nlohmann::json outputs = nlohmann::json::array();
    for (const Placement& p : layout) {
        outputs.push_back({{"name", p.name},
                           {"x", p.x},
                           {"y", p.y},
                           {"width", p.width},
                           {"height", p.height},
                           {"refresh", p.refresh},
                           {"scale", p.scale},
                           {"transform", p.transform},
                           {"priority", p.priority}});
    }
    return {{"panel", panel}, {"outputs", outputs}};
}

// The layout remembered for `panel`, or nothing when the memory holds another's or is damaged.
std::optional<std::vector<Placement>> decode(const std::string& text, const std::string& panel) {
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object() || document.value("panel", std::string()) != panel ||
        !document.contains("outputs") || !document["outputs"].is_array())
        return std::nullopt;
    std::vector<Placement> layout;
    try {
        for (const nlohmann::json& o : document["outputs"]) {
            layout.push_back({o.at("name").get<std::string>(), o.at("x").get<std::int32_t>(),
                              o.at("y").get<std::int32_t>(), o.at("width").get<std::int32_t>(),
                              o.at("height").get<std::int32_t>(),
                              o.at("refresh").get<std::int32_t>(), o.at("scale").get<double>(),
                              o.at("transform").get<std::int32_t>(),
                              o.value("priority", std::uint32_t{0})});
        }
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return layout;
}

// The enabled outputs' names but `panel`'s, sorted.
std::set<std::string> othersOf(const std::vector<Placement>& layout, const std::string& panel) {
    std::set<std::string> names;
    for (const Placement& p : layout) {
        if (p.name != panel) names.insert(p.name);
    }
    return names;
}

// The output's area with `mode`, `scale` and `transform`.
ScreenRect areaOf(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                  double scale, std::int32_t transform) {
    if (transform % 2 == 1) std::swap(width, height);
    if (scale <= 0) scale = 1;
    return {x, y, static_cast<std::int32_t>(width / scale + 0.5),
            static_cast<std::int32_t>(height / scale + 0.5)};
}

}  // namespace

const StackWords& kdeWords() {
    static const StackWords words{"Lumenveil KDE display backend 1", "KDE", "KDE",
                                  "the display configuration", "laptop",
                                  "kscreen-doctor -o"};
    return words;
}

KdeDisplaySource::KdeDisplaySource(std::unique_ptr<KWinOutputs> outputs,
                                   std::shared_ptr<SessionMemory> memory)
    : outputs_(std::move(outputs)), memory_(std::move(memory)) {}

std::optional<DisplayFacts> KdeDisplaySource::read(std::int32_t& error) {
    error = outputs_->refresh();
    if (error != 0) return std::nullopt;
    DisplayFacts facts;
    const std::vector<std::string>& order = outputs_->order();
    for (const auto& device : outputs_->outputs()) {
        OutputFacts output;
        output.id = connectorID(device->name);
        output.name = device->name;
        output.connected = true;
        output.builtin = startsWith(device->name, "eDP") || startsWith(device->name, "LVDS") ||
                         startsWith(device->name, "DSI");
        if (std::optional<EdidIdentity> identity = parseEdid(device->edid)) {
            output.vendor = identity->vendorNumber;
            output.product = identity->productCode;
            output.serial = identity->serialNumber;
            output.edid = device->edid;
            output.monitorName = monitorLabel(*identity);
        }
        if (device->enabled && device->current != nullptr) {
            output.lit = true;
            output.x = device->x;
            output.y = device->y;
            output.width = static_cast<std::uint32_t>(device->logicalWidth());
            output.height = static_cast<std::uint32_t>(device->logicalHeight());
            output.primary = !order.empty() && order.front() == device->name;
        }
        facts.outputs.push_back(std::move(output));
    }
    return facts;
}

std::int32_t KdeDisplaySource::setOutputLit(DisplayID output, bool lit) {
    if (std::int32_t error = outputs_->refresh(); error != 0) return error;
    for (const auto& device : outputs_->outputs()) {
        if (connectorID(device->name) == output) {
            return lit ? switchOn(*device) : switchOff(*device);
        }
    }
    return kOutputGone;
}

std::int32_t KdeDisplaySource::switchOff(const KWinOutput& panel) {
    if (!panel.enabled) return 0;
    std::vector<Placement> before;
    std::vector<const KWinOutput*> others;
    std::vector<ScreenRect> areas;
    for (const auto& device : outputs_->outputs()) {
        if (!device->enabled) continue;
        before.push_back(placementOf(*device, outputs_->order()));
        if (device.get() == &panel) continue;
        others.push_back(device.get());
        areas.push_back({device->x, device->y, device->logicalWidth(), device->logicalHeight()});
    }
    if (others.empty()) return kRefused;  // never the last screen
    tidyLayout(areas);
    std::vector<KWinChange> changes;
    KWinChange off;
    off.output = &panel;
    off.enable = false;
    off.priority = 0;  // out of the order, as KWin wants a disabled output
    changes.push_back(off);
    // The others keep their order without the panel, as Plasma's own tools leave it: the first
    // becomes the primary output, where the shell puts its panels.
    std::vector<std::string> order = outputs_->order();
    std::erase(order, panel.name);
    for (std::size_t i = 0; i < others.size(); ++i) {
        KWinChange keep;
        keep.output = others[i];
        if (areas[i].x != others[i]->x || areas[i].y != others[i]->y)
            keep.position = std::make_pair(areas[i].x, areas[i].y);
        const std::uint32_t rank = priorityOf(order, others[i]->name);
        keep.priority = rank != 0 ? rank : static_cast<std::uint32_t>(order.size() + i + 1);
        changes.push_back(keep);
    }
    if (memory_) memory_->save(encode(panel.name, before).dump());
    const std::int32_t error = outputs_->apply(changes);
    // Forgotten only when KWin said no: unanswered, the change may still happen, and the panel
    // then needs its layout back.
    if ((error == kRefused || error == kNotOffered) && memory_) memory_->forget();
    return error;
}

std::int32_t KdeDisplaySource::switchOn(const KWinOutput& panel) {
    if (panel.enabled) return 0;
    std::optional<std::vector<Placement>> remembered;
    if (memory_) {
        if (std::optional<std::string> text = memory_->load()) remembered = decode(*text, panel.name);
    }
    std::vector<Placement> now;
    for (const auto& device : outputs_->outputs()) {
        if (device->enabled) now.push_back(placementOf(*device, outputs_->order()));
    }

    std::vector<KWinChange> changes;
    auto place = [&](const KWinOutput& output, const Placement& where, bool enable) {
        KWinChange change;
        change.output = &output;
        if (enable) change.enable = true;
        const KWinMode* mode = output.mode(where.width, where.height, where.refresh);
        if (mode != nullptr && mode != output.current) change.mode = mode;
        change.position = std::make_pair(where.x, where.y);
        if (where.scale != output.scale) change.scale = where.scale;
        if (where.transform != output.transform) change.transform = where.transform;
        if (where.priority != 0) change.priority = where.priority;
        changes.push_back(change);
    };

    if (remembered && othersOf(*remembered, panel.name) == othersOf(now, panel.name)) {
        // The others are the ones it had: the layout before, exactly.
        for (const Placement& where : *remembered) {
            const KWinOutput* output = outputs_->output(where.name);
            if (output == nullptr) return kOutputGone;
            place(*output, where, output == &panel);
        }
    } else {
        // The panel as remembered, else at its preferred mode, left of the others.
        Placement panelAt{panel.name, 0, 0, 0, 0, 0, 1, 0, 0};
        bool found = false;
        if (remembered) {
            for (const Placement& where : *remembered) {
                if (where.name == panel.name && panel.mode(where.width, where.height, where.refresh)) {
                    panelAt = where;
                    found = true;
                }
            }
        }
        // After the others in the order: they are what the user has been working on.
        panelAt.priority = static_cast<std::uint32_t>(now.size() + 1);
        if (!found) {
            const KWinMode* mode = panel.preferredMode();
            if (mode == nullptr) return kRefused;
            panelAt.width = mode->width;
            panelAt.height = mode->height;
            panelAt.refresh = mode->refresh;
        }
        std::vector<ScreenRect> areas{areaOf(0, 0, panelAt.width, panelAt.height, panelAt.scale,
                                             panelAt.transform)};
        std::int32_t left = 0;
        std::int32_t top = 0;
        for (std::size_t i = 0; i < now.size(); ++i) {
            left = i == 0 ? now[i].x : std::min(left, now[i].x);
            top = i == 0 ? now[i].y : std::min(top, now[i].y);
        }
        for (const Placement& where : now) {
            const KWinOutput* output = outputs_->output(where.name);
            areas.push_back({where.x - left + areas[0].width, where.y - top,
                             output->logicalWidth(), output->logicalHeight()});
        }
        tidyLayout(areas);
        panelAt.x = areas[0].x;
        panelAt.y = areas[0].y;
        place(panel, panelAt, true);
        for (std::size_t i = 0; i < now.size(); ++i) {
            const KWinOutput* output = outputs_->output(now[i].name);
            if (areas[i + 1].x == output->x && areas[i + 1].y == output->y) continue;
            KWinChange move;
            move.output = output;
            move.position = std::make_pair(areas[i + 1].x, areas[i + 1].y);
            changes.push_back(move);
        }
    }
    const std::int32_t error = outputs_->apply(changes);
    if (error == 0 && memory_) memory_->forget();
    return error;
}

}  // namespace lv::kde
