// A monitor that comes and goes under headless mutter, as a screen-casting client makes one:
//
//   virtual-monitor
//
// On the session bus it asks mutter's ScreenCast for a session with a virtual stream
// (RecordVirtual) and starts it; once mutter has added the stream to PipeWire it starts a
// consumer (gst-launch-1.0 pipewiresrc), without which mutter makes no monitor, and prints
// "node <id>". One command a line on standard input:
//
//   stop      stops the session (the monitor goes) and the consumer   -> "stopped"
//
// The end of standard input stops the session too and ends it (status 0). No bus or a refused
// call: status 1, with the reason on standard error.

#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus/command-lines.h"

namespace {

using lv::test::say;

constexpr const char* kMutter = "org.gnome.Mutter.ScreenCast";
constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";

struct Cast {
    sd_bus* bus = nullptr;
    sd_event* loop = nullptr;
    std::string session;
    pid_t consumer = -1;
    bool stopped = false;
    std::string pending;

    Cast() = default;
    Cast(const Cast&) = delete;
    Cast& operator=(const Cast&) = delete;
    ~Cast() {
        sd_bus_flush_close_unref(bus);
        sd_event_unref(loop);
    }
};

int fail(const char* what, int error, const sd_bus_error* reason = nullptr) {
    std::fprintf(stderr, "virtual-monitor: %s: %s.\n", what,
                 reason != nullptr && reason->message != nullptr ? reason->message
                                                                 : std::strerror(-error));
    return 1;
}

// Calls a method that answers with an object path.
int callForPath(Cast& cast, const char* path, const char* interface, const char* method,
                std::string& answer) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(cast.bus, kMutter, path, interface, method, &error, &reply, "a{sv}",
                               0);
    const char* text = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "o", &text);
    if (r < 0) {
        fail(method, r, &error);
    } else {
        answer = text;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r;
}

void startConsumer(Cast& cast, std::uint32_t node) {
    cast.consumer = ::fork();
    if (cast.consumer == 0) {
        const std::string path = "path=" + std::to_string(node);
        ::execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "pipewiresrc", path.c_str(), "!",
                 "video/x-raw,max-framerate=5/1", "!", "fakesink", nullptr);
        ::_exit(127);
    }
}

int onStreamAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& cast = *static_cast<Cast*>(userdata);
    std::uint32_t node = 0;
    if (sd_bus_message_read(m, "u", &node) < 0 || cast.consumer > 0) return 0;
    startConsumer(cast, node);
    say("node " + std::to_string(node));
    return 0;
}

void stop(Cast& cast) {
    if (cast.stopped) return;
    cast.stopped = true;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_call_method(cast.bus, kMutter, cast.session.c_str(), kSessionInterface, "Stop", &error,
                       nullptr, "");
    sd_bus_error_free(&error);
    if (cast.consumer > 0) {
        ::kill(cast.consumer, SIGTERM);
        ::waitpid(cast.consumer, nullptr, 0);
        cast.consumer = -1;
    }
}

std::string obey(Cast& cast, const std::string& command) {
    if (command != "stop") return "error: unknown command \"" + command + "\" (expected stop).";
    stop(cast);
    return "stopped";
}

int onInput(sd_event_source*, int, std::uint32_t, void* userdata) {
    auto& cast = *static_cast<Cast*>(userdata);
    const bool open = lv::test::readCommandLines(
        cast.pending, [&cast](const std::string& line) { return obey(cast, line); });
    if (open) return 0;
    stop(cast);
    return sd_event_exit(cast.loop, 0);
}

}  // namespace

int main() {
    Cast cast;
    if (int r = sd_event_default(&cast.loop); r < 0) return fail("no event loop", r);
    if (int r = sd_bus_open_user(&cast.bus); r < 0) return fail("no session bus", r);
    if (int r = sd_bus_attach_event(cast.bus, cast.loop, 0); r < 0) return fail("no watch", r);
    if (int r = callForPath(cast, "/org/gnome/Mutter/ScreenCast", kMutter, "CreateSession",
                            cast.session);
        r < 0)
        return 1;
    std::string stream;
    if (callForPath(cast, cast.session.c_str(), kSessionInterface, "RecordVirtual", stream) < 0)
        return 1;
    if (int r = sd_bus_match_signal(cast.bus, nullptr, kMutter, stream.c_str(),
                                    "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
                                    onStreamAdded, &cast);
        r < 0)
        return fail("cannot hear the stream", r);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (int r = sd_bus_call_method(cast.bus, kMutter, cast.session.c_str(), kSessionInterface,
                                   "Start", &error, nullptr, "");
        r < 0)
        return fail("Start", r, &error);
    if (int r = sd_event_add_io(cast.loop, nullptr, STDIN_FILENO, EPOLLIN, onInput, &cast); r < 0)
        return fail("cannot read standard input", r);
    int r = sd_event_loop(cast.loop);
    return r < 0 ? fail("the event loop failed", r) : 0;
}
