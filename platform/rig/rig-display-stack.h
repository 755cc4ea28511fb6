#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/display-stack.h"
#include "platform/rig/rig-store.h"

namespace lv::rig {

// The display stack of the simulated rig. Reads come from the rig document as of now; changes
// are written to it under its lock, so every process sharing the rig sees them.
class RigDisplayStack : public DisplayStack {
public:
    explicit RigDisplayStack(std::unique_ptr<RigSource> source);

    int readArm64Flag(std::int32_t& value) override;
    bool hasPrivateEntry(PrivateEntry entry) override;

    std::int32_t activeDisplayList(std::uint32_t capacity, DisplayID* ids,
                                   std::uint32_t& count) override;
    std::int32_t onlineDisplayList(std::uint32_t capacity, DisplayID* ids,
                                   std::uint32_t& count) override;
    DisplayID mainDisplay() override;
    std::optional<std::string> failureReason() override;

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

    // A rig display's position in the rig's display list is its toolkit screen's index.
    std::optional<ToolkitScreen> toolkitScreen(DisplayID display) override;

private:
    // The current document, or null when the rig cannot be read (failureReason says why).
    // Call with mutex_ held.
    const Json* current();
    // A pointer into the document is good only until the source is loaded or updated again, since
    // either may replace the document or its elements. Look the entry up again after such a call
    // instead of keeping the pointer.
    const Json* display(DisplayID id);
    const Json* faults();
    std::int32_t fault(const char* name);
    bool faultFlag(const char* name);
    void hangIfAsked(const char* operation);
    std::int32_t readList(bool activeOnly, std::uint32_t capacity, DisplayID* ids,
                          std::uint32_t& count);
    const Json* framebuffer(ServiceRef service);
    // The edit returns nothing, unlike the callback of RigSource::update, so it has no way to
    // refuse; a condition that must stop the change belongs before this call.
    bool change(const std::function<void(Json& rig)>& edit);

    std::recursive_mutex mutex_;
    std::optional<std::string> loadFailure_;    // the last load's, until one succeeds
    std::optional<std::string> changeFailure_;  // the last change's, until one succeeds
    std::unique_ptr<RigSource> source_;
    ConfigRef nextConfig_ = 1;
    // Wanted states by transaction, as pairs of display and enabled. The vector keeps the order of
    // requests and allows the same display twice.
    std::map<ConfigRef, std::vector<std::pair<DisplayID, bool>>> transactions_;
};

}  // namespace lv::rig
