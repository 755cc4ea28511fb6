#pragma once

// What the status menu shows, as pure functions of the three values its owners hand it: the
// display controller's MenuState, the keep-screen-on service's KeepAwakeState and the
// brightness key service's BrightnessKeyState. Nothing here knows the menu toolkit; the menu-bar
// controller applies each result to its items:
//
//   update(MenuState)           -> displayMenu(), then statusDescription()
//   updateKeepAwake(state)      -> keepAwakeMenu(), then statusDescription()
//   updateBrightness(state)     -> brightnessMenu() (the status description stays as it is)
//
// Items that no rule changes (the heading, the fixed titles, the disabled informational lines)
// are set up by the controller once and do not appear here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightness/brightness-keys.h"
#include "keepawake/keep-awake.h"

namespace lv {

// The display half of the menu, rebuilt by the display controller at each render. The default
// value (every flag false, no monitor, no message) is what the menu shows before the first one.
struct MenuState {
    bool builtinOff = false;
    std::int64_t externalCount = 0;
    bool busy = false;  // a display change, or the read that follows it, is under way
    bool automatic = false;
    bool paused = false;      // automatic switching waits until a monitor reconnects
    bool canDisable = false;  // already false while the lid is closed
    std::optional<std::string> message;
    bool noBuiltin = false;  // no built-in panel at all: a desktop PC, a virtual machine
    // Standing conditions (no panel found, the emergency shortcut unavailable, switching
    // paused by the user's own choice): no failure of the last action, so never notified, and
    // shown each on a line of its own beside the last action's message, whatever happens to
    // that.
    std::vector<std::string> notices = {};

    bool operator==(const MenuState&) const = default;
};

// One of the disabled lines that carry a message: the display, keep-screen-on, brightness key
// and launch-at-login messages all look alike.
struct MessageLine {
    std::string title;
    std::optional<std::string> toolTip;  // absent: the item has no tooltip at all
    bool hidden = true;

    bool operator==(const MessageLine&) const = default;
};

// Where the user-perceived character (extended grapheme cluster) that starts at byte `start`
// of the UTF-8 `text` ends; `start` must be inside the text. Message titles are measured in
// these. Covers what menu messages need without a Unicode library: see the source for the list.
std::size_t graphemeClusterEnd(std::string_view text, std::size_t start);

// Titles never exceed this many user-perceived characters, the ellipsis included.
inline constexpr std::size_t maximumMessageTitleLength = 100;
// The standing conditions the menu has lines for: no panel, no shortcut, paused by the user.
inline constexpr std::size_t kNoticeLines = 3;

// Hidden when the message is absent or empty. The title is the message on one line (each line
// feed becomes a space), cut to 99 characters and "…" when it would be longer than 100; the
// tooltip is the message as it came.
MessageLine messageLine(const std::optional<std::string>& message);

inline constexpr const char* pausedItemTitle =
    "Automatic switching paused until monitor reconnects";

// What update(MenuState) sets, item by item.
struct DisplayMenu {
    std::string displayStatusTitle;  // `displayStatus`
    std::string monitorStatusTitle;  // `monitorStatus`
    std::string toggleTitle;         // `toggleItem`
    bool toggleEnabled = false;
    bool automaticChecked = false;  // `automaticItem`, always enabled
    bool pausedHidden = true;       // `pausedItem`
    MessageLine message;            // `messageItem`: the last action's result
    // `noticeItem`, `noticeItem2`, ...: the standing conditions, one a line, at most
    // kNoticeLines of them.
    std::vector<MessageLine> notices;

    bool operator==(const DisplayMenu&) const = default;
};

DisplayMenu displayMenu(const MenuState& state);

// What updateKeepAwake(KeepAwakeState) sets. `keepScreenOnChecked` is also the value the
// controller remembers as its `keepScreenOn` flag.
struct KeepAwakeMenu {
    bool keepScreenOnChecked = false;  // `keepScreenOnItem`
    MessageLine message;               // `keepScreenOnMessageItem`

    bool operator==(const KeepAwakeMenu&) const = default;
};

KeepAwakeMenu keepAwakeMenu(const KeepAwakeState& state);

// What updateBrightness(BrightnessKeyState) sets. `brightnessChecked` is also the value the
// controller remembers as its `brightnessEnabled` flag. Whether keys are redirected right now
// (`available`) is not shown.
struct BrightnessMenu {
    bool brightnessChecked = false;  // `brightnessItem`
    bool permissionHidden = true;    // `brightnessPermissionItem`, "Allow Brightness Keys…"
    MessageLine message;             // `brightnessMessageItem`

    bool operator==(const BrightnessMenu&) const = default;
};

BrightnessMenu brightnessMenu(const BrightnessKeyState& state);

// The status item button's tooltip and accessibility value.
struct StatusDescription {
    std::string description;
    std::string toolTip;             // "Lumenveil — " and the description in lower case
    std::string accessibilityValue;  // the description as it is

    bool operator==(const StatusDescription&) const = default;
};

// Built from the display status line's current title and the controller's `keepScreenOn` flag,
// which come from different updates.
StatusDescription statusDescription(std::string_view displayStatusTitle, bool keepScreenOn);

}  // namespace lv
