#pragma once

// A real Linux display stack in plain terms: the outputs a display server reports, and the one
// change the backend asks of it (an output on or off). FactsDisplayStack turns these facts into
// the backend's primitives, so that each real stack only reads facts and applies changes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/display-stack.h"

namespace lv {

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
};

}  // namespace lv

namespace lv {

// Where a stack keeps what it needs to put the panel back exactly as it was (its mode, place,
// rotation): shared by every process of the session, so the guardian or --restore can bring
// back what the app switched off.
class PanelLayoutMemory {
public:
    virtual ~PanelLayoutMemory() = default;
    virtual std::optional<std::string> load() = 0;
    virtual bool save(const std::string& content) = 0;
    virtual void forget() = 0;
};

}  // namespace lv
