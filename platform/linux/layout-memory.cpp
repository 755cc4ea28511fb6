/*
 * Saves output placements as JSON text, reads them back, and works out which layouts to offer when
 * the panel returns. A decoded memory feeds restoreLayouts, which first asks layoutUnchangedSince
 * whether the earlier layout still holds, then builds fallbacks by measuring outputs with areaOf
 * and arranging the rectangles with tidyLayout. The functions here keep no state between calls.
 */
#include "platform/linux/layout-memory.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace lv {

namespace {

nlohmann::json encodeLayout(const std::vector<OutputPlacement>& layout) {
    // Starts as an explicit array so that an empty layout is written as [] rather than null, which
    // decodeLayoutMemory would reject for "outputs".
    nlohmann::json outputs = nlohmann::json::array();
    for (const OutputPlacement& p : layout) {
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
    return outputs;
}

// The keys must match those of encodeLayout. A missing key or a value of the wrong type throws,
// which decodeLayoutMemory turns into no memory at all; only "priority" may be absent, and then
// reads as 0.
std::vector<OutputPlacement> decodeLayout(const nlohmann::json& outputs) {
    std::vector<OutputPlacement> layout;
    for (const nlohmann::json& o : outputs) {
        layout.push_back({.name = o.at("name").get<std::string>(),
                          .x = o.at("x").get<std::int32_t>(),
                          .y = o.at("y").get<std::int32_t>(),
                          .width = o.at("width").get<std::int32_t>(),
                          .height = o.at("height").get<std::int32_t>(),
                          .refresh = o.at("refresh").get<std::int32_t>(),
                          .scale = o.at("scale").get<double>(),
                          .transform = o.at("transform").get<std::int32_t>(),
                          .priority = o.value("priority", std::uint32_t{0})});
    }
    return layout;
}

// The outputs' names but `panel`'s.
std::set<std::string> othersOf(const std::vector<OutputPlacement>& layout,
                               const std::string& panel) {
    std::set<std::string> names;
    for (const OutputPlacement& p : layout) {
        if (p.name != panel) names.insert(p.name);
    }
    return names;
}

}  // namespace

std::string encodeLayoutMemory(const std::string& panel, const std::vector<OutputPlacement>& before,
                               const std::vector<OutputPlacement>& after) {
    const nlohmann::json document{
        {"panel", panel}, {"outputs", encodeLayout(before)}, {"after", encodeLayout(after)}};
    return document.dump();
}

std::optional<LayoutMemory> decodeLayoutMemory(const std::string& text, const std::string& panel) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the next test.
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    // The object test comes first because value() throws on anything else.
    if (!document.is_object() || document.value("panel", std::string()) != panel ||
        !document.contains("outputs") || !document["outputs"].is_array())
        return std::nullopt;
    try {
        LayoutMemory memory{decodeLayout(document["outputs"]), std::nullopt};
        if (document.contains("after")) memory.after = decodeLayout(document["after"]);
        return memory;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

bool layoutUnchangedSince(const std::vector<OutputPlacement>& now, const LayoutMemory& memory,
                          const std::string& panel) {
    // Without `after` only the names can be compared, and the panel is left out since it was on in
    // `before`: {A, panel} then matches {A} now, even if A changed its mode.
    if (!memory.after) return othersOf(memory.before, panel) == othersOf(now, panel);
    // The order of the outputs does not matter, but every field must be equal. The sizes are
    // compared first because this form of is_permutation takes no end for the second range.
    return now.size() == memory.after->size() &&
           std::is_permutation(now.begin(), now.end(), memory.after->begin());
}

ScreenRect areaOf(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                  double scale, std::int32_t transform) {
    if (transform % 2 == 1) std::swap(width, height);
    if (scale <= 0) scale = 1;
    // Adding 0.5 before the cast rounds to the nearest pixel: 2560x1440 at scale 1.75 with
    // transform 1 is swapped to 1440x2560 and gives 823x1463.
    return {x, y, static_cast<std::int32_t>(width / scale + 0.5),
            static_cast<std::int32_t>(height / scale + 0.5)};
}

}  // namespace lv

namespace lv {

std::vector<std::vector<OutputPlacement>> restoreLayouts(
    const std::string& panel, const PanelModes& modes, const std::vector<OutputPlacement>& now,
    const std::optional<LayoutMemory>& memory,
    const std::function<bool(const std::string&)>& present) {
    std::vector<std::vector<OutputPlacement>> layouts;
    // One remembered output that is gone rules out the exact layout, as it would name an output
    // that cannot be placed.
    if (memory && layoutUnchangedSince(now, *memory, panel) &&
        std::all_of(memory->before.begin(), memory->before.end(),
                    [&](const OutputPlacement& p) { return present(p.name); })) {
        layouts.push_back(memory->before);
    }
    std::vector<OutputPlacement> candidates;
    if (memory) {
        for (const OutputPlacement& where : memory->before) {
            if (where.name == panel && modes.has(where)) candidates.push_back(where);
        }
    }
    if (modes.preferred) candidates.push_back(*modes.preferred);
    // The top left corner of the current outputs, seeded from the first one: starting the minimum
    // at 0 would miss a layout that begins at x 1920.
    std::int32_t left = 0;
    std::int32_t top = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
        left = i == 0 ? now[i].x : std::min(left, now[i].x);
        top = i == 0 ? now[i].y : std::min(top, now[i].y);
    }
    for (OutputPlacement panelAt : candidates) {
        // areas[0] is the panel and areas[i + 1] belongs to now[i]; the copy back below relies on
        // that order.
        std::vector<ScreenRect> areas{
            areaOf(0, 0, panelAt.width, panelAt.height, panelAt.scale, panelAt.transform)};
        for (const OutputPlacement& p : now) {
            ScreenRect area =
                areaOf(p.x - left, p.y - top, p.width, p.height, p.scale, p.transform);
            // Makes room for the panel on the left: with a panel 1280 wide, an output at x 1920
            // where `left` is 1920 lands at 1280.
            area.x += areas[0].width;
            areas.push_back(area);
        }
        if (panelAt.width == 0) {
            // A size the compositor keeps to itself: right of the others, where it cannot cover
            // one whatever its size.
            std::vector<ScreenRect> others(areas.begin() + 1, areas.end());
            tidyLayout(others);
            std::int32_t right = 0;
            for (const ScreenRect& area : others) right = std::max(right, area.x + area.width);
            // Puts the panel back at index 0 with no size: if the others end at x 1920, it goes to
            // 1920,0.
            areas = {{right, 0, 0, 0}};
            areas.insert(areas.end(), others.begin(), others.end());
        } else {
            tidyLayout(areas);
        }
        std::vector<OutputPlacement> layout{panelAt};
        layout[0].name = panel;
        layout[0].x = areas[0].x;
        layout[0].y = areas[0].y;
        for (std::size_t i = 0; i < now.size(); ++i) {
            // Copied whole, so that only the position differs from the current state.
            OutputPlacement kept = now[i];
            kept.x = areas[i + 1].x;
            kept.y = areas[i + 1].y;
            layout.push_back(kept);
        }
        layouts.push_back(std::move(layout));
    }
    return layouts;
}

}  // namespace lv
