/*
 * Keeps a live picture of a wlroots compositor's outputs and changes their layout through
 * zwlr_output_manager_v1. Events only record what the compositor says in the heads, their modes
 * and a few flags of WlrOutputs; objects it declares finished are freed by prune once dispatching
 * has returned. The serial of the latest "done" event names the state a configuration is based on,
 * and apply sends the configuration again from a fresh state when that serial was outdated. After
 * start, the connection can be watched through fd, read with readAvailable, and asked with
 * takeChanged whether anything moved.
 */
#include "platform/wlroots/wlr-outputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <wayland-client-protocol.h>

#include "platform/linux/wayland-library.h"
#include "wlr-output-management-unstable-v1-client-protocol.h"

namespace lv::wlroots {

namespace {

// A wlroots compositor answers a configuration in milliseconds; one that takes this long is
// stuck.
constexpr int kAnswerMs = 5000;
// The highest version these listeners cover. An older compositor is bound at its own version and
// does not send the later events, such as make, model and serial number (version 2) or adaptive
// sync (version 4).
constexpr std::uint32_t kManagerVersion = 4;
// Times a configuration is sent again after the compositor cancelled it for an outdated serial.
constexpr int kAttempts = 5;

// Null when the client library could not be loaded; start checks that first, and the other
// functions rely on it.
const wayland::Library* lib() { return wayland::library(); }

// libwayland keeps the pointer to the listener instead of copying it, so a listener must outlive
// its proxy; the ones passed here are static constants. `data` comes back as the first argument of
// every callback.
template <typename Listener>
void listen(void* proxy, const Listener& listener, void* data) {
    lib()->proxyAddListener(static_cast<wl_proxy*>(proxy),
                            reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener)),
                            data);
}

// Wayland's fixed-point numbers count 256ths: 1.5 becomes 384. Rounding matters for scales that do
// not fit exactly: 1.1 is 281.6 and goes out as 282, where truncation would give 281.
wl_fixed_t toFixed(double value) { return static_cast<wl_fixed_t>(std::lround(value * 256.0)); }

std::int32_t errorOf(wayland::Wait wait) { return wayland::errorOf(wait, kNoAnswer, kUnreachable); }

// Destroys a head's or a mode's proxy, with its release request where the version has one.
void releaseProxy(wl_proxy* proxy, std::uint32_t releaseOpcode) {
    // The release requests exist from version 3 on, and sending one to an older object would be a
    // protocol error that ends the connection. Below that, only our side of the object is
    // destroyed.
    if (lib()->proxyGetVersion(proxy) >= 3) {
        wayland::marshalDestroy(proxy, releaseOpcode);
    } else {
        lib()->proxyDestroy(proxy);
    }
}

}  // namespace

// Falls back to the first mode still offered when none is marked as preferred, and to null when
// the head lists no usable mode.
const WlrMode* WlrHead::preferredMode() const {
    for (const auto& mode : modes) {
        if (mode->preferred && !mode->finished) return mode.get();
    }
    for (const auto& mode : modes) {
        if (!mode->finished) return mode.get();
    }
    return nullptr;
}

// All three values must match exactly. The protocol gives refresh in mHz, so a request for 60000
// does not find a mode of 59950.
const WlrMode* WlrHead::mode(std::int32_t width, std::int32_t height, std::int32_t refresh) const {
    for (const auto& mode : modes) {
        if (!mode->finished && mode->width == width && mode->height == height &&
            mode->refresh == refresh)
            return mode.get();
    }
    return nullptr;
}

// A head without a current mode, such as a disabled one, has no size and gives 0.
std::int32_t WlrHead::logicalWidth() const {
    if (current == nullptr) return 0;
    return areaOf(0, 0, current->width, current->height, scale, transform).width;
}

std::int32_t WlrHead::logicalHeight() const {
    if (current == nullptr) return 0;
    return areaOf(0, 0, current->width, current->height, scale, transform).height;
}

