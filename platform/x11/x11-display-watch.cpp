/*
 * Reports changes of the X server's display setup, and the loss of the server itself, through two
 * callbacks. openWatched makes a connection that has asked for RandR's events; X11DisplayWatch
 * hands its descriptor to ReconnectingWatch and supplies the steps for opening, draining and
 * closing it. The connection is null until connect succeeds and again after disconnect, so read
 * needs a successful connect before it.
 */
#include "platform/x11/x11-display-watch.h"

#include <cstdlib>
#include <memory>

#include "platform/linux/reconnecting-watch.h"
#include "platform/x11/x11-connection.h"

namespace lv::x11 {

namespace {

// A connection that receives RandR's change notifications, or null with the reason.
std::unique_ptr<X11Connection> openWatched(std::string& error) {
    std::unique_ptr<X11Connection> connection = X11Connection::open(error);
    if (!connection) return nullptr;
    const xcb::Library& x = connection->xcb();
    const std::uint16_t mask =
        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
        XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY;
    // The checked form waits for the server's answer, so a refusal shows up here and not later as
    // a stray event. A null result alone does not prove success, as a connection that died
    // meanwhile can give null too.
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

class X11DisplayWatch : public ReconnectingWatch {
public:
    using ReconnectingWatch::ReconnectingWatch;

private:
    int connect(std::string& why) override {
        connection_ = openWatched(why);
        return connection_ ? connection_->xcb().getFileDescriptor(connection_->get()) : -1;
    }

    void disconnect() override { connection_.reset(); }

    void read() override {
        const xcb::Library& x = connection_->xcb();
        bool changedNow = false;
        // Emptied completely: xcb moves events from the socket into its own queue, and those left
        // there would not make the descriptor readable again.
        while (xcb_generic_event_t* event = x.pollForEvent(connection_->get())) {
            // The top bit only marks events sent by another client.
            std::uint8_t type = event->response_type & 0x7f;
            std::uint8_t base = connection_->randrEventBase();
            // The server assigns the base when it starts: with base 89, a screen change is 89 and
            // the CRTC, output and property notices share 90.
            changedNow = changedNow || type == base + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                         type == base + XCB_RANDR_NOTIFY;
            std::free(event);
        }
        // A loss takes precedence over changes read just before it.
        if (connection_->broken()) {
            lost("Lumenveil lost its connection to the X server at " +
                 connection_->displayName() + "; it will keep trying to reach it.");
        } else if (changedNow) {
            changed();
        }
    }

    std::string unreachable(const std::string& why) const override {
        std::string sentence = why;
        if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
        return sentence + "; it will keep trying.";
    }

    std::unique_ptr<X11Connection> connection_;
};

}  // namespace

TaskHandle watchX11Displays(MainLoop& loop, std::function<void()> onReconfigured,
                            std::function<void(const std::string&)> onLost, std::string& error) {
    error.clear();
    auto watch =
        std::make_shared<X11DisplayWatch>(loop, std::move(onReconfigured), std::move(onLost));
    watch->begin();
    return watch;
}

}  // namespace lv::x11
