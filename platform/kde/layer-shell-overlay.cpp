/*
 * Shows a painted picture on one output through a layer-shell surface that takes neither pointer
 * nor keyboard input. show() stores the size and the painter and, where needed, creates a surface
 * that is first committed empty; drawing waits for the compositor's configure event. present()
 * then paints into a free shared-memory buffer and commits it. pending_ marks a picture still
 * owed, which a later configure or buffer release delivers. Those events arrive through
 * readAvailable(), so the owner has to call it when fd() becomes readable. Once failed_ is set,
 * nothing clears it and show() returns false.
 */
#include "platform/kde/layer-shell-overlay.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <wayland-client-protocol.h>

#include "platform/linux/wayland-library.h"

namespace lv::kde {

namespace {

const wayland::Library* lib() { return wayland::library(); }

// zwlr_layer_shell_v1 and zwlr_layer_surface_v1, as wlr-protocols publishes them (version 4).
// The types of object arguments matter to libwayland only for events, and no event here
// carries an object, so the core interfaces they name are left out.
extern const wl_interface kLayerSurfaceInterface;
// libwayland looks up a type for each argument of a message, and null means none is given. Five
// entries cover the longest signature here, get_layer_surface with its five arguments.
const wl_interface* kNoTypes[5] = {};
// Only the first argument, the new object, needs its interface; the other four entries stay null.
const wl_interface* kGetLayerSurfaceTypes[5] = {&kLayerSurfaceInterface};
// In a signature n is a new object, o an object, u and i are integers, s is a string, ? lets the
// next argument be null, and a leading digit is the version that brought the message. A row's
// position is its request number.
const wl_message kLayerShellRequests[] = {
    {"get_layer_surface", "no?ous", kGetLayerSurfaceTypes},
    {"destroy", "3", kNoTypes},
};
const wl_interface kLayerShellInterface = {"zwlr_layer_shell_v1", 4, 2, kLayerShellRequests, 0,
                                           nullptr};
// The positions are the request numbers that the constants below repeat: set_size is 0,
// ack_configure 6, destroy 7. Requests that are not used here keep their row, or the ones after
// them would be sent under the wrong number.
const wl_message kLayerSurfaceRequests[] = {
    {"set_size", "uu", kNoTypes},
    {"set_anchor", "u", kNoTypes},
    {"set_exclusive_zone", "i", kNoTypes},
    {"set_margin", "iiii", kNoTypes},
    {"set_keyboard_interactivity", "u", kNoTypes},
    {"get_popup", "o", kNoTypes},
    {"ack_configure", "u", kNoTypes},
    {"destroy", "", kNoTypes},
    {"set_layer", "2u", kNoTypes},
};
const wl_message kLayerSurfaceEvents[] = {
    {"configure", "uuu", kNoTypes},
    {"closed", "", kNoTypes},
};
// The 9 and the 2 are the lengths of the two tables above and have to follow them when a row is
// added.
const wl_interface kLayerSurfaceInterface = {"zwlr_layer_surface_v1", 4, 9, kLayerSurfaceRequests,
                                             2, kLayerSurfaceEvents};

constexpr std::uint32_t kLayerShellVersion = 4;
constexpr std::uint32_t kGetLayerSurface = 0;
constexpr std::uint32_t kLayerOverlay = 3;
constexpr std::uint32_t kSetSize = 0;
constexpr std::uint32_t kSetAnchor = 1;
constexpr std::uint32_t kSetMargin = 3;
constexpr std::uint32_t kSetKeyboardInteractivity = 4;  // 0: never
constexpr std::uint32_t kAckConfigure = 6;
constexpr std::uint32_t kDestroyLayerSurface = 7;
constexpr std::uint32_t kAnchorBottom = 2;
// The surface's purpose: KWin makes a window of this namespace an on-screen display.
constexpr const char* kNamespace = "on-screen-display";

constexpr std::uint32_t kCompositorVersion = 4;  // set_buffer_scale (3)
constexpr std::uint32_t kOutputVersion = 4;      // the connector's name (4)

// libwayland keeps the pointer to the listener rather than a copy, so it must outlive the proxy:
// pass a static table, not a temporary. The cast is there because the C interface takes a pointer
// that is not const.
template <typename Listener>
void listen(wl_proxy* proxy, const Listener& listener, void* data) {
    lib()->proxyAddListener(
        proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener)), data);
}

}  // namespace

