#include "menubar/menu-state.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/runtime/utf8.h"

namespace lv {
namespace {

// User-perceived characters, after the extended grapheme cluster rules of Unicode text
// segmentation, without a Unicode library. Covered:
// - CR LF as one character; other controls and line separators always stand alone;
// - combining marks and other extenders (a curated table of the nonspacing and enclosing marks
//   of Latin, Greek, Cyrillic, Hebrew, Arabic, the main Indic scripts, Thai, Lao, Tibetan,
//   Myanmar, kana, the combining supplements and half marks), zero-width non-joiner, variation
//   selectors (FE00–FE0F and the supplement), emoji modifiers (1F3FB–1F3FF) and tags;
// - spacing marks of Devanagari, Bengali and Thai's sara am;
// - Hangul syllables and conjoining jamo;
// - emoji zero-width-joiner sequences (pictographs approximated by their blocks);
// - regional indicators in pairs (flags).
// Not covered: prepended concatenation marks and Indic conjuncts joined by a virama; a mark
// missing from the table counts as a character of its own. Ill-formed UTF-8 counts as one
// character per maximal ill-formed subpart.
enum class Break {
    other,
    cr,
    lf,
    control,
    extend,
    zwj,
    spacingMark,
    regionalIndicator,
    l,
    v,
    t,
    lv,
    lvt,
    pictographic
};

struct Range {
    char32_t first;
    char32_t last;
};

// clang-format off
constexpr Range extendRanges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},
    {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711}, {0x0730, 0x074A},
    {0x0900, 0x0902}, {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0981},
    {0x09BC, 0x09BC}, {0x09BE, 0x09BE}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD},
    {0x09D7, 0x09D7}, {0x09E2, 0x09E3}, {0x0A01, 0x0A02}, {0x0A3C, 0x0A3C},
    {0x0A41, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A70, 0x0A71},
    {0x0A81, 0x0A82}, {0x0ABC, 0x0ABC}, {0x0AC1, 0x0AC5}, {0x0AC7, 0x0AC8},
    {0x0ACD, 0x0ACD}, {0x0B01, 0x0B01}, {0x0B3C, 0x0B3C}, {0x0B41, 0x0B44},
    {0x0B4D, 0x0B4D}, {0x0BC0, 0x0BC0}, {0x0BCD, 0x0BCD}, {0x0C3E, 0x0C40},
    {0x0C46, 0x0C48}, {0x0C4A, 0x0C4D}, {0x0CBC, 0x0CBC}, {0x0CCC, 0x0CCD},
    {0x0D41, 0x0D44}, {0x0D4D, 0x0D4D}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECE},
    {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37}, {0x0F39, 0x0F39},
    {0x0F71, 0x0F7E}, {0x0F80, 0x0F84}, {0x0F86, 0x0F87}, {0x0F8D, 0x0FBC},
    {0x102D, 0x1030}, {0x1032, 0x1037}, {0x1039, 0x103A}, {0x103D, 0x103E},
    {0x1AB0, 0x1ACE}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C}, {0x20D0, 0x20F0},
    {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFF9E, 0xFF9F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

constexpr Range spacingMarkRanges[] = {
    {0x0903, 0x0903}, {0x093B, 0x093B}, {0x093E, 0x0940}, {0x0949, 0x094C},
    {0x094E, 0x094F}, {0x0982, 0x0983}, {0x09BF, 0x09C0}, {0x09C7, 0x09C8},
    {0x09CB, 0x09CC}, {0x0E33, 0x0E33},
};

// Extended_Pictographic, by block; only matters right after a zero-width joiner.
constexpr Range pictographicRanges[] = {
    {0x00A9, 0x00A9}, {0x00AE, 0x00AE}, {0x203C, 0x203C}, {0x2049, 0x2049},
    {0x2122, 0x2122}, {0x2139, 0x2139}, {0x2194, 0x2199}, {0x21A9, 0x21AA},
    {0x231A, 0x231B}, {0x2328, 0x2328}, {0x23CF, 0x23CF}, {0x23E9, 0x23F3},
    {0x23F8, 0x23FA}, {0x24C2, 0x24C2}, {0x25AA, 0x25AB}, {0x25B6, 0x25B6},
    {0x25C0, 0x25C0}, {0x25FB, 0x25FE}, {0x2600, 0x27BF}, {0x2934, 0x2935},
    {0x2B05, 0x2B07}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
    {0x3030, 0x3030}, {0x303D, 0x303D}, {0x3297, 0x3297}, {0x3299, 0x3299},
    {0x1F000, 0x1F1E5}, {0x1F200, 0x1F3FA}, {0x1F400, 0x1FAFF}, {0x1FC00, 0x1FFFD},
};
// clang-format on

template <std::size_t N>
constexpr bool ascending(const Range (&ranges)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (ranges[i].first > ranges[i].last) return false;
        if (i > 0 && ranges[i - 1].last >= ranges[i].first) return false;
    }
    return true;
}
static_assert(ascending(extendRanges) && ascending(spacingMarkRanges) &&
                  ascending(pictographicRanges),
              "the lookup needs sorted, disjoint ranges");

