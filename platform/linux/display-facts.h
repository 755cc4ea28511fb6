#pragma once

// A real Linux display stack in plain terms: the outputs a display server reports, and the one
// change the backend asks of it (an output on or off). FactsDisplayStack turns these facts into
// the backend's primitives, so that each real stack only reads facts and applies changes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/display-stack.h"

namespace lv {

// A monitor's identity as a compositor reports it when it hands out no EDID bytes (mutter): the
// EDID's PNP code, its name (else its product code as "0x%04x") and its serial text (else its
// serial number as "0x%08x").
struct ReportedIdentity {
    std::string vendor;
    std::string product;
    std::string serial;

    bool empty() const { return vendor.empty(); }
    bool operator==(const ReportedIdentity&) const = default;
};

struct OutputFacts {
    DisplayID id = 0;        // stable while the server runs, never 0
    std::string name;        // the connector's name: "eDP-1", "HDMI-A-1", "DUMMY3"
    bool connected = false;  // a monitor is attached and usable as a desktop
    bool builtin = false;    // the laptop's own panel
    bool lit = false;        // shows part of the desktop (drives a CRTC with a mode)
    // Who made the monitor, from its EDID; nothing for an output without one (remote desktop,
    // screen cast, a dock's virtual output).
    std::optional<std::uint32_t> vendor;  // the EDID's big-endian manufacturer field
    std::uint16_t product = 0;
    std::uint32_t serial = 0;
    bool physicalWithoutEdid = false;  // named in PhysicalOutputNames: a monitor all the same
    std::vector<std::uint8_t> edid;    // as the output hands it over, for DDC/CI to match
    ReportedIdentity reported;         // when the stack hands out no EDID bytes
    std::string monitorName;           // the EDID's display name, else its maker and product code
    // Where it shows the desktop, while lit.
    std::uint32_t crtc = 0;  // 0 when the server has no such notion
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;

    bool physical() const { return vendor.has_value() || physicalWithoutEdid; }
};

struct DisplayFacts {
    std::vector<OutputFacts> outputs;  // in the server's order
};

// The ID of the output named `connector`, for stacks whose server numbers nothing: never 0, the
// same in every process (a hash of the name).
DisplayID connectorID(const std::string& connector);

// What the user's preferences say against a stack's own guesses: `BuiltinOutputName` names the
// panel when firmware mislabels it, `PhysicalOutputNames` names monitors whose EDID a KVM
// switch or an adapter hides.
struct OutputOverrides {
    std::optional<std::string> builtinName;
    std::vector<std::string> physicalNames;
};

// One real display stack: reads facts and switches one output. Every method is called with the
// adapter's lock held, never from two threads at once.
class DisplayFactsSource {
public:
    virtual ~DisplayFactsSource() = default;

    // The facts as of now, or nothing with the display server's error number in `error`.
    virtual std::optional<DisplayFacts> read(std::int32_t& error) = 0;
    // Lights or darkens one output: 0, or the display server's error number.
    virtual std::int32_t setOutputLit(DisplayID output, bool lit) = 0;
    virtual const StackWords& words() const = 0;
    // The source's own sentence for a read or a change that failed with `error`, where the
    // number alone would say nothing to a user (a display server that did not answer in time);
    // nothing keeps the backend's sentence.
    virtual std::optional<std::string> describeFailure(std::int32_t /*error*/) const {
        return std::nullopt;
    }
};

}  // namespace lv

namespace lv {

// A small text that every process of the session shares (kept in the session folder): the
// panel's layout while it is off, so that the guardian or --restore can bring back what the app
// switched off; which I2C bus answered for which monitor.
class SessionMemory {
public:
    virtual ~SessionMemory() = default;
    virtual std::optional<std::string> load() = 0;
    virtual bool save(const std::string& content) = 0;
    virtual void forget() = 0;
};

// A monitor as its output shows it: the EDID the output carries and the output's connector name
// ("DP-1"), which tells apart two units of one model that carry the same EDID.
struct MonitorRef {
    std::span<const std::uint8_t> edid;
    std::string connector;
};

// A monitor's own brightness, reached over DDC/CI and found by its connector's DDC channel, else
// by the EDID its output carries.
// Error numbers are the implementation's own; describe() turns each into one sentence that says
// what the user can do.
class MonitorBrightness {
public:
    virtual ~MonitorBrightness() = default;

    // 0 when the monitor's brightness can be read and changed, else the error.
    virtual std::int32_t canChange(const MonitorRef& monitor) = 0;
    // current / maximum of VCP feature 0x10, in 0...1.
    virtual std::int32_t get(const MonitorRef& monitor, float& value) = 0;
    // Sets the nearest step of the monitor's range; `value` in 0...1.
    virtual std::int32_t set(const MonitorRef& monitor, float value) = 0;
    // The display configuration changed: monitors may have come or gone.
    virtual void displaysChanged() = 0;
    // The EDID of the monitor a compositor reports as `identity`, found among the monitors on
    // the I2C buses; empty when none has it.
    virtual std::vector<std::uint8_t> edidOf(const ReportedIdentity& /*identity*/) { return {}; }
    virtual std::string describe(std::int32_t error) const = 0;
};

}  // namespace lv
