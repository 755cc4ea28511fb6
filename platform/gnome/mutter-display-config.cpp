/*
 * Reads mutter's monitors and logical monitors over sd-bus into plain structs and sends layouts
 * back. open reports a missing libsystemd, so the calls after it use lib() unchecked. currentState
 * walks the reply strictly in signature order through nested readers; the serial it returns is the
 * one apply hands back, so a read comes before a change. Failed calls go through classify, whose
 * numbers tell a refusal from an unknown outcome. bus_ may be null after a failed reconnect, and
 * the next call then tries again.
 */
#include "platform/gnome/mutter-display-config.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/linux/sd-bus-library.h"
#include "platform/linux/sd-bus-variants.h"

namespace lv::gnome {

namespace {

constexpr const char* kService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kInterface = "org.gnome.Mutter.DisplayConfig";
// A compositor that takes longer than this is stuck: the caller says so instead of waiting.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

const sdbus::Library* lib() { return sdbus::library(); }

using sdbus::readBooleanVariant;
using sdbus::readProperties;
using sdbus::readStringVariant;
using sdbus::readVariant;

// The names mutter gives a monitor: (connector, vendor, product, serial).
bool readMonitorNames(sd_bus_message* m, MutterMonitor& monitor) {
    // These pointers lead into the message's own memory, so the names are copied before the reply
    // is released.
    const char* fields[4] = {};
    if (lib()->messageRead(m, "(ssss)", &fields[0], &fields[1], &fields[2], &fields[3]) <= 0)
        return false;
    monitor.connector = fields[0];
    monitor.vendor = fields[1];
    monitor.product = fields[2];
    monitor.serial = fields[3];
    return true;
}

bool readMode(sd_bus_message* m, MutterMode& mode) {
    const char* id = nullptr;
    double preferredScale = 0;
    // Every field ahead of the property map must be used up, or the next read meets the wrong
    // type: the preferred scale goes into a local and is dropped, the list of supported scales is
    // skipped.
    if (lib()->messageRead(m, "siidd", &id, &mode.width, &mode.height, &mode.refresh,
                           &preferredScale) < 0 ||
        lib()->skip(m, "ad") < 0)
        return false;
    mode.id = id;
    return readProperties(m, [&](const std::string& key, sd_bus_message* v) {
        if (key == "is-current") return readBooleanVariant(v, mode.current);
        if (key == "is-preferred") return readBooleanVariant(v, mode.preferred);
        return false;
    });
}

bool readMonitor(sd_bus_message* m, MutterMonitor& monitor) {
    if (!readMonitorNames(m, monitor) || lib()->enterContainer(m, 'a', "(siiddada{sv})") < 0)
        return false;
    for (;;) {
        int r = lib()->enterContainer(m, 'r', "siiddada{sv}");
        if (r < 0) return false;
        if (r == 0) break;
        MutterMode mode;
        if (!readMode(m, mode) || lib()->exitContainer(m) < 0) return false;
        monitor.modes.push_back(std::move(mode));
    }
    if (lib()->exitContainer(m) < 0) return false;
    return readProperties(m, [&](const std::string& key, sd_bus_message* v) {
        if (key == "is-builtin") return readBooleanVariant(v, monitor.builtin);
        if (key == "display-name") return readStringVariant(v, monitor.displayName);
        return false;
    });
}

bool readLogicalMonitor(sd_bus_message* m, const MutterState& state, LogicalMonitor& logical) {
    // sd-bus stores a D-Bus boolean as a whole int, so it cannot be read straight into the bool
    // field.
    int primary = 0;
    if (lib()->messageRead(m, "iidub", &logical.x, &logical.y, &logical.scale, &logical.transform,
                           &primary) < 0 ||
        lib()->enterContainer(m, 'a', "(ssss)") < 0)
        return false;
    logical.primary = primary != 0;
    for (;;) {
        MutterMonitor member;
        // A read error ends this loop just as the end of the array does; exitContainer then fails
        // if members are left unread.
        if (!readMonitorNames(m, member)) break;
        // Each member shows the logical monitor at its current mode.
        const MutterMonitor* monitor = state.monitor(member.connector);
        const MutterMode* mode = monitor != nullptr ? monitor->currentMode() : nullptr;
        // A member that is not among the monitors, or has no current mode, is kept with an empty
        // mode id.
        logical.monitors.push_back({member.connector, mode != nullptr ? mode->id : std::string()});
    }
    if (lib()->exitContainer(m) < 0 || lib()->skip(m, "a{sv}") < 0) return false;
    return true;
}

// The monitors are filled in before the logical monitors, since the reply gives no mode for a
// logical monitor's members and readLogicalMonitor looks it up in the first part. When this
// returns false, the state may be half filled.
bool readState(sd_bus_message* m, MutterState& state) {
    if (lib()->messageRead(m, "u", &state.serial) < 0 ||
        lib()->enterContainer(m, 'a', "((ssss)a(siiddada{sv})a{sv})") < 0)
        return false;
    for (;;) {
        int r = lib()->enterContainer(m, 'r', "(ssss)a(siiddada{sv})a{sv}");
        if (r < 0) return false;
        if (r == 0) break;
        MutterMonitor monitor;
        if (!readMonitor(m, monitor) || lib()->exitContainer(m) < 0) return false;
        state.monitors.push_back(std::move(monitor));
    }
    if (lib()->exitContainer(m) < 0 || lib()->enterContainer(m, 'a', "(iiduba(ssss)a{sv})") < 0)
        return false;
    for (;;) {
        int r = lib()->enterContainer(m, 'r', "iiduba(ssss)a{sv}");
        if (r < 0) return false;
        if (r == 0) break;
        LogicalMonitor logical;
        if (!readLogicalMonitor(m, state, logical) || lib()->exitContainer(m) < 0) return false;
        state.logicalMonitors.push_back(std::move(logical));
    }
    if (lib()->exitContainer(m) < 0) return false;
    // 2 stands when the reply has no layout-mode, and only 1 sets logicalLayout. With 1, a mode
    // 3840 wide at scale 2 covers 1920 of the desktop; otherwise it covers 3840.
    std::uint32_t layoutMode = 2;
    if (!readProperties(m, [&](const std::string& key, sd_bus_message* v) {
            return key == "layout-mode" && readVariant(v, "u", layoutMode);
        }))
        return false;
    state.logicalLayout = layoutMode == 1;
    return true;
}

bool connectionLost(int r) {
    return r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE || r == -ESHUTDOWN ||
           r == -ECONNREFUSED;
}

sd_bus* openSessionBus() {
    if (lib() == nullptr) return nullptr;
    sd_bus* bus = nullptr;
    if (lib()->openUser(&bus) < 0) return nullptr;
    // Holds for every call on this connection: apply passes 0 as its own timeout, which makes
    // sd-bus use this one.
    lib()->setMethodCallTimeout(bus, kCallTimeoutUs);
    return bus;
}

}  // namespace

// Null for a monitor with no mode flagged current. The pointer leads into modes and lasts only
// while that vector stays unchanged.
const MutterMode* MutterMonitor::currentMode() const {
    for (const MutterMode& m : modes) {
        if (m.current) return &m;
    }
    return nullptr;
}

// Falls back to the first mode listed when none is flagged, so null means the list is empty.
const MutterMode* MutterMonitor::preferredMode() const {
    for (const MutterMode& m : modes) {
        if (m.preferred) return &m;
    }
    return modes.empty() ? nullptr : &modes.front();
}

const MutterMode* MutterMonitor::mode(const std::string& id) const {
    for (const MutterMode& m : modes) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

const MutterMonitor* MutterState::monitor(const std::string& connector) const {
    for (const MutterMonitor& m : monitors) {
        if (m.connector == connector) return &m;
    }
    return nullptr;
}

}  // namespace lv::gnome

namespace lv::gnome {

std::unique_ptr<MutterDisplayConfig> MutterDisplayConfig::open(std::string& why) {
    if (lib() == nullptr) {
        why = "GNOME's display configuration needs libsystemd, which is not installed.";
        return nullptr;
    }
    sd_bus* bus = openSessionBus();
    if (bus == nullptr) {
        why = "The session bus cannot be reached.";
        return nullptr;
    }
    return std::unique_ptr<MutterDisplayConfig>(new MutterDisplayConfig(bus));
}

MutterDisplayConfig::~MutterDisplayConfig() {
    if (bus_ != nullptr) {
        lib()->flush(bus_);
        lib()->closeUnref(bus_);
    }
}

// Leaves bus_ null when the new connection fails, which the destructor, currentState and apply all
// check for.
bool MutterDisplayConfig::reconnect() {
    if (bus_ != nullptr) lib()->closeUnref(bus_);
    bus_ = openSessionBus();
    return bus_ != nullptr;
}

namespace {

// The error number for a failed call.
std::int32_t classify(int r, const sd_bus_error& error) {
    // The errno goes first: a broken connection is kBusUnreachable whatever name the error holds.
    // Without a name, a plain timeout still becomes kNoAnswer; a name not listed below ends as
    // kRefused.
    if (connectionLost(r)) return kBusUnreachable;
    if (error.name == nullptr) return r == -ETIMEDOUT ? kNoAnswer : kBusUnreachable;
    const std::string name = error.name;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name == "org.freedesktop.DBus.Error.UnknownObject" ||
        name == "org.freedesktop.DBus.Error.UnknownMethod")
        return kNoDisplayConfig;
    // No answer in time, or the service left before answering: the call may have taken effect.
    if (name == "org.freedesktop.DBus.Error.Timeout" ||
        name == "org.freedesktop.DBus.Error.NoReply")
        return kNoAnswer;
    // The answer mutter gives to an outdated serial; the caller can read the state again and apply
    // with the new one.
    if (name == "org.freedesktop.DBus.Error.AccessDenied") return kStaleSerial;
    return kRefused;
}

}  // namespace

std::optional<MutterState> MutterDisplayConfig::currentState(std::int32_t& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bus_ == nullptr && !reconnect()) {
            error = kBusUnreachable;
            return std::nullopt;
        }
        sd_bus_error callError = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = lib()->callMethod(bus_, kService, kPath, kInterface, "GetCurrentState", &callError,
                                  &reply, "");
        if (r < 0) {
            error = classify(r, callError);
            lib()->errorFree(&callError);
            // Reading changes nothing, so unlike apply it may be repeated: a bus that broke since
            // the last call, say with -ECONNRESET, is opened anew and asked once more. A second
            // failure is returned as it is.
            if (error == kBusUnreachable && attempt == 0 && reconnect()) continue;
            return std::nullopt;
        }
        MutterState state;
        // readState copies what it keeps, so the reply can go before the result is judged; a
        // half-read state is dropped, not returned.
        const bool shaped = readState(reply, state);
        lib()->messageUnref(reply);
        if (!shaped) {
            error = kUnexpectedReply;
            return std::nullopt;
        }
        error = 0;
        return state;
    }
    error = kBusUnreachable;
    return std::nullopt;
}

