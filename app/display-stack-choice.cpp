#include "app/display-stack-choice.h"

#include <cstdlib>
#include <memory>

#include "app/output.h"
#include "app/time-limit.h"
#include "platform/gnome/gnome-display-source.h"
#include "platform/gnome/gnome-display-watch.h"
#include "platform/kde/kde-display-source.h"
#include "platform/kde/kde-display-watch.h"
#include "platform/linux/dbus-property-reader.h"
#include "platform/linux/ddc-brightness.h"
#include "platform/linux/facts-display-stack.h"
#include "platform/linux/lid-state.h"
#include "platform/rig/rig-display-stack.h"
#include "platform/rig/rig-watch.h"
#include "platform/runtime/preferences-store.h"
#include "platform/x11/x11-display-source.h"
#include "platform/wlroots/wlroots-display-source.h"
#include "platform/wlroots/wlroots-display-watch.h"
#include "platform/x11/x11-display-watch.h"
#include "recovery/recovery-coordinator.h"

namespace lv {

namespace {

// The GNOME, KDE and X11 sources share this entry name. Renaming it would hide a layout that
// another process of the session has already saved.
constexpr const char* kPanelLayoutEntry = "panel-layout";
constexpr const char* kDdcBusesEntry = "ddc-buses";
// A session bus that does not answer whether GNOME serves its display configuration in this
// time has no GNOME behind it that could serve us either.
constexpr int kBusCheckMs = 1000;

// Filled in only once a stack is installed; until then the name is empty and watchDisplays holds
// no function to call.
ChosenDisplayStack chosen;

// One entry of the session folder, where every process of the session finds it.
class SessionEntryMemory : public SessionMemory {
public:
    explicit SessionEntryMemory(std::string name) : name_(std::move(name)) {}

