// Stands in for the desktop's screen saver service on a (private) session bus:
//
//   lumenveil-fake-screensaver [--gnome-session] [--refuse] [--forget] [--fail-release]
//
// It owns org.freedesktop.ScreenSaver and answers Inhibit(s, s) with cookies 7, 8, ... and
// UnInhibit(u). With --gnome-session it is GNOME's session manager instead
// (org.gnome.SessionManager): Inhibit(s, u, s, u) and Uninhibit(u), printed as "Inhibit
// <app>|<reason>|flags <flags>" and "Uninhibit <cookie>". It prints "ready", then one line per call
// ("Inhibit <app>|<reason>", "UnInhibit <cookie>"). --refuse answers every call with AccessDenied;
// --forget answers UnInhibit of a cookie it never gave with InvalidArgs, as desktops do;
// --fail-release answers every UnInhibit with the generic Failed error. SIGTERM ends it.

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

struct Service {
    bool refuse = false;
    bool forget = false;
    bool failRelease = false;
    std::uint32_t nextCookie = 7;
    std::set<std::uint32_t> held;
};

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int inhibit(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto* service = static_cast<Service*>(userdata);
    const char* application = nullptr;
    const char* reason = nullptr;
    if (int r = sd_bus_message_read(call, "ss", &application, &reason); r < 0) return r;
    say(std::string("Inhibit ") + application + "|" + reason);
    if (service->refuse) {
        return sd_bus_error_set_const(error, SD_BUS_ERROR_ACCESS_DENIED, "not allowed");
    }
    std::uint32_t cookie = service->nextCookie++;
    service->held.insert(cookie);
    return sd_bus_reply_method_return(call, "u", cookie);
}

// GNOME's session manager: Inhibit(app_id, toplevel_xid, reason, flags).
int gnomeInhibit(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* service = static_cast<Service*>(userdata);
    const char* application = nullptr;
    const char* reason = nullptr;
    std::uint32_t window = 0;
    std::uint32_t flags = 0;
    if (int r = sd_bus_message_read(call, "susu", &application, &window, &reason, &flags); r < 0)
        return r;
    say(std::string("Inhibit ") + application + "|" + reason + "|flags " + std::to_string(flags));
    std::uint32_t cookie = service->nextCookie++;
    service->held.insert(cookie);
    return sd_bus_reply_method_return(call, "u", cookie);
}

int unInhibit(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto* service = static_cast<Service*>(userdata);
    std::uint32_t cookie = 0;
    if (int r = sd_bus_message_read(call, "u", &cookie); r < 0) return r;
    say(std::string(sd_bus_message_get_member(call)) + " " + std::to_string(cookie));
    if (service->refuse) {
        return sd_bus_error_set_const(error, SD_BUS_ERROR_ACCESS_DENIED, "not allowed");
    }
    if (service->failRelease) {
        return sd_bus_error_set_const(error, SD_BUS_ERROR_FAILED, "could not release");
    }
    if (service->held.erase(cookie) == 0 && service->forget) {
        return sd_bus_error_set_const(error, SD_BUS_ERROR_INVALID_ARGS, "unknown cookie");
    }
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnInhibit", "u", "", unInhibit, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};

const sd_bus_vtable kGnomeVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "susu", "u", gnomeInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Uninhibit", "u", "", unInhibit, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};

int fail(const char* what, int error) {
    std::fprintf(stderr, "lumenveil-fake-screensaver: %s: %s\n", what, std::strerror(-error));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Service service;
    bool gnome = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gnome-session") == 0) {
            gnome = true;
        } else if (std::strcmp(argv[i], "--refuse") == 0) {
            service.refuse = true;
        } else if (std::strcmp(argv[i], "--forget") == 0) {
            service.forget = true;
        } else if (std::strcmp(argv[i], "--fail-release") == 0) {
            service.failRelease = true;
        } else {
            std::fputs(
                "usage: lumenveil-fake-screensaver [--gnome-session] [--refuse] [--forget] "
                "[--fail-release]\n",
                stderr);
            return 2;
        }
    }
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_user(&bus); r < 0) return fail("cannot reach the session bus", r);
    const char* name = gnome ? "org.gnome.SessionManager" : "org.freedesktop.ScreenSaver";
    const char* path = gnome ? "/org/gnome/SessionManager" : "/org/freedesktop/ScreenSaver";
    if (int r = sd_bus_add_object_vtable(bus, nullptr, path, name, gnome ? kGnomeVTable : kVTable,
                                         &service);
        r < 0) {
        return fail("cannot offer the service", r);
    }
    if (int r = sd_bus_request_name(bus, name, 0); r < 0) {
        return fail("cannot own the service name", r);
    }
    say("ready");
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return fail("lost the session bus", r);
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) return fail("lost the session bus", r);
    }
}
