#pragma once

// GNOME's display configuration as its compositor, mutter, serves it on the session bus
// (org.gnome.Mutter.DisplayConfig, the interface GNOME Settings uses): the current state, and
// new configurations applied to it. Through sd-bus, loaded at run time.
//
// Error numbers: 1 the session bus cannot be reached (or libsystemd is missing), 2 nothing
// serves the display configuration, 3 the configuration changed since it was read (a stale
// serial), 4 the compositor refused the configuration, 5 an answer of an unexpected shape.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace lv::gnome {

enum MutterError : std::int32_t {
    kBusUnreachable = 1,
    kNoDisplayConfig = 2,
    kStaleSerial = 3,
    kRefused = 4,
    kUnexpectedReply = 5,
    // The call went out and no answer came (mutter paused, or gone mid-call): what it asked for
    // may still happen.
    kNoAnswer = 6,
};

// Whether a change that failed with `error` may still have been, or be, carried out.
inline bool outcomeUnknown(std::int32_t error) {
    return error == kNoAnswer || error == kBusUnreachable;
}

struct MutterMode {
    std::string id;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double refresh = 0;
    bool current = false;
    bool preferred = false;
};

struct MutterMonitor {
    std::string connector;
    std::string vendor;   // a PNP code ("LVM") for a monitor with an EDID
    std::string product;  // the EDID's name, else its product code ("0x0c01")
    std::string serial;   // the EDID's serial text, else its number ("0x00002711")
    std::vector<MutterMode> modes;
    bool builtin = false;
    std::string displayName;

    const MutterMode* currentMode() const;
    const MutterMode* preferredMode() const;
    const MutterMode* mode(const std::string& id) const;
};

// One monitor of a logical monitor, and the mode it shows.
struct MonitorPlacement {
    std::string connector;
    std::string modeId;
};

// A region of the desktop: where, at what scale and rotation, whether it is the primary one, and
// the monitors that show it (more than one: a mirror).
struct LogicalMonitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    bool primary = false;
    std::vector<MonitorPlacement> monitors;
};

struct MutterState {
    std::uint32_t serial = 0;
    std::vector<MutterMonitor> monitors;
    std::vector<LogicalMonitor> logicalMonitors;  // with the current mode of each member
    bool logicalLayout = false;                   // sizes are divided by the scale (layout-mode 1)

    const MutterMonitor* monitor(const std::string& connector) const;
};

class MutterDisplayConfig {
public:
    // A connection to the session bus; null with one sentence in `why` when it cannot be had.
    static std::unique_ptr<MutterDisplayConfig> open(std::string& why);
    ~MutterDisplayConfig();
    MutterDisplayConfig(const MutterDisplayConfig&) = delete;
    MutterDisplayConfig& operator=(const MutterDisplayConfig&) = delete;

    std::optional<MutterState> currentState(std::int32_t& error);
    // Applies `layout` with `method` (1: temporary, kept out of the user's monitors.xml).
    std::int32_t apply(std::uint32_t serial, std::uint32_t method,
                       const std::vector<LogicalMonitor>& layout);

private:
    explicit MutterDisplayConfig(sd_bus* bus) : bus_(bus) {}
    bool reconnect();

    sd_bus* bus_;
};

}  // namespace lv::gnome
