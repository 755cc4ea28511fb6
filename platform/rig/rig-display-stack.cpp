// Faults that a rig can force, by name under "faults" (a number is the call's result):
//   activeList, onlineList                    display list errors
//   beginConfiguration, configure,
//   completeConfiguration                     transaction errors; nullConfiguration: true
//                                             gives a transaction without a handle
//   matchServices                             registry matching error
//   open, powerOff, powerOn, getID            framebuffer call results; openNullHandle: true
//                                             opens without a handle; powerOffReactivates:
//                                             true accepts a power-off but puts the panel back
//                                             in the active set instead, so off never holds
//   getBrightness, setBrightness              brightness call results
//   hang: "<operation>"                       that operation never returns
//                                             (requestPowerChange, configure, getBrightness,
//                                             setBrightness)

#include "platform/rig/rig-display-stack.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace lv::rig {

namespace {

// This value lies far above any position a framebuffer list will reach, so it can share the
// ServiceRef type with them: framebuffers are numbered from 1 and 0 means no service.
constexpr ServiceRef kRootDomain = 0x80000000u;
constexpr std::int32_t kIOReturnError = static_cast<std::int32_t>(0xE00002BC);
constexpr std::int32_t kIOReturnNotFound = static_cast<std::int32_t>(0xE00002F0);
constexpr std::int32_t kCGErrorFailure = 1000;
constexpr std::int32_t kCGErrorIllegalArgument = 1001;

// The names are the keys that hasPrivateEntry() looks up under "entries" in the rig, so they have
// to match the ones laptopRig() writes; a key that is not found reads as an entry that is absent.
const char* entryName(PrivateEntry entry) {
    switch (entry) {
        case PrivateEntry::configureDisplayEnabled:
            return "SLSConfigureDisplayEnabled";
        case PrivateEntry::framebufferOpen:
            return "IOMobileFramebufferOpen";
        case PrivateEntry::framebufferRequestPowerChange:
            return "IOMobileFramebufferRequestPowerChange";
        case PrivateEntry::framebufferGetID:
            return "IOMobileFramebufferGetID";
        case PrivateEntry::canChangeBrightness:
            return "DisplayServicesCanChangeBrightness";
        case PrivateEntry::getBrightness:
            return "DisplayServicesGetBrightness";
        case PrivateEntry::setBrightness:
            return "DisplayServicesSetBrightness";
    }
    return "";
}

// Gives the fallback for a null object, a value that is not an object, a missing field or one of
// an incompatible type. Callers can therefore pass the result of display() or faults() straight in
// without testing it for null first.
template <typename T>
T field(const Json* object, const char* name, T fallback) {
    if (object == nullptr || !object->is_object()) return fallback;
    auto it = object->find(name);
    if (it == object->end()) return fallback;
    try {
        return it->get<T>();
    } catch (const Json::exception&) {
        return fallback;
    }
}

PropertyValue toProperty(const Json& value) {
    PropertyValue property;
    switch (value.type()) {
        case Json::value_t::string: {
            property.type = PropertyType::string;
            const auto& text = value.get_ref<const std::string&>();
            // One byte is kept for the terminator, so a longer string is cut to fit the fixed
            // buffer instead of running past it.
            std::size_t length = std::min(text.size(), sizeof property.text - 1);
            std::memcpy(property.text, text.data(), length);
            property.text[length] = '\0';
            break;
        }
        case Json::value_t::boolean:
            property.type = PropertyType::boolean;
            property.boolean = value.get<bool>();
            break;
        case Json::value_t::number_integer:
            property.type = PropertyType::number;
            property.numberReadable = true;
            property.number = value.get<std::int64_t>();
            break;
        // The parser keeps non-negative whole numbers as unsigned, so this is the usual case for a
        // document read from text. 9223372036854775807 is still readable; one more than that no
        // longer fits a signed 64-bit value and is marked unreadable.
        case Json::value_t::number_unsigned: {
            property.type = PropertyType::number;
            auto number = value.get<std::uint64_t>();
            property.numberReadable =
                number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            property.number = static_cast<std::int64_t>(number);
            break;
        }
        case Json::value_t::number_float: {
            // Like a registry number read as a signed 64-bit integer: only exact values read.
            property.type = PropertyType::number;
            double number = value.get<double>();
            // 2.0 reads as 2, while 2.5, an infinity and NaN are unreadable. The limit sits just
            // under 2^63, about 9.223e18, so the cast on the next line stays within the range of
            // the integer type.
            property.numberReadable =
                std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.2e18;
            property.number = property.numberReadable ? static_cast<std::int64_t>(number) : 0;
            break;
        }
        case Json::value_t::object:
            property.type = PropertyType::dictionary;
            break;
        // Null and lists end up here. They are present but of another type, which differs from a
        // missing property, for which serviceProperty() returns a default PropertyValue.
        default:
            property.type = PropertyType::other;
            break;
    }
    return property;
}

}  // namespace

