/*
 * Mirrors KWin's outputs over a Wayland connection of its own and changes them through it. The
 * listener callbacks in Events fill the KWinOutput and KWinMode objects while a round trip, a wait
 * or readAvailable() dispatches the connection. Connecting takes two round trips: the first brings
 * the globals, the second the state of the devices bound during the first. apply() sends one
 * configuration object and dispatches until applied_ holds an answer. Callbacks that finish a
 * change raise changed_, which takeChanged() reads and clears.
 */
#include "platform/kde/kwin-outputs.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include <wayland-client-protocol.h>

#include "kde-output-device-v2-client-protocol.h"
#include "kde-output-management-v2-client-protocol.h"
#include "kde-output-order-v1-client-protocol.h"
#include "platform/linux/wayland-library.h"

namespace lv::kde {

namespace {

// KWin answers a configuration in milliseconds; one that takes this long is stuck.
constexpr int kAnswerMs = 5000;
// Caps the version that is bound, whatever the compositor advertises: a later one may send events
// kDevice has no handler for, and libwayland aborts on an event whose handler is null.
constexpr std::uint32_t kDeviceVersion = 2;
// A configuration object takes the version of the manager that creates it, and apply() tests that
// version before it sends a priority.
constexpr std::uint32_t kManagementVersion = 3;  // set_priority

// Null when the client library could not be loaded; start() tests for that before anything else
// here uses it.
const wayland::Library* lib() { return wayland::library(); }

// Decodes leniently: a character outside the alphabet is skipped, a null text gives no bytes, and
// leftover bits that fill no byte are dropped. "AP8=" has the values 0, 15 and 60: after the
// second, 12 bits are held and byte 0 goes out; after the third, 10 bits are held and byte 255
// goes out.
std::vector<std::uint8_t> fromBase64(const char* text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        int value;
        if (*c >= 'A' && *c <= 'Z') {
            value = *c - 'A';
        } else if (*c >= 'a' && *c <= 'z') {
            value = *c - 'a' + 26;
        } else if (*c >= '0' && *c <= '9') {
            value = *c - '0' + 52;
        } else if (*c == '+') {
            value = 62;
        } else if (*c == '/') {
            value = 63;
        } else {
            continue;  // padding, line breaks
        }
        // Bits already written out stay above the ones still needed; the cast to a byte cuts them
        // off, and later shifts push them out of the unsigned value.
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        count += 6;
        // At most 6 bits are left over from before, so there are at most 12 here and one byte per
        // character is enough; no loop is needed.
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return bytes;
}

// Round trips a read waits at most for a new device's first batch of state.
constexpr int kCompletionRounds = 4;

// Wayland's fixed-point numbers have 8 fraction bits: a scale of 1.25 is sent as 320, and 1.1 is
// rounded from 281.6 to 282.
wl_fixed_t toFixed(double value) { return static_cast<wl_fixed_t>(std::lround(value * 256.0)); }

std::int32_t errorOf(wayland::Wait wait) {
    return wayland::errorOf(wait, kNoAnswer, kUnreachable);
}

}  // namespace

// The first mode flagged as preferred wins, else the first one the device listed. Null when it
// listed none, so callers must test the result.
const KWinMode* KWinOutput::preferredMode() const {
    for (const auto& mode : modes) {
        if (mode->preferred) return mode.get();
    }
    return modes.empty() ? nullptr : modes.front().get();
}

// All three values must match exactly, the refresh rate in mHz included: a mode at 59940 is not
// found by asking for 60000. Null when there is no such mode.
const KWinMode* KWinOutput::mode(std::int32_t width, std::int32_t height,
                                 std::int32_t refresh) const {
    for (const auto& mode : modes) {
        if (mode->width == width && mode->height == height && mode->refresh == refresh)
            return mode.get();
    }
    return nullptr;
}

// Odd transforms turn the picture a quarter, so the sides swap: 3840x2160 at scale 1.5 is 2560
// wide, but 1440 wide with transform 1. Without a current mode the result is 0, and a scale that
// is not positive counts as 1.
std::int32_t KWinOutput::logicalWidth() const {
    if (current == nullptr) return 0;
    const std::int32_t across = transform % 2 == 1 ? current->height : current->width;
    return static_cast<std::int32_t>(std::lround(across / (scale > 0 ? scale : 1)));
}

// The other side of the same area: 3840x2160 at scale 1.5 is 1440 high, and 2560 high with
// transform 1.
std::int32_t KWinOutput::logicalHeight() const {
    if (current == nullptr) return 0;
    const std::int32_t down = transform % 2 == 1 ? current->width : current->height;
    return static_cast<std::int32_t>(std::lround(down / (scale > 0 ? scale : 1)));
}

// The data pointer a handler gets is the one given when its listener was added: a KWinMode, a
// KWinOutput or the KWinOutputs itself. That address has to hold as long as the proxy does, so
// modes and outputs live behind unique_ptr: a growing vector moves the pointers, not the objects.
struct KWinOutputs::Events {
    static void size(void* data, kde_output_device_mode_v2*, std::int32_t width,
                     std::int32_t height) {
        static_cast<KWinMode*>(data)->width = width;
        static_cast<KWinMode*>(data)->height = height;
    }
    static void refresh(void* data, kde_output_device_mode_v2*, std::int32_t rate) {
        static_cast<KWinMode*>(data)->refresh = rate;
    }
    static void preferred(void* data, kde_output_device_mode_v2*) {
        static_cast<KWinMode*>(data)->preferred = true;
    }
    static void removed(void*, kde_output_device_mode_v2*) {}
    // libwayland calls the entries by event number, so they must stand in the protocol's order.
    static constexpr kde_output_device_mode_v2_listener kMode{size, refresh, preferred, removed};

