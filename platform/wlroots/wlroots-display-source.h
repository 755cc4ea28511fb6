#pragma once

// The wlroots display stack's facts and changes, through wlr-output-management (sway,
// Hyprland, river, labwc, wayfire, niri, COSMIC):
//   - outputs are the compositor's heads, named by connector ("eDP-1"); an output's ID is a hash
//     of its name, the same in every process; lit = enabled.
//   - the panel: an eDP, LVDS or DSI connector.
//   - identity: the EDID the kernel read for the connector, else the make, model and serial the
//     compositor reports; a head with none of them (a headless or virtual output) is none of the
//     user's monitors.
//   - no output is primary: the protocol has no such notion.
//
// Switching the panel off applies one configuration that names every head: the panel disabled,
// the others kept adjacent from 0,0; the layout before is remembered in the session's layout
// memory. Switching it on puts that layout back while the other outputs are as the switch-off
// left them, else puts the panel, as remembered or at its preferred mode, left of them.
//
// Error numbers are WlrOutputs' (1-5); an output that is gone is 1001.

#include <memory>

#include "platform/linux/display-facts.h"
#include "platform/wlroots/wlr-outputs.h"

namespace lv::wlroots {

const StackWords& wlrootsWords();

class WlrootsDisplaySource : public DisplayFactsSource {
public:
    WlrootsDisplaySource(std::unique_ptr<WlrOutputs> outputs,
                         std::shared_ptr<SessionMemory> memory);

    std::optional<DisplayFacts> read(std::int32_t& error) override;
    std::int32_t setOutputLit(DisplayID output, bool lit) override;
    const StackWords& words() const override { return wlrootsWords(); }
    std::optional<std::string> describeFailure(std::int32_t error) const override;

private:
    // Takes in what the compositor said, reaching it again when it went away (a restart).
    std::int32_t refresh();
    std::int32_t switchOff(const WlrHead& panel);
    std::int32_t switchOn(const WlrHead& panel);

    std::unique_ptr<WlrOutputs> outputs_;
    std::shared_ptr<SessionMemory> memory_;
};

}  // namespace lv::wlroots
