#pragma once

// The session's memory of a Wayland compositor's layout while the panel is off: the panel's
// name, every enabled output before the switch-off (mode, place, scale, transform and its place
// in the output order), and the same outputs as the switch-off left them, so that a restore can
// tell whether the user changed them since. The KDE and wlroots stacks keep it in one text.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/adjacent-layout.h"

namespace lv {

// Where one output was and how it showed the desktop.
struct OutputPlacement {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;  // its mode
    std::int32_t height = 0;
    std::int32_t refresh = 0;  // mHz
    double scale = 1;
    std::int32_t transform = 0;  // wl_output's: odd values turn it a quarter
    std::uint32_t priority = 0;  // its place in the output order, from 1; 0 when unknown

    bool operator==(const OutputPlacement&) const = default;
};

struct LayoutMemory {
    std::vector<OutputPlacement> before;
    std::optional<std::vector<OutputPlacement>> after;  // absent in a memory of an older version
};

std::string encodeLayoutMemory(const std::string& panel, const std::vector<OutputPlacement>& before,
                               const std::vector<OutputPlacement>& after);
// The memory for `panel`, or nothing when it holds another's or is damaged.
std::optional<LayoutMemory> decodeLayoutMemory(const std::string& text, const std::string& panel);

// Whether the enabled outputs `now` are as the switch-off left them: then the layout before is
// still the user's, exactly.
bool layoutUnchangedSince(const std::vector<OutputPlacement>& now, const LayoutMemory& memory,
                          const std::string& panel);

// The desktop area an output covers at x,y with a mode of width x height, `scale` and
// `transform`.
ScreenRect areaOf(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                  double scale, std::int32_t transform);

}  // namespace lv

namespace lv {

// What a restore offers the compositor, best first, each the whole set of enabled outputs: the
// layout before, exactly, while the user changed nothing since (and every output in it is still
// there, `present`); the panel as it was, else at its `preferred` mode, left of the outputs as
// they are now (`now`, the enabled ones), which keep their modes and relative places. A refused
// one gives way to the next. `modes.has` says whether the panel still offers a remembered
// mode.
struct PanelModes {
    // At 0,0, scale 1, upright; a width of 0 when the compositor does not tell the size: the
    // panel then goes right of the others, keeping its own mode.
    std::optional<OutputPlacement> preferred;
    std::function<bool(const OutputPlacement&)> has;
};
std::vector<std::vector<OutputPlacement>> restoreLayouts(
    const std::string& panel, const PanelModes& modes, const std::vector<OutputPlacement>& now,
    const std::optional<LayoutMemory>& memory,
    const std::function<bool(const std::string&)>& present);

}  // namespace lv
