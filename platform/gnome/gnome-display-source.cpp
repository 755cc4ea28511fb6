#include "platform/gnome/gnome-display-source.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/linux/adjacent-layout.h"

namespace lv::gnome {

namespace {

constexpr std::int32_t kOutputGone = 1001;
constexpr std::uint32_t kTemporary = 1;  // ApplyMonitorsConfig's method: not stored

// The big-endian manufacturer field of an EDID for a PNP code, or nothing when `code` is none
// (a compositor's virtual monitor reads "MetaVendor").
std::optional<std::uint32_t> vendorNumber(const std::string& code) {
    if (code.size() != 3) return std::nullopt;
    std::uint32_t number = 0;
    for (char c : code) {
        if (c < 'A' || c > 'Z') return std::nullopt;
        number = number << 5 | static_cast<std::uint32_t>(c - 'A' + 1);
    }
    return number;
}

// mutter gives a number as "0x…" when the EDID has no text for it; a text stands for itself
// through a hash, so that the same monitor keeps the same number.
std::uint32_t numberOf(const std::string& text) {
    if (text.rfind("0x", 0) == 0 && text.size() > 2) {
        char* end = nullptr;
        unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
        if (end != nullptr && *end == '\0') return static_cast<std::uint32_t>(value);
    }
    return text.empty() ? 0 : connectorID(text) | 1;
}

struct Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The desktop area a logical monitor covers, from its first member's mode.
Size sizeOf(const MutterState& state, const LogicalMonitor& logical) {
    Size size;
    if (logical.monitors.empty()) return size;
    const MutterMonitor* monitor = state.monitor(logical.monitors.front().connector);
    const MutterMode* mode =
        monitor != nullptr ? monitor->mode(logical.monitors.front().modeId) : nullptr;
    if (mode == nullptr) return size;
    size = {mode->width, mode->height};
    if (logical.transform % 2 == 1) std::swap(size.width, size.height);  // 90° or 270°
    if (state.logicalLayout && logical.scale > 0) {
        size.width = static_cast<std::int32_t>(size.width / logical.scale + 0.5);
        size.height = static_cast<std::int32_t>(size.height / logical.scale + 0.5);
    }
    return size;
}

// Moved so that the layout begins at 0,0 and no logical monitor is cut off from the others, as
// mutter requires.
void tidy(const MutterState& state, std::vector<LogicalMonitor>& layout) {
    std::vector<ScreenRect> screens;
    for (const LogicalMonitor& logical : layout) {
        const Size size = sizeOf(state, logical);
        screens.push_back({logical.x, logical.y, size.width, size.height});
    }
    tidyLayout(screens);
    for (std::size_t i = 0; i < layout.size(); ++i) {
        layout[i].x = screens[i].x;
        layout[i].y = screens[i].y;
    }
}

bool hasMember(const LogicalMonitor& logical, const std::string& connector) {
    return std::any_of(logical.monitors.begin(), logical.monitors.end(),
                       [&](const MonitorPlacement& m) { return m.connector == connector; });
}

nlohmann::json encodeLayout(const std::vector<LogicalMonitor>& layout) {
    nlohmann::json logicals = nlohmann::json::array();
    for (const LogicalMonitor& logical : layout) {
        nlohmann::json monitors = nlohmann::json::array();
        for (const MonitorPlacement& m : logical.monitors)
            monitors.push_back({m.connector, m.modeId});
        logicals.push_back({{"x", logical.x},
                            {"y", logical.y},
                            {"scale", logical.scale},
                            {"transform", logical.transform},
                            {"primary", logical.primary},
                            {"monitors", monitors}});
    }
    return logicals;
}

// The session's layout memory: the panel's connector, the whole layout before it went off, and
// the layout the switch-off left (so that a restore can tell whether the user changed it since).
nlohmann::json encode(const std::string& panel, const std::vector<LogicalMonitor>& before,
                      const std::vector<LogicalMonitor>& after) {
    return {{"panel", panel}, {"layout", encodeLayout(before)}, {"after", encodeLayout(after)}};
}

std::vector<LogicalMonitor> decodeLayout(const nlohmann::json& logicals) {
    std::vector<LogicalMonitor> layout;
    for (const nlohmann::json& entry : logicals) {
        LogicalMonitor logical;
        logical.x = entry.at("x").get<std::int32_t>();
        logical.y = entry.at("y").get<std::int32_t>();
        logical.scale = entry.at("scale").get<double>();
        logical.transform = entry.at("transform").get<std::uint32_t>();
        logical.primary = entry.at("primary").get<bool>();
        for (const nlohmann::json& m : entry.at("monitors"))
            logical.monitors.push_back({m.at(0).get<std::string>(), m.at(1).get<std::string>()});
        layout.push_back(std::move(logical));
    }
    return layout;
}

struct Memory {
    std::vector<LogicalMonitor> before;
    std::optional<std::vector<LogicalMonitor>> after;  // absent in a memory of an older version
};

// The memory for `panel`, or nothing when it is not one (another panel's, a damaged file).
std::optional<Memory> decode(const std::string& text, const std::string& panel) {
    try {
        const nlohmann::json memory = nlohmann::json::parse(text);
        if (memory.at("panel").get<std::string>() != panel) return std::nullopt;
        Memory decoded{decodeLayout(memory.at("layout")), std::nullopt};
        if (memory.contains("after")) decoded.after = decodeLayout(memory.at("after"));
        return decoded;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Every member of every logical monitor still there, with the mode it had.
bool stillValid(const MutterState& state, const std::vector<LogicalMonitor>& layout) {
    for (const LogicalMonitor& logical : layout) {
        for (const MonitorPlacement& m : logical.monitors) {
            const MutterMonitor* monitor = state.monitor(m.connector);
            if (monitor == nullptr || monitor->mode(m.modeId) == nullptr) return false;
        }
    }
    return true;
}

std::set<std::string> connectorsOf(const std::vector<LogicalMonitor>& layout,
                                   const std::string& except) {
    std::set<std::string> connectors;
    for (const LogicalMonitor& logical : layout) {
        for (const MonitorPlacement& m : logical.monitors) {
            if (m.connector != except) connectors.insert(m.connector);
        }
    }
    return connectors;
}

// The same place, scale, rotation and members (with their modes); the primary role aside.
bool sameSettings(const LogicalMonitor& a, const LogicalMonitor& b) {
    return a.x == b.x && a.y == b.y && a.scale == b.scale && a.transform == b.transform &&
           a.monitors.size() == b.monitors.size() &&
           std::equal(a.monitors.begin(), a.monitors.end(), b.monitors.begin(),
                      [](const MonitorPlacement& m, const MonitorPlacement& n) {
                          return m.connector == n.connector && m.modeId == n.modeId;
                      });
}

// Whether the monitors are as the switch-off left them: then the layout before is still the
// user's, exactly.
bool unchangedSince(const std::vector<LogicalMonitor>& now, const Memory& memory,
                    const std::string& panel) {
    if (!memory.after) {
        // A memory without the layout after: the same monitors will do.
        return connectorsOf(memory.before, panel) == connectorsOf(now, panel);
    }
    return now.size() == memory.after->size() &&
           std::is_permutation(now.begin(), now.end(), memory.after->begin(), sameSettings);
}

ScreenRect areaOf(const MutterState& state, const LogicalMonitor& logical) {
    const Size size = sizeOf(state, logical);
    return {logical.x, logical.y, size.width, size.height};
}

// mutter wants exactly one primary logical monitor: `preferred` when it asks for it, else the
// one that has it, else the first.
void onePrimary(std::vector<LogicalMonitor>& layout, std::size_t preferred) {
    if (layout.empty()) return;
    if (!layout[preferred].primary) {
        auto holder = std::find_if(layout.begin(), layout.end(),
                                   [](const LogicalMonitor& l) { return l.primary; });
        preferred = holder == layout.end() ? preferred : holder - layout.begin();
    }
    for (std::size_t i = 0; i < layout.size(); ++i) layout[i].primary = i == preferred;
}

// The panel's own logical monitor as it was, its mode still offered; else at its preferred
// mode. Nothing when it has no mode at all.
std::optional<LogicalMonitor> panelAsRemembered(const MutterMonitor& panel,
                                                const std::optional<Memory>& memory) {
    if (memory) {
        for (const LogicalMonitor& logical : memory->before) {
            for (const MonitorPlacement& m : logical.monitors) {
                if (m.connector != panel.connector || panel.mode(m.modeId) == nullptr) continue;
                LogicalMonitor placed = logical;
                placed.monitors = {m};
                return placed;
            }
        }
    }
    const MutterMode* mode = panel.preferredMode();
    if (mode == nullptr) return std::nullopt;
    LogicalMonitor placed;
    placed.monitors = {{panel.connector, mode->id}};
    return placed;
}

// The layouts a restore offers mutter, best first: the layout before, exactly, while the user
// changed nothing since; the panel as it was beside the monitors as they are now (where it was,
// when that still touches them, else left of them); the panel at its preferred mode left of the
// monitors laid in a row; the panel alone. A refused one gives way to the next.
std::vector<std::vector<LogicalMonitor>> restoreLadder(const MutterState& state,
                                                       const MutterMonitor& panel,
                                                       const std::optional<Memory>& memory) {
    std::vector<std::vector<LogicalMonitor>> ladder;
    const std::vector<LogicalMonitor>& now = state.logicalMonitors;
    if (memory && stillValid(state, memory->before) &&
        unchangedSince(now, *memory, panel.connector)) {
        ladder.push_back(memory->before);
    }

    if (std::optional<LogicalMonitor> placed = panelAsRemembered(panel, memory)) {
        std::vector<LogicalMonitor> beside = now;
        const ScreenRect area = areaOf(state, *placed);
        const bool fits = memory && !now.empty() &&
                          std::none_of(now.begin(), now.end(),
                                       [&](const LogicalMonitor& l) {
                                           return screensOverlap(area, areaOf(state, l));
                                       }) &&
                          std::any_of(now.begin(), now.end(), [&](const LogicalMonitor& l) {
                              return screensTouch(area, areaOf(state, l));
                          });
        if (!fits) {
            std::int32_t left = 0;
            std::int32_t top = 0;
            for (std::size_t i = 0; i < now.size(); ++i) {
                left = i == 0 ? now[i].x : std::min(left, now[i].x);
                top = i == 0 ? now[i].y : std::min(top, now[i].y);
            }
            placed->x = left - area.width;
            placed->y = top;
        }
        beside.insert(beside.begin(), *placed);
        tidy(state, beside);
        onePrimary(beside, 0);
        ladder.push_back(std::move(beside));
    }

    const MutterMode* preferred = panel.preferredMode();
    if (preferred == nullptr) return ladder;
    LogicalMonitor alone;
    alone.monitors = {{panel.connector, preferred->id}};
    alone.primary = true;
    std::vector<LogicalMonitor> row{alone};
    std::int32_t x = areaOf(state, alone).width;
    for (LogicalMonitor logical : now) {
        logical.x = x;
        logical.y = 0;
        logical.primary = false;
        x += areaOf(state, logical).width;
        row.push_back(std::move(logical));
    }
    if (row.size() > 1) ladder.push_back(std::move(row));
    ladder.push_back({alone});
    return ladder;
}

}  // namespace

const StackWords& gnomeWords() {
    static const StackWords words{
        .backendName = "Lumenveil GNOME display backend 1",
        .platform = "GNOME",
        .confirmer = "GNOME",
        .settingsPlace = "the display configuration",
        .laptop = "laptop",
        .outputLister = "GNOME's display configuration (a connector name such as eDP-1)"};
    return words;
}

GnomeDisplaySource::GnomeDisplaySource(std::unique_ptr<MutterDisplayConfig> config,
                                       std::shared_ptr<SessionMemory> memory)
    : config_(std::move(config)), memory_(std::move(memory)) {}

std::optional<std::string> GnomeDisplaySource::describeFailure(std::int32_t error) const {
    if (error == kNoAnswer) {
        return "GNOME's display configuration did not answer in time (mutter may be busy or "
               "stopped). Try again in a moment.";
    }
    if (error == kNoDisplayConfig) {
        return "GNOME's display configuration (org.gnome.Mutter.DisplayConfig) does not answer "
               "on the session bus: is mutter running?";
    }
    return std::nullopt;
}

std::optional<DisplayFacts> GnomeDisplaySource::read(std::int32_t& error) {
    std::optional<MutterState> state = config_->currentState(error);
    if (!state) return std::nullopt;
    DisplayFacts facts;
    for (const MutterMonitor& monitor : state->monitors) {
        OutputFacts output;
        output.id = connectorID(monitor.connector);
        output.name = monitor.connector;
        output.connected = true;
        output.builtin = monitor.builtin;
        if (std::optional<std::uint32_t> vendor = vendorNumber(monitor.vendor);
            vendor && !monitor.product.empty() && monitor.product != "unknown") {
            output.vendor = vendor;
            output.product = static_cast<std::uint16_t>(numberOf(monitor.product));
            if (output.product == 0) output.product = 1;
            output.serial = numberOf(monitor.serial);
            output.reported = {monitor.vendor, monitor.product, monitor.serial};
            output.monitorName = monitor.product.rfind("0x", 0) == 0
                                     ? monitor.vendor + " " + monitor.product.substr(2)
                                     : monitor.product;
        }
        for (const LogicalMonitor& logical : state->logicalMonitors) {
            if (!hasMember(logical, monitor.connector)) continue;
            const Size size = sizeOf(*state, logical);
            output.lit = true;
            output.x = logical.x;
            output.y = logical.y;
            output.width = static_cast<std::uint32_t>(size.width);
            output.height = static_cast<std::uint32_t>(size.height);
            output.primary = logical.primary;
        }
        facts.outputs.push_back(std::move(output));
    }
    return facts;
}

std::int32_t GnomeDisplaySource::setOutputLit(DisplayID output, bool lit) {
    // A configuration that changed between our read and our change is read again, once.
    for (int attempt = 0;; ++attempt) {
        std::int32_t error = 0;
        std::optional<MutterState> state = config_->currentState(error);
        if (!state) return error;
        const MutterMonitor* target = nullptr;
        for (const MutterMonitor& monitor : state->monitors) {
            if (connectorID(monitor.connector) == output) target = &monitor;
        }
        if (target == nullptr) return kOutputGone;
        error = lit ? switchOn(*state, target->connector) : switchOff(*state, target->connector);
        if (error != kStaleSerial || attempt == 1) return error;
    }
}

std::int32_t GnomeDisplaySource::switchOff(const MutterState& state, const std::string& connector) {
    std::vector<LogicalMonitor> after;
    bool wasLit = false;
    bool handPrimary = false;
    for (LogicalMonitor logical : state.logicalMonitors) {
        if (hasMember(logical, connector)) {
            wasLit = true;
            std::erase_if(logical.monitors,
                          [&](const MonitorPlacement& m) { return m.connector == connector; });
            if (logical.monitors.empty()) {
                handPrimary = logical.primary;
                continue;
            }
        }
        after.push_back(std::move(logical));
    }
    if (!wasLit) return 0;
    if (after.empty()) return kRefused;  // never the last screen
    if (handPrimary) after.front().primary = true;
    tidy(state, after);
    if (memory_) memory_->save(encode(connector, state.logicalMonitors, after).dump());
    const std::int32_t error = config_->apply(state.serial, kTemporary, after);
    // Forgotten only when mutter said no: unanswered, the change may still happen, and the
    // panel then needs its layout back.
    if (error != 0 && error != kStaleSerial && !outcomeUnknown(error) && memory_) memory_->forget();
    return error;
}

void GnomeDisplaySource::putBackRemembered(const MutterState& state, const std::string& connector,
                                           const LogicalMonitor& was) {
    // Its rotation and the primary role; the rotation alone may make it overlap a neighbour,
    // which mutter refuses: then the primary role alone.
    for (bool withRotation : {true, false}) {
        std::vector<LogicalMonitor> layout = state.logicalMonitors;
        bool differs = false;
        for (LogicalMonitor& logical : layout) {
            const bool panel = hasMember(logical, connector);
            if (panel && withRotation && logical.transform != was.transform) {
                logical.transform = was.transform;
                differs = true;
            }
            const bool primary = panel ? was.primary : logical.primary && !was.primary;
            if (primary != logical.primary) {
                logical.primary = primary;
                differs = true;
            }
        }
        if (!differs) continue;
        if (config_->apply(state.serial, kTemporary, layout) != kRefused) return;
    }
}

std::int32_t GnomeDisplaySource::switchOn(const MutterState& state, const std::string& connector) {
    std::optional<Memory> memory;
    if (memory_) {
        if (std::optional<std::string> text = memory_->load()) memory = decode(*text, connector);
    }
    for (const LogicalMonitor& logical : state.logicalMonitors) {
        if (!hasMember(logical, connector)) continue;
        // Lit by someone else (mutter itself, when the last other monitor left): what the memory
        // says of the panel and still differs is put back, then the memory has served.
        for (const LogicalMonitor& was : memory ? memory->before : std::vector<LogicalMonitor>{}) {
            if (hasMember(was, connector)) putBackRemembered(state, connector, was);
        }
        if (memory_) memory_->forget();
        return 0;
    }
    const MutterMonitor* panel = state.monitor(connector);
    if (panel == nullptr) return kOutputGone;

    std::int32_t error = kRefused;
    for (const std::vector<LogicalMonitor>& layout : restoreLadder(state, *panel, memory)) {
        error = config_->apply(state.serial, kTemporary, layout);
        // Only a refusal moves down the ladder: a stale serial is read again by the caller, and
        // an unanswered change may still happen.
        if (error != kRefused) break;
    }
    if (error == 0 && memory_) memory_->forget();
    return error;
}

}  // namespace lv::gnome
