#include "platform/x11/x11-display-watch.h"

#include <cstdlib>
#include <memory>

#include "platform/x11/x11-connection.h"

namespace lv::x11 {

namespace {

// Long enough to gather one switch's notifications, short beside the 0.75 s a plug may take.
constexpr double kQuietSeconds = 0.03;

class X11DisplayWatch : public Cancellable, public std::enable_shared_from_this<X11DisplayWatch> {
public:
    X11DisplayWatch(MainLoop& loop, std::unique_ptr<X11Connection> connection,
                    std::function<void()> onReconfigured,
                    std::function<void(const std::string&)> onLost)
        : loop_(loop),
          connection_(std::move(connection)),
          onReconfigured_(std::move(onReconfigured)),
          onLost_(std::move(onLost)) {}

    bool start(std::string& error) {
        const xcb::Library& x = connection_->xcb();
        const std::uint16_t mask =
            XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
            XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY;
        xcb_generic_error_t* failure =
            x.requestCheck(connection_->get(),
                           x.selectInputChecked(connection_->get(), connection_->root(), mask));
        if (failure != nullptr || connection_->broken()) {
            std::free(failure);
            error = "Lumenveil cannot watch the displays of the X server at " +
                    connection_->displayName() + ".";
            return false;
        }
        readable_ = loop_.watchReadable(
            x.getFileDescriptor(connection_->get()),
            weakly(shared_from_this(), [](X11DisplayWatch& watch) { watch.drain(); }));
        return true;
    }

    void cancel() override {
        readable_.reset();
        quiet_.reset();
    }

private:
    void drain() {
        const xcb::Library& x = connection_->xcb();
        bool changed = false;
        while (xcb_generic_event_t* event = x.pollForEvent(connection_->get())) {
            std::uint8_t type = event->response_type & 0x7f;
            std::uint8_t base = connection_->randrEventBase();
            changed = changed || type == base + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                      type == base + XCB_RANDR_NOTIFY;
            std::free(event);
        }
        if (connection_->broken()) {
            cancel();
            if (onLost_) {
                onLost_("Lumenveil lost its connection to the X server at " +
                        connection_->displayName() + ".");
            }
            return;
        }
        if (!changed) return;
        quiet_ = loop_.postAfter(kQuietSeconds, weakly(shared_from_this(), [](X11DisplayWatch& w) {
                                     w.quiet_.reset();
                                     if (w.onReconfigured_) w.onReconfigured_();
                                 }));
    }

    MainLoop& loop_;
    std::unique_ptr<X11Connection> connection_;
    std::function<void()> onReconfigured_;
    std::function<void(const std::string&)> onLost_;
    TaskHandle readable_;
    TaskHandle quiet_;
};

}  // namespace

TaskHandle watchX11Displays(MainLoop& loop, std::function<void()> onReconfigured,
                            std::function<void(const std::string&)> onLost, std::string& error) {
    std::unique_ptr<X11Connection> connection = X11Connection::open(error);
    if (!connection) return nullptr;
    auto watch = std::make_shared<X11DisplayWatch>(loop, std::move(connection),
                                                   std::move(onReconfigured), std::move(onLost));
    if (!watch->start(error)) return nullptr;
    return watch;
}

}  // namespace lv::x11