    static KWinOutput& of(void* data) { return *static_cast<KWinOutput*>(data); }

    static void geometry(void* data, kde_output_device_v2*, std::int32_t x, std::int32_t y,
                         std::int32_t, std::int32_t, std::int32_t, const char*, const char*,
                         std::int32_t transform) {
        of(data).x = x;
        of(data).y = y;
        of(data).transform = transform;
    }
    // The event names a mode object announced earlier, so comparing proxies finds our record of
    // it. A mode that is not in the list leaves current as it was.
    static void currentMode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* mode) {
        for (auto& known : of(data).modes) {
            if (known->proxy == reinterpret_cast<wl_proxy*>(mode)) of(data).current = known.get();
        }
    }
    // The new mode's size and refresh rate follow as events on its own proxy, so the listener has
    // to be attached here, before the next event is dispatched, or they would be lost.
    static void mode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* made) {
        auto mode = std::make_unique<KWinMode>();
        mode->proxy = reinterpret_cast<wl_proxy*>(made);
        lib()->proxyAddListener(mode->proxy, reinterpret_cast<void (**)(void)>(
                                                 const_cast<kde_output_device_mode_v2_listener*>(&kMode)),
                                mode.get());
        of(data).modes.push_back(std::move(mode));
    }
    // The state handlers write their fields as the events arrive and leave changed_ alone, so a
    // whole batch counts as one change, reported once it has ended.
    static void done(void* data, kde_output_device_v2*) {
        of(data).complete = true;
        of(data).owner->changed_ = true;
    }
    // The factor is fixed-point with 8 fraction bits: 384 means 1.5.
    static void scale(void* data, kde_output_device_v2*, wl_fixed_t factor) {
        of(data).scale = factor / 256.0;
    }
    static void edid(void* data, kde_output_device_v2*, const char* raw) {
        of(data).edid = fromBase64(raw);
    }
    static void enabled(void* data, kde_output_device_v2*, std::int32_t on) {
        of(data).enabled = on != 0;
    }
    // This handler and the next fill the slots of events whose values are not used here; a slot
    // left null would abort the program when its event came.
    static void text(void*, kde_output_device_v2*, const char*) {}
    static void number(void*, kde_output_device_v2*, std::uint32_t) {}
    static void name(void* data, kde_output_device_v2*, const char* text) { of(data).name = text; }
    // In the protocol's event order. Several handlers share a signature, so swapping edid and
    // name, for example, would compile and store each string in the wrong field.
    static constexpr kde_output_device_v2_listener kDevice{
        geometry, currentMode, mode, done,   scale,  edid,   enabled, text,
        text,     text,        number, number, number, number, name};

    // Called for the globals present at the start and again for one that appears later, so a
    // monitor plugged in takes the same path as one found when connecting. The version bound is
    // the smaller of the two sides': a device advertised at 5 is bound at 2.
    static void global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto& self = *static_cast<KWinOutputs*>(data);
        if (std::strcmp(interface, kde_output_device_v2_interface.name) == 0) {
            auto output = std::make_unique<KWinOutput>();
            output->owner = &self;
            output->global = name;
            output->proxy = wayland::bind(self.registry_, name, &kde_output_device_v2_interface,
                                          std::min(version, kDeviceVersion));
            lib()->proxyAddListener(output->proxy,
                                    reinterpret_cast<void (**)(void)>(
                                        const_cast<kde_output_device_v2_listener*>(&kDevice)),
                                    output.get());
            self.outputs_.push_back(std::move(output));
            // Raised before the device has told its state: complete is still false, which makes
            // refresh() go on with further round trips.
            self.changed_ = true;
        } else if (std::strcmp(interface, kde_output_management_v2_interface.name) == 0) {
            self.management_ = wayland::bind(self.registry_, name,
                                             &kde_output_management_v2_interface,
                                             std::min(version, kManagementVersion));
        } else if (std::strcmp(interface, kde_output_order_v1_interface.name) == 0) {
            self.orderProxy_ =
                wayland::bind(self.registry_, name, &kde_output_order_v1_interface, 1);
            lib()->proxyAddListener(self.orderProxy_,
                                    reinterpret_cast<void (**)(void)>(
                                        const_cast<kde_output_order_v1_listener*>(&kOrder)),
                                    &self);
        }
    }
    static void globalRemove(void* data, wl_registry*, std::uint32_t name) {
        auto& self = *static_cast<KWinOutputs*>(data);
        auto gone = std::find_if(self.outputs_.begin(), self.outputs_.end(),
                                 [name](const auto& output) { return output->global == name; });
        // The name may belong to a global that is not an output.
        if (gone == self.outputs_.end()) return;
        (*gone)->enabled = false;
        self.gone_.push_back(std::move(*gone));  // its proxy may still hear events
        // Only the emptied slot goes. The output itself lives on in gone_ at the same address, so
        // a KWinOutput pointer kept by a caller stays valid until this object is destroyed.
        self.outputs_.erase(gone);
        self.changed_ = true;
    }
    static constexpr wl_registry_listener kRegistry{global, globalRemove};

    // Names gather in a list of their own until the order's "done", so order() does not show half
    // a list.
    static void orderOutput(void* data, kde_output_order_v1*, const char* name) {
        static_cast<KWinOutputs*>(data)->pendingOrder_.push_back(name);
    }
    static void orderDone(void* data, kde_output_order_v1*) {
        auto& self = *static_cast<KWinOutputs*>(data);
        self.order_ = std::move(self.pendingOrder_);
        // A moved-from vector has no specified content, so it is emptied before the next list is
        // gathered.
        self.pendingOrder_.clear();
        self.changed_ = true;
    }
    static constexpr kde_output_order_v1_listener kOrder{orderOutput, orderDone};

    // Either answer gives applied_ a value, and that ends the wait in apply(); an empty applied_
    // means no answer yet.
    static void applied(void* data, kde_output_configuration_v2*) {
        static_cast<KWinOutputs*>(data)->applied_ = true;
    }
    static void failed(void* data, kde_output_configuration_v2*) {
        static_cast<KWinOutputs*>(data)->applied_ = false;
    }
    static constexpr kde_output_configuration_v2_listener kConfiguration{applied, failed};
};

