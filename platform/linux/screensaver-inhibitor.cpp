#include "platform/linux/screensaver-inhibitor.h"

#include <cstring>

#include "platform/linux/sd-bus-library.h"
#include "platform/linux/session-bus.h"

namespace lv {

namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

constexpr std::uint32_t kNoBus = 0xe0db0001;
constexpr std::uint32_t kNoService = 0xe0db0002;
constexpr std::uint32_t kRefused = 0xe0db0003;
constexpr std::uint32_t kNoAnswer = 0xe0db0004;
constexpr std::uint32_t kNotOffered = 0xe0db0005;
constexpr std::uint32_t kInvalidArguments = 0xe0db0006;
constexpr std::uint32_t kOtherError = 0xe0db00ff;

std::uint32_t statusOf(const sd_bus_error& error) {
    const char* name = error.name == nullptr ? "" : error.name;
    auto is = [name](const char* suffix) {
        return std::strcmp(name, (std::string("org.freedesktop.DBus.Error.") + suffix).c_str()) == 0;
    };
    if (is("ServiceUnknown") || is("NameHasNoOwner")) return kNoService;
    if (is("AccessDenied") || is("AuthFailed")) return kRefused;
    if (is("NoReply") || is("Timeout") || is("TimedOut")) return kNoAnswer;
    if (is("UnknownMethod") || is("UnknownInterface") || is("UnknownObject")) return kNotOffered;
    if (is("InvalidArgs")) return kInvalidArguments;
    return kOtherError;
}

}  // namespace

ScreenSaverInhibitor::ScreenSaverInhibitor() = default;
ScreenSaverInhibitor::~ScreenSaverInhibitor() = default;

template <typename... Arguments>
std::uint32_t ScreenSaverInhibitor::call(const char* method, sd_bus_message** reply,
                                         const char* signature, Arguments... arguments) {
    if (!bus_) bus_ = SessionBus::connect();
    if (!bus_) return kNoBus;
    const sdbus::Library* sd = sdbus::library();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int called = sd->callMethod(bus_->raw(), kService, kPath, kInterface, method, &error, reply,
                                signature, arguments...);
    std::uint32_t status = called < 0 ? statusOf(error) : 0;
    sd->errorFree(&error);
    return status;
}

std::uint32_t ScreenSaverInhibitor::acquire() {
    const std::string action = "keep the screen on";
    sd_bus_message* reply = nullptr;
    if (std::uint32_t status = call("Inhibit", &reply, "ss", kInhibitApplication, kInhibitReason);
        status != 0) {
        throw KeepAwakeFailure(action, status);
    }
    const sdbus::Library* sd = sdbus::library();
    std::uint32_t cookie = 0;
    bool read = sd->messageRead(reply, "u", &cookie) >= 0;
    sd->messageUnref(reply);
    if (!read) throw KeepAwakeFailure(action, kOtherError);
    return cookie;
}

void ScreenSaverInhibitor::release(std::uint32_t cookie) {
    sd_bus_message* reply = nullptr;
    std::uint32_t status = call("UnInhibit", &reply, "u", cookie);
    sdbus::library()->messageUnref(reply);
    // Only "no such inhibition" is a successful release: the service says it does not know the
    // cookie, or it has gone and taken its inhibitions with it. Any other error may leave the
    // screen kept on, so the assertion is kept and the error reported.
    if (status != 0 && status != kInvalidArguments && status != kNoService) {
        throw KeepAwakeFailure("release its keep-screen-on request", status);
    }
}

}  // namespace lv