RigDisplayStack::RigDisplayStack(std::unique_ptr<RigSource> source) : source_(std::move(source)) {}

// Loads anew on each call, so two calls within one operation may see different documents. A load
// that succeeds clears the earlier failure. A document that is not an object also gives null, but
// records no reason.
const Json* RigDisplayStack::current() {
    RigLoad load = source_->load();
    if (!load.ok) {
        loadFailure_ = load.error;
        return nullptr;
    }
    loadFailure_.reset();
    return load.rig->is_object() ? load.rig : nullptr;
}

// A failed change is reported ahead of a failed load, and it stays until a later change succeeds,
// even if loads work in between.
std::optional<std::string> RigDisplayStack::failureReason() {
    std::lock_guard lock(mutex_);
    return changeFailure_ ? changeFailure_ : loadFailure_;
}

// Id 0 is refused up front because an entry without an "id" also reads as 0 and would otherwise
// match.
const Json* RigDisplayStack::display(DisplayID id) {
    const Json* rig = current();
    if (rig == nullptr || id == 0) return nullptr;
    auto displays = rig->find("displays");
    if (displays == rig->end() || !displays->is_array()) return nullptr;
    for (const Json& entry : *displays) {
        if (field<DisplayID>(&entry, "id", 0) == id) return &entry;
    }
    return nullptr;
}

// Looked up in the document on each call, so a fault added to or removed from the rig takes effect
// from the next operation without a restart.
const Json* RigDisplayStack::faults() {
    const Json* rig = current();
    if (rig == nullptr) return nullptr;
    auto faults = rig->find("faults");
    return faults == rig->end() ? nullptr : &*faults;
}

// 0 is the success result of these calls, so a fault that is not set lets the operation carry on
// normally.
std::int32_t RigDisplayStack::fault(const char* name) {
    return field<std::int32_t>(faults(), name, 0);
}

bool RigDisplayStack::faultFlag(const char* name) { return field<bool>(faults(), name, false); }

// pause() returns once a signal handler has run, hence the loop. Callers hold mutex_ at this
// point, so other threads that enter a locking method of this object block as well, not just the
// one that hangs.
void RigDisplayStack::hangIfAsked(const char* operation) {
    if (field<std::string>(faults(), "hang", "") != operation) return;
    for (;;) ::pause();
}

// The edit runs on the document that update() passes in, not on a pointer obtained earlier from
// current(). Edits should therefore look up again whatever they need inside the callback.
bool RigDisplayStack::change(const std::function<void(Json& rig)>& edit) {
    std::string error;
    bool changed = source_->update(
        [&](Json& rig, std::string&) {
            edit(rig);
            return true;
        },
        error);
    changeFailure_ = changed ? std::nullopt : std::optional<std::string>(error);
    return changed;
}

int RigDisplayStack::readArm64Flag(std::int32_t& value) {
    std::lock_guard lock(mutex_);
    const Json* rig = current();
    // The empty iterator only gives both branches one type; the null test in the next condition
    // comes first, so it is never compared or followed.
    auto flag = rig == nullptr ? Json::const_iterator() : rig->find("arm64");
    // A number here is whole and fits (rigProblem); null makes the query fail.
    if (rig == nullptr || flag == rig->end() || !flag->is_number()) return ENOENT;
    value = flag->get<std::int32_t>();
    return 0;
}

bool RigDisplayStack::hasPrivateEntry(PrivateEntry entry) {
    std::lock_guard lock(mutex_);
    const Json* rig = current();
    if (rig == nullptr) return false;
    auto entries = rig->find("entries");
    return entries != rig->end() && field<bool>(&*entries, entryName(entry), false);
}

