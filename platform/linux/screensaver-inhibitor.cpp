#include "platform/linux/screensaver-inhibitor.h"

#include <cstring>
#include <string>

#include "platform/linux/sd-bus-library.h"
#include "platform/linux/session-bus.h"

namespace lv {

namespace {

// The three D-Bus names call() needs to reach a service: bus name, object path and interface.
struct Service {
    const char* name;
    const char* path;
    const char* interface;
};

constexpr Service kScreenSaver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver"};
// GNOME sessions without the freedesktop service: its session manager's idle inhibition.
constexpr Service kGnomeSession{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                "org.gnome.SessionManager"};
constexpr std::uint32_t kInhibitIdle = 8;  // GsmInhibitorFlag: the session is not marked idle

constexpr std::uint32_t kNoBus = 0xe0db0001;
constexpr std::uint32_t kNoService = 0xe0db0002;
constexpr std::uint32_t kRefused = 0xe0db0003;
constexpr std::uint32_t kNoAnswer = 0xe0db0004;
constexpr std::uint32_t kNotOffered = 0xe0db0005;
constexpr std::uint32_t kInvalidArguments = 0xe0db0006;
constexpr std::uint32_t kOtherError = 0xe0db00ff;
// Marks the IDs the fallback gave.
constexpr std::uint32_t kFallbackBit = 0x80000000;

// What went wrong, as it follows "The desktop could not …: ", with what the user can do.
std::string causeOf(std::uint32_t status) {
    switch (status) {
        case kNoBus:
            return "no session bus answers; Lumenveil has to run in a desktop session";
        case kNoService:
            return "no screen saver service (org.freedesktop.ScreenSaver) runs in this session; "
                   "the desktop's screen saver or power manager provides one";
        case kRefused:
            return "the screen saver service refused";
        case kNoAnswer:
            return "the screen saver service did not answer; try again in a moment";
        case kNotOffered:
            return "the screen saver service does not offer it";
        case kInvalidArguments:
            return "the screen saver service rejected the request";
        // kOtherError ends here: its cause is unknown, so there is nothing specific to tell the
        // user.
        default:
            return {};
    }
}

// Maps a D-Bus error name to a status by comparing the whole name:
// "org.freedesktop.DBus.Error.NoReply" gives kNoAnswer. A null name, or one from outside that
// namespace, matches nothing and gives kOtherError.
std::uint32_t statusOf(const sd_bus_error& error) {
    const char* name = error.name == nullptr ? "" : error.name;
    auto is = [name](const char* suffix) {
        return std::strcmp(name, (std::string("org.freedesktop.DBus.Error.") + suffix).c_str()) ==
               0;
    };
    if (is("ServiceUnknown") || is("NameHasNoOwner")) return kNoService;
    if (is("AccessDenied") || is("AuthFailed")) return kRefused;
    if (is("NoReply") || is("Timeout") || is("TimedOut")) return kNoAnswer;
    if (is("UnknownMethod") || is("UnknownInterface") || is("UnknownObject")) return kNotOffered;
    if (is("InvalidArgs")) return kInvalidArguments;
    return kOtherError;
}

}  // namespace

ScreenSaverInhibitor::ScreenSaverInhibitor(std::shared_ptr<KeepAwakeAssertionBackend> fallback)
    : fallback_(std::move(fallback)) {}
ScreenSaverInhibitor::~ScreenSaverInhibitor() = default;

// The arguments travel through C varargs, so nothing converts them: their types must agree exactly
// with `signature`, "s" taking a const char* and "u" a 32-bit unsigned integer.
template <typename... Arguments>
std::uint32_t ScreenSaverInhibitor::call(bool gnome, const char* method, sd_bus_message** reply,
                                         const char* signature, Arguments... arguments) {
    // A failed connection leaves bus_ null, so the next call tries again; a successful one is
    // reused.
    if (!bus_) bus_ = SessionBus::connect();
    if (!bus_) return kNoBus;
    const Service& service = gnome ? kGnomeSession : kScreenSaver;
    const sdbus::Library* sd = sdbus::library();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int called = sd->callMethod(bus_->raw(), service.name, service.path, service.interface, method,
                                &error, reply, signature, arguments...);
    // sd-bus reports failure as a negative return. The status has to be worked out before
    // errorFree(), which releases the name statusOf() reads.
    std::uint32_t status = called < 0 ? statusOf(error) : 0;
    sd->errorFree(&error);
    return status;
}

std::uint32_t ScreenSaverInhibitor::acquire() {
    const std::string action = "keep the screen on";
    sd_bus_message* reply = nullptr;
    bool gnome = false;
    std::uint32_t status =
        call(false, "Inhibit", &reply, "ss", kInhibitApplication, kInhibitReason);
    if (status == kNoService || status == kNotOffered) {
        std::uint32_t fallback = call(true, "Inhibit", &reply, "susu", kInhibitApplication,
                                      std::uint32_t{0}, kInhibitReason, kInhibitIdle);
        // Neither there: the freedesktop service's absence is what the user is told.
        if (fallback != kNoService) {
            status = fallback;
            gnome = true;
        }
    }
    if ((status == kNoService || status == kNoBus) && fallback_) {
        // A Wayland compositor's own idle inhibition, where it offers one (sway and its kin).
        const std::uint32_t id = kFallbackBit | fallback_->acquire();
        fallbackIDs_.insert(id);
        return id;
    }
    if (status != 0) throw KeepAwakeFailure(action, status, causeOf(status));
    const sdbus::Library* sd = sdbus::library();
    std::uint32_t cookie = 0;
    bool read = sd->messageRead(reply, "u", &cookie) >= 0;
    sd->messageUnref(reply);
    if (!read) throw KeepAwakeFailure(action, kOtherError);
    if (gnome) gnomeCookies_.insert(cookie);
    return cookie;
}

void ScreenSaverInhibitor::release(std::uint32_t cookie) {
    if (fallbackIDs_.erase(cookie) > 0) {
        fallback_->release(cookie & ~kFallbackBit);
        return;
    }
    sd_bus_message* reply = nullptr;
    const bool gnome = gnomeCookies_.erase(cookie) > 0;
    std::uint32_t status = call(gnome, gnome ? "Uninhibit" : "UnInhibit", &reply, "u", cookie);
    sdbus::library()->messageUnref(reply);
    // Only "no such inhibition" is a successful release: the service says it does not know the
    // cookie, or it has gone and taken its inhibitions with it. Any other error may leave the
    // screen kept on, so the assertion is kept and the error reported.
    if (status != 0 && status != kInvalidArguments && status != kNoService) {
        throw KeepAwakeFailure("release its keep-screen-on request", status, causeOf(status));
    }
}

}  // namespace lv