// The callbacks libwayland calls while it dispatches. Each gets its object back through `data`,
// which stays valid as the vectors grow because heads and modes are allocated one by one. The
// order of functions in each listener table is the protocol's event order, so swapping two entries
// of one type would compile and misroute events.
struct WlrOutputs::Events {
    static WlrMode& mode(void* data) { return *static_cast<WlrMode*>(data); }
    static void size(void* data, zwlr_output_mode_v1*, std::int32_t width, std::int32_t height) {
        mode(data).width = width;
        mode(data).height = height;
    }
    static void refresh(void* data, zwlr_output_mode_v1*, std::int32_t rate) {
        mode(data).refresh = rate;
    }
    static void preferred(void* data, zwlr_output_mode_v1*) { mode(data).preferred = true; }
    static void modeFinished(void* data, zwlr_output_mode_v1*) { mode(data).finished = true; }
    static constexpr zwlr_output_mode_v1_listener kMode{size, refresh, preferred, modeFinished};

    static WlrHead& head(void* data) { return *static_cast<WlrHead*>(data); }
    static void name(void* data, zwlr_output_head_v1*, const char* text) { head(data).name = text; }
    static void description(void*, zwlr_output_head_v1*, const char*) {}
    static void physicalSize(void*, zwlr_output_head_v1*, std::int32_t, std::int32_t) {}
    // The listener is attached before returning, because the new mode's size and refresh may be
    // the next events dispatched and would be lost without one.
    static void newMode(void* data, zwlr_output_head_v1*, zwlr_output_mode_v1* made) {
        auto mode = std::make_unique<WlrMode>();
        mode->proxy = reinterpret_cast<wl_proxy*>(made);
        listen(made, kMode, mode.get());
        head(data).modes.push_back(std::move(mode));
    }
    static void enabled(void* data, zwlr_output_head_v1*, std::int32_t on) {
        head(data).enabled = on != 0;
        // A disabled head has no current mode until it is enabled again.
        if (on == 0) head(data).current = nullptr;
    }
    static void currentMode(void* data, zwlr_output_head_v1*, zwlr_output_mode_v1* current) {
        // `current` points into the head's own list, so an unknown proxy leaves it as it was.
        for (auto& known : head(data).modes) {
            if (known->proxy == reinterpret_cast<wl_proxy*>(current))
                head(data).current = known.get();
        }
    }
    static void position(void* data, zwlr_output_head_v1*, std::int32_t x, std::int32_t y) {
        head(data).x = x;
        head(data).y = y;
    }
    static void transform(void* data, zwlr_output_head_v1*, std::int32_t value) {
        head(data).transform = value;
    }
    static void scale(void* data, zwlr_output_head_v1*, wl_fixed_t factor) {
        // The reverse of toFixed: 384 reads as 1.5.
        head(data).scale = factor / 256.0;
    }
    // Only marks the head. Freeing it here would destroy an object while its own event is being
    // handled; prune does it after the dispatch.
    static void headFinished(void* data, zwlr_output_head_v1*) {
        head(data).finished = true;
        head(data).owner->changed_ = true;
    }
    static void make(void* data, zwlr_output_head_v1*, const char* text) { head(data).make = text; }
    static void model(void* data, zwlr_output_head_v1*, const char* text) {
        head(data).model = text;
    }
    static void serialNumber(void* data, zwlr_output_head_v1*, const char* text) {
        head(data).serial = text;
    }
    static void adaptiveSync(void*, zwlr_output_head_v1*, std::uint32_t) {}
    static constexpr zwlr_output_head_v1_listener kHead{
        name,      description, physicalSize, newMode, enabled, currentMode,  position,
        transform, scale,       headFinished, make,    model,   serialNumber, adaptiveSync};

