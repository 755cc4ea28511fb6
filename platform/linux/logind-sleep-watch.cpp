#include "platform/linux/logind-sleep-watch.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/linux/sd-bus-library.h"
#include "platform/rig/rig-watch.h"

namespace lv {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindInterface = "org.freedesktop.login1.Manager";
constexpr const char* kPrepareForSleep = "PrepareForSleep";

// Subscribing is a call to the bus; a bus that accepts the connection but never answers must
// not hold up the start of the app for sd-bus's default 25 s.
constexpr std::uint64_t kSubscribeTimeoutUs = 1'000'000;

class LogindSleepWatch : public Cancellable, public std::enable_shared_from_this<LogindSleepWatch> {
public:
    LogindSleepWatch(const sdbus::Library& sd, sd_bus* bus, std::function<void()> willSleep,
                     std::function<void()> didWake)
        : sd_(sd), bus_(bus), willSleep_(std::move(willSleep)), didWake_(std::move(didWake)) {}

    ~LogindSleepWatch() override { close(); }

    bool subscribe() {
        return sd_.matchSignal(bus_, &slot_, kLogindName, kLogindPath, kLogindInterface,
                               kPrepareForSleep, &LogindSleepWatch::onSignal, this) >= 0;
    }

    void start(MainLoop& loop) {
        auto drain = weakly(shared_from_this(), [](LogindSleepWatch& watch) { watch.drain(); });
        readable_ = loop.watchReadable(sd_.getFD(bus_), drain);
        // Subscribing talked to the bus, and whatever came in meanwhile is already read.
        loop.post(drain);
    }

    void cancel() override {
        if (readable_) readable_->cancel();
        readable_.reset();
        cancelled_ = true;
        // Never close the connection under sd_bus_process; drain() closes it when done.
        if (!processing_) close();
    }

private:
    static int onSignal(sd_bus_message* message, void* userData, sd_bus_error* /*error*/) {
        auto* watch = static_cast<LogindSleepWatch*>(userData);
        int sleeping = 0;
        if (watch->sd_.messageRead(message, "b", &sleeping) < 0) return 0;
        watch->signalled(sleeping != 0);
        return 0;
    }

    void signalled(bool sleeping) {
        if (cancelled_) return;
        const std::function<void()>& callback = sleeping ? willSleep_ : didWake_;
        if (callback) callback();
    }

    void drain() {
        if (bus_ == nullptr) return;
        std::shared_ptr<LogindSleepWatch> keep = shared_from_this();
        processing_ = true;
        int processed = 0;
        do {
            processed = sd_.process(bus_, nullptr);
        } while (processed > 0 && !cancelled_);
        processing_ = false;
        // A connection the bus dropped stays dropped: stop watching a descriptor that would
        // report readable for ever.
        if (processed < 0 && readable_) {
            readable_->cancel();
            readable_.reset();
        }
        if (cancelled_ || processed < 0) close();
    }

    void close() {
        if (slot_ != nullptr) sd_.slotUnref(slot_);
        slot_ = nullptr;
        if (bus_ != nullptr) sd_.closeUnref(bus_);
        bus_ = nullptr;
    }

    const sdbus::Library& sd_;
    sd_bus* bus_;
    sd_bus_slot* slot_ = nullptr;
    std::function<void()> willSleep_;
    std::function<void()> didWake_;
    TaskHandle readable_;
    bool processing_ = false;
    bool cancelled_ = false;
};

// Several handles as one.
class HandleGroup : public Cancellable {
public:
    explicit HandleGroup(std::vector<TaskHandle> handles) : handles_(std::move(handles)) {}

    void cancel() override {
        for (const TaskHandle& handle : handles_) handle->cancel();
        handles_.clear();
    }

private:
    std::vector<TaskHandle> handles_;
};

}  // namespace

TaskHandle watchLogindSleep(MainLoop& loop, std::function<void()> willSleep,
                            std::function<void()> didWake) {
    const sdbus::Library* sd = sdbus::library();
    if (sd == nullptr) return nullptr;
    sd_bus* bus = nullptr;
    if (sd->openSystem(&bus) < 0) return nullptr;
    sd->setMethodCallTimeout(bus, kSubscribeTimeoutUs);
    auto watch =
        std::make_shared<LogindSleepWatch>(*sd, bus, std::move(willSleep), std::move(didWake));
    if (!watch->subscribe()) return nullptr;
    watch->start(loop);
    return watch;
}

TaskHandle watchPowerEvents(MainLoop& loop, const std::string& rigPath,
                            std::function<void()> willSleep, std::function<void()> didWake) {
    std::vector<TaskHandle> handles;
    for (TaskHandle handle : {watchLogindSleep(loop, willSleep, didWake),
                              rigPath.empty() ? nullptr
                                              : rig::watchRigPower(loop, rigPath, willSleep, didWake)}) {
        if (handle) handles.push_back(std::move(handle));
    }
    if (handles.empty()) return nullptr;
    return std::make_shared<HandleGroup>(std::move(handles));
}

}  // namespace lv
