#include "platform/wlroots/wlroots-display-source.h"

#include <algorithm>

#include "platform/linux/adjacent-layout.h"
#include "platform/linux/edid.h"
#include "platform/linux/layout-memory.h"

namespace lv::wlroots {

namespace {

constexpr std::int32_t kOutputGone = 1001;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

OutputPlacement placementOf(const WlrHead& head) {
    OutputPlacement placement{.name = head.name,
                              .x = head.x,
                              .y = head.y,
                              .scale = head.scale,
                              .transform = head.transform};
    if (head.current != nullptr) {
        placement.width = head.current->width;
        placement.height = head.current->height;
        placement.refresh = head.current->refresh;
    }
    return placement;
}

// A text's number that stays the same for the same text, never 0.
std::uint32_t numberOf(const std::string& text) { return connectorID(text) | 1; }

// A head's identity: the EDID the kernel read for its connector, else the make, model and
// serial the compositor reports (real outputs carry them from the EDID; virtual ones none).
void identify(const WlrHead& head, OutputFacts& output) {
    std::vector<std::uint8_t> edid = connectorEdid(head.name);
    if (std::optional<EdidIdentity> identity = parseEdid(edid)) {
        output.vendor = identity->vendorNumber;
        output.product = identity->productCode;
        output.serial = identity->serialNumber;
        output.edid = std::move(edid);
        output.monitorName = monitorLabel(*identity);
        return;
    }
    if (head.make.empty() && head.model.empty()) return;
    output.vendor = numberOf(head.make);
    output.product = static_cast<std::uint16_t>(numberOf(head.model));
    output.serial = head.serial.empty() ? 0 : numberOf(head.serial);
    output.reported = {head.make, head.model, head.serial};
    output.monitorName = head.make.empty() ? head.model : head.make + " " + head.model;
}

}  // namespace

const StackWords& wlrootsWords() {
    static const StackWords words{.backendName = "Lumenveil wlroots display backend 1",
                                  .platform = "Wayland compositor",
                                  .confirmer = "The compositor",
                                  .settingsPlace = "the compositor's output configuration",
                                  .laptop = "laptop",
                                  .outputLister = "wlr-randr"};
    return words;
}

WlrootsDisplaySource::WlrootsDisplaySource(std::unique_ptr<WlrOutputs> outputs,
                                           std::shared_ptr<SessionMemory> memory)
    : outputs_(std::move(outputs)), memory_(std::move(memory)) {}

std::optional<std::string> WlrootsDisplaySource::describeFailure(std::int32_t error) const {
    switch (error) {
        case kNoAnswer:
            return "The Wayland compositor did not answer in time (it may be busy or stopped). Try "
                   "again in a moment.";
        case kOutdated:
            return "The Wayland compositor's outputs kept changing while Lumenveil changed them. "
                   "Try "
                   "again in a moment.";
        default:
            return std::nullopt;
    }
}

std::int32_t WlrootsDisplaySource::refresh() {
    std::int32_t error = outputs_->refresh();
    if (error == kUnreachable) {
        // The compositor went away (a crash, a restart): reach the one that is there now, as the
        // watch does.
        std::string why;
        if (std::unique_ptr<WlrOutputs> fresh = WlrOutputs::connect(error, why)) {
            outputs_ = std::move(fresh);
            error = 0;
        }
    }
    return error;
}

std::optional<DisplayFacts> WlrootsDisplaySource::read(std::int32_t& error) {
    error = refresh();
    if (error != 0) return std::nullopt;
    DisplayFacts facts;
    for (const WlrHead* head : outputs_->heads()) {
        OutputFacts output;
        output.id = connectorID(head->name);
        output.name = head->name;
        output.connected = true;
        output.builtin = startsWith(head->name, "eDP") || startsWith(head->name, "LVDS") ||
                         startsWith(head->name, "DSI");
        identify(*head, output);
        if (head->enabled && head->current != nullptr) {
            output.lit = true;
            output.x = head->x;
            output.y = head->y;
            output.width = static_cast<std::uint32_t>(head->logicalWidth());
            output.height = static_cast<std::uint32_t>(head->logicalHeight());
        }
        facts.outputs.push_back(std::move(output));
    }
    return facts;
}

std::int32_t WlrootsDisplaySource::setOutputLit(DisplayID output, bool lit) {
    if (std::int32_t error = refresh(); error != 0) return error;
    for (const WlrHead* head : outputs_->heads()) {
        if (connectorID(head->name) == output) return lit ? switchOn(*head) : switchOff(*head);
    }
    return kOutputGone;
}

std::int32_t WlrootsDisplaySource::switchOff(const WlrHead& panel) {
    if (!panel.enabled) return 0;
    std::vector<OutputPlacement> before;
    std::vector<OutputPlacement> after;
    std::vector<ScreenRect> areas;
    for (const WlrHead* head : outputs_->heads()) {
        if (!head->enabled || head->current == nullptr) continue;
        before.push_back(placementOf(*head));
        if (head == &panel) continue;
        after.push_back(placementOf(*head));
        areas.push_back({head->x, head->y, head->logicalWidth(), head->logicalHeight()});
    }
    // Never the last screen: a wlroots compositor would take it and leave nothing lit.
    if (after.empty()) return kRefused;
    tidyLayout(areas);
    for (std::size_t i = 0; i < after.size(); ++i) {
        after[i].x = areas[i].x;
        after[i].y = areas[i].y;
    }
    const std::string name = panel.name;  // the head may be gone once the compositor answers
    if (memory_) memory_->save(encodeLayoutMemory(name, before, after));
    const std::int32_t error = outputs_->apply(after);
    // Forgotten only when the compositor said no: unanswered, the change may still happen, and
    // the panel then needs its layout back.
    if (error == kRefused && memory_) memory_->forget();
    return error;
}

std::int32_t WlrootsDisplaySource::switchOn(const WlrHead& panel) {
    if (panel.enabled) return 0;
    const std::string name = panel.name;
    std::optional<LayoutMemory> memory;
    if (memory_) {
        if (std::optional<std::string> text = memory_->load())
            memory = decodeLayoutMemory(*text, name);
    }
    std::vector<OutputPlacement> now;
    for (const WlrHead* head : outputs_->heads()) {
        if (head->enabled && head->current != nullptr) now.push_back(placementOf(*head));
    }
    // A disabled head without fixed modes (a headless or virtual output) lists one stand-in
    // mode whose size it does not tell: it takes any size, and keeps its own when none is asked.
    const bool sizeUnknown = std::all_of(panel.modes.begin(), panel.modes.end(),
                                         [](const auto& mode) { return mode->width == 0; });
    PanelModes modes;
    if (const WlrMode* preferred = panel.preferredMode()) {
        modes.preferred = OutputPlacement{.name = name,
                                          .width = preferred->width,
                                          .height = preferred->height,
                                          .refresh = preferred->refresh};
    }
    modes.has = [&](const OutputPlacement& p) {
        return sizeUnknown || panel.mode(p.width, p.height, p.refresh) != nullptr;
    };
    const auto layouts = restoreLayouts(name, modes, now, memory, [&](const std::string& head) {
        return outputs_->head(head) != nullptr;
    });
    std::int32_t error = kRefused;
    for (const std::vector<OutputPlacement>& layout : layouts) {
        error = outputs_->apply(layout);
        // Only a refusal moves down the ladder: an unanswered change may still happen.
        if (error != kRefused) break;
    }
    if (error == 0 && memory_) memory_->forget();
    return error;
}

}  // namespace lv::wlroots
