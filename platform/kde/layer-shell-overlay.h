#pragma once

// A small picture over everything on one output, through the layer-shell protocol
// (zwlr_layer_shell_v1) that KWin and the wlroots compositors offer to shells and on-screen
// displays: an overlay surface anchored to the bottom of the output and kept clear of the
// panels' reserved areas, that never takes keyboard focus and that the pointer passes through.
// Over a Wayland connection of this object's own, read on the caller's main loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct wl_display;
struct wl_proxy;

namespace lv::kde {

class LayerShellOverlay {
public:
    // Paints the picture into `pixels`: `width`×`height` device pixels of premultiplied ARGB
    // (wl_shm's ARGB8888), rows `stride` bytes apart, `scale` device pixels to a logical one.
    using Painter = std::function<void(std::uint32_t* pixels, int width, int height, int stride,
                                       int scale)>;

    // Connects to $WAYLAND_DISPLAY. Null with the reason in `why` (one sentence) when there is
    // no compositor or it offers no layer shell.
    static std::unique_ptr<LayerShellOverlay> connect(std::string& why);

    ~LayerShellOverlay();
    LayerShellOverlay(const LayerShellOverlay&) = delete;
    LayerShellOverlay& operator=(const LayerShellOverlay&) = delete;

    // Shows a picture `width`×`height` logical pixels large, centred, its bottom edge
    // `bottomMargin` above the bottom of the free area of output `outputName` (where no output
    // has that name, the compositor chooses), painted by `paint` now or as soon as the
    // compositor has placed the surface. A picture already shown is replaced in place.
    // False once the connection has failed.
    bool show(const std::string& outputName, int width, int height, int bottomMargin,
              Painter paint);
    // Takes the picture off the screen.
    void hide();

    // For the main loop: the connection's descriptor; readAvailable() takes in what came
    // without waiting, false once the connection has failed.
    int fd() const;
    bool readAvailable();

    struct Events;  // the protocol's listeners

private:
    struct Output {
        std::uint32_t global = 0;
        wl_proxy* proxy = nullptr;
        std::string name;  // the connector: "eDP-1", "HDMI-A-1"
        int scale = 1;
    };
    struct Buffer {
        wl_proxy* proxy = nullptr;
        void* pixels = nullptr;
        std::size_t bytes = 0;
        bool busy = false;  // the compositor has not released it yet
    };

    LayerShellOverlay() = default;
    bool start(std::string& why);
    const Output* output(const std::string& name) const;
    void createSurface(const Output* on, int bottomMargin);
    void destroySurface();
    void present();
    Buffer* freeBuffer(int width, int height);
    bool flush();

    wl_display* display_ = nullptr;
    wl_proxy* registry_ = nullptr;
    wl_proxy* compositor_ = nullptr;
    wl_proxy* shm_ = nullptr;
    wl_proxy* layerShell_ = nullptr;
    std::vector<std::unique_ptr<Output>> outputs_;

    // The surface on screen, while there is one, and what it was made for.
    wl_proxy* surface_ = nullptr;
    wl_proxy* layerSurface_ = nullptr;
    bool configured_ = false;
    std::string outputName_;
    int width_ = 0;
    int height_ = 0;
    int bottomMargin_ = 0;
    int scale_ = 1;
    Painter paint_;
    bool pending_ = false;  // a picture waits for the compositor's placement or a free buffer
    std::vector<std::unique_ptr<Buffer>> buffers_;
    bool failed_ = false;
};

}  // namespace lv::kde