    static WlrOutputs& outputs(void* data) { return *static_cast<WlrOutputs*>(data); }
    static void newHead(void* data, zwlr_output_manager_v1*, zwlr_output_head_v1* made) {
        auto head = std::make_unique<WlrHead>();
        head->owner = &outputs(data);
        head->proxy = reinterpret_cast<wl_proxy*>(made);
        listen(made, kHead, head.get());
        outputs(data).heads_.push_back(std::move(head));
    }
    // Ends one batch of changes, so the heads are consistent again here. The serial must accompany
    // the next configuration, or the compositor cancels it.
    static void done(void* data, zwlr_output_manager_v1*, std::uint32_t serial) {
        outputs(data).serial_ = serial;
        outputs(data).changed_ = true;
    }
    static void managerFinished(void* data, zwlr_output_manager_v1*) {
        outputs(data).managerFinished_ = true;
    }
    static constexpr zwlr_output_manager_v1_listener kManager{newHead, done, managerFinished};

    // An answer of 0 is success; kOutdated is the one that makes apply try again.
    static void succeeded(void* data, zwlr_output_configuration_v1*) { outputs(data).answer_ = 0; }
    static void failed(void* data, zwlr_output_configuration_v1*) {
        outputs(data).answer_ = kRefused;
    }
    static void cancelled(void* data, zwlr_output_configuration_v1*) {
        outputs(data).answer_ = kOutdated;
    }
    static constexpr zwlr_output_configuration_v1_listener kConfiguration{succeeded, failed,
                                                                          cancelled};

    static void global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        WlrOutputs& self = outputs(data);
        // Only the first manager announced is bound; a second would overwrite the proxy and list
        // every head twice.
        if (std::strcmp(interface, zwlr_output_manager_v1_interface.name) != 0 ||
            self.manager_ != nullptr)
            return;
        // The lower of the two versions: an offer of 2 binds 2, an offer of 6 binds 4. Binding
        // above the offer is a protocol error.
        self.manager_ = wayland::bind(self.registry_, name, &zwlr_output_manager_v1_interface,
                                      std::min(version, kManagerVersion));
        listen(self.manager_, kManager, &self);
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener kRegistry{global, globalRemove};
};

std::unique_ptr<WlrOutputs> WlrOutputs::connect(std::int32_t& error, std::string& why) {
    std::unique_ptr<WlrOutputs> outputs(new WlrOutputs());
    // On failure the half-started object is destroyed here, so the destructor has to cope with a
    // missing display, manager or registry.
    if (!outputs->start(error, why)) return nullptr;
    return outputs;
}

bool WlrOutputs::start(std::int32_t& error, std::string& why) {
    if (lib() == nullptr) {
        error = kUnreachable;
        wayland::library(&why);
        return false;
    }
    display_ = lib()->displayConnect(nullptr);
    if (display_ == nullptr) {
        error = kUnreachable;
        why =
            "Lumenveil cannot reach the Wayland compositor (WAYLAND_DISPLAY): is this a Wayland "
            "session?";
        return false;
    }
    registry_ = wayland::getRegistry(display_);
    listen(registry_, Events::kRegistry, this);
    // The globals, then the manager's heads with their state, ending with "done".
    error = roundtrip();
    // The manager was bound while the first roundtrip dispatched the globals, so its heads can
    // only arrive in a second one.
    if (error == 0 && manager_ != nullptr) error = roundtrip();
    if (error == kNoAnswer) {
        why =
            "The Wayland compositor did not answer in time (it may be busy or stopped). Try "
            "again in a moment.";
        return false;
    }
    if (error != 0) {
        error = kUnreachable;
        why = "The Wayland compositor closed the connection while Lumenveil read its outputs.";
        return false;
    }
    if (manager_ == nullptr) {
        error = kNotOffered;
        why =
            "The Wayland compositor offers no output management (zwlr_output_manager_v1): is "
            "this a wlroots compositor such as sway or Hyprland?";
        return false;
    }
    // The first "done" set the flag for the initial state, which the caller reads anyway; from
    // here on it means a later change.
    changed_ = false;
    return true;
}

