#pragma once

// libwayland-client, loaded when a Wayland display stack (KDE, wlroots) is chosen or asked
// whether it could be, or when the app looks for a layer shell: linking it would map it into
// every role. The protocol code that wayland-scanner generates refers only to its own
// interfaces; requests go through marshal() below.

#include <wayland-client-core.h>

#include <cstdint>
#include <functional>
#include <string>

namespace lv::wayland {

#define LV_WAYLAND_FUNCTIONS(X)                             \
    X(wl_display_connect, displayConnect)                   \
    X(wl_display_disconnect, displayDisconnect)             \
    X(wl_display_roundtrip, displayRoundtrip)               \
    X(wl_display_dispatch_pending, displayDispatchPending)  \
    X(wl_display_flush, displayFlush)                       \
    X(wl_display_get_fd, displayGetFD)                      \
    X(wl_display_prepare_read, displayPrepareRead)          \
    X(wl_display_read_events, displayReadEvents)            \
    X(wl_display_cancel_read, displayCancelRead)            \
    X(wl_display_get_error, displayGetError)                \
    X(wl_proxy_marshal_flags, proxyMarshalFlags)            \
    X(wl_proxy_add_listener, proxyAddListener)              \
    X(wl_proxy_destroy, proxyDestroy)                       \
    X(wl_proxy_get_version, proxyGetVersion)

struct Library {
#define LV_WAYLAND_MEMBER(symbol, member) decltype(&::symbol) member = nullptr;
    LV_WAYLAND_FUNCTIONS(LV_WAYLAND_MEMBER)
#undef LV_WAYLAND_MEMBER
    // The core interfaces this program makes objects of (wl_registry_interface, ...).
    const wl_interface* registryInterface = nullptr;
    const wl_interface* callbackInterface = nullptr;
    const wl_interface* compositorInterface = nullptr;
    const wl_interface* surfaceInterface = nullptr;
    const wl_interface* regionInterface = nullptr;
    const wl_interface* shmInterface = nullptr;
    const wl_interface* shmPoolInterface = nullptr;
    const wl_interface* bufferInterface = nullptr;
    const wl_interface* outputInterface = nullptr;
};

// The loaded library, or null with the reason in `error` (one sentence).
const Library* library(std::string* error = nullptr);

// The display's registry (wl_display.get_registry).
wl_proxy* getRegistry(wl_display* display);
// wl_display.sync: a wl_callback whose "done" comes once the compositor has handled every
// request sent before it.
wl_proxy* sync(wl_display* display);
// wl_registry.bind of global `name` as `interface` at `version`.
wl_proxy* bind(wl_proxy* registry, std::uint32_t name, const wl_interface* interface,
               std::uint32_t version);

// How a wait on the compositor ended: what was awaited came, the time ran out (a compositor that
// is stopped or hangs never answers), or the connection failed.
enum class Wait { answered, late, lost };

// Waits up to `ms` for the compositor's next events and dispatches them; false once the
// connection failed.
bool dispatchFor(wl_display* display, int ms);
// Dispatches events until `answered` holds, for at most `ms`.
Wait dispatchUntil(wl_display* display, int ms, const std::function<bool()>& answered);
// One round trip (wl_display.sync), for at most `ms`.
Wait roundtrip(wl_display* display, int ms);
// 0 for an answer, else `late` or `lost`: a stack's own error numbers.
inline std::int32_t errorOf(Wait wait, std::int32_t late, std::int32_t lost) {
    return wait == Wait::answered ? 0 : wait == Wait::late ? late : lost;
}

// Sends request `opcode` on `proxy`; the arguments follow the protocol's order. For a request
// that makes an object, `made` is its interface (and a null new_id argument stands for it).
template <typename... Arguments>
wl_proxy* marshal(wl_proxy* proxy, std::uint32_t opcode, const wl_interface* made,
                  Arguments... arguments) {
    const Library* lib = library();
    return lib->proxyMarshalFlags(proxy, opcode, made, lib->proxyGetVersion(proxy), 0,
                                  arguments...);
}

// The same for a destructor request: the proxy is gone afterwards.
template <typename... Arguments>
void marshalDestroy(wl_proxy* proxy, std::uint32_t opcode, Arguments... arguments) {
    const Library* lib = library();
    lib->proxyMarshalFlags(proxy, opcode, nullptr, lib->proxyGetVersion(proxy),
                           WL_MARSHAL_FLAG_DESTROY, arguments...);
}

}  // namespace lv::wayland
