#pragma once

// DDC/CI spoken directly on one /dev/i2c-N, for a bus that is already known to carry the
// monitor: libddcutil 1.4 detects every bus before it talks to any (a third of a second and
// more), which each command-line call would pay again. Only what brightness needs: the EDID
// check and VCP feature get and set, with the waits the DDC/CI standard sets.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/runtime/file-descriptor.h"

namespace lv {

struct VcpValue {
    std::uint16_t current = 0;
    std::uint16_t maximum = 0;
};

// What the kernel's DRM driver has read from the monitor on the connector whose DDC channel is
// bus `bus` (the connector's `ddc` link in /sys/class/drm, and its `edid` file): the EDID
// bytes, empty while nothing is connected there; nothing when no connector links to the bus
// (an adapter outside DRM, a driver that does not say). No byte crosses the bus to learn it.
std::optional<std::vector<std::uint8_t>> connectorEdidOfBus(int bus);

class DdcBus {
public:
    // The bus's device node opened for reading and writing, or nothing (missing, no right).
    static std::optional<DdcBus> open(int bus);

    // Whether the monitor on the bus hands over these first 128 EDID bytes.
    bool edidIs(std::span<const std::uint8_t> edid);
    // A feature's value; nothing when the monitor does not answer or does not have it.
    std::optional<VcpValue> get(std::uint8_t feature);
    // Whether the last get that failed had replies that arrived garbled (a noisy cable or
    // adapter), rather than none at all.
    bool lastReplyGarbled() const { return garbled_; }
    bool set(std::uint8_t feature, std::uint16_t value);

private:
    explicit DdcBus(FileDescriptor fd) : fd_(std::move(fd)) {}
    bool address(std::uint8_t slave);
    bool write(std::span<const std::uint8_t> bytes);

    FileDescriptor fd_;
    bool garbled_ = false;
};

}  // namespace lv
