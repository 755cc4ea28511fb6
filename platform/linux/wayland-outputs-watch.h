#pragma once

// A Wayland display stack's watch: a connection of its own to the compositor's output
// protocol (`Outputs`: connect(), fd(), readAvailable(), takeChanged()), a batch of changes
// reported as one reconfiguration, a lost compositor tried again every few seconds.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/linux/reconnecting-watch.h"

namespace lv {

// What a watch says when the compositor is lost, and when it cannot be reached as it begins.
struct WatchSentences {
    std::string lost;
    std::string unreachable;
};

template <typename Outputs>
class WaylandOutputsWatch : public ReconnectingWatch {
public:
    WaylandOutputsWatch(MainLoop& loop, std::function<void()> onReconfigured,
                        std::function<void(const std::string&)> onLost, WatchSentences sentences)
        : ReconnectingWatch(loop, std::move(onReconfigured), std::move(onLost)),
          sentences_(std::move(sentences)) {}

private:
    int connect(std::string& why) override {
        std::int32_t error = 0;
        outputs_ = Outputs::connect(error, why);
        return outputs_ ? outputs_->fd() : -1;
    }

    void disconnect() override { outputs_.reset(); }

    void read() override {
        if (!outputs_->readAvailable()) {
            lost(sentences_.lost);
        } else if (outputs_->takeChanged()) {
            changed();
        }
    }

    std::string unreachable(const std::string&) const override { return sentences_.unreachable; }

    WatchSentences sentences_;
    std::unique_ptr<Outputs> outputs_;
};

// Starts watching; never null.
template <typename Outputs>
TaskHandle watchWaylandOutputs(MainLoop& loop, std::function<void()> onReconfigured,
                               std::function<void(const std::string&)> onLost,
                               WatchSentences sentences) {
    auto watch = std::make_shared<WaylandOutputsWatch<Outputs>>(
        loop, std::move(onReconfigured), std::move(onLost), std::move(sentences));
    watch->begin();
    return watch;
}

}  // namespace lv
