// Stands in for the desktop's tray host on a (private) session bus:
//
//   lumenveil-fake-status-notifier-watcher
//
// It owns org.kde.StatusNotifierWatcher at /StatusNotifierWatcher and answers
// RegisterStatusNotifierItem(s) and RegisterStatusNotifierHost(s); it says that a host is
// registered, so that Qt puts its tray item on the bus. It prints "ready", then the bus name of
// each item that registers, one a line. SIGTERM ends it.

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";

struct Watcher {
    std::vector<std::string> items;
};

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int registerItem(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/) {
    auto* watcher = static_cast<Watcher*>(userdata);
    const char* given = nullptr;
    if (int r = sd_bus_message_read(call, "s", &given); r < 0) return r;
    // Items give their bus name, or only an object path on the caller's connection.
    std::string service = given;
    if (service.empty() || service.front() == '/') service = sd_bus_message_get_sender(call);
    watcher->items.push_back(service);
    say(service);
    sd_bus* bus = sd_bus_message_get_bus(call);
    if (int r = sd_bus_emit_signal(bus, kPath, kInterface, "StatusNotifierItemRegistered", "s",
                                   service.c_str());
        r < 0) {
        return r;
    }
    return sd_bus_reply_method_return(call, "");
}

int registerHost(sd_bus_message* call, void* /*userdata*/, sd_bus_error* /*error*/) {
    const char* host = nullptr;
    if (int r = sd_bus_message_read(call, "s", &host); r < 0) return r;
    return sd_bus_reply_method_return(call, "");
}

int hostRegistered(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                   const char* /*property*/, sd_bus_message* reply, void* /*userdata*/,
                   sd_bus_error* /*error*/) {
    return sd_bus_message_append(reply, "b", 1);
}

int protocolVersion(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                    const char* /*property*/, sd_bus_message* reply, void* /*userdata*/,
                    sd_bus_error* /*error*/) {
    return sd_bus_message_append(reply, "i", 0);
}

int registeredItems(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                    const char* /*property*/, sd_bus_message* reply, void* userdata,
                    sd_bus_error* /*error*/) {
    auto* watcher = static_cast<Watcher*>(userdata);
    if (int r = sd_bus_message_open_container(reply, 'a', "s"); r < 0) return r;
    for (const std::string& item : watcher->items) {
        if (int r = sd_bus_message_append(reply, "s", item.c_str()); r < 0) return r;
    }
    return sd_bus_message_close_container(reply);
}

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", registerHost, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", hostRegistered, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ProtocolVersion", "i", protocolVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", registeredItems, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_VTABLE_END};

int fail(const char* what, int error) {
    std::fprintf(stderr, "lumenveil-fake-status-notifier-watcher: %s: %s\n", what,
                 std::strerror(-error));
    return 1;
}

}  // namespace

int main(int argc, char** /*argv*/) {
    if (argc != 1) {
        std::fputs("usage: lumenveil-fake-status-notifier-watcher\n", stderr);
        return 2;
    }
    Watcher watcher;
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_user(&bus); r < 0) return fail("cannot reach the session bus", r);
    if (int r = sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kVTable, &watcher);
        r < 0) {
        return fail("cannot offer the service", r);
    }
    if (int r = sd_bus_request_name(bus, kInterface, 0); r < 0) {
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
