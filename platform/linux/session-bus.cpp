#include "platform/linux/session-bus.h"

#include <poll.h>
#include <time.h>

#include <cstdint>
#include <functional>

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

// A bus that accepts connections but never answers must not hold anyone up: --restore in
// particular goes on without it. sd-bus would otherwise wait 90 s for the handshake.
constexpr std::uint64_t kPatienceUs = 1'000'000;

std::uint64_t nowUs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Drives the connection until `done` holds, the connection fails or the deadline passes.
bool driveUntil(sd_bus* bus, std::uint64_t deadlineUs, const std::function<bool()>& done) {
    const sdbus::Library* sd = sdbus::library();
    for (;;) {
        if (done()) return true;
        int processed = sd->process(bus, nullptr);
        if (processed < 0) return false;
        if (processed > 0) continue;
        std::uint64_t now = nowUs();
        if (now >= deadlineUs) return false;
        pollfd watch{sd->getFD(bus), static_cast<short>(sd->getEvents(bus)), 0};
        if (watch.fd < 0 || watch.events < 0) return false;
        ::poll(&watch, 1, static_cast<int>((deadlineUs - now + 999) / 1000));
    }
}

}  // namespace

std::unique_ptr<SessionBus> SessionBus::connect() {
    const sdbus::Library* sd = sdbus::library();
    if (sd == nullptr) return nullptr;
    sd_bus* bus = nullptr;
    if (sd->openUser(&bus) < 0) return nullptr;
    sd->setMethodCallTimeout(bus, kPatienceUs);
    if (!driveUntil(bus, nowUs() + kPatienceUs, [&] { return sd->isReady(bus) > 0; })) {
        sd->closeUnref(bus);
        return nullptr;
    }
    return std::unique_ptr<SessionBus>(new SessionBus(bus));
}

// Whatever had to be sent was driven out by post(); closing never waits on the bus.
SessionBus::~SessionBus() {
    if (bus_ != nullptr) sdbus::library()->closeUnref(bus_);
}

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
    return driveUntil(bus_, nowUs() + kPatienceUs, [&] {
        std::uint64_t queued = 0;
        return sd->queuedWrites(bus_, &queued) >= 0 && queued == 0;
    });
}

}  // namespace lv
