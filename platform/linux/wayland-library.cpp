/*
 * Loads libwayland-client at run time into a table of pointers and builds the basic requests and
 * time-limited waits on it. roundtrip() sends a sync and hands its flag to dispatchUntil(), which
 * calls dispatchFor() with the time left until the flag is set. The requests and waits use the
 * table unchecked, so library() must have returned non-null before any of them is called.
 */
#include "platform/linux/wayland-library.h"

#include <dlfcn.h>
#include <poll.h>

#include <cerrno>
#include <chrono>

#include <wayland-client-protocol.h>

namespace lv::wayland {

namespace {

constexpr std::uint32_t kSync = 0;         // wl_display.sync
constexpr std::uint32_t kGetRegistry = 1;  // wl_display.get_registry
constexpr std::uint32_t kBind = 0;         // wl_registry.bind

template <typename Pointer>
bool resolve(void* handle, const char* name, Pointer& pointer) {
    pointer = reinterpret_cast<Pointer>(::dlsym(handle, name));
    return pointer != nullptr;
}

// The handle stays open on success because the table points into the library for the rest of the
// process.
const Library* load(std::string& error) {
    void* handle = ::dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        error = "Lumenveil's Wayland display stacks need libwayland-client0, which is not "
                "installed.";
        return nullptr;
    }
    static Library loaded;
    bool ok = true;
// resolve() stands before `&& ok` so that it runs even after an earlier symbol was missing; one
// failure still leaves `ok` false.
#define LV_WAYLAND_RESOLVE(symbol, member) ok = resolve(handle, #symbol, loaded.member) && ok;
    LV_WAYLAND_FUNCTIONS(LV_WAYLAND_RESOLVE)
#undef LV_WAYLAND_RESOLVE
    ok = resolve(handle, "wl_registry_interface", loaded.registryInterface) && ok;
    ok = resolve(handle, "wl_callback_interface", loaded.callbackInterface) && ok;
    ok = resolve(handle, "wl_compositor_interface", loaded.compositorInterface) && ok;
    ok = resolve(handle, "wl_surface_interface", loaded.surfaceInterface) && ok;
    ok = resolve(handle, "wl_region_interface", loaded.regionInterface) && ok;
    ok = resolve(handle, "wl_shm_interface", loaded.shmInterface) && ok;
    ok = resolve(handle, "wl_shm_pool_interface", loaded.shmPoolInterface) && ok;
    ok = resolve(handle, "wl_buffer_interface", loaded.bufferInterface) && ok;
    ok = resolve(handle, "wl_output_interface", loaded.outputInterface) && ok;
    if (!ok) {
        error = "The installed libwayland-client0 is older than 1.20, which Lumenveil's Wayland "
                "display stacks need.";
        return nullptr;
    }
    return &loaded;
}

}  // namespace

// Loading is tried once per process and a failure is remembered with its reason, so a library
// installed later is noticed only after a restart. `error` is left alone on success.
const Library* library(std::string* error) {
    static std::string why;
    static const Library* loaded = load(why);
    if (loaded == nullptr && error != nullptr) *error = why;
    return loaded;
}

// A wl_display can be used as a proxy itself, which the cast relies on. The last null stands for
// the new object's ID.
wl_proxy* getRegistry(wl_display* display) {
    const Library* lib = library();
    auto* proxy = reinterpret_cast<wl_proxy*>(display);
    return lib->proxyMarshalFlags(proxy, kGetRegistry, lib->registryInterface,
                                  lib->proxyGetVersion(proxy), 0, nullptr);
}

wl_proxy* sync(wl_display* display) {
    const Library* lib = library();
    auto* proxy = reinterpret_cast<wl_proxy*>(display);
    return lib->proxyMarshalFlags(proxy, kSync, lib->callbackInterface,
                                  lib->proxyGetVersion(proxy), 0, nullptr);
}

// The protocol does not fix the type of the object bind makes, so the interface's name and version
// are sent as arguments too. That is why `version` appears twice: for the new proxy and for the
// compositor.
wl_proxy* bind(wl_proxy* registry, std::uint32_t name, const wl_interface* interface,
               std::uint32_t version) {
    return library()->proxyMarshalFlags(registry, kBind, interface, version, 0, name,
                                        interface->name, version, nullptr);
}

bool dispatchFor(wl_display* display, int ms) {
    const Library* lib = library();
    // Preparing to read fails while events are still queued, so those are dispatched first. Once
    // it succeeds, it has to be matched by either a read or a cancel, as both ways out below do.
    while (lib->displayPrepareRead(display) != 0) {
        if (lib->displayDispatchPending(display) < 0) return false;
    }
    // Without this the request being waited on could still sit in the buffer and never be
    // answered.
    lib->displayFlush(display);
    pollfd ready{lib->displayGetFD(display), POLLIN, 0};
    const int r = ::poll(&ready, 1, ms);
    if (r <= 0) {
        lib->displayCancelRead(display);
        // Running out of time or being interrupted by a signal is not a lost connection; the
        // caller checks its own deadline.
        return r == 0 || errno == EINTR;
    }
    if (lib->displayReadEvents(display) < 0) return false;
    // Reading only queues the events; the listeners run here.
    return lib->displayDispatchPending(display) >= 0;
}

// The deadline is fixed once, so unrelated events do not extend the wait: with 2000 ms and an
// event after 300 ms, the next wait is at most 1700 ms. The condition is checked before the time,
// so an answer that is already there counts even at the deadline.
Wait dispatchUntil(wl_display* display, int ms, const std::function<bool()>& answered) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!answered()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return Wait::late;
        if (!dispatchFor(display, static_cast<int>(left))) return Wait::lost;
    }
    return Wait::answered;
}

Wait roundtrip(wl_display* display, int ms) {
    struct Answer {
        static void done(void* data, wl_callback*, std::uint32_t) {
            *static_cast<bool*>(data) = true;
        }
    };
    static constexpr wl_callback_listener kCallback{Answer::done};
    bool answered = false;
    wl_proxy* callback = sync(display);
    library()->proxyAddListener(
        callback,
        reinterpret_cast<void (**)(void)>(const_cast<wl_callback_listener*>(&kCallback)),
        &answered);
    const Wait result = dispatchUntil(display, ms, [&] { return answered; });
    // Destroyed after a late or lost wait too: a "done" dispatched later would otherwise write to
    // `answered` after it has gone out of scope.
    library()->proxyDestroy(callback);
    return result;
}

}  // namespace lv::wayland