// Handlers of wl_output events get their Output as data; the others get the overlay.
struct LayerShellOverlay::Events {
    static LayerShellOverlay& of(void* data) { return *static_cast<LayerShellOverlay*>(data); }

    static void geometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t,
                         std::int32_t, std::int32_t, const char*, const char*, std::int32_t) {}
    static void mode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
    static void done(void*, wl_output*) {}
    // Kept at 1 or more because the scale multiplies the buffer's sides: a 0 would ask for an
    // empty buffer.
    static void scale(void* data, wl_output*, std::int32_t factor) {
        static_cast<Output*>(data)->scale = std::max(factor, 1);
    }
    // Sent from version 4 on. An output bound at a lower version keeps an empty name, so output()
    // does not find it by its connector.
    static void name(void* data, wl_output*, const char* text) {
        static_cast<Output*>(data)->name = text;
    }
    static void description(void*, wl_output*, const char*) {}
    static constexpr wl_output_listener kOutput{geometry, mode, done, scale, name, description};

    static void global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        LayerShellOverlay& self = of(data);
        const wayland::Library& l = *lib();
        auto bindAs = [&](const wl_interface* as, std::uint32_t most) {
            return wayland::bind(self.registry_, name, as, std::min(version, most));
        };
        if (std::strcmp(interface, l.compositorInterface->name) == 0) {
            self.compositor_ = bindAs(l.compositorInterface, kCompositorVersion);
        } else if (std::strcmp(interface, l.shmInterface->name) == 0) {
            self.shm_ = bindAs(l.shmInterface, 1);
        } else if (std::strcmp(interface, kLayerShellInterface.name) == 0) {
            self.layerShell_ = bindAs(&kLayerShellInterface, kLayerShellVersion);
        } else if (std::strcmp(interface, l.outputInterface->name) == 0) {
            auto output = std::make_unique<Output>();
            output->global = name;
            output->proxy = bindAs(l.outputInterface, kOutputVersion);
            // Name and scale come as events on this proxy, so the listener is attached before the
            // next dispatch.
            listen(output->proxy, kOutput, output.get());
            self.outputs_.push_back(std::move(output));
        }
    }
    static void globalRemove(void* data, wl_registry*, std::uint32_t name) {
        LayerShellOverlay& self = of(data);
        auto gone = std::find_if(self.outputs_.begin(), self.outputs_.end(),
                                 [name](const auto& output) { return output->global == name; });
        if (gone == self.outputs_.end()) return;
        // A surface on it is closed by the compositor; the next picture finds another output.
        if ((*gone)->name == self.outputName_) self.destroySurface();
        // Record and proxy go together, so no later event can reach freed data. A pointer obtained
        // from output() does not survive this.
        lib()->proxyDestroy((*gone)->proxy);
        self.outputs_.erase(gone);
    }
    static constexpr wl_registry_listener kRegistry{global, globalRemove};

    // The size the compositor proposes is ignored: the picture keeps the size show() was given. A
    // configure that comes when nothing is pending is acknowledged and leaves the picture as it
    // is.
    static void configure(void* data, wl_proxy*, std::uint32_t serial, std::uint32_t,
                          std::uint32_t) {
        LayerShellOverlay& self = of(data);
        // Must come before the commit in present(): attaching a buffer before the first configure
        // is acknowledged is a protocol error.
        wayland::marshal(self.layerSurface_, kAckConfigure, nullptr, serial);
        self.configured_ = true;
        if (self.pending_) self.present();
    }
    // The compositor has withdrawn the surface, for example because its output went away. The next
    // show() finds surface_ null and builds a new one.
    static void closed(void* data, wl_proxy*) { of(data).destroySurface(); }
    // Laid out like a generated listener: one function pointer per event, in the order of
    // kLayerSurfaceEvents, since libwayland reads it as an array.
    struct LayerSurfaceListener {
        void (*configure)(void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t);
        void (*closed)(void*, wl_proxy*);
    };
    static constexpr LayerSurfaceListener kLayerSurface{configure, closed};

    // The compositor has stopped reading this buffer, so a picture that found none free can be
    // drawn now. configured_ is tested as well because a release can arrive after the surface was
    // destroyed or replaced, when there is nothing to attach to yet.
    static void release(void* data, wl_buffer* buffer) {
        LayerShellOverlay& self = of(data);
        for (const auto& known : self.buffers_) {
            if (known->proxy == reinterpret_cast<wl_proxy*>(buffer)) known->busy = false;
        }
        if (self.pending_ && self.configured_) self.present();
    }
    static constexpr wl_buffer_listener kBuffer{release};
};