template <std::size_t N>
bool inRanges(const Range (&ranges)[N], char32_t point) {
    auto after = std::upper_bound(std::begin(ranges), std::end(ranges), point,
                                  [](char32_t p, const Range& r) { return p < r.first; });
    return after != std::begin(ranges) && point <= std::prev(after)->last;
}

bool isControl(char32_t p) {
    return p < 0x20 || (p >= 0x7F && p <= 0x9F) || p == 0x00AD || p == 0x061C || p == 0x180E ||
           p == 0x200B || p == 0x200E || p == 0x200F || (p >= 0x2028 && p <= 0x202E) ||
           (p >= 0x2060 && p <= 0x206F) || p == 0xFEFF || (p >= 0xFFF0 && p <= 0xFFFB);
}

Break breakClass(char32_t p) {
    if (p == U'\r') return Break::cr;
    if (p == U'\n') return Break::lf;
    if (p == 0x200D) return Break::zwj;
    if (isControl(p)) return Break::control;
    if (inRanges(extendRanges, p)) return Break::extend;
    if (inRanges(spacingMarkRanges, p)) return Break::spacingMark;
    if (p >= 0x1F1E6 && p <= 0x1F1FF) return Break::regionalIndicator;
    if ((p >= 0x1100 && p <= 0x115F) || (p >= 0xA960 && p <= 0xA97C)) return Break::l;
    if ((p >= 0x1160 && p <= 0x11A7) || (p >= 0xD7B0 && p <= 0xD7C6)) return Break::v;
    if ((p >= 0x11A8 && p <= 0x11FF) || (p >= 0xD7CB && p <= 0xD7FB)) return Break::t;
    if (p >= 0xAC00 && p <= 0xD7A3) return (p - 0xAC00) % 28 == 0 ? Break::lv : Break::lvt;
    if (inRanges(pictographicRanges, p)) return Break::pictographic;
    return Break::other;
}

}  // namespace