// Fills at most `capacity` ids and reports success even when more displays qualify. The count is
// zeroed first, so a caller sees an empty list on an error. mainDisplay() calls this with the lock
// already held, which is why the mutex is recursive.
std::int32_t RigDisplayStack::readList(bool activeOnly, std::uint32_t capacity, DisplayID* ids,
                                       std::uint32_t& count) {
    std::lock_guard lock(mutex_);
    count = 0;
    const Json* rig = current();
    if (rig == nullptr) return kCGErrorFailure;
    if (std::int32_t error = fault(activeOnly ? "activeList" : "onlineList"); error != 0) {
        return error;
    }
    auto displays = rig->find("displays");
    if (displays == rig->end() || !displays->is_array()) return 0;
    for (const Json& entry : *displays) {
        if (count == capacity) break;
        // An active display must be online too. Powering a display off clears "online" but leaves
        // "active" as it was, so it drops out of both lists and returns to the active one when
        // power comes back.
        bool listed = field<bool>(&entry, "online", false) &&
                      (!activeOnly || field<bool>(&entry, "active", false));
        if (listed) ids[count++] = field<DisplayID>(&entry, "id", 0);
    }
    return 0;
}

std::int32_t RigDisplayStack::activeDisplayList(std::uint32_t capacity, DisplayID* ids,
                                                std::uint32_t& count) {
    return readList(true, capacity, ids, count);
}

std::int32_t RigDisplayStack::onlineDisplayList(std::uint32_t capacity, DisplayID* ids,
                                                std::uint32_t& count) {
    return readList(false, capacity, ids, count);
}

// Picks the first active display marked "main", or the first active one when none is marked. The
// result is 0 when the list cannot be read or is empty, and displays past the 64th are not
// considered.
DisplayID RigDisplayStack::mainDisplay() {
    std::lock_guard lock(mutex_);
    DisplayID ids[64];
    std::uint32_t count = 0;
    if (readList(true, 64, ids, count) != 0 || count == 0) return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (field<bool>(display(ids[i]), "main", false)) return ids[i];
    }
    return ids[0];
}

bool RigDisplayStack::displayIsBuiltin(DisplayID id) {
    std::lock_guard lock(mutex_);
    return field<bool>(display(id), "builtin", false);
}

bool RigDisplayStack::displayIsOnline(DisplayID id) {
    std::lock_guard lock(mutex_);
    return field<bool>(display(id), "online", false);
}

std::uint32_t RigDisplayStack::displayVendorNumber(DisplayID id) {
    std::lock_guard lock(mutex_);
    return field<std::uint32_t>(display(id), "vendor", 0);
}

std::uint32_t RigDisplayStack::displayModelNumber(DisplayID id) {
    std::lock_guard lock(mutex_);
    return field<std::uint32_t>(display(id), "model", 0);
}

std::uint32_t RigDisplayStack::displaySerialNumber(DisplayID id) {
    std::lock_guard lock(mutex_);
    return field<std::uint32_t>(display(id), "serial", 0);
}

DisplayID RigDisplayStack::displayMirrorsDisplay(DisplayID id) {
    std::lock_guard lock(mutex_);
    return field<DisplayID>(display(id), "mirrorsDisplay", 0);
}

bool RigDisplayStack::displayIsInMirrorSet(DisplayID id) {
    std::lock_guard lock(mutex_);
    return field<bool>(display(id), "inMirrorSet", false);
}

bool RigDisplayStack::displayIsInHWMirrorSet(DisplayID id) {
    std::lock_guard lock(mutex_);
    return field<bool>(display(id), "inHWMirrorSet", false);
}

// Handles count up from 1, so 0 never names an open transaction. The forced null configuration
// reports success with handle 0, and a later configure call with that handle gets an illegal
// argument error.
std::int32_t RigDisplayStack::beginDisplayConfiguration(ConfigRef& config) {
    std::lock_guard lock(mutex_);
    config = 0;
    if (current() == nullptr) return kCGErrorFailure;
    if (std::int32_t error = fault("beginConfiguration"); error != 0) return error;
    if (faultFlag("nullConfiguration")) return 0;
    config = nextConfig_++;
    // The lookup by itself creates the empty entry; without it the other transaction calls would
    // not recognise the handle.
    transactions_[config];
    return 0;
}

// Only queues the request. The rig stays as it is until the transaction completes, and several
// displays can be queued under one handle. A refused call adds nothing but leaves the transaction
// open.
std::int32_t RigDisplayStack::configureDisplayEnabled(ConfigRef config, DisplayID id,
                                                      bool enabled) {
    std::lock_guard lock(mutex_);
    hangIfAsked("configure");
    auto transaction = transactions_.find(config);
    if (transaction == transactions_.end() || display(id) == nullptr) {
        return kCGErrorIllegalArgument;
    }
    if (std::int32_t error = fault("configure"); error != 0) return error;
    transaction->second.emplace_back(id, enabled);
    return 0;
}

