#include "platform/linux/session-bus.h"

#include <cstdint>

#include "platform/linux/sd-bus-library.h"

namespace lv {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";

// Calls a method of the bus itself with one string argument and reads one basic reply value.
template <typename Value>
bool askBus(sd_bus* bus, const char* method, const std::string& argument, char type,
            Value& value) {
    const sdbus::Library* sd = sdbus::library();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int called = sd->callMethod(bus, kBusName, kBusPath, kBusInterface, method, &error, &reply,
                                "s", argument.c_str());
    sd->errorFree(&error);
    if (called < 0) return false;
    const char signature[2] = {type, '\0'};
    bool read = sd->messageRead(reply, signature, &value) >= 0;
    sd->messageUnref(reply);
    return read;
}

}  // namespace

std::unique_ptr<SessionBus> SessionBus::connect() {
    const sdbus::Library* sd = sdbus::library();
    if (sd == nullptr) return nullptr;
    sd_bus* bus = nullptr;
    if (sd->openUser(&bus) < 0) return nullptr;
    return std::unique_ptr<SessionBus>(new SessionBus(bus));
}

SessionBus::~SessionBus() { sdbus::library()->flushCloseUnref(bus_); }

std::optional<pid_t> SessionBus::ownerPID(const std::string& name) {
    int hasOwner = 0;
    if (!askBus(bus_, "NameHasOwner", name, 'b', hasOwner) || !hasOwner) return std::nullopt;
    std::uint32_t pid = 0;
    if (!askBus(bus_, "GetConnectionUnixProcessID", name, 'u', pid)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool SessionBus::post(const std::string& notification) {
    const sdbus::Library* sd = sdbus::library();
    if (sd->emitSignal(bus_, kNotificationPath, kNotificationInterface, kNotificationMember, "s",
                       notification.c_str()) < 0) {
        return false;
    }
    return sd->flush(bus_) >= 0;
}

}  // namespace lv