std::unique_ptr<LayerShellOverlay> LayerShellOverlay::connect(std::string& why) {
    std::unique_ptr<LayerShellOverlay> overlay(new LayerShellOverlay());
    if (!overlay->start(why)) return nullptr;
    return overlay;
}

bool LayerShellOverlay::start(std::string& why) {
    if (lib() == nullptr) {
        wayland::library(&why);
        return false;
    }
    display_ = lib()->displayConnect(nullptr);
    if (display_ == nullptr) {
        why = "Lumenveil cannot reach the Wayland compositor (WAYLAND_DISPLAY).";
        return false;
    }
    registry_ = wayland::getRegistry(display_);
    listen(registry_, Events::kRegistry, this);
    // The globals, then each output's name and scale.
    if (lib()->displayRoundtrip(display_) < 0 || lib()->displayRoundtrip(display_) < 0) {
        why = "The Wayland compositor closed the connection while Lumenveil read its globals.";
        return false;
    }
    // All three are needed: the shell places the surface, the compositor object creates it and shm
    // provides its buffers.
    if (layerShell_ == nullptr || compositor_ == nullptr || shm_ == nullptr) {
        why = "The Wayland compositor offers no layer shell (zwlr_layer_shell_v1).";
        return false;
    }
    return true;
}

LayerShellOverlay::~LayerShellOverlay() {
    if (display_ == nullptr) return;
    // The surface goes before the buffers it may still be showing.
    destroySurface();
    for (const auto& buffer : buffers_) {
        wayland::marshalDestroy(buffer->proxy, WL_BUFFER_DESTROY);
        ::munmap(buffer->pixels, buffer->bytes);
    }
    // The client library frees no proxy on its own.
    for (const auto& output : outputs_) lib()->proxyDestroy(output->proxy);
    // Some of these are null when start() stopped early.
    for (wl_proxy* global : {layerShell_, shm_, compositor_, registry_}) {
        if (global != nullptr) lib()->proxyDestroy(global);
    }
    lib()->displayFlush(display_);
    lib()->displayDisconnect(display_);
}

const LayerShellOverlay::Output* LayerShellOverlay::output(const std::string& name) const {
    for (const auto& output : outputs_) {
        if (output->name == name) return output.get();
    }
    return nullptr;
}

// A surface is kept only while output, size, margin and scale stay the same; a new painter alone
// reuses it. True means the connection still works, not that the picture is on screen: it may be
// waiting for a configure or a free buffer.
bool LayerShellOverlay::show(const std::string& outputName, int width, int height,
                             int bottomMargin, Painter paint) {
    if (failed_) return false;
    // An unknown name is not an error: the scale is then 1 and the compositor chooses the output.
    const Output* on = output(outputName);
    const int scale = on != nullptr ? on->scale : 1;
    if (surface_ != nullptr && (outputName != outputName_ || width != width_ ||
                                height != height_ || bottomMargin != bottomMargin_ ||
                                scale != scale_)) {
        destroySurface();
    }
    width_ = width;
    height_ = height;
    scale_ = scale;
    paint_ = std::move(paint);
    // Set before either path below, because the configure handler draws only when a picture is
    // pending.
    pending_ = true;
    if (surface_ == nullptr) {
        outputName_ = outputName;
        createSurface(on, bottomMargin);
    } else if (configured_) {
        // A surface still waiting for its first configure is left alone: that event calls
        // present(), which uses the painter stored last.
        present();
    }
    return flush();
}

