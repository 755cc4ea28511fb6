// Stands in for a misbehaving KWin on a Wayland socket of its own, written from KWin's output
// protocols (kde_output_device_v2 version 2, kde_output_management_v2 version 3):
//
//   fake-kwin SOCKET [--garbage-edid] [--fail-apply] [--leave-on-apply] [--pause-on-apply S]
//
// It serves two 1920x1080 outputs: "eDP-1", a laptop's panel with an EDID, at 0,0, and
// "HDMI-A-1", a monitor with an EDID, at 1920,0. --garbage-edid gives the monitor bytes that are
// no EDID; --fail-apply answers every configuration with "failed" and changes nothing;
// --leave-on-apply exits as a configuration is applied, without an answer (the compositor going
// away mid-change); --pause-on-apply stops serving anyone for S seconds as the first
// configuration arrives, then applies it (a compositor that was paused, SIGSTOP or a hung frame).
// Otherwise a configuration is applied as KWin applies it: the changed outputs send their new state
// and "done" to every client, then the configuration "applied"; one that KWin 5.27 refuses (an
// order that leaves an output out, or no output left enabled) is answered "failed", its reason
// on standard error. SOCKET is a path; it prints "ready"
// once clients may connect. SIGTERM ends it.

#include <unistd.h>
#include <wayland-server-core.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kde-output-device-v2-server-protocol.h"
#include "kde-output-management-v2-server-protocol.h"
#include "support/edid-builder.h"

namespace {

// One display as clients see it. Its address is the data of its global and the user data of each
// device resource, so it must stay put while the display runs; the vector in Compositor holds
// pointers for that reason.
struct Output {
    std::string name;
    std::vector<std::uint8_t> edid;
    std::int32_t x = 0;
    bool enabled = true;
    std::vector<wl_resource*> devices;  // one per client that bound it
};

struct Compositor {
    wl_display* display = nullptr;
    std::vector<std::unique_ptr<Output>> outputs;
    bool failApply = false;
    bool leaveOnApply = false;
    unsigned pauseOnApply = 0;  // seconds
};

// At namespace scope because apply() gets only the client and the configuration from libwayland,
// with no room for a pointer to this state.
Compositor compositor;

// The protocol carries the EDID as a string, and raw EDID bytes contain zeros that would cut it
// short. Three bytes become four digits of six bits each: 00 ff ff gives 0, 15, 63, 63, that is
// "AP//". Empty input gives an empty string.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap around for fewer than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) text += digits[n >> shift & 63];
    }
    // One or two bytes are left over. They are padded with zero bits and the missing digits become
    // '=': a lone ff ends as "/w==", ff ff as "//8=".
    if (i < bytes.size()) {
        std::uint32_t n = bytes[i] << 16;
        if (i + 1 < bytes.size()) n |= bytes[i + 1] << 8;
        text += digits[n >> 18 & 63];
        text += digits[n >> 12 & 63];
        text += i + 1 < bytes.size() ? digits[n >> 6 & 63] : '=';
        text += '=';
    }
    return text;
}

// The part of an output that is sent at bind and again after a change. Clients hold these events
// back until "done" and then take them as one state, so "done" comes last.
void sendState(wl_resource* device, const Output& output) {
    kde_output_device_v2_send_geometry(device, output.x, 0, 520, 290, 0, "Lumen", output.name.c_str(),
                                       0);
    kde_output_device_v2_send_scale(device, wl_fixed_from_int(1));
    kde_output_device_v2_send_enabled(device, output.enabled ? 1 : 0);
    kde_output_device_v2_send_done(device);
}

