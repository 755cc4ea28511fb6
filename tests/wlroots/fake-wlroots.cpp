// Stands in for a wlroots compositor whose outputs keep changing, on a Wayland socket of its
// own, written from wlr-output-management (zwlr_output_manager_v1 version 4) as wlroots 0.17
// serves it:
//
//   fake-wlroots SOCKET [--cancel N]
//
// It serves two heads of one 1920x1080 mode at 60 Hz, as a DRM backend reports them: "eDP-1",
// a laptop's panel (make "BOE", model "0x0BCA"), at 0,0, and "HDMI-A-1", a monitor (make
// "Dell Inc.", model "DELL U2720Q", serial "CN0ABC"), at 1920,0. --cancel answers the first N
// configurations with "cancelled" after sending a new serial, as wlroots does when the heads
// changed since the client's last "done". Otherwise a configuration is applied as wlroots and
// sway apply it: the heads it names take its state (one named twice is a protocol error), the
// changed heads send their state and every client "done", then the configuration "succeeded";
// one with an outdated serial is "cancelled". Each apply is printed as a line: "apply" and, per
// head, NAME=off or NAME=X,Y. SOCKET is a path; it prints "ready" once clients may connect.
// SIGTERM ends it.

#include <wayland-server-core.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wlr-output-management-unstable-v1-server-protocol.h"

