/*
 * Turns a screenshot into pixels and measures how well what is drawn there can be read. grabScreen
 * has the tool write the scratch file, which readPpm then loads; the Image goes with a Rect, such
 * as one from windowGeometry, to commonestColour or iconContrast. Both weigh pixels by contrast,
 * which rests on luminance. Both also clip the box to the screen first, because Image::at checks
 * no bounds.
 */
#include "bus/screen-image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <tuple>

#include "support/process-runner.h"

namespace lv::test {

std::optional<Image> readPpm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maximum = 0;
    Image image;
    in >> magic >> image.width >> image.height >> maximum;
    // A maximum of 255 means one byte per channel, which the size computed below and Image::at
    // rely on.
    if (!in || magic != "P6" || maximum != 255 || image.width <= 0 || image.height <= 0) {
        return std::nullopt;
    }
    in.get();  // the one white space after the header
    image.bytes.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.bytes.data()),
            static_cast<std::streamsize>(image.bytes.size()));
    // A file with fewer bytes than the header promises sets the fail bit and is refused; extra
    // bytes at the end go unnoticed.
    if (!in) return std::nullopt;
    return image;
}

std::optional<Image> grabScreen(const std::string& screenGrab, const std::string& display,
                                const std::string& scratch) {
    const ProcessResult grabbed = runProcess({screenGrab, scratch}, {{"DISPLAY", display}});
    if (grabbed.status != 0) {
        ADD_FAILURE() << "screen-grab failed: " << grabbed.err;
        return std::nullopt;
    }
    std::optional<Image> image = readPpm(scratch);
    if (!image) ADD_FAILURE() << "screen-grab wrote no PPM image";
    return image;
}

Rect windowGeometry(const std::string& xwininfo, const std::string& display,
                    const std::string& id) {
    // xwininfo's absolute place holds for windows docked in another (xdotool's does not).
    std::map<std::string, int> geometry;
    for (const std::string& line :
         lines(runProcess({xwininfo, "-id", id}, {{"DISPLAY", display}}).out)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        // atoi skips the blanks after the colon and stops at the first character that is no digit;
        // a value in words becomes 0.
        geometry[name] = std::atoi(line.c_str() + colon + 1);
    }
    // A name that was not printed reads as 0, so without any output the result is an empty box.
    return {geometry["Absolute upper-left X"], geometry["Absolute upper-left Y"], geometry["Width"],
            geometry["Height"]};
}

Rgb commonestColour(const Image& screen, const Rect& box, std::optional<Rgb> apartFrom) {
    std::map<std::tuple<int, int, int>, int> counts;
    for (int y = std::max(0, box.y); y < std::min(screen.height, box.y + box.height); ++y) {
        for (int x = std::max(0, box.x); x < std::min(screen.width, box.x + box.width); ++x) {
            const Rgb c = screen.at(x, y);
            if (apartFrom && contrast(c, *apartFrom) < 3) continue;
            ++counts[{c.r, c.g, c.b}];
        }
    }
    auto most = std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    // No pixel counted, from an empty box or none far enough from apartFrom, gives black. On a tie
    // the lowest (r, g, b) wins, as the map is sorted.
    if (most == counts.end()) return {};
    return {std::get<0>(most->first), std::get<1>(most->first), std::get<2>(most->first)};
}

double luminance(Rgb colour) {
    auto channel = [](int value) {
        const double v = value / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.r) + 0.7152 * channel(colour.g) + 0.0722 * channel(colour.b);
}

double contrast(Rgb a, Rgb b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // The order of the colours does not matter. White (1.0) against grey 128 (about 0.216) gives
    // 1.05 / 0.266, about 3.9.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

IconContrast iconContrast(const Image& screen, const Rect& box, Rgb panel) {
    IconContrast result;
    for (int y = std::max(0, box.y); y < std::min(screen.height, box.y + box.height); ++y) {
        for (int x = std::max(0, box.x); x < std::min(screen.width, box.x + box.width); ++x) {
            const double ratio = contrast(screen.at(x, y), panel);
            result.best = std::max(result.best, ratio);
            if (ratio >= 3.0) ++result.readable;
        }
    }
    return result;
}

}  // namespace lv::test
