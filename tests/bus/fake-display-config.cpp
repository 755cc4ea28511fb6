// Stands in for a misbehaving GNOME compositor on a (private) session bus:
//
//   lumenveil-fake-display-config --refuse | --wrong-shape | --leave-on-apply | --silent |
//                                 --no-object
//
// It owns org.gnome.Mutter.DisplayConfig and reports a laptop as mutter 43 does: the panel
// eDP-1 (built in) left of the monitor HDMI-1, each one logical monitor at 1920x1080.
// ApplyMonitorsConfig is refused with InvalidArgs (--refuse), GetCurrentState answers with a
// shape of another version (--wrong-shape), or the service leaves the bus when a configuration
// arrives, without an answer (--leave-on-apply); GetCurrentState is never answered, as by a
// stopped mutter (--silent); or it owns the name and serves nothing at all (--no-object). It
// prints "ready", then "apply" for each configuration that arrives.

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The one mode main picks from the command line; both method handlers read it through the userdata
// pointer.
enum class Misbehaviour { Refuse, WrongShape, LeaveOnApply, Silent, NoObject };

// Flushes each line because stdout into a pipe is block buffered: a reader waiting for "ready"
// would otherwise wait on, and std::_Exit would drop an unflushed "apply".
void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Appends one monitor struct to an array the caller has already opened. Each step runs only if the
// one before succeeded, so the first negative errno is what comes back.
int appendMonitor(sd_bus_message* m, const char* connector, const char* vendor, const char* product,
                  const char* serial, bool builtin, const char* name) {
    int r = sd_bus_message_open_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "(ssss)", connector, vendor, product, serial);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(siiddada{sv})");
    // The variadic values must follow the signature exactly, with a count before each array: the 1
    // before the last 1.0 announces a single supported scale, the 2 announces two properties.
    if (r >= 0)
        r = sd_bus_message_append(m, "(siiddada{sv})", "1920x1080@60.000", 1920, 1080, 60.0, 1.0, 1,
                                  1.0, 2, "is-current", "b", 1, "is-preferred", "b", 1);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_append(m, "a{sv}", 2, "is-builtin", "b", builtin, "display-name", "s",
                                  name);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Appends one logical monitor holding exactly one monitor. The four strings must equal those given
// to appendMonitor, since they are what ties the two lists together.
int appendLogical(sd_bus_message* m, int x, bool primary, const char* connector, const char* vendor,
                  const char* product, const char* serial) {
    return sd_bus_message_append(m, "(iiduba(ssss)a{sv})", x, 0, 1.0, 0u, primary, 1, connector,
                                 vendor, product, serial, 0);
}

// Builds the whole reply by hand and sends it itself. A negative return makes sd-bus answer the
// caller with an error instead.
int getCurrentState(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto misbehaviour = *static_cast<Misbehaviour*>(userdata);
    // The positive value tells sd-bus that the call was handled, so it sends no error of its own
    // and the caller waits until its own timeout.
    if (misbehaviour == Misbehaviour::Silent) return 1;  // taken, never answered
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (misbehaviour == Misbehaviour::WrongShape) {
        // A compositor of another version: the serial, then its monitors by name alone.
        if (r >= 0) r = sd_bus_message_append(reply, "uas", 1u, 2, "eDP-1", "HDMI-1");
    } else {
        if (r >= 0) r = sd_bus_message_append(reply, "u", 1u);
        if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "((ssss)a(siiddada{sv})a{sv})");
        if (r >= 0)
            r = appendMonitor(reply, "eDP-1", "LVP", "0x0c01", "0x00000000", true,
                              "Built-in display");
        if (r >= 0)
            r = appendMonitor(reply, "HDMI-1", "LVM", "Lumen 27", "0x00002711", false, "LVM");
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(iiduba(ssss)a{sv})");
        if (r >= 0) r = appendLogical(reply, 0, true, "eDP-1", "LVP", "0x0c01", "0x00000000");
        // The panel starts at x = 0 and is 1920 wide, so x = 1920 puts the monitor's left edge
        // exactly against it.
        if (r >= 0)
            r = appendLogical(reply, 1920, false, "HDMI-1", "LVM", "Lumen 27", "0x00002711");
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_message_append(reply, "a{sv}", 1, "layout-mode", "u", 2u);
    }
    // With a null bus, sd-bus sends on the connection the reply belongs to.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// Reports the call before acting on the mode and never reads the configuration. Every mode that
