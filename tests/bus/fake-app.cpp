// Stands in for the running menu-bar app on a (private) session bus, so that the command-line
// roles have someone to talk to:
//
//   lumenveil-fake-app COUNT [--listen-only]
//
// It listens for the Posted notifications and, unless --listen-only, owns the application's bus
// name without queueing. It prints "ready" once it does both, then each notification's name on
// a line of its own, and exits 0 after COUNT notifications (0: never). SIGTERM ends it. A
// notification of the wrong shape is printed as "unexpected ..." so that the test sees it.

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kBusName = "org.lumenveil.Lumenveil";
constexpr const char* kPath = "/org/lumenveil/Lumenveil";
constexpr const char* kInterface = "org.lumenveil.Lumenveil.Notifications";
constexpr const char* kMember = "Posted";

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int fail(const char* what, int error) {
    std::fprintf(stderr, "lumenveil-fake-app: %s: %s\n", what, std::strerror(-error));
    return 1;
}

int onPosted(sd_bus_message* message, void* userdata, sd_bus_error*) {
    ++*static_cast<unsigned long*>(userdata);
    const char* signature = sd_bus_message_get_signature(message, 1);
    const char* destination = sd_bus_message_get_destination(message);
    const char* name = nullptr;
    if (std::strcmp(signature, "s") != 0) {
        say(std::string("unexpected signature \"") + signature + "\"");
    } else if (destination != nullptr) {
        say(std::string("unexpected destination ") + destination);
    } else if (sd_bus_message_read(message, "s", &name) < 0) {
        say("unexpected unreadable name");
    } else {
        say(name);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long count = argc > 1 ? std::strtoul(argv[1], &end, 10) : 0;
    const bool listenOnly = argc > 2 && std::strcmp(argv[2], "--listen-only") == 0;
    if (argc < 2 || *end != '\0' || argc > 3 || (argc == 3 && !listenOnly)) {
        std::fputs("usage: lumenveil-fake-app COUNT [--listen-only]\n", stderr);
        return 2;
    }

    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_user(&bus); r < 0) return fail("cannot reach the session bus", r);
    unsigned long received = 0;
    // Synchronous: once it returns, the bus routes the notifications to us.
    if (int r = sd_bus_match_signal(bus, nullptr, nullptr, kPath, kInterface, kMember, onPosted,
                                    &received);
        r < 0) {
        return fail("cannot listen for notifications", r);
    }
    if (!listenOnly) {
        if (int r = sd_bus_request_name(bus, kBusName, 0); r < 0) {
            return fail("cannot own the application's bus name", r);
        }
    }
    say("ready");

    while (count == 0 || received < count) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return fail("lost the session bus", r);
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) return fail("lost the session bus", r);
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
