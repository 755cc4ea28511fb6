/*
 * Holds idle inhibitors with the Wayland compositor, each over a connection of its own. Acquiring
 * collects the two globals it needs in a first round trip, makes a surface with an inhibitor on
 * it, and confirms both in a second round trip before giving out an ID. The connection and its
 * objects then stay in held_ under that ID until release() or the destructor drops them.
 */
#include "platform/linux/wayland-idle-inhibitor.h"

#include <cstring>
#include <string>

#include <wayland-client-protocol.h>

#include "platform/linux/wayland-library.h"

namespace lv {

namespace {

constexpr std::uint32_t kNoCompositor = 0xe0db0101;
constexpr std::uint32_t kNotOffered = 0xe0db0102;
constexpr std::uint32_t kNoAnswer = 0xe0db0104;
// Bounds each of acquire()'s two round trips, so together they wait about 4 s at most.
constexpr int kAnswerMs = 2000;
constexpr const char* kAction = "keep the screen on";

// zwp_idle_inhibit_manager_v1 and zwp_idle_inhibitor_v1, as wayland-protocols publishes them
// (idle-inhibit-unstable-v1, version 1). No event carries an object.
extern const wl_interface kInhibitorInterface;
const wl_interface* kNoTypes[2] = {};
// create_inhibitor(new_id zwp_idle_inhibitor_v1, object wl_surface): the surface's type matters
// to libwayland only for events.
const wl_interface* kCreateInhibitorTypes[2] = {&kInhibitorInterface, nullptr};
// A request's position is its opcode: destroy is 0 and create_inhibitor is 1, which
// kManagerDestroy and kCreateInhibitor have to match.
const wl_message kManagerRequests[] = {
    {"destroy", "", kNoTypes},
    {"create_inhibitor", "no", kCreateInhibitorTypes},
};
const wl_interface kManagerInterface = {
    "zwp_idle_inhibit_manager_v1", 1, 2, kManagerRequests, 0, nullptr};
const wl_message kInhibitorRequests[] = {{"destroy", "", kNoTypes}};
const wl_interface kInhibitorInterface = {"zwp_idle_inhibitor_v1", 1, 1,
                                          kInhibitorRequests,      0, nullptr};
constexpr std::uint32_t kManagerDestroy = 0;
constexpr std::uint32_t kCreateInhibitor = 1;
constexpr std::uint32_t kInhibitorDestroy = 0;
constexpr std::uint32_t kCreateSurface = 0;   // wl_compositor
constexpr std::uint32_t kSurfaceDestroy = 0;  // wl_surface

struct Globals {
    wl_proxy* registry = nullptr;
    wl_proxy* compositor = nullptr;
    wl_proxy* manager = nullptr;

    // Runs for each advertised global during acquire()'s first round trip. Only the first match is
    // bound, so no proxy is overwritten and lost. Objects made from these proxies inherit version
    // 1 through marshal().
    static void global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                       std::uint32_t) {
        auto& self = *static_cast<Globals*>(data);
        const wayland::Library& l = *wayland::library();
        if (std::strcmp(interface, l.compositorInterface->name) == 0 && !self.compositor) {
            self.compositor = wayland::bind(self.registry, name, l.compositorInterface, 1);
        } else if (std::strcmp(interface, kManagerInterface.name) == 0 && !self.manager) {
            self.manager = wayland::bind(self.registry, name, &kManagerInterface, 1);
        }
    }
    // Needed although it does nothing: libwayland aborts on an event whose listener slot is null.
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener kListener{global, globalRemove};
};

}  // namespace

WaylandIdleInhibitor::~WaylandIdleInhibitor() {
    for (auto& [id, held] : held_) drop(held);
}

// The inhibitor goes before the surface it refers to. Disconnecting does not send buffered
// requests, hence the flush. The pointers in `held` dangle afterwards, so callers discard it.
void WaylandIdleInhibitor::drop(Held& held) {
    const wayland::Library* lib = wayland::library();
    wayland::marshalDestroy(held.inhibitor, kInhibitorDestroy);
    wayland::marshalDestroy(held.surface, kSurfaceDestroy);
    lib->displayFlush(held.display);
    lib->displayDisconnect(held.display);
}

std::uint32_t WaylandIdleInhibitor::acquire() {
    std::string why;
    const wayland::Library* lib = wayland::library(&why);
    wl_display* display = lib == nullptr ? nullptr : lib->displayConnect(nullptr);
    if (display == nullptr) {
        throw KeepAwakeFailure(kAction, kNoCompositor,
                               "no screen saver service (org.freedesktop.ScreenSaver) runs in "
                               "this session, and Lumenveil cannot reach the Wayland compositor");
    }
    Globals globals;
    globals.registry = wayland::getRegistry(display);
    // Added before anything is dispatched, or the announced globals would reach no one. The
    // listener writes to a local, so the registry proxy must not outlive this call.
    lib->proxyAddListener(
        globals.registry,
        reinterpret_cast<void (**)(void)>(const_cast<wl_registry_listener*>(&Globals::kListener)),
        &globals);
    // The registry is requested before the sync, so once this is answered the initial globals have
    // all been seen, and a null pointer means not offered.
    const wayland::Wait wait = wayland::roundtrip(display, kAnswerMs);
    // Throws in every case, so the code after each check can rely on it. The proxies belong to the
    // display and have to go before it is disconnected.
    auto fail = [&](std::uint32_t status, const char* cause) {
        if (globals.compositor) lib->proxyDestroy(globals.compositor);
        if (globals.manager) wayland::marshalDestroy(globals.manager, kManagerDestroy);
        lib->proxyDestroy(globals.registry);
        lib->displayDisconnect(display);
        throw KeepAwakeFailure(kAction, status, cause);
    };
    if (wait != wayland::Wait::answered) {
        fail(kNoAnswer, "the Wayland compositor did not answer; try again in a moment");
    }
    if (globals.compositor == nullptr || globals.manager == nullptr) {
        fail(kNotOffered,
             "no screen saver service (org.freedesktop.ScreenSaver) runs in this session, and the "
             "Wayland compositor offers no idle inhibition (zwp_idle_inhibit_manager_v1)");
    }
    Held held{display, nullptr, nullptr};
    // A surface of no role, shown nowhere: sway and its kin count an inhibitor on a surface
    // that belongs to no window as active.
    held.surface =
        wayland::marshal(globals.compositor, kCreateSurface, lib->surfaceInterface, nullptr);
    held.inhibitor = wayland::marshal(globals.manager, kCreateInhibitor, &kInhibitorInterface,
                                      nullptr, held.surface);
    // What made them is no longer needed; the connection keeps them.
    wayland::marshalDestroy(globals.manager, kManagerDestroy);
    lib->proxyDestroy(globals.compositor);
    lib->proxyDestroy(globals.registry);
    // Sends the requests above and waits until they are handled. A request the compositor rejects
    // as a protocol error ends the connection and shows up here as `lost`, reported like `late`.
    if (wayland::roundtrip(display, kAnswerMs) != wayland::Wait::answered) {
        drop(held);
        throw KeepAwakeFailure(kAction, kNoAnswer,
                               "the Wayland compositor did not answer; try again in a moment");
    }
    // Reached only on success, so a failed attempt uses up no ID.
    const std::uint32_t id = nextID_++;
    held_[id] = held;
    return id;
}

// An unknown or already released ID is ignored, so a second release closes nothing twice.
void WaylandIdleInhibitor::release(std::uint32_t id) {
    auto found = held_.find(id);
    if (found == held_.end()) return;
    drop(found->second);
    held_.erase(found);
}

}  // namespace lv
