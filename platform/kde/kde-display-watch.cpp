#include "platform/kde/kde-display-watch.h"

#include <memory>

#include "platform/kde/kwin-outputs.h"

namespace lv::kde {

namespace {

constexpr double kQuietSeconds = 0.03;
constexpr double kReconnectSeconds = 2.0;

class KdeDisplayWatch : public Cancellable, public std::enable_shared_from_this<KdeDisplayWatch> {
public:
    KdeDisplayWatch(MainLoop& loop, std::function<void()> onReconfigured,
                    std::function<void(const std::string&)> onLost)
        : loop_(loop), onReconfigured_(std::move(onReconfigured)), onLost_(std::move(onLost)) {}

    bool start() {
        std::int32_t error = 0;
        std::string why;
        outputs_ = KWinOutputs::connect(error, why);
        if (!outputs_) return false;
        readable_ = loop_.watchReadable(
            outputs_->fd(), weakly(shared_from_this(), [](KdeDisplayWatch& w) { w.drain(); }));
        return true;
    }

    void cancel() override {
        cancelled_ = true;
        readable_.reset();
        quiet_.reset();
        reconnect_.reset();
        outputs_.reset();
    }

    void unreachable() {
        if (onLost_) {
            onLost_("Lumenveil cannot reach KDE's display configuration on the Wayland "
                    "compositor; it will keep trying.");
        }
        retry();
    }

private:
    void drain() {
        if (!outputs_->readAvailable()) {
            readable_.reset();
            outputs_.reset();
            if (onLost_) {
                onLost_("Lumenveil lost its connection to the Wayland compositor, where KDE "
                        "serves its display configuration; it will keep trying to reach it.");
            }
            retry();
            return;
        }
        if (outputs_->takeChanged()) reconfigured();
    }

    void reconfigured() {
        quiet_ = loop_.postAfter(kQuietSeconds, weakly(shared_from_this(), [](KdeDisplayWatch& w) {
                                     w.quiet_.reset();
                                     if (w.onReconfigured_) w.onReconfigured_();
                                 }));
    }

    void retry() {
        reconnect_ =
            loop_.repeat(kReconnectSeconds, weakly(shared_from_this(), [](KdeDisplayWatch& w) {
                             if (w.cancelled_ || !w.start()) return;
                             w.reconnect_.reset();
                             w.reconfigured();
                         }));
    }

    MainLoop& loop_;
    std::unique_ptr<KWinOutputs> outputs_;
    std::function<void()> onReconfigured_;
    std::function<void(const std::string&)> onLost_;
    TaskHandle readable_;
    TaskHandle quiet_;
    TaskHandle reconnect_;
    bool cancelled_ = false;
};

}  // namespace

TaskHandle watchKdeDisplays(MainLoop& loop, std::function<void()> onReconfigured,
                            std::function<void(const std::string&)> onLost, std::string& error) {
    error.clear();
    auto watch =
        std::make_shared<KdeDisplayWatch>(loop, std::move(onReconfigured), std::move(onLost));
    if (!watch->start()) watch->unreachable();
    return watch;
}

}  // namespace lv::kde
