#pragma once

// A monitor's own brightness over DDC/CI, through libddcutil loaded on first use: most
// machines and roles never touch a monitor's brightness, and the library's detection of every
// I2C bus is slow. The monitor is the one on the DDC channel of its output's connector where the
// kernel shows one, else the one whose EDID matches the output's (never one of two that carry
// it). Once a bus has answered for a monitor in this session, later processes speak DDC/CI on
// that bus themselves (after checking its EDID) and never load the library; anything unexpected
// there falls back to the library's detection.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/ddc-bus.h"
#include "platform/linux/display-facts.h"

namespace lv {

class DdcBrightness : public MonitorBrightness {
public:
    enum Error : std::int32_t {
        kNoLibrary = 1,    // libddcutil is not installed
        kUnknownLibrary,   // a libddcutil whose display records we cannot read
        kNoI2cDevices,     // no /dev/i2c-*: the i2c-dev module is not loaded
        kNoPermission,     // the monitor's bus, or every bus, is closed to this user
        kMonitorNotFound,  // no bus carries this EDID
        kNoDdc,            // the monitor does not answer DDC/CI
        kNoBrightness,     // it answers, but has no VCP feature 0x10
        kReadFailed,       // a read of feature 0x10 failed
        kWriteFailed,      // a write of feature 0x10 failed
        kGarbled,          // the monitor answers, but its replies arrive garbled
        kBusBusy,          // another client kept the bus locked
        kAddressTaken,     // the kernel's ddcci driver holds the monitor's address
        kTwinsUnbound,     // two units of one model, and no connector says which bus is whose
    };

    // `memory` keeps which I2C bus answered for which EDID, so that the next process of the
    // session goes to that bus first; it may be null.
    explicit DdcBrightness(std::shared_ptr<SessionMemory> memory);
    ~DdcBrightness() override;
    DdcBrightness(const DdcBrightness&) = delete;
    DdcBrightness& operator=(const DdcBrightness&) = delete;

    std::int32_t canChange(const MonitorRef& monitor) override;
    std::int32_t get(const MonitorRef& monitor, float& value) override;
    std::int32_t set(const MonitorRef& monitor, float value) override;
    void displaysChanged() override;
    std::string describe(std::int32_t error) const override;
    // Among the buses this session remembers first, else by the library's detection.
    std::vector<std::uint8_t> edidOf(const ReportedIdentity& identity) override;

    // The I2C bus the monitor answered on in this process, or -1.
    int busOf(const MonitorRef& monitor);

private:
    struct Monitor {
        std::vector<std::uint8_t> edid;  // the first 128 bytes
        int bus = -1;
        void* handle = nullptr;  // the library's open display handle
        std::uint16_t maximum = 0;
        std::uint16_t current = 0;
    };

    struct DirectBus {
        std::vector<std::uint8_t> edid;
        int number = -1;
        DdcBus bus;
        std::optional<VcpValue> lastRead;  // the last read, and when its answer came, for the
        std::chrono::steady_clock::time_point readAt;  // check, read or set that follow at once
        // The maximum of feature 0x10 as this session knows it, and whether the monitor has been
        // asked in this process: until it is, a monitor with a known maximum is taken to answer
        // (a change then needs no reading first; the reading after it checks the monitor).
        std::uint16_t knownMaximum = 0;
        bool asked = false;
        bool takenAtItsWord() const { return knownMaximum != 0 && !asked; }
    };
    struct RememberedBus {
        int number = -1;
        std::uint16_t maximum = 0;  // 0: not remembered
    };
    // The monitor's bus spoken to directly: the one the library found it on in this process,
    // else, before the library has detected anything here, the one the session remembers. Null
    // when there is none, or it does not carry this EDID any more.
    DirectBus* directBus(const std::vector<std::uint8_t>& key);
    // Feature 0x10 read on a direct bus, its maximum kept; nothing when the read failed. A read
    // of the last 100 ms serves: a status read checks the monitor, then reads it.
    std::optional<VcpValue> readDirect(DirectBus& direct, bool fresh = false);
    void dropDirect(const std::vector<std::uint8_t>& key);
    // What the library's `error` says, unless the monitor's own bus said more: a monitor found
    // on its bus whose replies came garbled, or that kept silent while the library cannot be
    // asked.
    std::int32_t withDirectCause(std::int32_t error) const;

    // The open monitor for `edid`, found and opened when needed; null with `error` set.
    Monitor* find(std::span<const std::uint8_t> edid, std::int32_t& error);
    std::int32_t open(std::span<const std::uint8_t> edid, void* dref, int bus, Monitor*& opened);
    std::int32_t checkDevices();
    void remember(const std::vector<std::uint8_t>& edid, int bus, std::uint16_t maximum);
    RememberedBus remembered(const std::vector<std::uint8_t>& edid);
    void forgetBus(const std::vector<std::uint8_t>& edid);
    void closeAll();
    // Lets go of the monitors when the displays changed since the last call; with mutex_ held.
    void catchUp();
    // Starts a call for `monitor`: its key, the bus its connector binds it to (boundBus_), and
    // kTwinsUnbound when nothing binds it and two connectors show its EDID.
    std::int32_t begin(const MonitorRef& monitor, std::vector<std::uint8_t>& key);
    // Whether a monitor or bus found on bus `bus` may serve the call under way.
    bool onBoundBus(int bus) const { return boundBus_ < 0 || bus == boundBus_; }

    std::shared_ptr<SessionMemory> memory_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Monitor>> monitors_;
    std::vector<DirectBus> direct_;
    std::int32_t directCause_ = 0;  // why the direct bus of the current call failed, or 0
    int boundBus_ = -1;      // the bus the current call's connector has for its DDC channel, or -1
    bool detected_ = false;  // the library has detected displays in this process
    bool stale_ = false;
    std::atomic<bool> changed_{false};  // displaysChanged() since the last call       // displays
                                        // changed since: detect again before looking
    std::vector<std::pair<ReportedIdentity, std::vector<std::uint8_t>>> identified_;
    std::string deniedNode_;   // for kNoPermission: "/dev/i2c-3"
    std::string deniedGroup_;  // and the group that owns it
    gid_t deniedGid_ = 1;      // the group of that node; 0 is root
};

}  // namespace lv
