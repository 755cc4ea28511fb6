#include "platform/kde/kde-display-source.h"

#include <algorithm>

#include "platform/linux/adjacent-layout.h"
#include "platform/linux/edid.h"
#include "platform/linux/layout-memory.h"

namespace lv::kde {

namespace {

constexpr std::int32_t kOutputGone = 1001;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

using Placement = OutputPlacement;
using Memory = LayoutMemory;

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

// The changes a restore offers KWin, best first: the layout before, exactly, while the user
// changed nothing since; the panel as it was beside the outputs as they are now; the panel at its
// preferred mode beside them. A refused one gives way to the next.
std::vector<std::vector<KWinChange>> restoreLadder(KWinOutputs& outputs, const KWinOutput& panel,
                                                   const std::vector<Placement>& now,
                                                   const std::optional<Memory>& memory) {
    std::vector<std::vector<KWinChange>> ladder;
    auto place = [&](std::vector<KWinChange>& changes, const KWinOutput& output,
                     const Placement& where, bool enable) {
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

    // The layout before, exactly, while the user changed nothing since.
    if (memory && layoutUnchangedSince(now, *memory, panel.name)) {
        std::vector<KWinChange> exact;
        for (const Placement& where : memory->before) {
            const KWinOutput* output = outputs.output(where.name);
            if (output == nullptr) {
                exact.clear();
                break;
            }
            place(exact, *output, where, output == &panel);
        }
        if (!exact.empty()) ladder.push_back(std::move(exact));
    }

    // The panel as it was (else at its preferred mode), then at its preferred mode: left of the
    // outputs as they are now, which keep their modes, scales and order; the panel first in the
    // order when it was the primary output.
    const KWinMode* preferred = panel.preferredMode();
    std::vector<Placement> candidates;
    if (memory) {
        for (const Placement& where : memory->before) {
            if (where.name == panel.name && panel.mode(where.width, where.height, where.refresh))
                candidates.push_back(where);
        }
    }
    if (preferred != nullptr) {
        candidates.push_back({panel.name, 0, 0, preferred->width, preferred->height,
                              preferred->refresh, 1, 0,
                              candidates.empty() ? 0u : candidates.front().priority});
    }
    std::int32_t left = 0;
    std::int32_t top = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
        left = i == 0 ? now[i].x : std::min(left, now[i].x);
        top = i == 0 ? now[i].y : std::min(top, now[i].y);
    }
    for (Placement panelAt : candidates) {
        const bool first = panelAt.priority == 1;
        std::vector<ScreenRect> areas{
            areaOf(0, 0, panelAt.width, panelAt.height, panelAt.scale, panelAt.transform)};
        for (const Placement& where : now) {
            const KWinOutput* output = outputs.output(where.name);
            areas.push_back({where.x - left + areas[0].width, where.y - top, output->logicalWidth(),
                             output->logicalHeight()});
        }
        tidyLayout(areas);
        std::vector<KWinChange> beside;
        panelAt.x = areas[0].x;
        panelAt.y = areas[0].y;
        panelAt.priority = first ? 1 : static_cast<std::uint32_t>(now.size() + 1);
        place(beside, panel, panelAt, true);
        for (std::size_t i = 0; i < now.size(); ++i) {
            KWinChange keep;
            keep.output = outputs.output(now[i].name);
            if (areas[i + 1].x != keep.output->x || areas[i + 1].y != keep.output->y)
                keep.position = std::make_pair(areas[i + 1].x, areas[i + 1].y);
            keep.priority = static_cast<std::uint32_t>(i + 1 + (first ? 1 : 0));
            beside.push_back(keep);
        }
        ladder.push_back(std::move(beside));
    }
    return ladder;
}

}  // namespace

const StackWords& kdeWords() {
    static const StackWords words{.backendName = "Lumenveil KDE display backend 1",
                                  .platform = "KDE",
                                  .confirmer = "KDE",
                                  .settingsPlace = "the display configuration",
                                  .laptop = "laptop",
                                  .outputLister = "kscreen-doctor -o"};
    return words;
}

KdeDisplaySource::KdeDisplaySource(std::unique_ptr<KWinOutputs> outputs,
                                   std::shared_ptr<SessionMemory> memory)
    : outputs_(std::move(outputs)), memory_(std::move(memory)) {}

std::optional<std::string> KdeDisplaySource::describeFailure(std::int32_t error) const {
    if (error != kNoAnswer) return std::nullopt;
    return "KWin did not answer in time (it may be busy or stopped). Try again in a moment.";
}

std::optional<DisplayFacts> KdeDisplaySource::read(std::int32_t& error) {
    error = outputs_->refresh();
    if (error == kUnreachable) {
        // KWin went away (a crash, a restart): reach the one that is there now, as the watch does.
        std::int32_t failure = 0;
        std::string why;
        if (std::unique_ptr<KWinOutputs> fresh = KWinOutputs::connect(failure, why)) {
            outputs_ = std::move(fresh);
            error = 0;
        }
    }
    if (error != 0) return std::nullopt;
    DisplayFacts facts;
    const std::vector<std::string>& order = outputs_->order();
    for (const auto& device : outputs_->outputs()) {
        if (!device->complete) continue;  // still arriving: the next read has it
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
    std::vector<Placement> after;
    for (std::size_t i = 0; i < others.size(); ++i) {
        KWinChange keep;
        keep.output = others[i];
        if (areas[i].x != others[i]->x || areas[i].y != others[i]->y)
            keep.position = std::make_pair(areas[i].x, areas[i].y);
        const std::uint32_t rank = priorityOf(order, others[i]->name);
        keep.priority = rank != 0 ? rank : static_cast<std::uint32_t>(order.size() + i + 1);
        changes.push_back(keep);
        Placement left = placementOf(*others[i], order);
        left.x = areas[i].x;
        left.y = areas[i].y;
        left.priority = *keep.priority;
        after.push_back(left);
    }
    if (memory_) memory_->save(encodeLayoutMemory(panel.name, before, after));
    const std::int32_t error = outputs_->apply(changes);
    // Forgotten only when KWin said no: unanswered, the change may still happen, and the panel
    // then needs its layout back.
    if ((error == kRefused || error == kNotOffered) && memory_) memory_->forget();
    return error;
}

std::int32_t KdeDisplaySource::switchOn(const KWinOutput& panel) {
    if (panel.enabled) return 0;
    std::optional<Memory> memory;
    if (memory_) {
        if (std::optional<std::string> text = memory_->load())
            memory = decodeLayoutMemory(*text, panel.name);
    }
    std::vector<Placement> now;
    for (const auto& device : outputs_->outputs()) {
        if (device->enabled) now.push_back(placementOf(*device, outputs_->order()));
    }
    // The enabled outputs by their place in the order, so that every one gets a priority: KWin
    // refuses an order that leaves an enabled output out.
    std::stable_sort(now.begin(), now.end(), [](const Placement& a, const Placement& b) {
        return (a.priority == 0 ? UINT32_MAX : a.priority) <
               (b.priority == 0 ? UINT32_MAX : b.priority);
    });

    std::int32_t error = kRefused;
    for (const std::vector<KWinChange>& changes : restoreLadder(*outputs_, panel, now, memory)) {
        error = outputs_->apply(changes);
        // Only a refusal moves down the ladder: an unanswered change may still happen.
        if (error != kRefused) break;
    }
    if (error == 0 && memory_) memory_->forget();
    return error;
}

}  // namespace lv::kde
