// Stands in for logind on a (private) system bus, the one DBUS_SYSTEM_BUS_ADDRESS names:
//
//   fake-logind [--lid open|closed]
//
// It owns org.freedesktop.login1 and serves /org/freedesktop/login1, interface
// org.freedesktop.login1.Manager, with the read-only property LidClosed (open unless told),
// which emits PropertiesChanged when it changes, and the signal PrepareForSleep(b). It prints
// "ready" once it owns the name, then takes one command a line on standard input and answers
// each with one line, once its signals are on their way:
//
//   lid open | lid closed    sets LidClosed (a signal only when the value changes)   -> "ok"
//   sleep | wake             emits PrepareForSleep(true | false)                    -> "ok"
//   anything else                                                 -> "error: <sentence>"
//
// As on a laptop, where UPower reads the same lid switch, it also owns org.freedesktop.UPower and
// serves /org/freedesktop/UPower: LidIsPresent, LidIsClosed (following the lid, with
// PropertiesChanged), OnBattery (false) and DaemonVersion, what kscreen's daemon reads (it does
// not start without UPower).
//
// The end of standard input ends it (status 0). Bad options: status 2; no bus or no name: 1.

#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus/command-lines.h"

namespace {

using lv::test::say;

constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
constexpr const char* kUPowerInterface = "org.freedesktop.UPower";
constexpr const char* kUsage = "Expected: fake-logind [--lid open|closed]";

struct Logind {
    sd_bus* bus = nullptr;
    sd_event* loop = nullptr;
    int lidClosed = 0;    // sd-bus reads a "b" as an int
    std::string pending;  // standard input not yet ended by a line feed

    Logind() = default;
    Logind(const Logind&) = delete;
    Logind& operator=(const Logind&) = delete;
    // Every way out lets go of the bus and the loop (a sanitized run counts what is left).
    ~Logind() {
        sd_bus_flush_close_unref(bus);
        sd_event_unref(loop);
    }
};

int fail(const char* what, int error) {
    std::fprintf(stderr, "fake-logind: %s: %s.\n", what, std::strerror(-error));
    return 1;
}

int getLidClosed(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                 void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<Logind*>(userdata)->lidClosed);
}

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LidClosed", "b", getLidClosed, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0), SD_BUS_VTABLE_END};

int getTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
            sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
}
int getFalse(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
             sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
}
int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "0.99.20");
}

const sd_bus_vtable kUPowerVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DaemonVersion", "s", getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OnBattery", "b", getFalse, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LidIsPresent", "b", getTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("LidIsClosed", "b", getLidClosed, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

// Carries out one command line; the answer line.
std::string obey(Logind& logind, const std::string& command) {
    int r = 0;
    if (command == "lid open" || command == "lid closed") {
        int closed = command == "lid closed" ? 1 : 0;
        if (closed == logind.lidClosed) return "ok";
        logind.lidClosed = closed;
        r = sd_bus_emit_properties_changed(logind.bus, kPath, kInterface, "LidClosed", nullptr);
        if (r >= 0) {
            r = sd_bus_emit_properties_changed(logind.bus, kUPowerPath, kUPowerInterface,
                                               "LidIsClosed", nullptr);
        }
    } else if (command == "sleep" || command == "wake") {
        int sleeping = command == "sleep" ? 1 : 0;
        r = sd_bus_emit_signal(logind.bus, kPath, kInterface, "PrepareForSleep", "b", sleeping);
    } else {
        return "error: unknown command \"" + command +
               "\" (expected lid open, lid closed, sleep or wake).";
    }
    if (r >= 0) r = sd_bus_flush(logind.bus);
    if (r < 0) return std::string("error: the signal was not sent: ") + std::strerror(-r) + ".";
    return "ok";
}

// Carries out the whole lines standard input has; false once it has ended.
bool readCommands(Logind& logind) {
    return lv::test::readCommandLines(
        logind.pending, [&logind](const std::string& line) { return obey(logind, line); });
}

int onInput(sd_event_source*, int, std::uint32_t, void* userdata) {
    auto& logind = *static_cast<Logind*>(userdata);
    return readCommands(logind) ? 0 : sd_event_exit(logind.loop, 0);
}

}  // namespace

int main(int argc, char** argv) {
    Logind logind;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--lid" && (value == "open" || value == "closed")) {
            logind.lidClosed = value == "closed" ? 1 : 0;
            ++i;
        } else {
            std::fprintf(stderr, "%s\n", kUsage);
            return 2;
        }
    }
    if (int r = sd_event_default(&logind.loop); r < 0) return fail("no event loop", r);
    if (int r = sd_bus_open_system(&logind.bus); r < 0) {
        return fail("cannot reach the system bus", r);
    }
    if (int r = sd_bus_add_object_vtable(logind.bus, nullptr, kPath, kInterface, kVTable, &logind);
        r < 0) {
        return fail("cannot offer the manager object", r);
    }
    if (int r = sd_bus_request_name(logind.bus, "org.freedesktop.login1", 0); r < 0) {
        return fail("cannot own org.freedesktop.login1", r);
    }
    if (int r = sd_bus_add_object_vtable(logind.bus, nullptr, kUPowerPath, kUPowerInterface,
                                         kUPowerVTable, &logind);
        r < 0) {
        return fail("cannot offer UPower's object", r);
    }
    if (int r = sd_bus_request_name(logind.bus, "org.freedesktop.UPower", 0); r < 0) {
        return fail("cannot own org.freedesktop.UPower", r);
    }
    if (int r = sd_bus_attach_event(logind.bus, logind.loop, 0); r < 0) {
        return fail("cannot watch the system bus", r);
    }
    int r = sd_event_add_io(logind.loop, nullptr, STDIN_FILENO, EPOLLIN, onInput, &logind);
    // A file (or /dev/null) cannot be watched: its commands are all there, read at once.
    bool wholeFile = r == -EPERM;
    if (r < 0 && !wholeFile) return fail("cannot read standard input", r);
    say("ready");
    if (wholeFile) {
        while (readCommands(logind)) {
        }
        r = 0;
    } else {
        r = sd_event_loop(logind.loop);
    }
    return r < 0 ? fail("the event loop failed", r) : 0;
}