// When start() fails, the half-built object is destroyed on return, and its destructor releases
// whatever had been made by then.
std::unique_ptr<KWinOutputs> KWinOutputs::connect(std::int32_t& error, std::string& why) {
    std::unique_ptr<KWinOutputs> outputs(new KWinOutputs());
    if (!outputs->start(error, why)) return nullptr;
    return outputs;
}

// Makes a full connection, reads the outputs and drops it all again, so each call costs round
// trips and can block for the answer time when the compositor hangs. The reason for a failure is
// discarded.
bool KWinOutputs::offered() {
    std::int32_t error = 0;
    std::string why;
    return connect(error, why) != nullptr;
}

bool KWinOutputs::start(std::int32_t& error, std::string& why) {
    if (lib() == nullptr) {
        error = kUnreachable;
        // Asked a second time for the sentence that explains the failure, which lib() gives no
        // place to write to.
        wayland::library(&why);
        return false;
    }
    // With a null name libwayland takes the socket from WAYLAND_DISPLAY.
    display_ = lib()->displayConnect(nullptr);
    if (display_ == nullptr) {
        error = kUnreachable;
        why = "Lumenveil cannot reach the Wayland compositor (WAYLAND_DISPLAY): is this a KDE "
              "Plasma session on Wayland?";
        return false;
    }
    registry_ = wayland::getRegistry(display_);
    // Must be in place before the first round trip, which delivers the globals.
    lib()->proxyAddListener(registry_,
                            reinterpret_cast<void (**)(void)>(
                                const_cast<wl_registry_listener*>(&Events::kRegistry)),
                            this);
    // The globals, then each device's first batch of events: not waited for from a compositor
    // that is not KWin (a wlroots one, which auto asks next).
    error = roundtrip();
    if (error == 0 && management_ != nullptr) error = roundtrip();
    if (error == kNoAnswer) {
        why = "KWin did not answer in time (it may be busy or stopped). Try again in a moment.";
        return false;
    }
    if (error != 0) {
        error = kUnreachable;
        why = "The Wayland compositor closed the connection while Lumenveil read its outputs.";
        return false;
    }
    // Tested only after the round trips have succeeded: earlier, a null management_ could simply
    // mean that the globals had not arrived.
    if (management_ == nullptr) {
        error = kNotOffered;
        why = "The Wayland compositor offers no KDE output management (kde_output_management_v2): "
              "is this a KDE Plasma session?";
        return false;
    }
    // What was read so far is the starting state, not a change, so the first takeChanged() does
    // not report it.
    changed_ = false;
    return true;
}

