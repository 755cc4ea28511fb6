#pragma once

// The KDE display stack's facts and changes, through KWin's output management (Plasma on
// Wayland):
//   - outputs are KWin's output devices, named by connector ("eDP-1"); an output's ID is a hash
//     of its name, the same in every process; lit = enabled.
//   - the panel: an eDP, LVDS or DSI connector (KWin names outputs by connector).
//   - identity: the EDID the device hands over; an output without one (KWin's virtual outputs,
//     a screen cast's) is none of the user's monitors.
//   - the primary output: the first in KWin's output order.
//
// Switching the panel off applies one configuration that disables it and moves the remaining
// outputs so that they stay adjacent from 0,0; the layout before (every enabled output's mode,
// position, scale and transform) is remembered in the session's layout memory. Switching it on
// puts that layout back when the other outputs are still the ones it had, else puts the panel,
// as remembered or at its preferred mode, left of them.
//
// Error numbers are KWinOutputs' (1-4); an output that is gone is 1001.

#include <memory>

#include "platform/kde/kwin-outputs.h"
#include "platform/linux/display-facts.h"

namespace lv::kde {

const StackWords& kdeWords();

class KdeDisplaySource : public DisplayFactsSource {
public:
    KdeDisplaySource(std::unique_ptr<KWinOutputs> outputs, std::shared_ptr<SessionMemory> memory);

    std::optional<DisplayFacts> read(std::int32_t& error) override;
    std::int32_t setOutputLit(DisplayID output, bool lit) override;
    const StackWords& words() const override { return kdeWords(); }
    std::optional<std::string> describeFailure(std::int32_t error) const override;

private:
    std::int32_t switchOff(const KWinOutput& panel);
    std::int32_t switchOn(const KWinOutput& panel);

    std::unique_ptr<KWinOutputs> outputs_;
    std::shared_ptr<SessionMemory> memory_;
};

}  // namespace lv::kde