// gets here except LeaveOnApply refuses it.
int applyMonitorsConfig(sd_bus_message*, void* userdata, sd_bus_error* error) {
    auto misbehaviour = *static_cast<Misbehaviour*>(userdata);
    say("apply");
    // Ends the process on the spot, with no reply; the closing socket makes the bus daemon release
    // the name.
    if (misbehaviour == Misbehaviour::LeaveOnApply) std::_Exit(0);
    // Returns a negative errno, which has sd-bus send this error as the reply. The strings are not
    // copied, so they must be literals or live as long.
    return sd_bus_error_set_const(error, SD_BUS_ERROR_INVALID_ARGS,
                                  "Logical monitors not adjacent");
}

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCurrentState", "", "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}",
                  getCurrentState, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ApplyMonitorsConfig", "uua(iiduba(ssa{sv}))a{sv}", "", applyMonitorsConfig,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// sd-bus holds a reply to the result signature declared here, so the "uas" answer needs a table of
// its own; sent through kVTable it would be rejected.
const sd_bus_vtable kOtherVersionVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCurrentState", "", "uas", getCurrentState, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ApplyMonitorsConfig", "uua(iiduba(ssa{sv}))a{sv}", "", applyMonitorsConfig,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Takes the negative errno that sd-bus calls return, and returns the exit status for main to pass
// on.
int fail(const char* what, int error) {
    std::fprintf(stderr, "lumenveil-fake-display-config: %s: %s\n", what, std::strerror(-error));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Misbehaviour misbehaviour = Misbehaviour::Refuse;
    const std::string option = argc == 2 ? argv[1] : "";
    if (option == "--refuse") {
        misbehaviour = Misbehaviour::Refuse;
    } else if (option == "--wrong-shape") {
        misbehaviour = Misbehaviour::WrongShape;
    } else if (option == "--leave-on-apply") {
        misbehaviour = Misbehaviour::LeaveOnApply;
    } else if (option == "--silent") {
        misbehaviour = Misbehaviour::Silent;
    } else if (option == "--no-object") {
        misbehaviour = Misbehaviour::NoObject;
    } else {
        std::fputs(
            "usage: lumenveil-fake-display-config --refuse | --wrong-shape | "
            "--leave-on-apply | --silent | --no-object\n",
            stderr);
        return 2;
    }
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_user(&bus); r < 0) return fail("cannot reach the session bus", r);
    // NoObject skips the registration and counts as success, so calls reach a name without an
    // object and sd-bus answers them with an error. The object goes up before the name is
    // requested, so a client that sees the name finds it served. The address of misbehaviour stays
    // valid because main does not return while calls are dispatched.
    if (int r = misbehaviour == Misbehaviour::NoObject
                    ? 0
                    : sd_bus_add_object_vtable(
                          bus, nullptr, "/org/gnome/Mutter/DisplayConfig",
                          "org.gnome.Mutter.DisplayConfig",
                          misbehaviour == Misbehaviour::WrongShape ? kOtherVersionVTable : kVTable,
                          &misbehaviour);
        r < 0) {
        sd_bus_flush_close_unref(bus);
        return fail("cannot offer the service", r);
    }
    // Without flags the request neither queues nor replaces an owner: it fails if another process
    // holds the name.
    if (int r = sd_bus_request_name(bus, "org.gnome.Mutter.DisplayConfig", 0); r < 0) {
        sd_bus_flush_close_unref(bus);
        return fail("cannot own the service name", r);
    }
    say("ready");
    for (;;) {
        // A positive result means some work was done and more may be queued, so process runs again
        // until it returns 0; only then is it right to sleep.
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        // Sleeps without a time limit. A signal that interrupts the wait is no failure, and the
        // loop goes on.
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) break;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
