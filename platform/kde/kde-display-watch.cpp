/*
 * Turns one KWinOutputs connection into the hooks its base class declares: connect opens it and
 * gives out the descriptor to wait on, read takes in events and reports a loss or a change, and
 * disconnect closes it. The factory at the end begins the watch before handing it out.
 */
#include "platform/kde/kde-display-watch.h"

#include <memory>

#include "platform/kde/kwin-outputs.h"
#include "platform/linux/reconnecting-watch.h"

namespace lv::kde {

namespace {

class KdeDisplayWatch : public ReconnectingWatch {
public:
    using ReconnectingWatch::ReconnectingWatch;

private:
    int connect(std::string& why) override {
        std::int32_t error = 0;
        outputs_ = KWinOutputs::connect(error, why);
        return outputs_ ? outputs_->fd() : -1;
    }

    void disconnect() override { outputs_.reset(); }

    // Loss is tested first, as a failed connection brings no more events. Several events taken in
    // by one read make one changed() call, because takeChanged() clears the flag.
    void read() override {
        if (!outputs_->readAvailable()) {
            lost("Lumenveil lost its connection to the Wayland compositor, where KDE serves its "
                 "display configuration; it will keep trying to reach it.");
        } else if (outputs_->takeChanged()) {
            changed();
        }
    }

    std::string unreachable(const std::string&) const override {
        return "Lumenveil cannot reach KDE's display configuration on the Wayland compositor; it "
               "will keep trying.";
    }

    std::unique_ptr<KWinOutputs> outputs_;
};

}  // namespace

TaskHandle watchKdeDisplays(MainLoop& loop, std::function<void()> onReconfigured,
                            std::function<void(const std::string&)> onLost, std::string& error) {
    error.clear();
    auto watch =
        std::make_shared<KdeDisplayWatch>(loop, std::move(onReconfigured), std::move(onLost));
    watch->begin();
    return watch;
}

}  // namespace lv::kde
