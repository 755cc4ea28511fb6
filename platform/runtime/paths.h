#pragma once

#include <optional>
#include <string>

namespace lv {

// ${XDG_CONFIG_HOME:-$HOME/.config}; only absolute XDG values count.
std::string configHome();
// ${XDG_STATE_HOME:-$HOME/.local/state}
std::string stateHome();
// $XDG_RUNTIME_DIR when set and absolute, else $TMPDIR, else /tmp.
std::string runtimeDirectory();

// Creates a folder and its missing parents with the given mode; true when it exists after.
bool makeDirectories(const std::string& path, unsigned mode);

// The folder part of a path ("." when it has none).
std::string parentDirectory(const std::string& path);

// This executable's own path, from /proc/self/exe.
std::optional<std::string> executablePath();

// strerror as text, thread-safe.
std::string errorText(int error);

}  // namespace lv
