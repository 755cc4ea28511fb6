#pragma once

// What every real stack's display watch shares: a connection of the watch's own, read on the
// main loop; a burst of changes reported as one reconfiguration once it has been quiet for a
// moment; a connection that cannot be made, or is lost, said once and tried again every few
// seconds, a connection that is back counting as a reconfiguration. A stack says how to
// connect, how to read, and its sentences.

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/main-loop.h"

namespace lv {

class ReconnectingWatch : public Cancellable,
                          public std::enable_shared_from_this<ReconnectingWatch> {
public:
    ReconnectingWatch(MainLoop& loop, std::function<void()> onReconfigured,
                      std::function<void(const std::string&)> onLost);

    // Connects, or says why it cannot and keeps trying. Call once, on a shared_ptr.
    void begin();
    void cancel() override;

protected:
    // Opens the connection: the descriptor to watch, or -1 with the reason in `why`.
    virtual int connect(std::string& why) = 0;
    virtual void disconnect() = 0;
    // Reads what arrived, then calls changed() or lost() as it found.
    virtual void read() = 0;
    // The sentence for a connection that cannot be made as the watch begins.
    virtual std::string unreachable(const std::string& why) const = 0;

    void changed();
    void lost(const std::string& sentence);

private:
    bool open(std::string& why);
    void retry();

    MainLoop& loop_;
    std::function<void()> onReconfigured_;
    std::function<void(const std::string&)> onLost_;
    TaskHandle readable_;
    TaskHandle quiet_;
    TaskHandle reconnect_;
    bool cancelled_ = false;
};

}  // namespace lv
