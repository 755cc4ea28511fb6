#pragma once

// Whether the built-in panel should be off, from the automatic-switching setting, a manual
// choice and the number of connected monitors. A manual choice lasts only while the monitor
// setup stays as it was.

#include <cstdint>
#include <optional>

namespace lv {

struct DisplayPolicy {
    bool automatic = false;
    std::optional<bool> manualOff;

    // Records a fresh monitor count: a changed count, or none at all, clears the manual choice.
    void observe(std::int64_t externalCount);
    // The user turns automatic switching on or off, which also ends any manual choice.
    void setAutomatic(bool on);
    // Automatic switching off and the panel kept on.
    void emergencyRestore();

    bool wantsOff(std::int64_t externalCount) const;
    // Automatic switching is on, but the user asked for the panel to stay on.
    bool isPaused() const { return automatic && manualOff == false; }

    bool operator==(const DisplayPolicy&) const = default;

private:
    std::optional<std::int64_t> previousExternalCount_;
};

}  // namespace lv