    std::optional<std::string> load() override {
        return RecoveryCoordinator::folder().readEntry(name_);
    }
    bool save(const std::string& content) override {
        try {
            RecoveryCoordinator::folder().writeEntry(name_, content);
            return true;
        } catch (const DisplayFailure&) {
            // Only a DisplayFailure becomes false; any other exception still reaches the caller.
            return false;
        }
    }
    void forget() override { RecoveryCoordinator::folder().removeEntry(name_); }

private:
    std::string name_;
};

// Read when a real stack is built, so a preference changed later does not reach the stack already
// installed.
OutputOverrides readOverrides() {
    Preferences preferences = PreferencesStore().read();
    OutputOverrides overrides;
    overrides.builtinName = preferences.string("BuiltinOutputName");
    overrides.physicalNames = preferences.strings("PhysicalOutputNames");
    return overrides;
}

void installRig() {
    // Lives for the rest of the process, as the loaded system interfaces would.
    static rig::RigDisplayStack stack(rig::openRigFile(rig::defaultRigPath()));
    installDisplayStack(&stack);
    chosen.name = "rig";
    chosen.rigPath = rig::defaultRigPath();
    // The closure keeps its own copy of the path. The lost-connection callback is left unnamed and
    // is never called, so a rig watch reports no loss.
    chosen.watchDisplays = [path = chosen.rigPath](
                               MainLoop& loop, std::function<void()> onReconfigured,
                               std::function<void(const std::string&)>, std::string& error) {
        TaskHandle watch = rig::watchRigDisplays(loop, path, std::move(onReconfigured));
        if (!watch) error = "Lumenveil cannot watch the rig at " + path + ".";
        return watch;
    };
}

// A real stack over `source`, with the lid from logind, the user's overrides and DDC/CI
// brightness, its displays watched by `watch`. Lives for the rest of the process.
void installFacts(std::unique_ptr<DisplayFactsSource> source, const char* name,
                  decltype(ChosenDisplayStack::watchDisplays) watch) {
    // installDisplayStack gets a bare pointer, so this static holds the ownership and keeps the
    // stack alive after the function returns.
    static std::unique_ptr<FactsDisplayStack> stack;
    // The lid goes in as a function, which the stack can call for the present state, while the
    // overrides go in as values fixed now.
    stack = std::make_unique<FactsDisplayStack>(
        std::move(source), [] { return readLidClosed(); }, readOverrides(),
        std::make_shared<DdcBrightness>(std::make_shared<SessionEntryMemory>(kDdcBusesEntry)));
    installDisplayStack(stack.get());
    chosen.name = name;
    // An empty path marks a real stack: the app then adds a lid watch beside the display watch.
    chosen.rigPath.clear();
    chosen.watchDisplays = std::move(watch);
}

void installGnome(std::unique_ptr<gnome::MutterDisplayConfig> config) {
    installFacts(std::make_unique<gnome::GnomeDisplaySource>(
                     std::move(config), std::make_shared<SessionEntryMemory>(kPanelLayoutEntry)),
                 "gnome", gnome::watchGnomeDisplays);
}

void installKde(std::unique_ptr<kde::KWinOutputs> outputs) {
    installFacts(std::make_unique<kde::KdeDisplaySource>(
                     std::move(outputs), std::make_shared<SessionEntryMemory>(kPanelLayoutEntry)),
                 "kde", kde::watchKdeDisplays);
}

void installWlroots(std::unique_ptr<wlroots::WlrOutputs> outputs) {
    installFacts(std::make_unique<wlroots::WlrootsDisplaySource>(
                     std::move(outputs), std::make_shared<SessionEntryMemory>(kPanelLayoutEntry)),
                 "wlroots", wlroots::watchWlrootsDisplays);
}

void installX11(std::unique_ptr<x11::X11Connection> connection) {
    installFacts(
        std::make_unique<x11::X11DisplaySource>(
            std::move(connection), std::make_shared<SessionEntryMemory>(kPanelLayoutEntry)),
        "x11", x11::watchX11Displays);
}

// Lets a sentence stand inside parentheses: "No answer." becomes "No answer". One stop at most is
// removed, and an empty text stays empty.
std::string withoutFinalStop(std::string sentence) {
    if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
    return sentence;
}

}  // namespace

bool rigRequested() {
    const char* value = std::getenv("LUMENVEIL_STACK");
    return value != nullptr && std::string(value) == "rig";
}

int installChosenDisplayStack(std::string& error) {
    const char* value = std::getenv("LUMENVEIL_STACK");
    const std::string name = value == nullptr || value[0] == '\0' ? "auto" : value;
    if (name == "rig") {
        installRig();
        return kExitSuccess;
    }
    if (name != "x11" && name != "gnome" && name != "kde" && name != "wlroots" &&
        name != "auto") {
        error = "Unknown display stack \"" + name +
                "\": LUMENVEIL_STACK must be auto, gnome, kde, wlroots, x11 or rig.";
        return kExitUsage;
    }
    // Asked on the wire first: loading libsystemd for the answer would slow every X11 status.
    const bool gnomeServed =
        (name == "gnome" || name == "auto") && DBusPropertyReader(DBusPropertyReader::sessionBusAddress())
                             .nameHasOwner("org.gnome.Mutter.DisplayConfig", kBusCheckMs)
                             .value_or(false);
    if (name == "gnome" || (name == "auto" && gnomeServed)) {
        std::string why;
        std::unique_ptr<gnome::MutterDisplayConfig> config = gnome::MutterDisplayConfig::open(why);
        // Chosen by itself only when the interface is there: a process that merely owns the name
        // (and serves nothing) leaves the X server or KWin to be found. One that does not answer
        // in time is GNOME's, paused, and is said as such.
        std::int32_t probe = 0;
        if (config && gnomeServed && name == "auto" && !config->currentState(probe) &&
            probe == gnome::kNoDisplayConfig) {
            config.reset();
        } else if (config && gnomeServed) {
            installGnome(std::move(config));
            return kExitSuccess;
        }
        if (name == "gnome") {
            error = config ? "GNOME's display configuration (org.gnome.Mutter.DisplayConfig) is "
                             "not served on the session bus: is this a GNOME session?"
                           : why;
            return kExitFailure;
        }
    }
    // Plasma on Wayland; Plasma on X11 (no WAYLAND_DISPLAY) stays with the X11 stack.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (name == "kde" || (name == "auto" && wayland != nullptr && wayland[0] != '\0')) {
        std::int32_t failure = 0;
        std::string why;
        std::unique_ptr<kde::KWinOutputs> outputs = kde::KWinOutputs::connect(failure, why);
        if (outputs) {
            installKde(std::move(outputs));
            return kExitSuccess;
        }
        if (name == "kde") {
            error = why;
            return kExitFailure;
        }
    }
    // The wlroots family (sway, Hyprland, river, labwc, ...): any other Wayland compositor that
    // offers wlr-output-management.
    if (name == "wlroots" || (name == "auto" && wayland != nullptr && wayland[0] != '\0')) {
        std::int32_t failure = 0;
        std::string why;
        std::unique_ptr<wlroots::WlrOutputs> outputs = wlroots::WlrOutputs::connect(failure, why);
        if (outputs) {
            installWlroots(std::move(outputs));
            return kExitSuccess;
        }
        if (name == "wlroots") {
            error = why;
            return kExitFailure;
        }
    }
    std::string why;
    std::unique_ptr<x11::X11Connection> connection = x11::X11Connection::open(why, x11::X11DisplaySource::atomNames());
    if (!connection) {
        error = name == "x11" ? why
                              : "No supported display server was found (" + withoutFinalStop(why) +
                                    "); LUMENVEIL_STACK=rig runs the simulation instead.";
        return kExitFailure;
    }
    installX11(std::move(connection));
    return kExitSuccess;
}

int installDisplayStackForCommand(std::string& error) {
    TimeLimit limit(kNoAnswerSeconds, kNoAnswerSentence);
    return installChosenDisplayStack(error);
}

const ChosenDisplayStack& chosenDisplayStack() { return chosen; }

}  // namespace lv