void bindDevice(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto* output = static_cast<Output*>(data);
    wl_resource* device =
        wl_resource_create(client, &kde_output_device_v2_interface, static_cast<int>(version), id);
    // The output stored here is what outputOf() reads back when a client names this device in a
    // request. The destroy handler also runs when the client disconnects; without the erase,
    // apply() would later send to a freed resource.
    wl_resource_set_implementation(device, nullptr, output, [](wl_resource* gone) {
        auto* owner = static_cast<Output*>(wl_resource_get_user_data(gone));
        std::erase(owner->devices, gone);
    });
    output->devices.push_back(device);
    // Id 0 lets libwayland pick a server-side id. The client learns of the object from the "mode"
    // event, so that goes out before the mode's own size and refresh.
    wl_resource* mode = wl_resource_create(client, &kde_output_device_mode_v2_interface, 1, 0);
    wl_resource_set_implementation(mode, nullptr, nullptr, nullptr);
    kde_output_device_v2_send_mode(device, mode);
    kde_output_device_mode_v2_send_size(mode, 1920, 1080);
    // In millihertz: 60000 is 60 Hz.
    kde_output_device_mode_v2_send_refresh(mode, 60000);
    kde_output_device_mode_v2_send_preferred(mode);
    kde_output_device_v2_send_current_mode(device, mode);
    kde_output_device_v2_send_edid(device, base64(output->edid).c_str());
    kde_output_device_v2_send_uuid(device, output->name.c_str());
    kde_output_device_v2_send_serial_number(device, "");
    kde_output_device_v2_send_eisa_id(device, "");
    kde_output_device_v2_send_capabilities(device, 0);
    kde_output_device_v2_send_overscan(device, 0);
    kde_output_device_v2_send_vrr_policy(device, 0);
    kde_output_device_v2_send_rgb_range(device, 0);
    // The name event came with version 2; a client that bound version 1 has no handler for it.
    if (version >= 2) kde_output_device_v2_send_name(device, output->name.c_str());
    // Last, since its "done" also closes the description sent above.
    sendState(device, *output);
}

// A configuration's pending changes, by output.
struct Pending {
    std::map<Output*, bool> enable;
    std::map<Output*, std::int32_t> x;
    std::map<Output*, std::uint32_t> priority;
};

// Why KWin 5.27 refuses a configuration, in its own log's words; nothing when it takes it: an
// order must name every output or none, and at least one output must stay enabled.
const char* refusal(const Pending& pending) {
    if (!pending.priority.empty() && pending.priority.size() != compositor.outputs.size()) {
        return "Provided output order doesn't contain all outputs!";
    }
    for (const auto& output : compositor.outputs) {
        auto change = pending.enable.find(output.get());
        if (change == pending.enable.end() ? output->enabled : change->second) return nullptr;
    }
    return "Disabling all outputs through configuration changes is not allowed";
}

Output* outputOf(wl_resource* device) {
    return static_cast<Output*>(wl_resource_get_user_data(device));
}

void apply(wl_client*, wl_resource* configuration) {
    auto* pending = static_cast<Pending*>(wl_resource_get_user_data(configuration));
    if (compositor.leaveOnApply) std::_Exit(0);
    if (compositor.pauseOnApply != 0) ::sleep(std::exchange(compositor.pauseOnApply, 0u));
    const char* refused = refusal(*pending);
    if (refused != nullptr) std::fprintf(stderr, "fake-kwin: %s\n", refused);
    if (compositor.failApply || refused != nullptr) {
        kde_output_configuration_v2_send_failed(configuration);
        return;
    }
    for (auto [output, on] : pending->enable) output->enabled = on;
    for (auto [output, x] : pending->x) output->x = x;
    for (const auto& output : compositor.outputs) {
        for (wl_resource* device : output->devices) sendState(device, *output);
    }
    kde_output_configuration_v2_send_applied(configuration);
}

const struct kde_output_configuration_v2_interface kConfiguration = {
    .enable =
        [](wl_client*, wl_resource* c, wl_resource* device, std::int32_t on) {
            // Only noted down; the output changes in apply().
            static_cast<Pending*>(wl_resource_get_user_data(c))->enable[outputOf(device)] = on != 0;
        },
    .mode = [](wl_client*, wl_resource*, wl_resource*, wl_resource*) {},
    .transform = [](wl_client*, wl_resource*, wl_resource*, std::int32_t) {},
    .position =
        [](wl_client*, wl_resource* c, wl_resource* device, std::int32_t x, std::int32_t) {
            static_cast<Pending*>(wl_resource_get_user_data(c))->x[outputOf(device)] = x;
        },
    .scale = [](wl_client*, wl_resource*, wl_resource*, wl_fixed_t) {},
    .apply = apply,
    .destroy = [](wl_client*, wl_resource* c) { wl_resource_destroy(c); },
    .overscan = [](wl_client*, wl_resource*, wl_resource*, std::uint32_t) {},
    .set_vrr_policy = [](wl_client*, wl_resource*, wl_resource*, std::uint32_t) {},
    .set_rgb_range = [](wl_client*, wl_resource*, wl_resource*, std::uint32_t) {},
    .set_primary_output = [](wl_client*, wl_resource*, wl_resource*) {},
    .set_priority =
        [](wl_client*, wl_resource* c, wl_resource* device, std::uint32_t priority) {
            static_cast<Pending*>(wl_resource_get_user_data(c))->priority[outputOf(device)] =
                priority;
        },
};

