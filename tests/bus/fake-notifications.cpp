// Stands in for the desktop's notification service on a (private) session bus, as
// org.freedesktop.Notifications is published:
//
//   fake-notifications
//
// It owns org.freedesktop.Notifications and answers Notify(susssasa{sv}i) with the id it
// replaces, or a new one (1, 2, ...). It prints "ready", then one line per notification:
// "Notify replaces <id> <summary>|<body>|value <value hint>|transient <0|1>|<timeout>". SIGTERM
// ends it.

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus/command-lines.h"

namespace {

using lv::test::say;

// The defaults are what gets printed when a hint is absent: value -1, transient 0. The flag is an
// int because sd-bus stores a "b" through an int pointer, so a bool here would be overrun.
struct Hints {
    std::int32_t value = -1;
    int transient = 0;
};

// Expects the read position at the a{sv} and leaves it just past that array, which notify relies
// on to read the timeout next. Returns a negative errno on failure.
int readHints(sd_bus_message* m, Hints& hints) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    // Entering an entry gives 0 at the end of the array, so the loop ends normally with r at 0 and
    // on an error with r below 0.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) break;
        if (std::strcmp(key, "value") == 0) {
            // The variant must hold an int32; another type makes this read fail, and the whole
            // Notify call with it.
            r = sd_bus_message_read(m, "v", "i", &hints.value);
        } else if (std::strcmp(key, "transient") == 0) {
            r = sd_bus_message_read(m, "v", "b", &hints.transient);
        } else {
            // An unknown hint still has to be consumed, since an entry can't be exited while part
            // of it is unread.
            r = sd_bus_message_skip(m, "v");
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int notify(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& next = *static_cast<std::uint32_t*>(userdata);
    const char* app = nullptr;
    std::uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    if (int r = sd_bus_message_read(call, "susss", &app, &replaces, &icon, &summary, &body); r < 0)
        return r;
    // The actions are not reported, but they lie between the body and the hints and must be
    // stepped over.
    if (int r = sd_bus_message_skip(call, "as"); r < 0) return r;
    Hints hints;
    if (int r = readHints(call, hints); r < 0) return r;
    std::int32_t timeout = 0;
    if (int r = sd_bus_message_read(call, "i", &timeout); r < 0) return r;
    say("Notify replaces " + std::to_string(replaces) + " " + summary + "|" + body + "|value " +
        std::to_string(hints.value) + "|transient " + std::to_string(hints.transient) + "|" +
        std::to_string(timeout));
    // The counter moves only for new notifications: replaces 0, 0, 1, 0 are answered with 1, 2, 1,
    // 3.
    return sd_bus_reply_method_return(call, "u", replaces != 0 ? replaces : next++);
}

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

int fail(const char* what, int error) {
    std::fprintf(stderr, "fake-notifications: %s: %s.\n", what, std::strerror(-error));
    return 1;
}

}  // namespace

int main() {
    std::uint32_t next = 1;
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_user(&bus); r < 0) return fail("cannot reach the session bus", r);
    if (int r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", kVTable, &next);
        r < 0) {
        return fail("cannot offer the service", r);
    }
    // The object is already in place here, so a client that sees the name can call Notify at once.
    // With flags 0 the request fails if another connection owns the name.
    if (int r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0); r < 0) {
        return fail("cannot own org.freedesktop.Notifications", r);
    }
    say("ready");
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return fail("lost the session bus", r);
        // Handles queued messages one after another and blocks only when nothing is left to do.
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) return fail("lost the session bus", r);
    }
}
