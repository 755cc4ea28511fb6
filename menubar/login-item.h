#pragma once

// "Launch at Login": the application registered as a login item, which on Linux is an XDG
// autostart entry, ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/org.lumenveil.Lumenveil.desktop,
// that starts this executable when the user logs in. The menu's reactions to it (the switch's
// title and state, what a choice does, the message after a failure) live here too, free of any
// toolkit, so that the menu controller only applies them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv {

// The values the menu distinguishes. Only notRegistered and enabled arise on Linux: approval is
// something a desktop would have to report, and no desktop reports it for autostart entries.
enum class LoginItemStatus : int {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

// The login item as the system keeps it. Calls run on the main thread and return at once.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    // False with one sentence in `error` on failure.
    virtual bool registerItem(std::string& error) = 0;
    virtual bool unregisterItem(std::string& error) = 0;
};

// The XDG autostart entry for this application in `autostartFolder`, launching `executable`.
class AutostartLoginItem final : public LoginItemService {
public:
    // The folder ${XDG_CONFIG_HOME:-$HOME/.config}/autostart and this executable's own path.
    static AutostartLoginItem forThisUser();

    // `executable` is absent when this process cannot tell its own path; registering then fails.
    AutostartLoginItem(std::string autostartFolder, std::optional<std::string> executable);

    const std::string& folder() const { return folder_; }
    const std::string& entryPath() const { return entry_; }

    // enabled while the entry exists and is neither hidden nor switched off, notRegistered
    // otherwise (a missing or unreadable entry included, and anything in its place that is not
    // a regular file of a sensible size).
    LoginItemStatus status() const override;
    // Writes the entry atomically (0644, the folder created 0755 when missing).
    bool registerItem(std::string& error) override;
    // Removes the entry; one that is already gone counts as removed.
    bool unregisterItem(std::string& error) override;

private:
    std::string folder_;
    std::string entry_;
    std::optional<std::string> executable_;
};

// The value of Exec= that runs `program` with no arguments: quoted and escaped so that any path
// reaches the program unchanged. Nothing for a path that a desktop entry cannot carry (not
// absolute, containing "=", control characters other than tab and line ends, or not UTF-8).
std::optional<std::string> desktopEntryExec(std::string_view program);

// `text` as a desktop entry's string value: backslash, line ends and tabs escaped.
std::string escapedString(std::string_view text);

// The whole autostart entry that launches `program`; nothing when desktopEntryExec refuses it.
std::optional<std::string> autostartEntry(std::string_view program);

// Whether the text of a desktop entry starts its program at login: false without a
// [Desktop Entry] group, or when that group says Hidden=true or X-GNOME-Autostart-enabled=false.
bool autostartEntryEnabled(std::string_view content);

// The argv that shows the autostart folder with the desktop's opener (no shell involved).
std::vector<std::string> openLoginSettingsCommand(const std::string& autostartFolder);

// What the login rows of the menu show.
enum class LoginSwitchState { off, on, mixed };

struct LoginRows {
    std::string title;  // of the switch
    LoginSwitchState state = LoginSwitchState::off;
    bool enabled = true;           // the switch; false while a change is under way
    bool settingsVisible = false;  // "Allow Lumenveil in Login Items…"

    bool operator==(const LoginRows&) const = default;
};

LoginRows loginRows(LoginItemStatus status, bool changingLogin);

// A choice of the switch removes the registration when it is enabled or awaiting approval, and
// registers the application otherwise.
bool loginChoiceUnregisters(LoginItemStatus status);

// The login message line's text after a failed change.
std::string loginFailureMessage(std::string_view description);

// One change of the login item at a time. The menu controller calls begin() when the switch is
// chosen (then hides the message line and redraws the rows, now disabled), and finish() from a
// task posted to the main loop; finish() ends the change whatever the outcome, after which the
// controller shows the message it returns, if any, and redraws the rows.
class LoginSwitch {
public:
    explicit LoginSwitch(LoginItemService& service) : service_(service) {}

    bool changing() const { return changing_; }
    // The rows from the status the system reports now.
    LoginRows rows() const { return loginRows(service_.status(), changing_); }

    // False, and nothing starts, while a change is under way.
    bool begin();
    // Re-reads the status and makes the change; the message for the login message line when it
    // failed. Does nothing without a change begun.
    std::optional<std::string> finish();

private:
    LoginItemService& service_;
    bool changing_ = false;
};

}  // namespace lv
