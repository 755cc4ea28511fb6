#include "menubar/login-item.h"

#include <unistd.h>

#include <cerrno>

#include "platform/runtime/application-id.h"
#include "platform/runtime/file-descriptor.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/regular-file.h"
#include "platform/runtime/utf8.h"

namespace lv {

namespace {

constexpr std::string_view kWhitespace = " \t";

std::string_view trimmed(std::string_view text) {
    std::size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

// A boolean the way desktop entry readers take it; nothing for any other value.
std::optional<bool> booleanValue(std::string_view value) {
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return std::nullopt;
}

bool representable(std::string_view program) {
    if (program.empty() || program.front() != '/') return false;
    std::size_t at = 0;
    while (at < program.size()) {
        char32_t point = 0;
        if (!decodeUTF8(program, at, point)) return false;
        if (point == U'=' || point == 0x7f) return false;
        if (point < 0x20 && point != U'\t' && point != U'\n' && point != U'\r') return false;
    }
    return true;
}

std::string sentence(const std::string& what, const std::string& path, int error) {
    return "Cannot " + what + " " + path + ": " + errorText(error) + ".";
}

}  // namespace

std::optional<std::string> desktopEntryExec(std::string_view program) {
    if (!representable(program)) return std::nullopt;
    // The argument quoted as a whole, which is always allowed and needed for any reserved
    // character; "%" would otherwise start a field code.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Readers undo the string escapes before the quoting, so they are applied last.
    return escapedString(quoted);
}

std::string escapedString(std::string_view text) {
    std::string value;
    for (char c : text) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::optional<std::string> autostartEntry(std::string_view program) {
    std::optional<std::string> exec = desktopEntryExec(program);
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Lumenveil\n"
           "Comment=Turn the built-in display off while an external monitor is connected\n"
           "Exec=" +
           *exec +
           "\n"
           // Once the program is gone (the package removed), the session skips the entry.
           "TryExec=" +
           escapedString(program) +
           "\n"
           "Icon=" +
           std::string(kApplicationID) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n"
           // A tray app starts once the panel that holds the tray is there: KDE's and LXQt's
           // session managers wait for it; GNOME, Cinnamon and MATE wait a moment. The app also
           // registers with a tray host that comes after it.
           "X-KDE-autostart-after=panel\n"
           "X-LXQt-Need-Tray=true\n"
           "X-GNOME-Autostart-Delay=2\n"
           "StartupNotify=false\n"
           "Hidden=false\n";
}

bool autostartEntryEnabled(std::string_view content) {
    bool inMainGroup = false;
    bool seenMainGroup = false;
    bool hidden = false;
    bool enabled = true;
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            seenMainGroup = seenMainGroup || inMainGroup;
            continue;
        }
        std::size_t equals = line.find('=');
        if (!inMainGroup || equals == std::string_view::npos) continue;
        std::string_view key = trimmed(line.substr(0, equals));
        std::optional<bool> value = booleanValue(trimmed(line.substr(equals + 1)));
        if (!value) continue;
        if (key == "Hidden") hidden = *value;
        if (key == "X-GNOME-Autostart-enabled") enabled = *value;
    }
    return seenMainGroup && enabled && !hidden;
}

std::vector<std::string> openLoginSettingsCommand(const std::string& autostartFolder) {
    return {"xdg-open", autostartFolder};
}

AutostartLoginItem AutostartLoginItem::forThisUser() {
    return AutostartLoginItem(configHome() + "/autostart", executablePath());
}

AutostartLoginItem::AutostartLoginItem(std::string autostartFolder,
                                       std::optional<std::string> executable)
    : folder_(std::move(autostartFolder)),
      entry_(folder_ + "/" + kApplicationID + ".desktop"),
      executable_(std::move(executable)) {}

// A desktop that held registrations back for the user's approval would report it here; none
// does for autostart entries, so the status is never requiresApproval (nor notFound).
LoginItemStatus AutostartLoginItem::status() const {
    // Read on the main thread: a named pipe or a device in the entry's place must not stall it.
    FileRead entry = readRegularFile(entry_);
    if (entry.status != FileReadStatus::ok) return LoginItemStatus::notRegistered;
    return autostartEntryEnabled(entry.content) ? LoginItemStatus::enabled
                                                : LoginItemStatus::notRegistered;
}

bool AutostartLoginItem::registerItem(std::string& error) {
    if (!executable_) {
        error = "Cannot tell where Lumenveil is installed, so it cannot start at login.";
        return false;
    }
    std::optional<std::string> content = autostartEntry(*executable_);
    if (!content) {
        error = "Lumenveil cannot start at login from " + decodeUTF8Lossy(*executable_) +
                ": an autostart entry cannot name that path.";
        return false;
    }
    errno = 0;
    if (!makeDirectories(folder_, 0755)) {
        error = sentence("create the folder", folder_, errno != 0 ? errno : ENOTDIR);
        return false;
    }
    // A hidden name without the .desktop ending, so that nobody reads a half-written entry.
    std::string temporary =
        folder_ + "/." + kApplicationID + ".desktop.tmp-" + std::to_string(::getpid());
    // 0644 whatever the umask: desktops read the entry as any other file of the user's.
    if (auto failure = writeFileAtomically(entry_, temporary, *content, 0644)) {
        error = sentence("write the autostart entry", failure->path, failure->error);
        return false;
    }
    return true;
}

bool AutostartLoginItem::unregisterItem(std::string& error) {
    if (::unlink(entry_.c_str()) == 0 || errno == ENOENT) return true;
    error = sentence("remove the autostart entry", entry_, errno);
    return false;
}

LoginRows loginRows(LoginItemStatus status, bool changingLogin) {
    LoginRows rows;
    rows.enabled = !changingLogin;
    rows.settingsVisible = status == LoginItemStatus::requiresApproval;
    if (status == LoginItemStatus::requiresApproval) {
        rows.title = "Launch at Login \u2014 Approval Needed";
        rows.state = LoginSwitchState::mixed;
    } else {
        rows.title = "Launch at Login";
        rows.state =
            status == LoginItemStatus::enabled ? LoginSwitchState::on : LoginSwitchState::off;
    }
    return rows;
}

bool loginChoiceUnregisters(LoginItemStatus status) {
    return status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval;
}

std::string loginFailureMessage(std::string_view description) {
    return "Login setting failed: " + std::string(description);
}

bool LoginSwitch::begin() {
    if (changing_) return false;
    changing_ = true;
    return true;
}

std::optional<std::string> LoginSwitch::finish() {
    if (!changing_) return std::nullopt;
    std::string error;
    bool done = loginChoiceUnregisters(service_.status()) ? service_.unregisterItem(error)
                                                          : service_.registerItem(error);
    changing_ = false;
    if (done) return std::nullopt;
    return loginFailureMessage(error);
}

}  // namespace lv