namespace {

struct Head {
    std::string name;
    std::string make;
    std::string model;
    std::string serial;
    std::int32_t x = 0;
    bool enabled = true;
};

// One client's view: its manager and its head and mode resources, in the heads' order.
struct Client {
    wl_resource* manager = nullptr;
    std::vector<wl_resource*> heads;
    std::vector<wl_resource*> modes;
};

// A head's state in a configuration under way.
struct Configured {
    bool enabled = false;
    std::int32_t x = 0;
};

struct Configuration {
    std::uint32_t serial = 0;
    std::map<std::size_t, Configured> heads;  // by head index
    bool used = false;
};

struct Compositor {
    wl_display* display = nullptr;
    std::vector<Head> heads;
    std::vector<std::unique_ptr<Client>> clients;
    std::uint32_t serial = 1;
    int cancel = 0;
};

Compositor compositor;

std::size_t indexOf(wl_resource* head) {
    return static_cast<std::size_t>(
        reinterpret_cast<std::uintptr_t>(wl_resource_get_user_data(head)));
}

void sendState(Client& client, std::size_t i) {
    const Head& head = compositor.heads[i];
    if (client.heads[i] == nullptr) return;  // released
    zwlr_output_head_v1_send_enabled(client.heads[i], head.enabled ? 1 : 0);
    if (!head.enabled) return;
    zwlr_output_head_v1_send_current_mode(client.heads[i], client.modes[i]);
    zwlr_output_head_v1_send_position(client.heads[i], head.x, 0);
    zwlr_output_head_v1_send_transform(client.heads[i], WL_OUTPUT_TRANSFORM_NORMAL);
    zwlr_output_head_v1_send_scale(client.heads[i], wl_fixed_from_int(1));
}

void sendDone() {
    for (const auto& client : compositor.clients) {
        zwlr_output_manager_v1_send_done(client->manager, compositor.serial);
    }
}

void noRequest(wl_client*, wl_resource*) {}

void destroyResource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

// The configuration head's requests: only the position matters here.
void setMode(wl_client*, wl_resource*, wl_resource*) {}
void setCustomMode(wl_client*, wl_resource*, std::int32_t, std::int32_t, std::int32_t) {}
void setPosition(wl_client*, wl_resource* resource, std::int32_t x, std::int32_t) {
    if (auto* configured = static_cast<Configured*>(wl_resource_get_user_data(resource)))
        configured->x = x;
}
void setTransform(wl_client*, wl_resource*, std::int32_t) {}
void setScale(wl_client*, wl_resource*, wl_fixed_t) {}
void setAdaptiveSync(wl_client*, wl_resource*, std::uint32_t) {}
const struct zwlr_output_configuration_head_v1_interface kConfigurationHead = {
    setMode, setCustomMode, setPosition, setTransform, setScale, setAdaptiveSync};

Configuration& configurationOf(wl_resource* resource) {
    return *static_cast<Configuration*>(wl_resource_get_user_data(resource));
}

// A head named twice is the client's error, as wlroots says it.
bool named(wl_resource* resource, std::size_t head) {
    if (!configurationOf(resource).heads.count(head)) return true;
    wl_resource_post_error(resource, ZWLR_OUTPUT_CONFIGURATION_V1_ERROR_ALREADY_CONFIGURED_HEAD,
                           "head has already been configured");
    return false;
}

void enableHead(wl_client* client, wl_resource* resource, std::uint32_t id, wl_resource* head) {
    const std::size_t i = indexOf(head);
    if (!named(resource, i)) return;
    Configured& configured = configurationOf(resource).heads[i];
    configured = {true, compositor.heads[i].x};
    wl_resource* state = wl_resource_create(client, &zwlr_output_configuration_head_v1_interface,
                                            wl_resource_get_version(resource), id);
    wl_resource_set_implementation(state, &kConfigurationHead, &configured, nullptr);
}

void disableHead(wl_client*, wl_resource* resource, wl_resource* head) {
    const std::size_t i = indexOf(head);
    if (named(resource, i)) configurationOf(resource).heads[i] = {false, 0};
}

void apply(wl_client*, wl_resource* resource) {
    Configuration& configuration = configurationOf(resource);
    if (configuration.used) {
        wl_resource_post_error(resource, ZWLR_OUTPUT_CONFIGURATION_V1_ERROR_ALREADY_USED,
                               "configuration object has already been used");
        return;
    }
    configuration.used = true;
    if (configuration.serial != compositor.serial || compositor.cancel > 0) {
        if (compositor.cancel > 0) {
            --compositor.cancel;
            ++compositor.serial;
            sendDone();
        }
        std::puts("cancelled");
        std::fflush(stdout);
        zwlr_output_configuration_v1_send_cancelled(resource);
        return;
    }
    std::string line = "apply";
    for (const auto& [i, configured] : configuration.heads) {
        Head& head = compositor.heads[i];
        head.enabled = configured.enabled;
        head.x = configured.x;
        line += " " + head.name + "=" + (head.enabled ? std::to_string(head.x) + ",0" : "off");
        for (const auto& client : compositor.clients) sendState(*client, i);
    }
    std::puts(line.c_str());
    std::fflush(stdout);
    ++compositor.serial;
    sendDone();
    zwlr_output_configuration_v1_send_succeeded(resource);
}

void test(wl_client*, wl_resource* resource) {
    zwlr_output_configuration_v1_send_succeeded(resource);
}

const struct zwlr_output_configuration_v1_interface kConfiguration = {enableHead, disableHead,
                                                                      apply, test, destroyResource};

void createConfiguration(wl_client* client, wl_resource* manager, std::uint32_t id,
                         std::uint32_t serial) {
    wl_resource* resource = wl_resource_create(client, &zwlr_output_configuration_v1_interface,
                                               wl_resource_get_version(manager), id);
    auto* configuration = new Configuration{serial, {}, false};
    wl_resource_set_implementation(resource, &kConfiguration, configuration,
                                   [](wl_resource* gone) { delete &configurationOf(gone); });
}

const struct zwlr_output_manager_v1_interface kManager = {createConfiguration, noRequest};
void releaseHead(wl_client*, wl_resource* resource) {
    for (const auto& client : compositor.clients) {
        for (wl_resource*& head : client->heads) {
            if (head == resource) head = nullptr;
        }
    }
    wl_resource_destroy(resource);
}

const struct zwlr_output_head_v1_interface kHead = {releaseHead};
const struct zwlr_output_mode_v1_interface kMode = {destroyResource};

void forget(wl_resource* manager) {
    std::erase_if(compositor.clients, [&](const auto& c) { return c->manager == manager; });
}

void bindManager(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
    auto seen = std::make_unique<Client>();
    seen->manager = wl_resource_create(client, &zwlr_output_manager_v1_interface,
                                       static_cast<int>(version), id);
    wl_resource_set_implementation(seen->manager, &kManager, nullptr, forget);
    for (std::size_t i = 0; i < compositor.heads.size(); ++i) {
        const Head& head = compositor.heads[i];
        wl_resource* resource = wl_resource_create(client, &zwlr_output_head_v1_interface,
                                                   static_cast<int>(version), 0);
        wl_resource_set_implementation(
            resource, &kHead, reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)), nullptr);
        zwlr_output_manager_v1_send_head(seen->manager, resource);
        zwlr_output_head_v1_send_name(resource, head.name.c_str());
        zwlr_output_head_v1_send_description(resource, (head.make + " " + head.model).c_str());
        zwlr_output_head_v1_send_physical_size(resource, 600, 340);
        wl_resource* mode = wl_resource_create(client, &zwlr_output_mode_v1_interface,
                                               static_cast<int>(version), 0);
        wl_resource_set_implementation(mode, &kMode, nullptr, nullptr);
        zwlr_output_head_v1_send_mode(resource, mode);
        zwlr_output_mode_v1_send_size(mode, 1920, 1080);
        zwlr_output_mode_v1_send_refresh(mode, 60000);
        zwlr_output_mode_v1_send_preferred(mode);
        zwlr_output_head_v1_send_make(resource, head.make.c_str());
        zwlr_output_head_v1_send_model(resource, head.model.c_str());
        zwlr_output_head_v1_send_serial_number(resource, head.serial.c_str());
        seen->heads.push_back(resource);
        seen->modes.push_back(mode);
        sendState(*seen, i);
    }
    zwlr_output_manager_v1_send_done(seen->manager, compositor.serial);
    compositor.clients.push_back(std::move(seen));
}

int stop(int, void*) {
    wl_display_terminate(compositor.display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: fake-wlroots SOCKET [--cancel N]\n", stderr);
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--cancel" && i + 1 < argc) {
            compositor.cancel = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "fake-wlroots: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    compositor.display = wl_display_create();
    if (wl_display_add_socket(compositor.display, argv[1]) != 0) {
        std::fprintf(stderr, "fake-wlroots: cannot listen on %s\n", argv[1]);
        return 1;
    }
    compositor.heads = {{"eDP-1", "BOE", "0x0BCA", "", 0, true},
                        {"HDMI-A-1", "Dell Inc.", "DELL U2720Q", "CN0ABC", 1920, true}};
    wl_global_create(compositor.display, &zwlr_output_manager_v1_interface, 4, nullptr,
                     bindManager);
    wl_event_loop* loop = wl_display_get_event_loop(compositor.display);
    wl_event_loop_add_signal(loop, SIGTERM, stop, nullptr);
    std::puts("ready");
    std::fflush(stdout);
    wl_display_run(compositor.display);
    wl_display_destroy(compositor.display);
    return 0;
}
