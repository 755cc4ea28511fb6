#pragma once

// The display hardware as the backend sees it: one typed method per primitive operation that
// the backend's algorithms call. Implementations: the simulated rig (platform/rig) and, later,
// a real Linux stack. Return codes keep the meaning the backend expects of each call: display
// list and configuration calls return CoreGraphics-style errors (0 = success), registry and
// framebuffer calls return IOKit-style statuses (0 = success).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace lv {

using DisplayID = std::uint32_t;
// A registry service held by the caller; 0 is "no service". Every non-zero service returned
// to the backend is handed back through releaseService.
using ServiceRef = std::uint32_t;
using ConfigRef = std::uint64_t;
using FramebufferHandle = std::uint64_t;

// A cursor over matched framebuffer services, released with releaseIterator.
struct ServiceIterator {
    std::uint64_t state = 0;
};

// The run-time-loaded private entries; each may be missing on a given system.
enum class PrivateEntry {
    configureDisplayEnabled,
    framebufferOpen,
    framebufferRequestPowerChange,
    framebufferGetID,
    canChangeBrightness,
    getBrightness,
    setBrightness,
};

enum class PropertyType { absent, string, boolean, number, dictionary, other };

// One registry property value, copied into fixed storage so that reading it allocates nothing
// on the caller's side. Strings longer than the storage are cut (callers only test prefixes).
struct PropertyValue {
    PropertyType type = PropertyType::absent;
    bool boolean = false;
    bool numberReadable = false;  // false when the number does not fit a signed 64-bit integer
    std::int64_t number = 0;
    char text[128] = {};
};

// The words a stack puts where the backend's sentences name the platform. The defaults are the
// simulation's; a real stack names its own display server.
struct StackWords {
    const char* backendName = "Lumenveil simulated display backend 1";
    const char* platform = "rig";           // "(rig error 5)", "This rig version ..."
    const char* confirmer = "The rig";      // a sentence's subject: "The rig did not confirm ..."
    const char* settingsPlace = "the rig";  // "... in the rig"
    const char* laptop = "laptop";          // "Open your laptop lid ..."
    // The tool that shows the outputs' names, for "... its name as xrandr shows it"; null where
    // the user cannot name the panel (the simulation).
    const char* outputLister = nullptr;
    // Said when the machine is not one Lumenveil supports (only the rig can describe one).
    const char* unsupportedMachine =
        "The rig describes a machine Lumenveil does not support (its arm64 is 0).";
};

// Where the GUI toolkit shows a display: its index in the toolkit's list of screens, and the
// monitor's name.
struct ToolkitScreen {
    int index = 0;
    std::string name;         // the monitor's name, shown
    std::string toolkitName;  // the toolkit's name for the screen, when the stack knows it
};

class DisplayStack {
public:
    virtual ~DisplayStack() = default;

    // hw.optional.arm64: 0 with the value on success, else the failed query's error.
    virtual int readArm64Flag(std::int32_t& value) = 0;
    virtual bool hasPrivateEntry(PrivateEntry entry) = 0;

    // Display lists: fill at most `capacity` IDs and return 0, or return the error.
    virtual std::int32_t activeDisplayList(std::uint32_t capacity, DisplayID* ids,
                                           std::uint32_t& count) = 0;
    virtual std::int32_t onlineDisplayList(std::uint32_t capacity, DisplayID* ids,
                                           std::uint32_t& count) = 0;
    virtual DisplayID mainDisplay() = 0;

    // Display properties; an unknown display answers false or 0.
    virtual bool displayIsBuiltin(DisplayID display) = 0;
    virtual bool displayIsOnline(DisplayID display) = 0;
    virtual std::uint32_t displayVendorNumber(DisplayID display) = 0;
    virtual std::uint32_t displayModelNumber(DisplayID display) = 0;
    virtual std::uint32_t displaySerialNumber(DisplayID display) = 0;
    virtual DisplayID displayMirrorsDisplay(DisplayID display) = 0;
    virtual bool displayIsInMirrorSet(DisplayID display) = 0;
    virtual bool displayIsInHWMirrorSet(DisplayID display) = 0;

    // Display-configuration transactions; configureDisplayEnabled is the private entry.
    virtual std::int32_t beginDisplayConfiguration(ConfigRef& config) = 0;
    virtual std::int32_t configureDisplayEnabled(ConfigRef config, DisplayID display,
                                                 bool enabled) = 0;
    virtual std::int32_t cancelDisplayConfiguration(ConfigRef config) = 0;
    virtual std::int32_t completeDisplayConfigurationForSession(ConfigRef config) = 0;

    // Registry: framebuffer services, the power root domain and their properties. A property
    // is named by its path from the service's top level through nested dictionaries.
    virtual std::int32_t matchFramebufferServices(ServiceIterator& iterator) = 0;
    virtual ServiceRef nextService(ServiceIterator& iterator) = 0;
    virtual void releaseIterator(ServiceIterator& iterator) = 0;
    virtual ServiceRef rootDomainService() = 0;
    virtual PropertyValue serviceProperty(ServiceRef service,
                                          std::span<const char* const> path) = 0;
    virtual void releaseService(ServiceRef service) = 0;

    // Private framebuffer entries.
    virtual std::int32_t framebufferOpen(ServiceRef service, FramebufferHandle& handle) = 0;
    virtual std::int32_t framebufferRequestPowerChange(FramebufferHandle handle,
                                                       std::uint32_t state) = 0;
    virtual std::int32_t framebufferGetID(FramebufferHandle handle, DisplayID& display) = 0;

    // Private brightness entries.
    virtual std::int32_t canChangeBrightness(DisplayID display) = 0;
    virtual std::int32_t getBrightness(DisplayID display, float& value) = 0;
    virtual std::int32_t setBrightness(DisplayID display, float value) = 0;

    // Which toolkit screen shows a display, for the brightness indicator; nothing when none.
    virtual std::optional<ToolkitScreen> toolkitScreen(DisplayID display) = 0;

    // The stack's own sentence for a failed brightness call on `display` (`error` is what the
    // call returned; for canChangeBrightness, its result), saying what the user can do; nothing
    // keeps the backend's sentence.
    virtual std::optional<std::string> brightnessFailure(DisplayID /*display*/,
                                                         std::int32_t /*error*/) {
        return std::nullopt;
    }

    // The stack's own sentence for why its last call failed, where it knows more than an error
    // number says (a file that cannot be read, say); nothing keeps the backend's sentence.
    virtual std::optional<std::string> failureReason() { return std::nullopt; }

    // Whether a configuration call returns only once the change is made, so that a read right
    // after it shows the outcome (a display server's reply). Otherwise changes complete some
    // time after the call, and confirmations first wait for them.
    virtual bool changesDoneOnReturn() const { return false; }

    virtual const StackWords& words() const {
        static const StackWords original;
        return original;
    }
};

// The one process-wide stack that the LV functions call, chosen once at a role's start-up.
// Installing a stack also forgets the interface tables loaded from the previous one.
void installDisplayStack(DisplayStack* stack);
DisplayStack& displayStack();
bool hasDisplayStack();

}  // namespace lv
