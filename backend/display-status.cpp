// Reading the whole display situation in one call.

#include <cstring>

#include "backend/backend-internal.h"
#include "backend/lumenveil-backend.h"

namespace lv::backend {

namespace {

// Combines two sources: the display lists with their per-display queries, and the properties of
// the framebuffer services. LVReadDisplayStatus reads the active and then the online list, picks
// the built-in panel from them or from the caller's cached ID, adds the external count, the lid
// and mirroring, and folds these into canDisable. The helpers after the anonymous namespace each
// query the stack afresh, so the switching code can ask them again after a change. A service
// reference belongs to whoever obtained it and must be released; copyBuiltinService passes that
// duty to its caller.
constexpr const char* kNameMatched[] = {"IONameMatched"};
constexpr const char* kDisplayAttributes[] = {"DisplayAttributes"};
constexpr const char* kProductAttributes[] = {"DisplayAttributes", "ProductAttributes"};
constexpr const char* kManufacturerID[] = {"DisplayAttributes", "ProductAttributes",
                                           "LegacyManufacturerID"};
constexpr const char* kProductID[] = {"DisplayAttributes", "ProductAttributes", "ProductID"};
constexpr const char* kSerialNumber[] = {"DisplayAttributes", "ProductAttributes",
                                         "SerialNumber"};
constexpr const char* kClamshellState[] = {"AppleClamshellState"};

// A missing or non-string name is no match, and the text is read only once the type is known. The
// comma in the prefix "disp0," matters: "disp0,a" matches, "disp01,a" does not.
bool nameBeginsWith(ServiceRef service, const char* prefix) {
    PropertyValue name = displayStack().serviceProperty(service, kNameMatched);
    return name.type == PropertyType::string &&
           std::strncmp(name.text, prefix, std::strlen(prefix)) == 0;
}

bool isDictionary(ServiceRef service, std::span<const char* const> path) {
    return displayStack().serviceProperty(service, path).type == PropertyType::dictionary;
}

// A readable non-zero number, else 0.
std::int64_t nonZeroNumber(ServiceRef service, std::span<const char* const> path) {
    PropertyValue value = displayStack().serviceProperty(service, path);
    // Missing, unreadable and zero all come back as 0, so callers have a single value for unknown.
    if (value.type != PropertyType::number || !value.numberReadable) return 0;
    return value.number;
}

// Marks every entry of the list that the service's product attributes describe.
void markDescribedDisplays(ServiceRef service, const DisplayID* list, std::uint32_t count,
                           bool* marked) {
    DisplayStack& stack = displayStack();
    // This prefix is how copyBuiltinService recognises the built-in panel, so the panel's own
    // service can never mark an external monitor.
    if (nameBeginsWith(service, "disp0,")) return;
    if (!isDictionary(service, kDisplayAttributes) || !isDictionary(service, kProductAttributes)) {
        return;
    }
    std::int64_t manufacturer = nonZeroNumber(service, kManufacturerID);
    std::int64_t product = nonZeroNumber(service, kProductID);
    // Vendor and product are both required for a match; the serial number below only narrows it.
    if (manufacturer == 0 || product == 0) return;
    std::int64_t serial = nonZeroNumber(service, kSerialNumber);

    // The loop goes on after a match, so one service without a serial marks both of two identical
    // monitors. Marks are flags, so a second service describing the same entry does not count it
    // twice.
    for (std::uint32_t i = 0; i < count; ++i) {
        DisplayID display = list[i];
        if (stack.displayIsBuiltin(display) || !stack.displayIsOnline(display)) continue;
        // The property is 64 bits wide and the display's number 32, so the comparison is made in
        // 32 bits: a property of -1 equals 0xFFFFFFFF.
        if (stack.displayVendorNumber(display) != static_cast<std::uint32_t>(manufacturer)) {
            continue;
        }
        if (stack.displayModelNumber(display) != static_cast<std::uint32_t>(product)) continue;
        if (serial != 0 &&
            stack.displaySerialNumber(display) != static_cast<std::uint32_t>(serial)) {
            continue;
        }
        marked[i] = true;
    }
}

// One display in any of the three mirror relations is enough to call the whole setup mirrored.
bool isMirrored(const DisplayList& online) {
    DisplayStack& stack = displayStack();
    for (std::uint32_t i = 0; i < online.count; ++i) {
        DisplayID display = online.ids[i];
        if (stack.displayMirrorsDisplay(display) != 0 || stack.displayIsInMirrorSet(display) ||
            stack.displayIsInHWMirrorSet(display)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Counts the entries that a framebuffer service describes, not simply those that are not built in.
// With the panel, a monitor and a display no service describes, the result is 1.
int countPhysicalExternals(const DisplayID* list, std::uint32_t count) {
    // The marks array has kMaxDisplays places; entries beyond that are not counted.
    if (count > kMaxDisplays) count = kMaxDisplays;
    bool marked[kMaxDisplays] = {};
    DisplayStack& stack = displayStack();
    ServiceIterator iterator;
    // A failed enumeration gives the same 0 as having no monitor, which makes the switch-off
    // refuse.
    if (stack.matchFramebufferServices(iterator) != 0) return 0;
    while (ServiceRef service = stack.nextService(iterator)) {
        markDescribedDisplays(service, list, count, marked);
        stack.releaseService(service);
    }
    stack.releaseIterator(iterator);

    int total = 0;
    for (std::uint32_t i = 0; i < count; ++i) total += marked[i] ? 1 : 0;
    return total;
}

int lidClosed() {
    DisplayStack& stack = displayStack();
    ServiceRef root = stack.rootDomainService();
    if (root == 0) return -1;
    // The value is kept in a local, so the service is released once, ahead of all the returns
    // below.
    PropertyValue state = stack.serviceProperty(root, kClamshellState);
    stack.releaseService(root);
    switch (state.type) {
        case PropertyType::boolean:
            return state.boolean ? 1 : 0;
        case PropertyType::number:
            if (!state.numberReadable) return -1;
            return state.number != 0 ? 1 : 0;
        default:
            return -1;
    }
}

// Tries the framebuffer service, then the online list, then the cached ID, and stops at the first
// that speaks for a panel.
bool builtinPresent(DisplayID cachedID) {
    DisplayStack& stack = displayStack();
    if (ServiceRef panel = copyBuiltinService(); panel != 0) {
        stack.releaseService(panel);
        return true;
    }
    DisplayList online;
    // An unreadable online list counts as present: a read error is no proof that the machine lacks
    // a panel.
    if (readOnlineList(online) != 0 || firstBuiltin(online) != 0) return true;
    // A panel switched out of the topology is online no more; its cached ID still names it.
    return cachedID != 0 && !online.contains(cachedID);
}

void failNoBuiltin(char* message, std::size_t size) {
    // Without a tool that lists output names, the hint about naming the output would be of no use,
    // so the short sentence is chosen.
    const char* lister = displayStack().words().outputLister;
    if (lister == nullptr) {
        fail(message, size, "No built-in display found.");
        return;
    }
    fail(message, size,
         "No built-in display found. If this computer has one, set \"BuiltinOutputName\" in "
         "~/.config/lumenveil/preferences.json to its output name as %s shows it.",
         lister);
}

// Returns 0 or a reference the caller must release. The first match is kept and later ones are
// released while the iterator runs to its end.
ServiceRef copyBuiltinService() {
    DisplayStack& stack = displayStack();
    ServiceIterator iterator;
    if (stack.matchFramebufferServices(iterator) != 0) return 0;
    ServiceRef found = 0;
    while (ServiceRef service = stack.nextService(iterator)) {
        if (found == 0 && nameBeginsWith(service, "disp0,")) {
            found = service;
        } else {
            stack.releaseService(service);
        }
    }
    stack.releaseIterator(iterator);
    return found;
}

}  // namespace lv::backend

using namespace lv;
using namespace lv::backend;

// Here 1 means found and 0 comes with a message, so the result cannot be tested like that of the
// functions that return 0 for success.
extern "C" int LVBuiltinDisplayFound(std::uint32_t cachedID, char* message,
                                     std::size_t messageSize) noexcept {
    clearMessage(message, messageSize);
    loadAPI();
    if (builtinPresent(cachedID)) return 1;
    failNoBuiltin(message, messageSize);
    return 0;
}

extern "C" const char* LVBackendVersion() noexcept {
    // The name of the installed stack's backend; before a role has chosen one, the original.
    static const StackWords original;
    return hasDisplayStack() ? displayStack().words().backendName : original.backendName;
}

extern "C" int LVReadDisplayStatus(std::uint32_t cachedID, DisplayStatus* status, char* message,
                                   std::size_t messageSize) noexcept {
    clearMessage(message, messageSize);
    if (status == nullptr) {
        fail(message, messageSize, "No destination was supplied for display status.");
        return 1;
    }
    *status = DisplayStatus{};
    // Zero would mean an open lid, so unknown is set before the first early return.
    status->lidClosed = -1;
    const DisplayAPI& loaded = loadAPI();
    DisplayStack& stack = displayStack();

    DisplayList active;
    if (std::int32_t error = readActiveList(active); error != 0) {
        failReading(message, messageSize, "active displays", error);
        return 1;
    }
    DisplayList online;
    if (std::int32_t error = readOnlineList(online); error != 0) {
        failReading(message, messageSize, "connected displays", error);
        return 1;
    }

    DisplayID builtin = firstBuiltin(online);
    if (builtin == 0) builtin = firstBuiltin(active);
    // While switched off the panel is in neither list; the cached ID still names it, unless
    // the display with that ID is online and is something else.
    if (builtin == 0 && cachedID != 0 &&
        !(online.contains(cachedID) && !stack.displayIsBuiltin(cachedID))) {
        builtin = cachedID;
    }
    status->builtinID = builtin;
    status->builtinActive = active.contains(builtin) ? 1 : 0;
    status->builtinOnline = online.contains(builtin) ? 1 : 0;
    // Counts from the active list: a monitor that is connected but not active cannot take over
    // from the panel.
    status->externalCount = countPhysicalExternals(active.ids, active.count);
    status->lidClosed = lidClosed();

    ServiceRef panel = copyBuiltinService();
    bool mirrored = isMirrored(online);
    // An unknown lid blocks as a closed one does: with an active panel, one external monitor and
    // lidClosed -1, canDisable is 0.
    status->canDisable = loaded.displayControl() && panel != 0 && status->builtinActive == 1 &&
                                 status->externalCount >= 1 && status->lidClosed == 0 &&
                                 !mirrored
                             ? 1
                             : 0;
    if (panel != 0) stack.releaseService(panel);

    // From here on the status is completely filled in, so a caller that gets 1 for one of these
    // refusals can still use its fields. After a failed list read it holds only zeros and the
    // unknown lid.
    if (!loaded.arm64) {
        fail(message, messageSize, "%s", stack.words().unsupportedMachine);
        return 1;
    }
    // The call that reads a panel's ID is not required here; requestPower does without it.
    if (!loaded.configure || !loaded.open || !loaded.powerChange) {
        fail(message, messageSize,
             "This %s version does not provide the display controls Lumenveil needs.",
             stack.words().platform);
        return 1;
    }
    if (mirrored) {
        fail(message, messageSize,
             "Set your monitor to an extended display in %s before turning the built-in "
             "screen off.",
             stack.words().settingsPlace);
        return 1;
    }
    return 0;
}