const struct kde_output_management_v2_interface kManagement = {
    .create_configuration =
        [](wl_client* client, wl_resource* management, std::uint32_t id) {
            wl_resource* configuration =
                wl_resource_create(client, &kde_output_configuration_v2_interface,
                                   wl_resource_get_version(management), id);
            // The resource owns its Pending. The handler frees it both on the client's "destroy"
            // request and when the client disconnects.
            wl_resource_set_implementation(configuration, &kConfiguration, new Pending,
                                           [](wl_resource* gone) {
                                               delete static_cast<Pending*>(
                                                   wl_resource_get_user_data(gone));
                                           });
        },
};

void bindManagement(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
    wl_resource* management = wl_resource_create(client, &kde_output_management_v2_interface,
                                                 static_cast<int>(version), id);
    wl_resource_set_implementation(management, &kManagement, nullptr, nullptr);
}

// Called from the event loop rather than in signal context, so it may use libwayland;
// wl_display_run() then returns and main() cleans up.
int stop(int, void*) {
    wl_display_terminate(compositor.display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(
            "usage: fake-kwin SOCKET [--garbage-edid] [--fail-apply] [--leave-on-apply] "
            "[--pause-on-apply S]\n",
            stderr);
        return 2;
    }
    bool garbage = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--garbage-edid") {
            garbage = true;
        } else if (option == "--fail-apply") {
            compositor.failApply = true;
        } else if (option == "--leave-on-apply") {
            compositor.leaveOnApply = true;
        } else if (option == "--pause-on-apply" && i + 1 < argc) {
            // Takes the next argument as its value. Text that is no number reads as 0, which means
            // no pause; without a value the option is reported as unknown.
            compositor.pauseOnApply = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "fake-kwin: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    compositor.display = wl_display_create();
    if (wl_display_add_socket(compositor.display, argv[1]) != 0) {
        std::fprintf(stderr, "fake-kwin: cannot listen on %s\n", argv[1]);
        return 1;
    }
    auto panel = std::make_unique<Output>();
    panel->name = "eDP-1";
    panel->edid = lv::test::composeEdid({"LUM", 0x1234, 0, std::string("Lumen panel")});
    auto monitor = std::make_unique<Output>();
    monitor->name = "HDMI-A-1";
    monitor->x = 1920;
    // Six bytes cannot be an EDID, whose base block alone is 128 bytes.
    monitor->edid = garbage ? std::vector<std::uint8_t>{0x00, 0xff, 0xff, 0x12, 0xab, 0x42}
                            : lv::test::composeEdid({"LUM", 0x5678, 42, std::string("Lumen 27")});
    compositor.outputs.push_back(std::move(panel));
    compositor.outputs.push_back(std::move(monitor));
    // The version given here is the highest a client may bind, so bindDevice() sees 1 or 2.
    for (const auto& output : compositor.outputs) {
        wl_global_create(compositor.display, &kde_output_device_v2_interface, 2, output.get(),
                         bindDevice);
    }
    wl_global_create(compositor.display, &kde_output_management_v2_interface, 3, nullptr,
                     bindManagement);
    wl_event_loop* loop = wl_display_get_event_loop(compositor.display);
    wl_event_loop_add_signal(loop, SIGTERM, stop, nullptr);
    // Printed once the socket listens and the globals exist. The flush matters because standard
    // output is buffered on a pipe, and a waiting reader would otherwise see nothing while the
    // loop runs.
    std::puts("ready");
    std::fflush(stdout);
    wl_display_run(compositor.display);
    wl_display_destroy(compositor.display);
    return 0;
}