std::size_t graphemeClusterEnd(std::string_view text, std::size_t start) {
    std::size_t at = start;
    char32_t point = 0;
    if (!decodeUTF8(text, at, point)) return at;
    Break previous = breakClass(point);
    if (previous == Break::control || previous == Break::lf) return at;
    bool pictographicRun = previous == Break::pictographic;  // pictograph, then extenders
    int regionalIndicators = previous == Break::regionalIndicator ? 1 : 0;
    while (at < text.size()) {
        std::size_t next = at;
        if (!decodeUTF8(text, next, point)) break;
        Break current = breakClass(point);
        bool joins = false;
        if (previous == Break::cr) {
            joins = current == Break::lf;
        } else if (current == Break::cr || current == Break::lf || current == Break::control) {
            joins = false;
        } else if (current == Break::extend || current == Break::zwj ||
                   current == Break::spacingMark) {
            joins = true;
        } else if (previous == Break::l) {
            joins = current == Break::l || current == Break::v || current == Break::lv ||
                    current == Break::lvt;
        } else if (previous == Break::lv || previous == Break::v) {
            joins = current == Break::v || current == Break::t;
        } else if (previous == Break::lvt || previous == Break::t) {
            joins = current == Break::t;
        } else if (previous == Break::zwj) {
            joins = pictographicRun && current == Break::pictographic;
        } else if (previous == Break::regionalIndicator) {
            joins = current == Break::regionalIndicator && regionalIndicators % 2 == 1;
        }
        if (!joins) break;
        if (current == Break::regionalIndicator) ++regionalIndicators;
        // Only extenders and one joiner may stand between two joined pictographs.
        if (current == Break::zwj && previous == Break::zwj) {
            pictographicRun = false;
        } else if (current != Break::extend && current != Break::zwj) {
            pictographicRun = current == Break::pictographic;
        }
        previous = current;
        at = next;
    }
    return at;
}

MessageLine messageLine(const std::optional<std::string>& message) {
    if (!message) return {"", std::nullopt, true};
    std::string title = *message;
    std::replace(title.begin(), title.end(), '\n', ' ');
    std::size_t count = 0;
    std::size_t cutAt = 0;  // where the first maximum - 1 characters end
    for (std::size_t at = 0; at < title.size(); at = graphemeClusterEnd(title, at)) {
        if (++count == maximumMessageTitleLength) cutAt = at;
        if (count > maximumMessageTitleLength) {
            title.resize(cutAt);
            title += "…";
            break;
        }
    }
    return {std::move(title), *message, message->empty()};
}

DisplayMenu displayMenu(const MenuState& state) {
    DisplayMenu menu;
    if (state.busy) {
        menu.displayStatusTitle = "Updating displays…";
    } else if (state.noBuiltin) {
        menu.displayStatusTitle = "No built-in display found";
    } else {
        menu.displayStatusTitle =
            state.builtinOff ? "Built-in display is off" : "Built-in display is on";
    }
    if (state.externalCount == 0) {
        menu.monitorStatusTitle = "Connect an external monitor to turn it off";
    } else {
        menu.monitorStatusTitle = std::to_string(state.externalCount) + " external " +
                                  (state.externalCount == 1 ? "monitor" : "monitors") +
                                  " connected";
    }
    menu.toggleTitle = state.builtinOff ? "Turn On Built-in Display" : "Turn Off Built-in Display";
    // Bringing the panel back is never blocked; nothing at all while a change is under way.
    menu.toggleEnabled = !state.busy && !state.noBuiltin && (state.builtinOff || state.canDisable);
    menu.automaticChecked = state.automatic;
    menu.pausedHidden = !(state.automatic && state.paused);
    menu.message = messageLine(state.message);
    for (const std::string& notice : state.notices) {
        // Said once when the last action failed for the standing reason itself.
        if (notice == state.message || menu.notices.size() == kNoticeLines) continue;
        menu.notices.push_back(messageLine(notice));
    }
    return menu;
}

KeepAwakeMenu keepAwakeMenu(const KeepAwakeState& state) {
    return {state.enabled, messageLine(state.message)};
}

BrightnessMenu brightnessMenu(const BrightnessKeyState& state) {
    return {state.enabled, !(state.enabled && state.needsPermission), messageLine(state.message)};
}

StatusDescription statusDescription(std::string_view displayStatusTitle, bool keepScreenOn) {
    std::string description(displayStatusTitle);
    if (keepScreenOn) description += "; screen stays on indefinitely";
    // The description is made of this program's own texts, whose only letters are ASCII.
    std::string lower = description;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return {description, "Lumenveil — " + lower, description};
}

}  // namespace lv
