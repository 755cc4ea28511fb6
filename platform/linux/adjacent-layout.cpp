/*
 * Checks whether a set of screen rectangles hangs together and, where it does not, lays it out
 * again as one row. tidyLayout() changes the shape when allAdjacent() or partlyOverlapping()
 * objects; otherwise it just shifts the whole. The right and bottom edges lie outside a rectangle,
 * so neighbours share an edge without overlapping.
 */
#include "platform/linux/adjacent-layout.h"

#include <algorithm>
#include <numeric>

namespace lv {

bool screensTouch(const ScreenRect& a, const ScreenRect& b) {
    // The strict comparisons demand a shared stretch of edge, not just a corner: 1920×1080 screens
    // at 0,0 and 1920,1080 meet in x, but 1080 < 1080 fails, so they do not touch.
    const bool sideBySide = (a.x + a.width == b.x || b.x + b.width == a.x) &&
                            a.y < b.y + b.height && b.y < a.y + a.height;
    const bool stacked = (a.y + a.height == b.y || b.y + b.height == a.y) &&
                         a.x < b.x + b.width && b.x < a.x + a.width;
    return sideBySide || stacked;
}

bool screensOverlap(const ScreenRect& a, const ScreenRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

namespace {

bool sameArea(const ScreenRect& a, const ScreenRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Two screens that cover part of each other, not all of it as a mirror does.
bool partlyOverlapping(const std::vector<ScreenRect>& screens) {
    for (std::size_t i = 0; i < screens.size(); ++i) {
        for (std::size_t j = i + 1; j < screens.size(); ++j) {
            if (screensOverlap(screens[i], screens[j]) && !sameArea(screens[i], screens[j]))
                return true;
        }
    }
    return false;
}

// Floods outwards from screen 0 through touching screens. Mirrors count as linked, since two equal
// rectangles share no facing edge.
bool allAdjacent(const std::vector<ScreenRect>& screens) {
    if (screens.size() < 2) return true;
    std::vector<bool> reached(screens.size(), false);
    std::vector<std::size_t> pending{0};
    reached[0] = true;
    while (!pending.empty()) {
        std::size_t at = pending.back();
        pending.pop_back();
        for (std::size_t i = 0; i < screens.size(); ++i) {
            if (!reached[i] &&
                (screensTouch(screens[at], screens[i]) || sameArea(screens[at], screens[i]))) {
                reached[i] = true;
                pending.push_back(i);
            }
        }
    }
    return std::all_of(reached.begin(), reached.end(), [](bool r) { return r; });
}

}  // namespace

void tidyLayout(std::vector<ScreenRect>& screens) {
    if (screens.empty()) return;
    if (!allAdjacent(screens) || partlyOverlapping(screens)) {
        // Sorts indices rather than the screens, so the vector keeps its order; equal x values
        // keep their vector order too.
        std::vector<std::size_t> byX(screens.size());
        std::iota(byX.begin(), byX.end(), 0);
        std::stable_sort(byX.begin(), byX.end(),
                         [&](std::size_t a, std::size_t b) { return screens[a].x < screens[b].x; });
        std::int32_t x = 0;
        for (std::size_t i : byX) {
            screens[i].x = x;
            screens[i].y = 0;
            x += screens[i].width;
        }
    }
    // Starts from a real screen, not from 0, so a layout beginning at x = 200 is moved back by
    // 200.
    std::int32_t minX = screens.front().x;
    std::int32_t minY = screens.front().y;
    for (const ScreenRect& screen : screens) {
        minX = std::min(minX, screen.x);
        minY = std::min(minY, screen.y);
    }
    for (ScreenRect& screen : screens) {
        screen.x -= minX;
        screen.y -= minY;
    }
}

}  // namespace lv