// Proxies go before the connection they belong to, and each head's modes before the head. Without
// a display nothing was created, and the library itself may be missing.
WlrOutputs::~WlrOutputs() {
    if (display_ == nullptr) return;
    for (const auto& head : heads_) {
        for (const auto& mode : head->modes) releaseProxy(mode->proxy, ZWLR_OUTPUT_MODE_V1_RELEASE);
        releaseProxy(head->proxy, ZWLR_OUTPUT_HEAD_V1_RELEASE);
    }
    if (manager_ != nullptr) lib()->proxyDestroy(manager_);
    if (registry_ != nullptr) lib()->proxyDestroy(registry_);
    lib()->displayDisconnect(display_);
}

// Frees what the compositor has declared finished; every function that dispatches events calls it
// afterwards. A finished head takes all its modes with it, whether or not they were finished
// themselves, so none of their proxies is leaked when the head is erased below.
void WlrOutputs::prune() {
    for (auto& head : heads_) {
        std::erase_if(head->modes, [&](const std::unique_ptr<WlrMode>& mode) {
            if (!mode->finished && !head->finished) return false;
            // Cleared before the mode is freed, or `current` would dangle and applyOnce could send
            // a dead proxy.
            if (head->current == mode.get()) head->current = nullptr;
            releaseProxy(mode->proxy, ZWLR_OUTPUT_MODE_V1_RELEASE);
            return true;
        });
    }
    std::erase_if(heads_, [](const std::unique_ptr<WlrHead>& head) {
        if (!head->finished) return false;
        releaseProxy(head->proxy, ZWLR_OUTPUT_HEAD_V1_RELEASE);
        return true;
    });
}

std::int32_t WlrOutputs::refresh() {
    if (managerFinished_) return kUnreachable;
    const std::int32_t error = roundtrip();
    // The manager may have finished during this very roundtrip, which then succeeds although no
    // further state will come.
    return error == 0 && managerFinished_ ? kUnreachable : error;
}

// The pointers hold only until the next call that dispatches events, since prune may free a head
// then.
std::vector<const WlrHead*> WlrOutputs::heads() const {
    std::vector<const WlrHead*> there;
    for (const auto& head : heads_) {
        if (!head->finished) there.push_back(head.get());
    }
    return there;
}

const WlrHead* WlrOutputs::head(const std::string& name) const {
    for (const WlrHead* head : heads()) {
        if (head->name == name) return head;
    }
    return nullptr;
}

std::int32_t WlrOutputs::dispatchUntil(const std::function<bool()>& answered) {
    const wayland::Wait wait = wayland::dispatchUntil(display_, kAnswerMs, answered);
    prune();
    return errorOf(wait);
}

// A compositor that is stopped (or hangs) never answers: the read gives up rather than wait for
// ever.
std::int32_t WlrOutputs::roundtrip() {
    const wayland::Wait wait = wayland::roundtrip(display_, kAnswerMs);
    prune();
    return errorOf(wait);
}

// A cancelled configuration means the outputs changed after our serial, so each new attempt first
// reads the current state and is built anew from it. Any other result ends the loop at once. After
// the last attempt is cancelled too, the caller gets kOutdated.
std::int32_t WlrOutputs::apply(const std::vector<OutputPlacement>& enabled) {
    std::int32_t result = kOutdated;
    for (int attempt = 0; attempt < kAttempts && result == kOutdated; ++attempt) {
        if (attempt > 0) {
            if (std::int32_t error = refresh(); error != 0) return error;
        }
        result = applyOnce(enabled);
    }
    return result;
}