// A null display_ means start() failed before it made anything. Otherwise every proxy is released
// before the connection it belongs to.
KWinOutputs::~KWinOutputs() {
    if (display_ == nullptr) return;
    // The client library frees no proxy on its own.
    for (auto* list : {&outputs_, &gone_}) {
        for (const auto& output : *list) {
            for (const auto& mode : output->modes) lib()->proxyDestroy(mode->proxy);
            lib()->proxyDestroy(output->proxy);
        }
    }
    // The order object is ended with its own destroy request; the two proxies after it are freed
    // on the client's side only.
    if (orderProxy_ != nullptr) wayland::marshalDestroy(orderProxy_, KDE_OUTPUT_ORDER_V1_DESTROY);
    if (management_ != nullptr) lib()->proxyDestroy(management_);
    if (registry_ != nullptr) lib()->proxyDestroy(registry_);
    lib()->displayDisconnect(display_);
}

std::int32_t KWinOutputs::refresh() {
    // A device that has just appeared is bound during the first round trip; its state comes
    // with the next ones, ending with its "done". Until every bound device has said "done" the
    // outputs are not all known (a monitor just plugged would read as none).
    for (int round = 0; round < kCompletionRounds; ++round) {
        if (std::int32_t error = roundtrip(); error != 0) return error;
        // Also true when there are no outputs, so one round is then enough.
        if (std::all_of(outputs_.begin(), outputs_.end(),
                        [](const auto& output) { return output->complete; })) {
            return 0;
        }
    }
    // A device still silent after the last round is no error, as the other outputs can be used;
    // its complete flag stays false for callers to check.
    return 0;
}

std::int32_t KWinOutputs::dispatchUntil(const std::function<bool()>& answered) {
    return errorOf(wayland::dispatchUntil(display_, kAnswerMs, answered));
}

// A KWin that is stopped (or hangs) never answers: the read gives up rather than wait for ever.
std::int32_t KWinOutputs::roundtrip() { return errorOf(wayland::roundtrip(display_, kAnswerMs)); }

// Outputs in gone_ are not searched, and a device that has not yet told its name is stored under
// an empty one. Null when nothing matches.
const KWinOutput* KWinOutputs::output(const std::string& name) const {
    for (const auto& output : outputs_) {
        if (output->name == name) return output.get();
    }
    return nullptr;
}

