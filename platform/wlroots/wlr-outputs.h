#pragma once

// A wlroots compositor's outputs as its own clients (wlr-randr) see them, through
// wlr-output-management (zwlr_output_manager_v1): one head per connected output (name, make,
// model, serial, modes, enabled, position, transform, scale), changed by configurations that
// name every head, over a Wayland connection of this object's own.
//
// Error numbers: 1 the compositor cannot be reached or went away, 2 it offers no output
// management, 3 it answered a configuration with "failed", 4 it did not answer in time, 5 it
// cancelled the configuration again and again (the outputs kept changing under it).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/layout-memory.h"

struct wl_display;
struct wl_proxy;

namespace lv::wlroots {

inline constexpr std::int32_t kUnreachable = 1;
inline constexpr std::int32_t kNotOffered = 2;
inline constexpr std::int32_t kRefused = 3;
inline constexpr std::int32_t kNoAnswer = 4;
inline constexpr std::int32_t kOutdated = 5;

struct WlrMode {
    wl_proxy* proxy = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t refresh = 0;  // mHz
    bool preferred = false;
    bool finished = false;  // the head no longer offers it
};

class WlrOutputs;

struct WlrHead {
    WlrOutputs* owner = nullptr;
    wl_proxy* proxy = nullptr;
    std::string name;  // the connector: "eDP-1", "HDMI-A-1", "HEADLESS-1"
    std::string make;  // from the EDID on real outputs; empty on virtual ones
    std::string model;
    std::string serial;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t transform = 0;  // wl_output's: odd values turn it a quarter
    double scale = 1;
    bool enabled = false;
    std::vector<std::unique_ptr<WlrMode>> modes;
    WlrMode* current = nullptr;
    bool finished = false;  // unplugged

    const WlrMode* preferredMode() const;
    const WlrMode* mode(std::int32_t width, std::int32_t height, std::int32_t refresh) const;
    // The desktop area it covers: its mode turned by the transform and divided by the scale.
    std::int32_t logicalWidth() const;
    std::int32_t logicalHeight() const;
};

class WlrOutputs {
public:
    // Connects to $WAYLAND_DISPLAY and reads every head. Null with `error` and `why` (one
    // sentence) when there is no compositor or it offers no output management.
    static std::unique_ptr<WlrOutputs> connect(std::int32_t& error, std::string& why);

    ~WlrOutputs();
    WlrOutputs(const WlrOutputs&) = delete;
    WlrOutputs& operator=(const WlrOutputs&) = delete;

    // Takes in what the compositor said since: 0, or an error.
    std::int32_t refresh();
    // The heads that are there (not unplugged), in the compositor's order.
    std::vector<const WlrHead*> heads() const;
    const WlrHead* head(const std::string& name) const;

    // Applies one configuration: the heads named in `enabled` with that state (a width of 0
    // keeps the current mode), every other head disabled. Waits for the compositor's answer: 0
    // once applied (the heads then read as changed), else an error. A configuration that would
    // leave no head enabled is not sent (kRefused): wlroots compositors accept one. One the
    // compositor cancels because the heads changed meanwhile is read again and sent again.
    std::int32_t apply(const std::vector<OutputPlacement>& enabled);

    // For a watch: the connection's descriptor; readAvailable() takes in what came without
    // waiting (false once the connection failed or the manager finished); takeChanged() says
    // whether a head changed, came or went since it was last asked.
    int fd() const;
    bool readAvailable();
    bool takeChanged();

    struct Events;  // the protocol's listeners

private:
    WlrOutputs() = default;
    bool start(std::int32_t& error, std::string& why);
    std::int32_t applyOnce(const std::vector<OutputPlacement>& enabled);
    // Dispatches events until `answered` holds, within the answer time: 0, kNoAnswer or
    // kUnreachable.
    std::int32_t dispatchUntil(const std::function<bool()>& answered);
    std::int32_t roundtrip();
    // Lets go of the heads and modes the compositor has finished.
    void prune();

    wl_display* display_ = nullptr;
    wl_proxy* registry_ = nullptr;
    wl_proxy* manager_ = nullptr;
    std::uint32_t serial_ = 0;  // of the last "done"
    bool managerFinished_ = false;
    std::vector<std::unique_ptr<WlrHead>> heads_;
    std::optional<std::int32_t> answer_;  // to the configuration under way: 0, kRefused, kOutdated
    bool changed_ = false;
};

}  // namespace lv::wlroots