namespace {

int appendLayout(sd_bus_message* m, const std::vector<LogicalMonitor>& layout) {
    // r carries the first failure to the end: once it is negative the later steps are skipped, and
    // the caller checks one result. Containers close in reverse order: the members' array, the
    // struct, then after the loop the outer array.
    int r = lib()->openContainer(m, 'a', "(iiduba(ssa{sv}))");
    for (const LogicalMonitor& logical : layout) {
        if (r >= 0) r = lib()->openContainer(m, 'r', "iiduba(ssa{sv})");
        if (r >= 0)
            r = lib()->append(m, "iidub", logical.x, logical.y, logical.scale, logical.transform,
                              static_cast<int>(logical.primary));
        if (r >= 0) r = lib()->openContainer(m, 'a', "(ssa{sv})");
        for (const MonitorPlacement& monitor : logical.monitors) {
            // The trailing 0 is the number of entries in a{sv}, so each monitor goes out with an
            // empty property map.
            if (r >= 0)
                r = lib()->append(m, "(ssa{sv})", monitor.connector.c_str(), monitor.modeId.c_str(),
                                  0);
        }
        if (r >= 0) r = lib()->closeContainer(m);
        if (r >= 0) r = lib()->closeContainer(m);
    }
    if (r >= 0) r = lib()->closeContainer(m);
    if (r >= 0) r = lib()->append(m, "a{sv}", 0);
    return r;
}

}  // namespace

std::int32_t MutterDisplayConfig::apply(std::uint32_t serial, std::uint32_t method,
                                        const std::vector<LogicalMonitor>& layout) {
    if (bus_ == nullptr && !reconnect()) return kBusUnreachable;
    sd_bus_message* call = nullptr;
    int r = lib()->newMethodCall(bus_, &call, kService, kPath, kInterface, "ApplyMonitorsConfig");
    if (r >= 0) r = lib()->append(call, "uu", serial, method);
    if (r >= 0) r = appendLayout(call, layout);
    // Nothing has been sent yet, so the outcome is known: outcomeUnknown is false for kRefused.
    if (r < 0) {
        if (call != nullptr) lib()->messageUnref(call);
        return kRefused;
    }
    sd_bus_error callError = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = lib()->call(bus_, call, 0, &callError, &reply);
    lib()->messageUnref(call);
    if (reply != nullptr) lib()->messageUnref(reply);
    if (r >= 0) return 0;
    const std::int32_t error = classify(r, callError);
    lib()->errorFree(&callError);
    // Never sent twice: the first may have arrived before the bus broke. The next call
    // connects again.
    if (error == kBusUnreachable) reconnect();
    return error;
}

}  // namespace lv::gnome