// Puts all changes into one configuration object, so KWin answers them together. The outputs and
// modes must come from this same object, because their proxies belong to its connection. applied_
// holds a single answer, so only one configuration can be under way at a time.
std::int32_t KWinOutputs::apply(const std::vector<KWinChange>& changes) {
    using wayland::marshal;
    wl_proxy* configuration = marshal(management_, KDE_OUTPUT_MANAGEMENT_V2_CREATE_CONFIGURATION,
                                      &kde_output_configuration_v2_interface, nullptr);
    // An answer left from an earlier configuration would end the wait below at once.
    applied_.reset();
    lib()->proxyAddListener(configuration,
                            reinterpret_cast<void (**)(void)>(
                                const_cast<kde_output_configuration_v2_listener*>(
                                    &Events::kConfiguration)),
                            this);
    for (const KWinChange& change : changes) {
        wl_proxy* device = change.output->proxy;
        // Tests whether a value is set, not what it is: false sends a 0 and disables the output,
        // while an unset one sends nothing.
        if (change.enable) {
            marshal(configuration, KDE_OUTPUT_CONFIGURATION_V2_ENABLE, nullptr, device,
                    std::int32_t{*change.enable ? 1 : 0});
        }
        // The mode is named by its proxy, so it has to be one of this device's own.
        if (change.mode != nullptr) {
            marshal(configuration, KDE_OUTPUT_CONFIGURATION_V2_MODE, nullptr, device,
                    change.mode->proxy);
        }
        if (change.transform) {
            marshal(configuration, KDE_OUTPUT_CONFIGURATION_V2_TRANSFORM, nullptr, device,
                    *change.transform);
        }
        if (change.position) {
            marshal(configuration, KDE_OUTPUT_CONFIGURATION_V2_POSITION, nullptr, device,
                    change.position->first, change.position->second);
        }
        if (change.scale) {
            marshal(configuration, KDE_OUTPUT_CONFIGURATION_V2_SCALE, nullptr, device,
                    toFixed(*change.scale));
        }
        // A request the bound version does not know is a protocol error that ends the connection.
        // With an older manager the priority is left out and the other changes still apply.
        if (change.priority && lib()->proxyGetVersion(configuration) >=
                                   KDE_OUTPUT_CONFIGURATION_V2_SET_PRIORITY_SINCE_VERSION) {
            marshal(configuration, KDE_OUTPUT_CONFIGURATION_V2_SET_PRIORITY, nullptr, device,
                    *change.priority);
        }
    }
    // KWin 5.27 refuses an order that leaves any output out ("Provided output order doesn't
    // contain all outputs!"): a configuration that orders some outputs names every one, the
    // disabled ones with priority 0, as Plasma's own tools do.
    const bool ordered = std::any_of(changes.begin(), changes.end(),
                                     [](const KWinChange& change) { return change.priority; });
    if (ordered && lib()->proxyGetVersion(configuration) >=
                       KDE_OUTPUT_CONFIGURATION_V2_SET_PRIORITY_SINCE_VERSION) {
        for (const auto& output : outputs_) {
            // A change to this output that carries no priority does not count as naming it.
            const bool named = std::any_of(changes.begin(), changes.end(), [&](const KWinChange& c) {
                return c.output == output.get() && c.priority;
            });
            // enabled is the state before this configuration. With eDP-1 and HDMI-A-1 given
            // priorities 1 and 2, a DP-1 that is already off gets its 0 here; an output that is
            // still on, even one being switched off now, must get its priority from the caller.
            if (!named && !output->enabled) {
                marshal(configuration, KDE_OUTPUT_CONFIGURATION_V2_SET_PRIORITY, nullptr,
                        output->proxy, std::uint32_t{0});
            }
        }
    }
    marshal(configuration, KDE_OUTPUT_CONFIGURATION_V2_APPLY, nullptr);
    // Waiting dispatches the other listeners as well, so outputs_ may change or lose an entry
    // here; the loops over it are finished by now.
    std::int32_t result = dispatchUntil([&] { return applied_.has_value(); });
    // applied_ is read only when the wait succeeded; after a timeout or a lost connection it may
    // be empty.
    if (result == 0 && !*applied_) result = kRefused;
    // Done after a failed wait too: with the proxy gone, a late answer cannot reach applied_ and
    // be taken for the next configuration's.
    wayland::marshalDestroy(configuration, KDE_OUTPUT_CONFIGURATION_V2_DESTROY);
    // No wait follows, so the destroy request would otherwise sit in the client's buffer.
    lib()->displayFlush(display_);
    return result;
}

int KWinOutputs::fd() const { return lib()->displayGetFD(display_); }

bool KWinOutputs::readAvailable() {
    // A wait of 0 takes in only what has arrived, so the main loop is not held up.
    const bool alive = wayland::dispatchFor(display_, 0);
    // What the events made us ask (the bind of a device that just appeared) goes out now, or its
    // state, and the change it makes, would never come.
    if (alive) lib()->displayFlush(display_);
    return alive;
}

// Reads and clears in one step: a second call with no event in between returns false.
bool KWinOutputs::takeChanged() { return std::exchange(changed_, false); }

}  // namespace lv::kde