// Relies on show() having stored width_, height_ and scale_ already.
void LayerShellOverlay::createSurface(const Output* on, int bottomMargin) {
    using wayland::marshal;
    bottomMargin_ = bottomMargin;
    surface_ = marshal(compositor_, WL_COMPOSITOR_CREATE_SURFACE, lib()->surfaceInterface,
                       nullptr);
    // With a buffer scale of 2, a 600x200 buffer covers 300x100 on the desktop. Where the surface
    // is too old for the request, the same buffer would appear twice as large, so scale_ drops to
    // 1 and present() paints at the logical size.
    if (scale_ > 1 && lib()->proxyGetVersion(surface_) >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) {
        marshal(surface_, WL_SURFACE_SET_BUFFER_SCALE, nullptr, std::int32_t{scale_});
    } else {
        scale_ = 1;
    }
    // An empty input region: the pointer passes through to what is below.
    wl_proxy* region =
        marshal(compositor_, WL_COMPOSITOR_CREATE_REGION, lib()->regionInterface, nullptr);
    marshal(surface_, WL_SURFACE_SET_INPUT_REGION, nullptr, region);
    // Setting the region copies it, so the object can go at once.
    wayland::marshalDestroy(region, WL_REGION_DESTROY);

    layerSurface_ = marshal(layerShell_, kGetLayerSurface, &kLayerSurfaceInterface, nullptr,
                            surface_, on != nullptr ? on->proxy : nullptr, kLayerOverlay,
                            kNamespace);
    listen(layerSurface_, Events::kLayerSurface, this);
    // In logical units, not buffer pixels: the scale is left out.
    marshal(layerSurface_, kSetSize, nullptr, static_cast<std::uint32_t>(width_),
            static_cast<std::uint32_t>(height_));
    // Anchored to one edge only, the surface is centred along it by the compositor.
    marshal(layerSurface_, kSetAnchor, nullptr, kAnchorBottom);
    // The order is top, right, bottom, left.
    marshal(layerSurface_, kSetMargin, nullptr, std::int32_t{0}, std::int32_t{0},
            std::int32_t{bottomMargin}, std::int32_t{0});
    marshal(layerSurface_, kSetKeyboardInteractivity, nullptr, std::uint32_t{0});
    // The first commit carries no picture: the compositor answers it with where it goes.
    configured_ = false;
    marshal(surface_, WL_SURFACE_COMMIT, nullptr);
}

void LayerShellOverlay::destroySurface() {
    if (surface_ == nullptr) return;
    // The layer surface is a role given to the wl_surface, so it has to be destroyed first. The
    // buffers are kept for the next surface.
    wayland::marshalDestroy(layerSurface_, kDestroyLayerSurface);
    wayland::marshalDestroy(surface_, WL_SURFACE_DESTROY);
    layerSurface_ = nullptr;
    surface_ = nullptr;
    configured_ = false;
    outputName_.clear();
}

void LayerShellOverlay::hide() {
    // Without this, a picture still owed would stay marked as pending after the overlay was
    // hidden.
    pending_ = false;
    destroySurface();
    flush();
}

