// Stands in for UPower on a (private) system bus, for kscreen's daemon, which will not start
// without it:
//
//   fake-upower
//
// It owns org.freedesktop.UPower and serves the properties the daemon reads at
// /org/freedesktop/UPower: a lid that is present and open, mains power, DaemonVersion. It prints
// "ready"; SIGTERM ends it. (Lumenveil reads the lid from logind, which the fake logind serves.)

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bus/command-lines.h"

namespace {

int booleanProperty(sd_bus*, const char*, const char*, const char* property,
                    sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", std::strcmp(property, "LidIsPresent") == 0);
}

int versionProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                    sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "0.99.20");
}

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DaemonVersion", "s", versionProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OnBattery", "b", booleanProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LidIsClosed", "b", booleanProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LidIsPresent", "b", booleanProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

int fail(const char* what, int error) {
    std::fprintf(stderr, "fake-upower: %s: %s.\n", what, std::strerror(-error));
    return 1;
}

}  // namespace

int main() {
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_system(&bus); r < 0) return fail("cannot reach the system bus", r);
    if (int r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/UPower",
                                         "org.freedesktop.UPower", kVTable, nullptr);
        r < 0) {
        return fail("cannot offer the service", r);
    }
    if (int r = sd_bus_request_name(bus, "org.freedesktop.UPower", 0); r < 0) {
        return fail("cannot own org.freedesktop.UPower", r);
    }
    lv::test::say("ready");
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return fail("lost the system bus", r);
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) return fail("lost the system bus", r);
    }
}