// Drops the queued changes. A handle that has already been cancelled or completed is no longer in
// the map and gives an error.
std::int32_t RigDisplayStack::cancelDisplayConfiguration(ConfigRef config) {
    std::lock_guard lock(mutex_);
    return transactions_.erase(config) == 1 ? 0 : kCGErrorIllegalArgument;
}

std::int32_t RigDisplayStack::completeDisplayConfigurationForSession(ConfigRef config) {
    std::lock_guard lock(mutex_);
    auto transaction = transactions_.find(config);
    if (transaction == transactions_.end()) return kCGErrorIllegalArgument;
    // The changes are taken out and the handle erased before the forced error is looked at, so a
    // completion that fails still uses up the handle and cannot be repeated or cancelled.
    auto changes = std::move(transaction->second);
    transactions_.erase(transaction);
    if (std::int32_t error = fault("completeConfiguration"); error != 0) return error;
    // All queued changes go into one update, in the order they were asked for. scheduleChange()
    // may only put them on the pending list, so success here does not mean the displays have
    // changed yet.
    bool written = change([&](Json& rig) {
        for (const auto& [id, enabled] : changes) scheduleChange(rig, "topology", id, enabled);
    });
    return written ? 0 : kCGErrorFailure;
}

// The iterator's state is the number of the last service handed out, so 0 places it before the
// first one.
std::int32_t RigDisplayStack::matchFramebufferServices(ServiceIterator& iterator) {
    std::lock_guard lock(mutex_);
    iterator.state = 0;
    if (current() == nullptr) return kIOReturnError;
    return fault("matchServices");
}

// A service reference is a list position plus one: with two framebuffers, 1 and 2 are valid, 1
// stands for element 0, and 3 gives null. References shift if an earlier framebuffer is removed
// from the rig.
const Json* RigDisplayStack::framebuffer(ServiceRef service) {
    const Json* rig = current();
    if (rig == nullptr || service == 0 || service == kRootDomain) return nullptr;
    auto framebuffers = rig->find("framebuffers");
    if (framebuffers == rig->end() || !framebuffers->is_array() || service > framebuffers->size()) {
        return nullptr;
    }
    return &(*framebuffers)[service - 1];
}

// The state advances only when a service was found, so calls after the end keep returning 0 as
// long as the list does not grow.
ServiceRef RigDisplayStack::nextService(ServiceIterator& iterator) {
    std::lock_guard lock(mutex_);
    auto next = static_cast<ServiceRef>(iterator.state + 1);
    if (framebuffer(next) == nullptr) return 0;
    iterator.state = next;
    return next;
}

void RigDisplayStack::releaseIterator(ServiceIterator& iterator) { iterator.state = 0; }

ServiceRef RigDisplayStack::rootDomainService() {
    std::lock_guard lock(mutex_);
    const Json* rig = current();
    if (rig == nullptr) return 0;
    auto root = rig->find("rootDomain");
    return root != rig->end() && root->is_object() ? kRootDomain : 0;
}

// Follows the path one name at a time and returns a default PropertyValue as soon as a step is
// missing or has no fields. For a powered framebuffer, the path "IOPowerManagement",
// "CurrentPowerState" gives the number 2.
PropertyValue RigDisplayStack::serviceProperty(ServiceRef service,
                                               std::span<const char* const> path) {
    std::lock_guard lock(mutex_);
    const Json* node = nullptr;
    if (service == kRootDomain) {
        const Json* rig = current();
        auto root = rig == nullptr ? Json::const_iterator() : rig->find("rootDomain");
        node = rig == nullptr || root == rig->end() ? nullptr : &*root;
    } else if (const Json* entry = framebuffer(service); entry != nullptr && entry->is_object()) {
        // The path starts inside "properties", so the framebuffer's own "display" field cannot be
        // reached this way.
        auto properties = entry->find("properties");
        node = properties == entry->end() ? nullptr : &*properties;
    }
    for (const char* name : path) {
        if (node == nullptr || !node->is_object()) return PropertyValue{};
        auto child = node->find(name);
        node = child == node->end() ? nullptr : &*child;
    }
    return node == nullptr ? PropertyValue{} : toProperty(*node);
}

// A reference is just a number, so there is nothing to give back.
void RigDisplayStack::releaseService(ServiceRef) {}

