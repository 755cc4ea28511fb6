#include "platform/x11/x11-display-watch.h"

#include <cstdlib>
#include <memory>

#include "platform/x11/x11-connection.h"

namespace lv::x11 {

namespace {

// Long enough to gather one switch's notifications, short beside the 0.75 s a plug may take.
constexpr double kQuietSeconds = 0.03;
constexpr double kReconnectSeconds = 2.0;

// A connection that receives RandR's change notifications, or null with the reason.
std::unique_ptr<X11Connection> openWatched(std::string& error) {
    std::unique_ptr<X11Connection> connection = X11Connection::open(error);
    if (!connection) return nullptr;
    const xcb::Library& x = connection->xcb();
    const std::uint16_t mask =
        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
        XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY;
    xcb_generic_error_t* failure = x.requestCheck(
        connection->get(), x.selectInputChecked(connection->get(), connection->root(), mask));
    if (failure != nullptr || connection->broken()) {
        std::free(failure);
        error = "Lumenveil cannot watch the displays of the X server at " +
                connection->displayName() + ".";
        return nullptr;
    }
    return connection;
}

class X11DisplayWatch : public Cancellable, public std::enable_shared_from_this<X11DisplayWatch> {
public:
    X11DisplayWatch(MainLoop& loop, std::function<void()> onReconfigured,
                    std::function<void(const std::string&)> onLost)
        : loop_(loop), onReconfigured_(std::move(onReconfigured)), onLost_(std::move(onLost)) {}

    void start(std::unique_ptr<X11Connection> connection) {
        connection_ = std::move(connection);
        readable_ = loop_.watchReadable(
            connection_->xcb().getFileDescriptor(connection_->get()),
            weakly(shared_from_this(), [](X11DisplayWatch& watch) { watch.drain(); }));
    }

    void cancel() override {
        cancelled_ = true;
        readable_.reset();
        quiet_.reset();
        reconnect_.reset();
    }

    // The server cannot be reached as the watch begins: said once, then tried again as after
    // a loss.
    void unreachable(const std::string& why) {
        std::string sentence = why;
        if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
        if (onLost_) onLost_(sentence + "; it will keep trying.");
        retry();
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
            lost();
            return;
        }
        if (changed) reconfigured();
    }

    // One reconfiguration per burst: each notification moves the report a little later.
    void reconfigured() {
        quiet_ = loop_.postAfter(kQuietSeconds, weakly(shared_from_this(), [](X11DisplayWatch& w) {
                                     w.quiet_.reset();
                                     if (w.onReconfigured_) w.onReconfigured_();
                                 }));
    }

    // Said once; the watch then tries the display again every few seconds, and a server that
    // is back counts as a reconfiguration.
    void lost() {
        readable_.reset();
        if (onLost_) {
            onLost_("Lumenveil lost its connection to the X server at " +
                    connection_->displayName() + "; it will keep trying to reach it.");
        }
        retry();
    }

    void retry() {
        reconnect_ =
            loop_.repeat(kReconnectSeconds, weakly(shared_from_this(), [](X11DisplayWatch& w) {
                             std::string ignored;
                             std::unique_ptr<X11Connection> fresh = openWatched(ignored);
                             if (!fresh || w.cancelled_) return;
                             w.reconnect_.reset();
                             w.start(std::move(fresh));
                             w.reconfigured();
                         }));
    }

    MainLoop& loop_;
    std::unique_ptr<X11Connection> connection_;
    std::function<void()> onReconfigured_;
    std::function<void(const std::string&)> onLost_;
    TaskHandle readable_;
    TaskHandle quiet_;
    TaskHandle reconnect_;
    bool cancelled_ = false;
};

}  // namespace

TaskHandle watchX11Displays(MainLoop& loop, std::function<void()> onReconfigured,
                            std::function<void(const std::string&)> onLost, std::string& error) {
    error.clear();
    auto watch =
        std::make_shared<X11DisplayWatch>(loop, std::move(onReconfigured), std::move(onLost));
    std::string why;
    if (std::unique_ptr<X11Connection> connection = openWatched(why)) {
        watch->start(std::move(connection));
    } else {
        watch->unreachable(why);
    }
    return watch;
}

}  // namespace lv::x11
