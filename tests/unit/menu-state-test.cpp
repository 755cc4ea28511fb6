#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menubar/menu-state.h"

namespace lv {
namespace {

std::string repeat(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

// Splits the text by calling graphemeClusterEnd() from each end it returned. The loop ends only if
// that function moves past at each time, which has to hold for ill-formed bytes as well.
std::vector<std::string> clusters(const std::string& text) {
    std::vector<std::string> result;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = graphemeClusterEnd(text, at);
        result.push_back(text.substr(at, end - at));
        at = end;
    }
    return result;
}

const std::string flag = "\U0001F1EB\U0001F1F7";  // France: two regional indicators
const std::string family =
    "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // four people, three joiners
// Decomposed: a letter and a combining mark, two code points that have to count as one character.
const std::string accentedE = "e\u0301";

TEST(MenuState, FieldsInOrderAndTheStateBeforeTheFirstRender) {
    MenuState state{true, 2, true, true, true, true, "Hello"};
    EXPECT_TRUE(state.builtinOff);
    EXPECT_EQ(state.externalCount, 2);
    EXPECT_TRUE(state.busy);
    EXPECT_TRUE(state.automatic);
    EXPECT_TRUE(state.paused);
    EXPECT_TRUE(state.canDisable);
    EXPECT_EQ(state.message, "Hello");

    EXPECT_EQ(MenuState{}, (MenuState{false, 0, false, false, false, false, std::nullopt}));
    EXPECT_EQ(displayMenu(MenuState{}),
              (DisplayMenu{"Built-in display is on", "Connect an external monitor to turn it off",
                           "Turn Off Built-in Display", false, false, true,
                           MessageLine{"", std::nullopt, true},
                           {}}));
}

TEST(MenuState, DisplayStatusLine) {
    struct Case {
        bool busy;
        bool builtinOff;
        bool noBuiltin;
        const char* title;
        bool toggleEnabled;
    };
    // busy outranks the rest: the updating title shows whether the display is on, off or absent.
    // Without a built-in display the toggle is disabled even when idle.
    const Case cases[] = {
        {false, false, false, "Built-in display is on", true},
        {false, true, false, "Built-in display is off", true},
        {true, false, false, "Updating displays\u2026", false},
        {true, true, false, "Updating displays…", false},
        // A desktop PC or a virtual machine: nothing to switch, either way.
        {false, false, true, "No built-in display found", false},
        {true, false, true, "Updating displays…", false},
    };
    for (const Case& c : cases) {
        MenuState state;
        state.busy = c.busy;
        state.builtinOff = c.builtinOff;
        state.noBuiltin = c.noBuiltin;
        // Set so that a disabled toggle in this table comes from busy or noBuiltin and not from
        // canDisable.
        state.canDisable = true;
        DisplayMenu menu = displayMenu(state);
        EXPECT_EQ(menu.displayStatusTitle, c.title)
            << "busy " << c.busy << ", off " << c.builtinOff << ", none " << c.noBuiltin;
        EXPECT_EQ(menu.toggleEnabled, c.toggleEnabled) << c.title;
    }
}

TEST(MenuState, StandingNoticesShowEachOnALineBesideTheLastActionsMessage) {
    MenuState state;
    const std::string shortcut = "Emergency shortcut unavailable: no global shortcuts here.";
    const std::string paused = "The built-in display was turned on outside Lumenveil.";
    state.notices = {shortcut};
    EXPECT_EQ(displayMenu(state).notices, std::vector{messageLine(shortcut)});
    EXPECT_TRUE(displayMenu(state).message.hidden);
    state.message = "Panel refused.";
    state.notices = {shortcut, paused};
    EXPECT_EQ(displayMenu(state).message, messageLine(state.message));
    EXPECT_EQ(displayMenu(state).notices, (std::vector{messageLine(shortcut), messageLine(paused)}))
        << "all show";
    state.message = shortcut;
    EXPECT_EQ(displayMenu(state).notices, std::vector{messageLine(paused)})
        << "the same sentence once";
    state.notices = {"one", "two", "three", "four"};
    EXPECT_EQ(displayMenu(state).notices.size(), kNoticeLines) << "as many as the menu has lines";
}

TEST(MenuState, MonitorLine) {
    struct Case {
        std::int64_t externalCount;
        const char* title;
    };
    // Zero gives a hint on what to do instead of a count, and 1 takes the singular.
    const Case cases[] = {
        {0, "Connect an external monitor to turn it off"},
        {1, "1 external monitor connected"},
        {2, "2 external monitors connected"},
        {12, "12 external monitors connected"},
    };
    for (const Case& c : cases) {
        MenuState state;
        state.externalCount = c.externalCount;
        EXPECT_EQ(displayMenu(state).monitorStatusTitle, c.title) << c.externalCount;
    }
}

TEST(MenuState, ToggleItem) {
    struct Case {
        bool busy;
        bool builtinOff;
        bool canDisable;
        const char* title;
        bool enabled;
    };
    // The title follows builtinOff alone. The toggle is enabled when not busy and either the
    // display is off or canDisable is set: off with canDisable false gives true, while busy with
    // both set gives false.
    const Case cases[] = {
        {false, false, false, "Turn Off Built-in Display", false},
        {false, false, true, "Turn Off Built-in Display", true},
        {false, true, false, "Turn On Built-in Display", true},  // turning on is never blocked
        {false, true, true, "Turn On Built-in Display", true},
        {true, false, false, "Turn Off Built-in Display", false},
        {true, false, true, "Turn Off Built-in Display", false},
        {true, true, false, "Turn On Built-in Display", false},
        {true, true, true, "Turn On Built-in Display", false},
    };
    for (const Case& c : cases) {
        MenuState state;
        state.busy = c.busy;
        state.builtinOff = c.builtinOff;
        state.canDisable = c.canDisable;
        DisplayMenu menu = displayMenu(state);
        EXPECT_EQ(menu.toggleTitle, c.title);
        EXPECT_EQ(menu.toggleEnabled, c.enabled)
            << "busy " << c.busy << ", off " << c.builtinOff << ", canDisable " << c.canDisable;
    }
}

TEST(MenuState, AutomaticCheckMarkAndPausedLine) {
    struct Case {
        bool automatic;
        bool paused;
        bool checked;
        bool pausedHidden;
    };
    // The paused line is visible only when automatic and paused are both set, and the check mark
    // follows automatic without regard to the pause.
    const Case cases[] = {
        {false, false, false, true},
        {false, true, false, true},  // a pause means nothing while switching is off
        {true, false, true, true},
        {true, true, true, false},
    };
    for (const Case& c : cases) {
        MenuState state;
        state.automatic = c.automatic;
        state.paused = c.paused;
        DisplayMenu menu = displayMenu(state);
        EXPECT_EQ(menu.automaticChecked, c.checked);
        EXPECT_EQ(menu.pausedHidden, c.pausedHidden)
            << "automatic " << c.automatic << ", paused " << c.paused;
    }
}

TEST(MenuState, EachMessageUsesTheMessageLineRule) {
    const std::string text = "Could not\nswitch";
    // Each menu has to give the same result as messageLine(): the title has a space for the line
    // feed, the tooltip keeps the original text.
    const MessageLine expected{"Could not switch", text, false};

    MenuState state;
    state.message = text;
    EXPECT_EQ(displayMenu(state).message, expected);
    EXPECT_EQ(keepAwakeMenu(KeepAwakeState{false, text}).message, expected);
    EXPECT_EQ(brightnessMenu(BrightnessKeyState{true, false, true, text}).message, expected);
}

TEST(MenuState, KeepScreenOnItem) {
    EXPECT_EQ(keepAwakeMenu(KeepAwakeState{true, std::nullopt}),
              (KeepAwakeMenu{true, MessageLine{"", std::nullopt, true}}));
    EXPECT_EQ(keepAwakeMenu(KeepAwakeState{false, std::nullopt}).keepScreenOnChecked, false);
}

TEST(MenuState, BrightnessItems) {
    struct Case {
        bool enabled;
        bool needsPermission;
        bool available;
        bool checked;
        bool permissionHidden;
    };
    // The permission row shows when enabled and needsPermission are both set. available changes
    // neither result, as the rows that differ only in it show: with the first two true, either
    // value leaves the row visible.
    const Case cases[] = {
        {false, false, false, false, true}, {false, true, false, false, true},
        {true, false, false, true, true},   {true, true, false, true, false},
        {true, true, true, true, false},    {true, false, true, true, true},
        {false, false, true, false, true},
    };
    for (const Case& c : cases) {
        BrightnessMenu menu =
            brightnessMenu(BrightnessKeyState{c.enabled, c.needsPermission, c.available, {}});
        EXPECT_EQ(menu.brightnessChecked, c.checked);
        EXPECT_EQ(menu.permissionHidden, c.permissionHidden)
            << "enabled " << c.enabled << ", needsPermission " << c.needsPermission
            << ", available " << c.available;
    }
}

TEST(MenuMessageLine, VisibilityTitleAndTooltip) {
    struct Case {
        const char* name;
        std::optional<std::string> message;
        MessageLine expected;
    };
    // An absent and an empty message are both hidden, but their tooltips differ: none against an
    // empty string. Each line feed becomes one space without trimming or merging, so "\na\n\nb\n"
    // gives one leading space, two in the middle and one at the end.
    const Case cases[] = {
        {"absent", std::nullopt, {"", std::nullopt, true}},
        {"empty", "", {"", "", true}},
        {"plain", "Display busy.", {"Display busy.", "Display busy.", false}},
        {"line feed", "two\nwords", {"two words", "two\nwords", false}},
        {"each line feed", "\na\n\nb\n", {" a  b ", "\na\n\nb\n", false}},
        {"a carriage return is no line feed", "a\r\nb", {"a\r b", "a\r\nb", false}},
        {"a line feed alone", "\n", {" ", "\n", false}},
    };
    for (const Case& c : cases) EXPECT_EQ(messageLine(c.message), c.expected) << c.name;
}

TEST(MenuMessageLine, TitlesAreCutAtOneHundredCharacters) {
    struct Case {
        const char* name;
        std::string message;
        std::string title;
    };
    const std::string x100 = repeat("x", 100);
    // Length is counted in visible characters after line feeds have become spaces. Up to 100 the
    // title is kept whole; beyond that 99 stay and the ellipsis is the hundredth. Fifty times
    // "x\n" makes exactly 100 and is not cut, while 51 times makes 102, so 49 pairs and one x
    // remain, 99 in all, before the ellipsis. A byte or code point count would cut the flags and
    // families far too early, as one family is seven code points.
    const Case cases[] = {
        {"100 letters", x100, x100},
        {"101 letters", x100 + "y", repeat("x", 99) + "…"},
        {"150 letters", repeat("x", 150), repeat("x", 99) + "…"},
        {"100 accented letters", repeat(accentedE, 100), repeat(accentedE, 100)},
        {"101 accented letters", repeat(accentedE, 101), repeat(accentedE, 99) + "…"},
        {"100 flags", repeat(flag, 100), repeat(flag, 100)},
        {"101 flags", repeat(flag, 101), repeat(flag, 99) + "…"},
        {"100 families", repeat(family, 100), repeat(family, 100)},
        {"101 families", repeat(family, 101), repeat(family, 99) + "…"},
        {"101 ellipses", repeat("…", 101), repeat("…", 99) + "…"},
        {"the last kept character keeps its marks", repeat("x", 98) + accentedE + "\u0302yz",
         repeat("x", 98) + accentedE + "\u0302…"},
        {"no cut inside a character", repeat("x", 99) + family + "z", repeat("x", 99) + "…"},
        {"line feeds count as the spaces they become", repeat("x\n", 50), repeat("x ", 50)},
        {"line feeds in a long message", repeat("x\n", 51), repeat("x ", 49) + "x…"},
    };
    for (const Case& c : cases) {
        MessageLine line = messageLine(c.message);
        EXPECT_EQ(line.title, c.title) << c.name;
        EXPECT_EQ(line.toolTip, c.message) << c.name << ": the tooltip is the whole message";
        EXPECT_FALSE(line.hidden) << c.name;
        // Counts the title again with the helper above, so the ellipsis is included in the limit.
        EXPECT_LE(clusters(line.title).size(), maximumMessageTitleLength) << c.name;
    }
}

TEST(MenuGraphemeClusters, Segmentation) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    };
    // Regional indicators pair up from the left, so three of them give one flag and one single. A
    // joiner links two emoji only when it directly follows the first with its modifiers: after a
    // letter, or after another joiner, the next emoji starts a new cluster. Marks attach to the
    // character before them, but not to a control such as tab or CR, and CR LF is one cluster
    // where LF CR is two. A byte that is not valid UTF-8 stands alone.
    const Case cases[] = {
        {"letters", "ab", {"a", "b"}},
        {"combining accent", accentedE + "x", {accentedE, "x"}},
        {"several marks", "a\u0301\u0323\u0308", {"a\u0301\u0323\u0308"}},
        {"enclosing mark", "1\u20DD", {"1\u20DD"}},
        {"CR LF", "a\r\nb", {"a", "\r\n", "b"}},
        {"LF CR", "\n\r", {"\n", "\r"}},
        {"a mark after a control stands alone", "\t\u0301", {"\t", "\u0301"}},
        {"a mark after CR stands alone", "\r\u0301", {"\r", "\u0301"}},
        {"flag", flag, {flag}},
        {"two flags", flag + "\U0001F1E9\U0001F1EA", {flag, "\U0001F1E9\U0001F1EA"}},
        {"odd regional indicator", flag + "\U0001F1E9", {flag, "\U0001F1E9"}},
        {"family", family + "a", {family, "a"}},
        {"skin tone", "\U0001F44D\U0001F3FD\U0001F44D", {"\U0001F44D\U0001F3FD", "\U0001F44D"}},
        {"emoji presentation", "\u2764\uFE0F!", {"\u2764\uFE0F", "!"}},
        {"keycap", "1\uFE0F\u20E3", {"1\uFE0F\u20E3"}},
        {"modifier inside a joined sequence",
         "\U0001F469\U0001F3FD\u200D\U0001F4BB",
         {"\U0001F469\U0001F3FD\u200D\U0001F4BB"}},
        {"joiner after a letter", "a\u200D\U0001F468", {"a\u200D", "\U0001F468"}},
        {"two joiners",
         "\U0001F468\u200D\u200D\U0001F469",
         {"\U0001F468\u200D\u200D", "\U0001F469"}},
        {"tag sequence",
         "\U0001F3F4\U000E0067\U000E0062\U000E007F",
         {"\U0001F3F4\U000E0067\U000E0062\U000E007F"}},
        {"conjoining jamo", "\u1100\u1161\u11A8\u1100", {"\u1100\u1161\u11A8", "\u1100"}},
        {"syllables", "\uD55C\uAD6D", {"\uD55C", "\uAD6D"}},
        {"syllable and final jamo", "\uAC00\u11A8", {"\uAC00\u11A8"}},
        {"spacing mark", "\u0915\u093F", {"\u0915\u093F"}},
        {"Thai sara am", "\u0E01\u0E33", {"\u0E01\u0E33"}},
        {"ill-formed byte", std::string("a\xFF") + "b", {"a", "\xFF", "b"}},
        {"truncated sequence", "e\xCC", {"e", "\xCC"}},
    };
    for (const Case& c : cases) EXPECT_EQ(clusters(c.text), c.expected) << c.name;
}

TEST(MenuStatusDescription, TooltipAndAccessibilityValue) {
    struct Case {
        MenuState state;
        bool keepScreenOn;
        StatusDescription expected;
    };
    MenuState off;
    off.builtinOff = true;
    MenuState busy;
    busy.busy = true;
    // The second text is the first with the program name in front and its first letter in lower
    // case. The screen suffix comes last and is added to the updating title too.
    const Case cases[] = {
        {MenuState{},
         false,
         {"Built-in display is on", "Lumenveil \u2014 built-in display is on",
          "Built-in display is on"}},
        {off,
         true,
         {"Built-in display is off; screen stays on indefinitely",
          "Lumenveil — built-in display is off; screen stays on indefinitely",
          "Built-in display is off; screen stays on indefinitely"}},
        {busy,
         false,
         {"Updating displays…", "Lumenveil — updating displays…", "Updating displays…"}},
        {busy,
         true,
         {"Updating displays…; screen stays on indefinitely",
          "Lumenveil — updating displays…; screen stays on indefinitely",
          "Updating displays…; screen stays on indefinitely"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusDescription(displayMenu(c.state).displayStatusTitle, c.keepScreenOn),
                  c.expected)
            << c.expected.description;
    }
}

}  // namespace
}  // namespace lv