// Returns a buffer the compositor is not reading, creating one while there are fewer than two.
// Null means that both are busy or that no memory could be had; present() then leaves the picture
// pending.
LayerShellOverlay::Buffer* LayerShellOverlay::freeBuffer(int width, int height) {
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    if (!buffers_.empty() && buffers_.front()->bytes != bytes) {
        for (const auto& buffer : buffers_) {
            wayland::marshalDestroy(buffer->proxy, WL_BUFFER_DESTROY);
            ::munmap(buffer->pixels, buffer->bytes);
        }
        buffers_.clear();
    }
    for (const auto& buffer : buffers_) {
        if (!buffer->busy) return buffer.get();
    }
    // Two are enough: one on screen, one being drawn; a third waits for a release.
    if (buffers_.size() >= 2) return nullptr;
    // An anonymous file whose descriptor is passed to the compositor, so that both sides map the
    // same memory; MFD_CLOEXEC keeps it out of programs started from here.
    const int fd = ::memfd_create("lumenveil-overlay", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void* pixels = MAP_FAILED;
    // A new memfd has length 0, and writing to a mapping beyond the file's end raises SIGBUS, so
    // it is grown first.
    if (::ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
        pixels = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (pixels == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    using wayland::marshal;
    // libwayland duplicates the descriptor when it queues the request, so ours can be closed below
    // before anything has been sent.
    wl_proxy* pool = marshal(shm_, WL_SHM_CREATE_POOL, lib()->shmPoolInterface, nullptr, fd,
                             static_cast<std::int32_t>(bytes));
    auto buffer = std::make_unique<Buffer>();
    // The pool holds this one buffer from offset 0. A row takes 4 bytes per pixel: 600 pixels give
    // a stride of 2400.
    buffer->proxy = marshal(pool, WL_SHM_POOL_CREATE_BUFFER, lib()->bufferInterface, nullptr,
                            std::int32_t{0}, std::int32_t{width}, std::int32_t{height},
                            std::int32_t{width * 4}, std::uint32_t{WL_SHM_FORMAT_ARGB8888});
    wayland::marshalDestroy(pool, WL_SHM_POOL_DESTROY);  // the buffer keeps the memory
    ::close(fd);
    buffer->pixels = pixels;
    buffer->bytes = bytes;
    listen(buffer->proxy, Events::kBuffer, this);
    buffers_.push_back(std::move(buffer));
    return buffers_.back().get();
}

// Needs a configured surface, which its callers check first. The painter runs in here, so it may
// be called long after show() returned, from an event handler.
void LayerShellOverlay::present() {
    const int width = width_ * scale_;
    const int height = height_ * scale_;
    Buffer* buffer = freeBuffer(width, height);
    if (buffer == nullptr) return;  // drawn when the compositor releases one
    // A reused buffer still holds an earlier picture; zero is fully transparent, so the painter
    // only has to draw what should be seen.
    std::memset(buffer->pixels, 0, buffer->bytes);
    if (paint_) paint_(static_cast<std::uint32_t*>(buffer->pixels), width, height, width * 4, scale_);
    using wayland::marshal;
    marshal(surface_, WL_SURFACE_ATTACH, nullptr, buffer->proxy, std::int32_t{0},
            std::int32_t{0});
    // Damage is counted in surface units, hence the logical size and not the buffer's.
    marshal(surface_, WL_SURFACE_DAMAGE, nullptr, std::int32_t{0}, std::int32_t{0},
            std::int32_t{width_}, std::int32_t{height_});
    marshal(surface_, WL_SURFACE_COMMIT, nullptr);
    // From the commit until the release the compositor may read this memory; painting into it
    // meanwhile could show half a picture.
    buffer->busy = true;
    pending_ = false;
}

bool LayerShellOverlay::flush() {
    if (failed_) return false;
    // EAGAIN only means that the socket is full: the requests stay queued for a later flush. Any
    // other error is final.
    if (lib()->displayFlush(display_) < 0 && errno != EAGAIN) failed_ = true;
    return !failed_;
}

int LayerShellOverlay::fd() const { return lib()->displayGetFD(display_); }

bool LayerShellOverlay::readAvailable() {
    if (failed_) return false;
    // libwayland refuses to prepare a read while events are still queued, so they are dispatched
    // until it agrees.
    while (lib()->displayPrepareRead(display_) != 0) {
        if (lib()->displayDispatchPending(display_) < 0) return !(failed_ = true);
    }
    pollfd ready{fd(), POLLIN, 0};
    // A wait of 0 only asks whether data is there. Once a read is prepared it has to be either
    // carried out or cancelled, as the next line does when nothing has come.
    if (::poll(&ready, 1, 0) <= 0) {
        lib()->displayCancelRead(display_);
    } else if (lib()->displayReadEvents(display_) < 0) {
        failed_ = true;
        return false;
    }
    // Reading only queues the events; this runs their handlers.
    if (lib()->displayDispatchPending(display_) < 0) failed_ = true;
    // The handlers may have queued requests, such as an acknowledgement or a new picture, and
    // these go out now.
    return flush();
}

}  // namespace lv::kde
