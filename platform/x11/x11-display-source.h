#pragma once

// The X11 display stack's facts and changes, through RandR on the X server $DISPLAY names.
//   - outputs are RandR outputs; connected = connected and not "non-desktop"; lit = its CRTC
//     has a mode. After an unplug X keeps the CRTC lit until a client acts: such an output is
//     neither connected nor lit here, and switching the panel on releases its CRTC.
//   - the panel: ConnectorType "Panel", "eDP", "LVDS" or "DSI", or a name starting with eDP,
//     LVDS or DSI.
//   - identity from the EDID property; none = not a physical monitor.
// Reads use the current-resources request and never make the server probe its outputs, which
// takes a second or more on some hardware.
//
// Switching the panel off remembers its CRTC's mode, place, rotation and whether it was the
// primary output (in the session's layout memory), hands the primary role to a monitor, darkens
// its CRTC and shrinks the screen to what the monitors show, all under a server grab. Switching
// it on puts it back as remembered, else at its preferred mode left of the other screens.
//
// Error numbers are X protocol error codes (1-255); a refused RandR configuration is 256 plus
// its status; an output or CRTC that is gone is 1001; a connection that broke and cannot be
// made again is 1002; a switch-off that would leave no monitor lit (the last one went between
// the caller's read and the grab) is 1003, and changes nothing.

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/display-facts.h"
#include "platform/x11/x11-connection.h"

namespace lv::x11 {

const StackWords& x11Words();

class X11DisplaySource : public DisplayFactsSource {
public:
    X11DisplaySource(std::unique_ptr<X11Connection> connection,
                     std::shared_ptr<SessionMemory> memory);
    ~X11DisplaySource() override;

    // The atoms the source interns: give them to X11Connection::open, which asks for them with
    // its own checks.
    static const std::vector<const char*>& atomNames();

    std::optional<DisplayFacts> read(std::int32_t& error) override;
    std::int32_t setOutputLit(DisplayID output, bool lit) override;
    const StackWords& words() const override { return x11Words(); }
    std::optional<std::string> describeFailure(std::int32_t error) const override;

private:
    struct Snapshot;
    void internAtoms();
    // True when the connection works, reconnecting once when it broke.
    bool connected(std::int32_t& error);
    bool readSnapshot(Snapshot& snapshot, std::int32_t& error);
    std::int32_t switchOff(const Snapshot& snapshot, DisplayID output);
    std::int32_t switchOn(const Snapshot& snapshot, DisplayID output);

    std::unique_ptr<X11Connection> connection_;
    std::shared_ptr<SessionMemory> memory_;
    struct Atoms;
    std::unique_ptr<Atoms> atoms_;
};

}  // namespace lv::x11
