#pragma once

// What an X screen shows, as screen-grab saves it, for tests that judge a real tray host by its
// pixels: the colours, WCAG's contrast ratio between two of them, and how an icon stands out
// from the panel it is drawn on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lv::test {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// An image as screen-grab writes it in PPM (P6, 8 bits a channel).
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
    Rgb at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {bytes[i], bytes[i + 1], bytes[i + 2]};
    }
};

std::optional<Image> readPpm(const std::string& path);

// The whole screen of `display`, through the screen-grab tool at `screenGrab` and the file
// `scratch`; nullopt, with a test failure added, when it cannot be read.
std::optional<Image> grabScreen(const std::string& screenGrab, const std::string& display,
                                const std::string& scratch);

// Where the X window `id` (a number xdotool or xwininfo prints) is on the screen, as xwininfo
// (at `xwininfo`) reads it.
Rect windowGeometry(const std::string& xwininfo, const std::string& display, const std::string& id);

// The colour most pixels in `box` have: a panel's own, around what is drawn on it. With
// `apartFrom`, of the pixels at 3:1 or more from that colour: the text on a background.
Rgb commonestColour(const Image& screen, const Rect& box, std::optional<Rgb> apartFrom = {});

// WCAG's relative luminance (0 black to 1 white) and contrast ratio (1 to 21).
double luminance(Rgb colour);
double contrast(Rgb a, Rgb b);

// How the pixels in `box` stand out from `panel`: the highest ratio, and how many pixels reach
// 3:1 (the least for a graphic to be readable).
struct IconContrast {
    double best = 1;
    int readable = 0;
};
IconContrast iconContrast(const Image& screen, const Rect& box, Rgb panel);

}  // namespace lv::test