// The handle is the service reference itself, which is why the later framebuffer calls can cast it
// back. With openNullHandle the call succeeds but leaves the handle at 0, which those calls
// reject.
std::int32_t RigDisplayStack::framebufferOpen(ServiceRef service, FramebufferHandle& handle) {
    std::lock_guard lock(mutex_);
    handle = 0;
    if (framebuffer(service) == nullptr) return kIOReturnNotFound;
    if (std::int32_t error = fault("open"); error != 0) return error;
    if (!faultFlag("openNullHandle")) handle = service;
    return 0;
}

std::int32_t RigDisplayStack::framebufferRequestPowerChange(FramebufferHandle handle,
                                                            std::uint32_t state) {
    std::lock_guard lock(mutex_);
    hangIfAsked("requestPowerChange");
    const Json* entry = framebuffer(static_cast<ServiceRef>(handle));
    if (entry == nullptr) return kIOReturnError;
    if (std::int32_t error = fault(state == 0 ? "powerOff" : "powerOn"); error != 0) return error;
    auto id = field<DisplayID>(entry, "display", 0);
    // Applies to off requests only. The topology change asks for the display to be active and
    // replaces the power change, so the call succeeds while the power state stays the same.
    bool reactivates = state == 0 && faultFlag("powerOffReactivates");
    return change([&](Json& rig) {
        // Counts each on request that gets this far, even when the display is already on and
        // scheduleChange() has nothing to do. Requests stopped by a forced error are not counted.
        if (state != 0) {
            rig["powerOnRequests"] = rig.value("powerOnRequests", std::int64_t{0}) + 1;
        }
        if (reactivates) {
            scheduleChange(rig, "topology", id, true);
        } else {
            scheduleChange(rig, "power", id, state != 0);
        }
    })
               ? 0
               : kIOReturnError;
}

// The id is filled in before the forced error is returned, so a caller that gets an error still
// finds the real display id in `id`.
std::int32_t RigDisplayStack::framebufferGetID(FramebufferHandle handle, DisplayID& id) {
    std::lock_guard lock(mutex_);
    const Json* entry = framebuffer(static_cast<ServiceRef>(handle));
    if (entry == nullptr) return kIOReturnError;
    id = field<DisplayID>(entry, "display", 0);
    return fault("getID");
}

std::int32_t RigDisplayStack::canChangeBrightness(DisplayID id) {
    std::lock_guard lock(mutex_);
    return field<std::int32_t>(display(id), "canChangeBrightness", 0);
}

// On an error `value` is left untouched. A display without a "brightness" field succeeds with NaN,
// so success alone does not mean the reading is usable.
std::int32_t RigDisplayStack::getBrightness(DisplayID id, float& value) {
    std::lock_guard lock(mutex_);
    hangIfAsked("getBrightness");
    if (std::int32_t error = fault("getBrightness"); error != 0) return error;
    const Json* entry = display(id);
    if (entry == nullptr) return kIOReturnNotFound;
    // A string such as "nan" stands for a reading that is not a number.
    value = field<float>(entry, "brightness", std::numeric_limits<float>::quiet_NaN());
    return 0;
}

std::int32_t RigDisplayStack::setBrightness(DisplayID id, float value) {
    std::lock_guard lock(mutex_);
    hangIfAsked("setBrightness");
    if (std::int32_t error = fault("setBrightness"); error != 0) return error;
    if (display(id) == nullptr) return kIOReturnNotFound;
    return change([&](Json& rig) {
        // The display is looked up again in the document being written, since it may have been
        // unplugged after the check above. In that case the edit does nothing and the call still
        // reports success.
        if (Json* entry = findDisplay(rig, id)) (*entry)["brightness"] = value;
    })
               ? 0
               : kIOReturnError;
}

// The index counts all entries of the list, offline and inactive ones included, so it can differ
// from the position in the lists that readList() gives.
std::optional<ToolkitScreen> RigDisplayStack::toolkitScreen(DisplayID id) {
    std::lock_guard lock(mutex_);
    const Json* rig = current();
    if (rig == nullptr || id == 0) return std::nullopt;
    auto displays = rig->find("displays");
    if (displays == rig->end() || !displays->is_array()) return std::nullopt;
    for (std::size_t i = 0; i < displays->size(); ++i) {
        const Json& entry = (*displays)[i];
        if (field<DisplayID>(&entry, "id", 0) == id) {
            return ToolkitScreen{static_cast<int>(i), field<std::string>(&entry, "name", ""), ""};
        }
    }
    return std::nullopt;
}

}  // namespace lv::rig