std::int32_t WlrOutputs::applyOnce(const std::vector<OutputPlacement>& enabled) {
    using wayland::marshal;
    // Heads not named in `enabled` are switched off below, so a list that matches none of them
    // would leave every screen dark. With only eDP-1 connected, a list of just DP-1 is refused
    // here and nothing is sent.
    const bool leavesOne = std::any_of(enabled.begin(), enabled.end(), [&](const auto& placement) {
        return head(placement.name) != nullptr;
    });
    if (!leavesOne) return kRefused;
    wl_proxy* configuration = marshal(manager_, ZWLR_OUTPUT_MANAGER_V1_CREATE_CONFIGURATION,
                                      &zwlr_output_configuration_v1_interface, nullptr, serial_);
    // An answer left from an earlier configuration would end the wait below before this one was
    // judged.
    answer_.reset();
    listen(configuration, Events::kConfiguration, this);
    // Every head is named once: wlroots keeps the state of a head enabled without more, and
    // every property set here replaces that head's.
    for (const WlrHead* head : heads()) {
        auto placement = std::find_if(enabled.begin(), enabled.end(),
                                      [&](const auto& p) { return p.name == head->name; });
        if (placement == enabled.end()) {
            marshal(configuration, ZWLR_OUTPUT_CONFIGURATION_V1_DISABLE_HEAD, nullptr, head->proxy);
            continue;
        }
        wl_proxy* state =
            marshal(configuration, ZWLR_OUTPUT_CONFIGURATION_V1_ENABLE_HEAD,
                    &zwlr_output_configuration_head_v1_interface, nullptr, head->proxy);
        // A width of 0 asks to keep the mode the head has now; any other size is looked up among
        // its listed modes.
        const WlrMode* mode =
            placement->width == 0
                ? head->current
                : head->mode(placement->width, placement->height, placement->refresh);
        if (mode == nullptr && placement->width != 0) {
            // Not among the modes it lists (an output without fixed modes, a headless or
            // virtual one, lists a stand-in of none): asked for by its size.
            marshal(state, ZWLR_OUTPUT_CONFIGURATION_HEAD_V1_SET_CUSTOM_MODE, nullptr,
                    placement->width, placement->height, placement->refresh);
        } else {
            // A head that was disabled has no current mode: it gets its preferred one.
            if (mode == nullptr) mode = head->preferredMode();
            // A head with no listed mode at all is enabled without naming one.
            if (mode != nullptr) {
                marshal(state, ZWLR_OUTPUT_CONFIGURATION_HEAD_V1_SET_MODE, nullptr, mode->proxy);
            }
        }
        marshal(state, ZWLR_OUTPUT_CONFIGURATION_HEAD_V1_SET_POSITION, nullptr, placement->x,
                placement->y);
        marshal(state, ZWLR_OUTPUT_CONFIGURATION_HEAD_V1_SET_TRANSFORM, nullptr,
                placement->transform);
        marshal(state, ZWLR_OUTPUT_CONFIGURATION_HEAD_V1_SET_SCALE, nullptr,
                toFixed(placement->scale));
        // The configuration's heads are the compositor's once it is applied.
        lib()->proxyDestroy(state);
    }
    marshal(configuration, ZWLR_OUTPUT_CONFIGURATION_V1_APPLY, nullptr);
    // answer_ is read only when the wait reported no error; after a timeout or a lost connection
    // it may still be empty.
    std::int32_t result = dispatchUntil([&] { return answer_.has_value(); });
    if (result == 0) result = *answer_;
    wayland::marshalDestroy(configuration, ZWLR_OUTPUT_CONFIGURATION_V1_DESTROY);
    // The destroy request is only queued until a flush, and the caller may not dispatch again for
    // a while.
    lib()->displayFlush(display_);
    return result;
}

int WlrOutputs::fd() const { return lib()->displayGetFD(display_); }

// Handles what has arrived without waiting for more, and returns false once the connection or the
// manager is gone. The flush sends the release requests prune may just have queued.
bool WlrOutputs::readAvailable() {
    const bool alive = wayland::dispatchFor(display_, 0) && !managerFinished_;
    prune();
    if (alive) lib()->displayFlush(display_);
    return alive;
}

// Reading the flag clears it, so several changes between two calls are reported once.
bool WlrOutputs::takeChanged() { return std::exchange(changed_, false); }

}  // namespace lv::wlroots
