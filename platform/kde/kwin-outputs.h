#pragma once

// KWin's outputs as its own settings tools see them: one kde_output_device_v2 per output (name,
// EDID, modes, position, scale, transform, enabled), kde_output_management_v2 to change them, and
// kde_output_order_v1 for which output comes first (the primary one), over a Wayland connection
// of this object's own.
//
// Error numbers: 1 the compositor cannot be reached or went away, 2 it offers no output
// management, 3 it answered a configuration with "failed", 4 it did not answer in time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct wl_display;
struct wl_proxy;

namespace lv::kde {

inline constexpr std::int32_t kUnreachable = 1;
inline constexpr std::int32_t kNotOffered = 2;
inline constexpr std::int32_t kRefused = 3;
inline constexpr std::int32_t kNoAnswer = 4;

struct KWinMode {
    wl_proxy* proxy = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t refresh = 0;  // mHz
    bool preferred = false;
};

class KWinOutputs;

struct KWinOutput {
    KWinOutputs* owner = nullptr;
    std::uint32_t global = 0;
    wl_proxy* proxy = nullptr;
    std::string name;  // the connector: "eDP-1", "HDMI-A-1", "Virtual-0"
    std::vector<std::uint8_t> edid;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t transform = 0;  // wl_output's transform: 1 and 3 turn it a quarter
    double scale = 1;
    bool enabled = false;
    std::vector<std::unique_ptr<KWinMode>> modes;
    KWinMode* current = nullptr;
    // Its first batch of state has ended with "done": until then it has no name, state or EDID.
    bool complete = false;

    const KWinMode* preferredMode() const;
    const KWinMode* mode(std::int32_t width, std::int32_t height, std::int32_t refresh) const;
    // The desktop area it covers: its mode turned by the transform and divided by the scale.
    std::int32_t logicalWidth() const;
    std::int32_t logicalHeight() const;
};

// One output's part in a configuration; what is unset stays as it is.
struct KWinChange {
    const KWinOutput* output = nullptr;
    std::optional<bool> enable;
    const KWinMode* mode = nullptr;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    std::optional<double> scale;
    std::optional<std::int32_t> transform;
    // Its place in the output order, from 1, the primary output (ignored by a KWin before 5.27).
    std::optional<std::uint32_t> priority;
};

class KWinOutputs {
public:
    // Connects to $WAYLAND_DISPLAY and reads every output. Null with `error` and `why` (one
    // sentence) when there is no compositor or it offers no output management.
    static std::unique_ptr<KWinOutputs> connect(std::int32_t& error, std::string& why);
    // Whether the compositor at $WAYLAND_DISPLAY offers kde_output_management_v2.
    static bool offered();

    ~KWinOutputs();
    KWinOutputs(const KWinOutputs&) = delete;
    KWinOutputs& operator=(const KWinOutputs&) = delete;

    // Takes in what the compositor said since: 0, or kUnreachable.
    std::int32_t refresh();
    const std::vector<std::unique_ptr<KWinOutput>>& outputs() const { return outputs_; }
    const KWinOutput* output(const std::string& name) const;
    // The enabled outputs' names, the first one first (the primary one); empty when the
    // compositor has no order to tell.
    const std::vector<std::string>& order() const { return order_; }

    // Applies one configuration and waits for the compositor's answer: 0 once applied (the
    // outputs then read as changed), else kRefused, kNoAnswer or kUnreachable.
    std::int32_t apply(const std::vector<KWinChange>& changes);

    // For a watch: the connection's descriptor; readAvailable() takes in what came without
    // waiting (false once the connection failed); takeChanged() says whether an output changed,
    // came or went since it was last asked.
    int fd() const;
    bool readAvailable();
    bool takeChanged();

    struct Events;  // the protocol's listeners

private:
    KWinOutputs() = default;
    bool start(std::int32_t& error, std::string& why);
    // Dispatches events until `answered` holds, within the answer time: 0, kNoAnswer or
    // kUnreachable.
    std::int32_t dispatchUntil(const std::function<bool()>& answered);
    // One round trip within the answer time: 0, kNoAnswer or kUnreachable.
    std::int32_t roundtrip();

    wl_display* display_ = nullptr;
    wl_proxy* registry_ = nullptr;
    wl_proxy* management_ = nullptr;
    wl_proxy* orderProxy_ = nullptr;
    std::vector<std::unique_ptr<KWinOutput>> outputs_;
    std::vector<std::unique_ptr<KWinOutput>> gone_;  // removed; their proxies may still hear
    std::vector<std::string> order_;
    std::vector<std::string> pendingOrder_;
    std::optional<bool> applied_;  // the answer to the configuration under way
    bool changed_ = false;
};

}  // namespace lv::kde
