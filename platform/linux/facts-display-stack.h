#pragma once

// The backend's primitives answered from a real stack's display facts:
//   - display IDs are the outputs' IDs; online = connected, active = connected and lit;
//   - the main display is the lit primary output, else the first active one;
//   - mirroring: two lit outputs on one CRTC (a hardware mirror set), or two lit outputs showing
//     the same area of the desktop (a software mirror);
//   - one framebuffer service per connected output that is the panel or a physical monitor;
//     the panel's is named "disp0,...", and a monitor's product attributes come from its EDID;
//   - the power root domain's clamshell state is the lid, when the lid reader knows it;
//   - switching the panel in the topology, and its power, both light or darken its output.
// Facts are read at most once per few milliseconds, so that one status read (dozens of
// primitive calls) costs the display server one or two round trips; a change forgets them.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/display-facts.h"

namespace lv {

class FactsDisplayStack : public DisplayStack {
public:
    // `readLid` answers 1 closed, 0 open, -1 unknown. Without `brightness` the brightness
    // entries are missing.
    FactsDisplayStack(std::unique_ptr<DisplayFactsSource> source, std::function<int()> readLid,
                      OutputOverrides overrides,
                      std::shared_ptr<MonitorBrightness> brightness = nullptr);

    int readArm64Flag(std::int32_t& value) override;
    bool hasPrivateEntry(PrivateEntry entry) override;

    std::int32_t activeDisplayList(std::uint32_t capacity, DisplayID* ids,
                                   std::uint32_t& count) override;
    std::int32_t onlineDisplayList(std::uint32_t capacity, DisplayID* ids,
                                   std::uint32_t& count) override;
    DisplayID mainDisplay() override;

    bool displayIsBuiltin(DisplayID display) override;
    bool displayIsOnline(DisplayID display) override;
    std::uint32_t displayVendorNumber(DisplayID display) override;
    std::uint32_t displayModelNumber(DisplayID display) override;
    std::uint32_t displaySerialNumber(DisplayID display) override;
    DisplayID displayMirrorsDisplay(DisplayID display) override;
    bool displayIsInMirrorSet(DisplayID display) override;
    bool displayIsInHWMirrorSet(DisplayID display) override;

    std::int32_t beginDisplayConfiguration(ConfigRef& config) override;
    std::int32_t configureDisplayEnabled(ConfigRef config, DisplayID display,
                                         bool enabled) override;
    std::int32_t cancelDisplayConfiguration(ConfigRef config) override;
    std::int32_t completeDisplayConfigurationForSession(ConfigRef config) override;

    std::int32_t matchFramebufferServices(ServiceIterator& iterator) override;
    ServiceRef nextService(ServiceIterator& iterator) override;
    void releaseIterator(ServiceIterator& iterator) override;
    ServiceRef rootDomainService() override;
    PropertyValue serviceProperty(ServiceRef service, std::span<const char* const> path) override;
    void releaseService(ServiceRef service) override;

    std::int32_t framebufferOpen(ServiceRef service, FramebufferHandle& handle) override;
    std::int32_t framebufferRequestPowerChange(FramebufferHandle handle,
                                               std::uint32_t state) override;
    std::int32_t framebufferGetID(FramebufferHandle handle, DisplayID& display) override;

    std::int32_t canChangeBrightness(DisplayID display) override;
    std::int32_t getBrightness(DisplayID display, float& value) override;
    std::int32_t setBrightness(DisplayID display, float value) override;

    // The toolkit names its screens after the outputs; the index counts lit outputs.
    std::optional<ToolkitScreen> toolkitScreen(DisplayID display) override;

    std::optional<std::string> brightnessFailure(DisplayID display, std::int32_t error) override;
    std::optional<std::string> failureReason() override;

    // Each display server answers a configuration once it is applied.
    bool changesDoneOnReturn() const override { return true; }
    const StackWords& words() const override { return source_->words(); }

private:
    // The facts as of the last few milliseconds, or null with the error. Call with mutex_ held.
    const DisplayFacts* facts(std::int32_t* error = nullptr);
    const OutputFacts* output(DisplayID id);
    const OutputFacts* service(ServiceRef service);
    std::int32_t readList(bool activeOnly, std::uint32_t capacity, DisplayID* ids,
                          std::uint32_t& count);
    std::int32_t setLit(DisplayID id, bool lit);
    // An active external monitor's EDID and connector, copied, so that the slow DDC/CI calls run
    // without the lock; an empty EDID when there is none.
    struct Monitor {
        std::vector<std::uint8_t> edid;
        std::string connector;
        MonitorRef ref() const { return {edid, connector}; }
    };
    Monitor monitor(DisplayID id);

    std::recursive_mutex mutex_;
    std::unique_ptr<DisplayFactsSource> source_;
    std::function<int()> readLid_;
    OutputOverrides overrides_;
    std::shared_ptr<MonitorBrightness> brightness_;
    std::vector<std::vector<std::uint8_t>> edidsSeen_;  // the monitors of the last read
    std::optional<DisplayFacts> facts_;
    std::int32_t readError_ = 0;    // the last read's, 0 when it worked
    std::int32_t changeError_ = 0;  // the last change's, 0 when it worked
    std::chrono::steady_clock::time_point readAt_;
    ConfigRef nextConfig_ = 1;
    std::map<ConfigRef, std::vector<std::pair<DisplayID, bool>>> transactions_;
};

}  // namespace lv
