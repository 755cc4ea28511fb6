#include "platform/linux/reconnecting-watch.h"

namespace lv {

namespace {

// Long enough to gather one switch's notifications, short beside the 0.75 s a plug may take.
constexpr double kQuietSeconds = 0.03;
constexpr double kReconnectSeconds = 2.0;

}  // namespace

ReconnectingWatch::ReconnectingWatch(MainLoop& loop, std::function<void()> onReconfigured,
                                     std::function<void(const std::string&)> onLost)
    : loop_(loop), onReconfigured_(std::move(onReconfigured)), onLost_(std::move(onLost)) {}

void ReconnectingWatch::begin() {
    std::string why;
    if (open(why)) return;
    if (onLost_) onLost_(unreachable(why));
    retry();
}

void ReconnectingWatch::cancel() {
    cancelled_ = true;
    readable_.reset();
    quiet_.reset();
    reconnect_.reset();
    disconnect();
}

bool ReconnectingWatch::open(std::string& why) {
    const int fd = connect(why);
    if (fd < 0) return false;
    readable_ = loop_.watchReadable(fd, weakly(shared_from_this(),
                                               [](ReconnectingWatch& w) { w.read(); }));
    // What arrived while the connection was being made may wait in its queue, which no
    // readable descriptor announces.
    loop_.post(weakly(shared_from_this(), [](ReconnectingWatch& w) {
        if (w.readable_) w.read();
    }));
    return true;
}

// Each change moves the report a little later.
void ReconnectingWatch::changed() {
    quiet_ = loop_.postAfter(kQuietSeconds, weakly(shared_from_this(), [](ReconnectingWatch& w) {
                                 w.quiet_.reset();
                                 if (w.onReconfigured_) w.onReconfigured_();
                             }));
}

void ReconnectingWatch::lost(const std::string& sentence) {
    // A closed connection stays readable for ever: stop watching it.
    readable_.reset();
    disconnect();
    if (onLost_) onLost_(sentence);
    retry();
}

void ReconnectingWatch::retry() {
    reconnect_ =
        loop_.repeat(kReconnectSeconds, weakly(shared_from_this(), [](ReconnectingWatch& w) {
                         std::string ignored;
                         if (w.cancelled_ || !w.open(ignored)) return;
                         w.reconnect_.reset();
                         w.changed();
                     }));
}

}  // namespace lv
