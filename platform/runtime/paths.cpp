#include "platform/runtime/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lv {

namespace {

// Unset, empty and relative values all come back as an empty string, which the callers take as the
// cue for their fallback.
std::string absoluteEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

std::string homeDirectory() {
    if (std::string home = absoluteEnvironment("HOME"); !home.empty()) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

}  // namespace

std::string configHome() {
    std::string config = absoluteEnvironment("XDG_CONFIG_HOME");
    return config.empty() ? homeDirectory() + "/.config" : config;
}

std::string stateHome() {
    std::string state = absoluteEnvironment("XDG_STATE_HOME");
    return state.empty() ? homeDirectory() + "/.local/state" : state;
}

std::string runtimeDirectory() {
    if (std::string runtime = absoluteEnvironment("XDG_RUNTIME_DIR"); !runtime.empty()) {
        return runtime;
    }
    // A relative TMPDIR would put the session folder wherever the process happens to start.
    if (std::string tmp = absoluteEnvironment("TMPDIR"); !tmp.empty()) return tmp;
    return "/tmp";
}

bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    std::string parent = parentDirectory(path);
    if (parent != path && parent != "." && !makeDirectories(parent, mode)) return false;
    if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST;
    // The umask must not decide the mode of a folder we made (one without the owner's search
    // bit would shut us out of it for good).
    return ::chmod(path.c_str(), mode) == 0;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parentDirectory(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::optional<std::string> executablePath() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts a long path short without an error, so a completely filled buffer is treated
    // as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string errorText(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace lv
