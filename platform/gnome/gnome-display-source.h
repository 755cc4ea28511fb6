#pragma once

// The GNOME display stack's facts and changes, through mutter's display configuration
// (org.gnome.Mutter.DisplayConfig on the session bus), on Wayland and on X11 alike.
//   - outputs are mutter's monitors, named by connector; an output's ID is a hash of its
//     connector's name, the same in every process; lit = a member of a logical monitor.
//   - the panel: mutter's is-builtin.
//   - identity: the PNP vendor, product and serial mutter read from the EDID. A monitor without
//     a PNP vendor is none of the user's (a virtual monitor for remote desktop or screen cast).
//   - position, size and the primary role: those of the logical monitor it shows.
//
// Switching the panel off applies, temporarily (method 1: nothing of it reaches the user's
// monitors.xml, so no login after a crash finds the panel off), the other logical monitors
// moved so that they stay adjacent and begin at 0,0, as mutter requires; the whole layout before
// is remembered in the session's layout memory. Switching it on applies the remembered layout
// when the other monitors are still the ones it had, else puts the panel, as remembered or at
// its preferred mode, left of them. A configuration that changed in between (a stale serial)
// is read again and applied once more.
//
// Error numbers are MutterDisplayConfig's (1-5); an output that is gone is 1001.

#include <memory>

#include "platform/gnome/mutter-display-config.h"
#include "platform/linux/display-facts.h"

namespace lv::gnome {

const StackWords& gnomeWords();

class GnomeDisplaySource : public DisplayFactsSource {
public:
    GnomeDisplaySource(std::unique_ptr<MutterDisplayConfig> config,
                       std::shared_ptr<SessionMemory> memory);

    std::optional<DisplayFacts> read(std::int32_t& error) override;
    std::int32_t setOutputLit(DisplayID output, bool lit) override;
    const StackWords& words() const override { return gnomeWords(); }
    std::optional<std::string> describeFailure(std::int32_t error) const override;

private:
    std::int32_t switchOff(const MutterState& state, const std::string& connector);
    std::int32_t switchOn(const MutterState& state, const std::string& connector);
    // Gives the lit panel `connector` the rotation and primary role it had in `was`.
    void putBackRemembered(const MutterState& state, const std::string& connector,
                           const LogicalMonitor& was);

    std::unique_ptr<MutterDisplayConfig> config_;
    std::shared_ptr<SessionMemory> memory_;
};

}  // namespace lv::gnome
