#pragma once

// DDC/CI spoken directly on one /dev/i2c-N, for a bus that is already known to carry the
// monitor: libddcutil 1.4 detects every bus before it talks to any (a third of a second and
// more), which each command-line call would pay again. Only what brightness needs: the EDID
// check and VCP feature get and set, with the waits the DDC/CI standard sets.

#include <sys/file.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// N of an I2C bus's name "i2c-N" (digits only, up to about a million), else -1.
int i2cBusNumber(const std::string& name);

// The I2C bus of the DDC channel of the DRM connector a display server names `connector`
// ("DP-1"; the X server's "HDMI-1" is the kernel's "HDMI-A-1"): its `ddc` link or i2c-N folder
// under /sys/class/drm/card*-<connector>; -1 when the kernel shows no such connector, or shows
// it on more than one card, or it has no DDC channel.
int busOfConnector(const std::string& connector);

// How many DRM connectors show a monitor whose EDID starts with `edid`: two or more are units
// of one model that only their connectors tell apart.
int connectorsShowing(const std::vector<std::uint8_t>& edid);

// Every exchange holds the bus's device node locked with flock(), as ddcutil 2.1 and later do,
// so that two DDC/CI clients (Plasma 6's power daemon speaks through libddcutil) never
// interleave their requests and replies; a lock that stays taken is waited for this long.
inline constexpr int kBusLockWaitMs = 3000;

class DdcBus {
public:
    // Why the last exchange that failed did.
    enum class Failure {
        none,
        silent,        // nothing answered
        garbled,       // replies came, but garbled (a noisy cable or adapter)
        busy,          // another client kept the bus locked
        addressTaken,  // a kernel driver (ddcci) holds the monitor's address
    };

    // The bus's device node opened for reading and writing, or nothing (missing, no right).
    static std::optional<DdcBus> open(int bus);
    static std::optional<DdcBus> openNode(const std::string& node);

    // Whether the monitor on the bus hands over these first 128 EDID bytes.
    bool edidIs(std::span<const std::uint8_t> edid);
    // A feature's value; nothing when the monitor does not answer or does not have it.
    std::optional<VcpValue> get(std::uint8_t feature);
    bool set(std::uint8_t feature, std::uint16_t value);
    Failure lastFailure() const { return failure_; }
    // Whether a kernel driver holds the monitor's DDC/CI address; asks nothing on the bus.
    bool ddcAddressTaken();

private:
    explicit DdcBus(FileDescriptor fd) : fd_(std::move(fd)) {}
    std::optional<VcpValue> exchangeGet(std::uint8_t feature);
    bool address(std::uint8_t slave);
    bool write(std::span<const std::uint8_t> bytes);
    // What `exchange` returns, run with the bus's node locked; `busy` when another client keeps
    // the lock for kBusLockWaitMs.
    template <typename Result, typename Exchange>
    Result locked(Result busy, Exchange exchange) {
        failure_ = Failure::none;
        if (lockWithin(fd_.get(), kBusLockWaitMs, 10) != 0) {
            failure_ = Failure::busy;
            return busy;
        }
        Result result = exchange();
        ::flock(fd_.get(), LOCK_UN);
        return result;
    }

    FileDescriptor fd_;
    Failure failure_ = Failure::none;
};

}  // namespace lv
