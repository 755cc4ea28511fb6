#pragma once

// Screens laid out as compositors require them: every screen touching another along an edge
// (no gaps, no islands), the whole beginning at 0,0.

#include <cstdint>
#include <vector>

namespace lv {

struct ScreenRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Whether two screens share part of an edge, and whether they cover some area in common.
bool screensTouch(const ScreenRect& a, const ScreenRect& b);
bool screensOverlap(const ScreenRect& a, const ScreenRect& b);

// Moves `screens` so that the layout begins at 0,0; when they do not all touch (taking one out
// left a gap) or two cover part of each other (a mirror covers all of its partner and stays),
// lays them in a row first, left to right in the order of their x. Keeps their order in the
// vector.
void tidyLayout(std::vector<ScreenRect>& screens);

}  // namespace lv
