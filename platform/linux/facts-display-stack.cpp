/*
 * Answers the DisplayStack calls from a snapshot of display facts. Queries about outputs take
 * mutex_, get the snapshot through facts(), which reads it again once it is stale, and find their
 * output in it; pointers into the snapshot hold only until the next reading or change. Changes to
 * an output go through setLit, which drops the snapshot. An output's ID also serves as its service
 * reference, framebuffer handle and iterator state, so nothing has to be released. Brightness
 * calls copy what they need under the lock and do the slow work after it.
 */
#include "platform/linux/facts-display-stack.h"

#include <algorithm>
#include <cstring>

namespace lv {

namespace {

// Shares its number space with output IDs, which is why serviceProperty tests for it before it
// looks up an output.
constexpr ServiceRef kRootDomain = 0xFFFFFFFFu;
// These codes do not fit a positive 32-bit integer; the cast keeps their bits, so 0xE00002BC
// becomes -536870212.
constexpr std::int32_t kIOReturnError = static_cast<std::int32_t>(0xE00002BC);
constexpr std::int32_t kIOReturnNotFound = static_cast<std::int32_t>(0xE00002F0);
constexpr std::int32_t kIOReturnUnsupported = static_cast<std::int32_t>(0xE00002C7);
constexpr std::int32_t kCGErrorIllegalArgument = 1001;
// The values reported for a lit and a dark output. In the other direction,
// framebufferRequestPowerChange takes any non-zero state as on.
constexpr std::int64_t kPowerOn = 2;
constexpr std::int64_t kPowerOff = 0;
// Long enough for one status read, far shorter than the backend's 100 ms confirmation steps.
constexpr auto kFactsFresh = std::chrono::milliseconds(10);
// The backend only counts monitors whose manufacturer and product are non-zero; a monitor named
// in PhysicalOutputNames (or one whose EDID says product 0) stands in with this value.
constexpr std::uint32_t kUnknownIdentity = 0xFFFF;

bool active(const OutputFacts& output) { return output.connected && output.lit; }

struct Identity {
    std::uint32_t vendor = 0;
    std::uint32_t model = 0;
    std::uint32_t serial = 0;
};

// An output that is not physical keeps zeros, so the backend does not count it. A physical one
// never reports 0 as vendor or model: vendor 0x10AC with product 0 becomes 0x10AC and 0xFFFF. A
// serial of 0 is passed on as it is.
Identity identity(const OutputFacts& output) {
    if (!output.physical()) return {};
    Identity id;
    id.vendor = output.vendor.value_or(0);
    id.model = output.product;
    id.serial = output.serial;
    if (id.vendor == 0) id.vendor = kUnknownIdentity;
    if (id.model == 0) id.model = kUnknownIdentity;
    return id;
}

// Whether the output is lit does not matter here: a dark panel must keep its service, or nothing
// could ask for its power again.
bool hasService(const OutputFacts& output) {
    return output.connected && (output.builtin || output.physical());
}

// Two outputs that begin at the same place and overlap show the same part of the desktop, the
// smaller one all of it: a mirror, whether or not their modes match (`--same-as` with another
// mode).
bool sameArea(const OutputFacts& a, const OutputFacts& b) {
    // With the same corner and sizes above zero an overlap is certain, so no rectangles need
    // intersecting. 1920x1080 and 1280x720 both at 0,0 are a mirror; a second output at 1920,0 is
    // not. The size tests keep out outputs that have no area.
    return a.x == b.x && a.y == b.y && a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0;
}

// displayIsInMirrorSet asks for any partner, displayIsInHWMirrorSet for one on the same CRTC, and
// displayMirrorsDisplay for an earlier one.
enum class Mirror { anyPartner, sameCrtc, earlierPartner };

// Another lit output that shows the same area (or, for sameCrtc, shares the CRTC), or null.
// earlierPartner looks only before `output`: of two outputs in a mirror, the later one mirrors
// the earlier.
const OutputFacts* mirrorPartner(const DisplayFacts& facts, const OutputFacts& output,
                                 Mirror kind) {
    if (!active(output)) return nullptr;
    for (const OutputFacts& other : facts.outputs) {
        if (other.id == output.id) {
            // No output before this one matched, so it is the first of its mirror and mirrors
            // nobody. With A, B and C all on one area, B and C both name A, and A gets null.
            if (kind == Mirror::earlierPartner) break;
            continue;
        }
        if (!active(other)) continue;
        // CRTC 0 stands for none; without the first test, two outputs that have no CRTC would seem
        // to share one.
        bool shared = output.crtc != 0 && other.crtc == output.crtc;
        if (shared || (kind != Mirror::sameCrtc && sameArea(output, other))) return &other;
    }
    return nullptr;
}

PropertyValue text(const std::string& value) {
    PropertyValue property;
    property.type = PropertyType::string;
    // Longer text is cut so that the last byte of the buffer stays free for the terminator.
    std::size_t length = std::min(value.size(), sizeof property.text - 1);
    std::memcpy(property.text, value.data(), length);
    return property;
}

PropertyValue number(std::int64_t value) {
    PropertyValue property;
    property.type = PropertyType::number;
    property.numberReadable = true;
    property.number = value;
    return property;
}

// Carries the type alone: it tells the caller that the key exists, and the entries are asked for
// with longer paths.
PropertyValue dictionary() {
    PropertyValue property;
    property.type = PropertyType::dictionary;
    return property;
}

bool pathIs(std::span<const char* const> path, std::initializer_list<const char*> names) {
    // The lengths must be compared first, because std::equal gets no end for `names` and would run
    // past it on a longer path.
    if (path.size() != names.size()) return false;
    return std::equal(path.begin(), path.end(), names.begin(),
                      [](const char* a, const char* b) { return std::strcmp(a, b) == 0; });
}

// Answers one key path for an output. Name and power come first because they exist for every
// service; the display attributes need a physical monitor. A path that is not known gives a
// default PropertyValue.
PropertyValue framebufferProperty(const OutputFacts& output, std::span<const char* const> path) {
    if (pathIs(path, {"IONameMatched"})) {
        // Gives "disp0,eDP-1" for a panel on eDP-1 and "dispext,HDMI-A-1" for another output on
        // HDMI-A-1.
        return text((output.builtin ? "disp0," : "dispext,") + output.name);
    }
    if (pathIs(path, {"IOPowerManagement"})) return dictionary();
    if (pathIs(path, {"IOPowerManagement", "CurrentPowerState"})) {
        return number(output.lit ? kPowerOn : kPowerOff);
    }
    if (!output.physical()) return {};
    if (pathIs(path, {"DisplayAttributes"}) ||
        pathIs(path, {"DisplayAttributes", "ProductAttributes"})) {
        return dictionary();
    }
    Identity id = identity(output);
    if (pathIs(path, {"DisplayAttributes", "ProductAttributes", "LegacyManufacturerID"})) {
        return number(id.vendor);
    }
    if (pathIs(path, {"DisplayAttributes", "ProductAttributes", "ProductID"})) {
        return number(id.model);
    }
    if (pathIs(path, {"DisplayAttributes", "ProductAttributes", "SerialNumber"})) {
        return number(id.serial);
    }
    return {};
}

}  // namespace

// `source` must not be null, as it is used without a test. An empty `readLid` leaves out the root
// domain.
FactsDisplayStack::FactsDisplayStack(std::unique_ptr<DisplayFactsSource> source,
                                     std::function<int()> readLid, OutputOverrides overrides,
                                     std::shared_ptr<MonitorBrightness> brightness)
    : source_(std::move(source)),
      readLid_(std::move(readLid)),
      overrides_(std::move(overrides)),
      brightness_(std::move(brightness)) {}

// Each call may replace the snapshot and so end the life of pointers taken from the one before.
// Methods that need two looks at the same reading must therefore not call this twice.
const DisplayFacts* FactsDisplayStack::facts(std::int32_t* error) {
    auto now = std::chrono::steady_clock::now();
    // A failed read leaves facts_ empty, so failures are not held for 10 ms: the next call asks
    // the source again.
    if (facts_ && now - readAt_ < kFactsFresh) return &*facts_;
    std::int32_t readError = 0;
    facts_ = source_->read(readError);
    // Fresh from when the answer came: a slow server must not make every reading stale at once.
    readAt_ = std::chrono::steady_clock::now();
    readError_ = facts_ ? 0 : readError;
    if (!facts_) {
        // The fallback code covers a source that fails without giving one; a caller must not see
        // status 0 together with null.
        if (error != nullptr) *error = readError != 0 ? readError : kIOReturnError;
        return nullptr;
    }
    std::vector<std::vector<std::uint8_t>> edids;
    for (OutputFacts& output : facts_->outputs) {
        // The override works both ways: naming eDP-1 makes it the panel and every other output not
        // the panel. It is applied after each read, because a new snapshot starts from the
        // source's own view.
        if (overrides_.builtinName) output.builtin = output.name == *overrides_.builtinName;
        const auto& names = overrides_.physicalNames;
        if (std::find(names.begin(), names.end(), output.name) != names.end()) {
            output.physicalWithoutEdid = true;
        }
        // Collected in the order of the outputs and without regard to whether they are lit, so
        // darkening a monitor that stays connected does not look like a monitor that left.
        if (output.connected && !output.edid.empty()) edids.push_back(output.edid);
    }
    // Monitors came or went: DDC/CI finds them again.
    if (brightness_ && edids != edidsSeen_) brightness_->displaysChanged();
    // Replaced only after the comparison. It starts out empty, so the first reading with an EDID
    // counts as a change; a failed read returns earlier and leaves it as it was.
    edidsSeen_ = std::move(edids);
    return &*facts_;
}

// Finds disconnected outputs too, so callers test for connected or lit themselves. ID 0 means no
// display, and connectorID never produces it.
const OutputFacts* FactsDisplayStack::output(DisplayID id) {
    const DisplayFacts* all = facts();
    if (all == nullptr || id == 0) return nullptr;
    for (const OutputFacts& candidate : all->outputs) {
        if (candidate.id == id) return &candidate;
    }
    return nullptr;
}

const OutputFacts* FactsDisplayStack::service(ServiceRef ref) {
    const OutputFacts* found = output(static_cast<DisplayID>(ref));
    return found != nullptr && hasService(*found) ? found : nullptr;
}

// Pointers into the snapshot are dead after this call, and the next query reads the new state. The
// status is kept even when it is 0, so that a change that works clears the reason left by an
// earlier failure.
std::int32_t FactsDisplayStack::setLit(DisplayID id, bool lit) {
    facts_.reset();
    std::int32_t status = source_->setOutputLit(id, lit);
    facts_.reset();
    changeError_ = status;
    return status;
}

int FactsDisplayStack::readArm64Flag(std::int32_t& value) {
    // The flag stands for "hardware this backend supports": any machine a real stack runs on.
    value = 1;
    return 0;
}

bool FactsDisplayStack::hasPrivateEntry(PrivateEntry entry) {
    switch (entry) {
        case PrivateEntry::configureDisplayEnabled:
        case PrivateEntry::framebufferOpen:
        case PrivateEntry::framebufferRequestPowerChange:
        case PrivateEntry::framebufferGetID:
            return true;
        case PrivateEntry::canChangeBrightness:
        case PrivateEntry::getBrightness:
        case PrivateEntry::setBrightness:
            // Says whether brightness can be handled at all; whether one monitor allows it is for
            // canChangeBrightness to answer.
            return brightness_ != nullptr;
    }
    return false;
}

// `count` is the number of IDs written, not the number there are: three online outputs with a
// capacity of 2 give 2 IDs and status 0. On a failed read it stays 0.
std::int32_t FactsDisplayStack::readList(bool activeOnly, std::uint32_t capacity, DisplayID* ids,
                                         std::uint32_t& count) {
    std::lock_guard lock(mutex_);
    count = 0;
    std::int32_t error = 0;
    const DisplayFacts* all = facts(&error);
    if (all == nullptr) return error;
    for (const OutputFacts& candidate : all->outputs) {
        if (count == capacity) break;
        if (candidate.connected && (!activeOnly || candidate.lit)) ids[count++] = candidate.id;
    }
    return 0;
}

std::int32_t FactsDisplayStack::activeDisplayList(std::uint32_t capacity, DisplayID* ids,
                                                  std::uint32_t& count) {
    return readList(true, capacity, ids, count);
}

std::int32_t FactsDisplayStack::onlineDisplayList(std::uint32_t capacity, DisplayID* ids,
                                                  std::uint32_t& count) {
    return readList(false, capacity, ids, count);
}

DisplayID FactsDisplayStack::mainDisplay() {
    std::lock_guard lock(mutex_);
    const DisplayFacts* all = facts();
    if (all == nullptr) return 0;
    DisplayID first = 0;
    for (const OutputFacts& candidate : all->outputs) {
        // A dark primary is passed over: with the primary panel dark and HDMI lit, the HDMI output
        // is the main display.
        if (!active(candidate)) continue;
        if (candidate.primary) return candidate.id;
        if (first == 0) first = candidate.id;
    }
    return first;
}

bool FactsDisplayStack::displayIsBuiltin(DisplayID id) {
    std::lock_guard lock(mutex_);
    const OutputFacts* found = output(id);
    return found != nullptr && found->builtin;
}

bool FactsDisplayStack::displayIsOnline(DisplayID id) {
    std::lock_guard lock(mutex_);
    const OutputFacts* found = output(id);
    return found != nullptr && found->connected;
}

std::uint32_t FactsDisplayStack::displayVendorNumber(DisplayID id) {
    std::lock_guard lock(mutex_);
    const OutputFacts* found = output(id);
    return found == nullptr ? 0 : identity(*found).vendor;
}

std::uint32_t FactsDisplayStack::displayModelNumber(DisplayID id) {
    std::lock_guard lock(mutex_);
    const OutputFacts* found = output(id);
    return found == nullptr ? 0 : identity(*found).model;
}

std::uint32_t FactsDisplayStack::displaySerialNumber(DisplayID id) {
    std::lock_guard lock(mutex_);
    const OutputFacts* found = output(id);
    return found == nullptr ? 0 : identity(*found).serial;
}

DisplayID FactsDisplayStack::displayMirrorsDisplay(DisplayID id) {
    std::lock_guard lock(mutex_);
    const OutputFacts* found = output(id);
    // Uses facts_ directly, since `found` points into it: another call to facts() could read anew
    // and leave `found` dangling. A non-null `found` also proves that facts_ holds a value.
    const OutputFacts* source =
        found == nullptr ? nullptr : mirrorPartner(*facts_, *found, Mirror::earlierPartner);
    return source == nullptr ? 0 : source->id;
}

bool FactsDisplayStack::displayIsInMirrorSet(DisplayID id) {
    std::lock_guard lock(mutex_);
    const OutputFacts* found = output(id);
    return found != nullptr && mirrorPartner(*facts_, *found, Mirror::anyPartner) != nullptr;
}

bool FactsDisplayStack::displayIsInHWMirrorSet(DisplayID id) {
    std::lock_guard lock(mutex_);
    const OutputFacts* found = output(id);
    return found != nullptr && mirrorPartner(*facts_, *found, Mirror::sameCrtc) != nullptr;
}

std::int32_t FactsDisplayStack::beginDisplayConfiguration(ConfigRef& config) {
    std::lock_guard lock(mutex_);
    config = nextConfig_++;
    // Indexing creates the empty list of changes, so a configuration completed without any change
    // still succeeds. Numbers start at 1 and count up.
    transactions_[config];
    return 0;
}

// Only queues the change; the display server hears of it on completion. An ID that is unknown now
// is refused at once, and the configuration stays open with the changes it already has.
std::int32_t FactsDisplayStack::configureDisplayEnabled(ConfigRef config, DisplayID id,
                                                        bool enabled) {
    std::lock_guard lock(mutex_);
    auto transaction = transactions_.find(config);
    if (transaction == transactions_.end() || output(id) == nullptr) {
        return kCGErrorIllegalArgument;
    }
    transaction->second.emplace_back(id, enabled);
    return 0;
}

std::int32_t FactsDisplayStack::cancelDisplayConfiguration(ConfigRef config) {
    std::lock_guard lock(mutex_);
    return transactions_.erase(config) == 1 ? 0 : kCGErrorIllegalArgument;
}

std::int32_t FactsDisplayStack::completeDisplayConfigurationForSession(ConfigRef config) {
    std::lock_guard lock(mutex_);
    auto transaction = transactions_.find(config);
    if (transaction == transactions_.end()) return kCGErrorIllegalArgument;
    auto changes = std::move(transaction->second);
    // Removed before anything is applied, so the configuration is spent even when a change fails,
    // and completing or cancelling it again gives an illegal argument.
    transactions_.erase(transaction);
    for (const auto& [id, enabled] : changes) {
        // Changes run in the order they were queued. The first failure ends the run, and those
        // made before it stay in place.
        if (std::int32_t status = setLit(id, enabled); status != 0) return status;
    }
    return 0;
}

std::int32_t FactsDisplayStack::matchFramebufferServices(ServiceIterator& iterator) {
    std::lock_guard lock(mutex_);
    iterator.state = 0;
    std::int32_t error = 0;
    // Reads the facts here so that a failure gets its error code; nextService can only return 0,
    // which also means the end of the list.
    return facts(&error) == nullptr ? error : 0;
}

ServiceRef FactsDisplayStack::nextService(ServiceIterator& iterator) {
    std::lock_guard lock(mutex_);
    const DisplayFacts* all = facts();
    if (all == nullptr) return 0;
    // The state is the last service handed out; the next is the first eligible output after it.
    bool afterLast = iterator.state == 0;
    for (const OutputFacts& candidate : all->outputs) {
        if (!afterLast) {
            // With services 10 and 30 and an output 20 that has none, state 10 skips up to and
            // including 10, passes over 20 and hands out 30. If the remembered output has gone, no
            // match is found and the walk ends.
            afterLast = candidate.id == iterator.state;
            continue;
        }
        if (hasService(candidate)) {
            iterator.state = candidate.id;
            return candidate.id;
        }
    }
    return 0;
}

void FactsDisplayStack::releaseIterator(ServiceIterator& iterator) { iterator.state = 0; }

// The root domain is there whenever the lid can be asked about; an unknown lid is an absent
// clamshell state, so one status read asks logind once.
ServiceRef FactsDisplayStack::rootDomainService() { return readLid_ ? kRootDomain : 0; }

PropertyValue FactsDisplayStack::serviceProperty(ServiceRef ref,
                                                 std::span<const char* const> path) {
    if (ref == kRootDomain) {
        if (!pathIs(path, {"AppleClamshellState"}) || !readLid_) return {};
        // Called before the lock is taken, so a slow answer about the lid does not hold up other
        // calls.
        int lid = readLid_();
        if (lid == -1) return {};
        PropertyValue state;
        state.type = PropertyType::boolean;
        state.boolean = lid == 1;
        return state;
    }
    std::lock_guard lock(mutex_);
    const OutputFacts* found = service(ref);
    return found == nullptr ? PropertyValue{} : framebufferProperty(*found, path);
}

void FactsDisplayStack::releaseService(ServiceRef) {}

std::int32_t FactsDisplayStack::framebufferOpen(ServiceRef ref, FramebufferHandle& handle) {
    std::lock_guard lock(mutex_);
    // Cleared first, so a failed open leaves 0 in the handle.
    handle = 0;
    if (service(ref) == nullptr) return kIOReturnNotFound;
    handle = ref;
    return 0;
}

std::int32_t FactsDisplayStack::framebufferRequestPowerChange(FramebufferHandle handle,
                                                              std::uint32_t state) {
    std::lock_guard lock(mutex_);
    // Looked up again on every call, because the output may have gone since the handle was opened.
    const OutputFacts* panel = output(static_cast<DisplayID>(handle));
    if (panel == nullptr) return kIOReturnNotFound;
    // Already so, as the switch that came before left it: no second change to make and wait for.
    if (panel->lit == (state != 0)) return 0;
    // Passes the ID and not `panel`, which points into the snapshot that setLit throws away.
    return setLit(static_cast<DisplayID>(handle), state != 0);
}

std::int32_t FactsDisplayStack::framebufferGetID(FramebufferHandle handle, DisplayID& display) {
    std::lock_guard lock(mutex_);
    if (output(static_cast<DisplayID>(handle)) == nullptr) return kIOReturnNotFound;
    display = static_cast<DisplayID>(handle);
    return 0;
}

// Brightness applies to lit external monitors only; the panel, a dark output and an unknown ID all
// give an empty Monitor. Callers take an empty EDID as "nothing to control".
FactsDisplayStack::Monitor FactsDisplayStack::monitor(DisplayID id) {
    ReportedIdentity reported;
    std::string connector;
    {
        std::lock_guard lock(mutex_);
        const OutputFacts* found = output(id);
        if (found == nullptr || found->builtin || !active(*found)) return {};
        // Without a brightness object there is nobody to ask for a missing EDID, so the output's
        // own is returned even when it is empty.
        if (!found->edid.empty() || !brightness_) return {found->edid, found->name};
        // Copied because `found` may not be used once the lock is released.
        reported = found->reported;
        connector = found->name;
    }
    // Found over DDC/CI, outside the lock: the first search may take a bus scan.
    if (reported.empty()) return {};
    return {brightness_->edidOf(reported), connector};
}

std::int32_t FactsDisplayStack::canChangeBrightness(DisplayID id) {
    Monitor found = monitor(id);
    if (!brightness_ || found.edid.empty()) return 0;
    // canChange answers with an error code, 0 for yes, and the caller wants 1 for yes, so the
    // sense is turned round.
    return brightness_->canChange(found.ref()) == 0 ? 1 : 0;
}

std::int32_t FactsDisplayStack::getBrightness(DisplayID id, float& value) {
    Monitor found = monitor(id);
    // Two failures are kept apart: unsupported when no brightness object was given, not found when
    // this monitor has no EDID to reach it by.
    if (!brightness_) return kIOReturnUnsupported;
    if (found.edid.empty()) return kIOReturnNotFound;
    return brightness_->get(found.ref(), value);
}

std::int32_t FactsDisplayStack::setBrightness(DisplayID id, float value) {
    Monitor found = monitor(id);
    if (!brightness_) return kIOReturnUnsupported;
    if (found.edid.empty()) return kIOReturnNotFound;
    return brightness_->set(found.ref(), value);
}

std::optional<std::string> FactsDisplayStack::failureReason() {
    std::lock_guard lock(mutex_);
    // A failed read goes before a failed change. Each code is reset by the next success of its own
    // kind, so the reason goes away once things work again.
    if (readError_ != 0) return source_->describeFailure(readError_);
    if (changeError_ != 0) return source_->describeFailure(changeError_);
    return std::nullopt;
}

std::optional<std::string> FactsDisplayStack::brightnessFailure(DisplayID id, std::int32_t error) {
    if (!brightness_) return std::nullopt;
    Monitor found = monitor(id);
    if (found.edid.empty()) {
        return std::string(
            "Lumenveil cannot reach this monitor's brightness: its output "
            "carries no EDID to find it by.");
    }
    // canChangeBrightness says only "no": ask again for the reason.
    if (error == 0) error = brightness_->canChange(found.ref());
    // The second look found nothing wrong, so there is no reason to give.
    if (error == 0) return std::nullopt;
    return brightness_->describe(error);
}

// The index counts lit outputs in the order of the facts: with eDP-1 lit, DP-1 dark and HDMI-A-1
// lit, HDMI-A-1 has index 1. A dark or unknown output has no screen.
std::optional<ToolkitScreen> FactsDisplayStack::toolkitScreen(DisplayID id) {
    std::lock_guard lock(mutex_);
    const DisplayFacts* all = facts();
    if (all == nullptr) return std::nullopt;
    int index = 0;
    for (const OutputFacts& candidate : all->outputs) {
        if (!active(candidate)) continue;
        if (candidate.id == id) {
            return ToolkitScreen{
                index, candidate.monitorName.empty() ? candidate.name : candidate.monitorName,
                candidate.name};
        }
        ++index;
    }
    return std::nullopt;
}

// Derives the ID from the name alone, so a connector keeps its ID across readings and restarts
// without a table.
DisplayID connectorID(const std::string& connector) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    // Unsigned, as a negative char would be sign-extended and flip the upper bits of the hash as
    // well.
    for (unsigned char c : connector) {
        hash ^= c;
        hash *= 16777619u;
    }
    // 0 is taken for "no display", so a hash that comes out as 0 is moved to 1.
    return hash == 0 ? 1 : hash;
}

}  // namespace lv
