#include "platform/linux/logind-sleep-watch.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/linux/lid-state.h"
#include "platform/linux/sd-bus-library.h"
#include "platform/rig/rig-watch.h"

namespace lv {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindInterface = "org.freedesktop.login1.Manager";
constexpr const char* kPrepareForSleep = "PrepareForSleep";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kPropertiesChanged = "PropertiesChanged";
constexpr const char* kLidClosed = "LidClosed";
// How often the ACPI lid is read where logind does not say when it changes.
constexpr double kAcpiPollInterval = 2.0;

// Subscribing is a call to the bus; a bus that accepts the connection but never answers must
// not hold up the start of the app for sd-bus's default 25 s.
constexpr std::uint64_t kSubscribeTimeoutUs = 1'000'000;

// One signal of logind's, watched on a connection of its own; `onSignal` reads each message.
class LogindSignalWatch : public Cancellable,
                          public std::enable_shared_from_this<LogindSignalWatch> {
public:
    using Handler = std::function<void(const sdbus::Library&, sd_bus_message*)>;

    LogindSignalWatch(const sdbus::Library& sd, sd_bus* bus, Handler onSignal)
        : sd_(sd), bus_(bus), onSignal_(std::move(onSignal)) {}

    ~LogindSignalWatch() override { close(); }

    bool subscribe(const char* interface, const char* member) {
        return sd_.matchSignal(bus_, &slot_, kLogindName, kLogindPath, interface, member,
                               &LogindSignalWatch::onSignal, this) >= 0;
    }

    void start(MainLoop& loop) {
        auto drain = weakly(shared_from_this(), [](LogindSignalWatch& watch) { watch.drain(); });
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
        auto* watch = static_cast<LogindSignalWatch*>(userData);
        if (!watch->cancelled_) watch->onSignal_(watch->sd_, message);
        return 0;
    }

    void drain() {
        if (bus_ == nullptr) return;
        std::shared_ptr<LogindSignalWatch> keep = shared_from_this();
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
    Handler onSignal_;
    TaskHandle readable_;
    bool processing_ = false;
    bool cancelled_ = false;
};

// Watches one of logind's signals on a system bus connection of its own; null when there is no
// system bus (or libsystemd is missing).
TaskHandle watchLogindSignal(MainLoop& loop, const char* interface, const char* member,
                             LogindSignalWatch::Handler onSignal) {
    const sdbus::Library* sd = sdbus::library();
    if (sd == nullptr) return nullptr;
    sd_bus* bus = nullptr;
    if (sd->openSystem(&bus) < 0) return nullptr;
    sd->setMethodCallTimeout(bus, kSubscribeTimeoutUs);
    auto watch = std::make_shared<LogindSignalWatch>(*sd, bus, std::move(onSignal));
    if (!watch->subscribe(interface, member)) return nullptr;
    watch->start(loop);
    return watch;
}

// Whether a PropertiesChanged of logind's manager names LidClosed, changed or invalidated.
bool namesLidClosed(const sdbus::Library& sd, sd_bus_message* message) {
    const char* interface = nullptr;
    if (sd.messageRead(message, "s", &interface) < 0 || interface == nullptr ||
        std::strcmp(interface, kLogindInterface) != 0) {
        return false;
    }
    bool named = false;
    if (sd.enterContainer(message, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) return false;
    while (sd.enterContainer(message, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* name = nullptr;
        if (sd.messageRead(message, "s", &name) < 0) return named;
        named = named || (name != nullptr && std::strcmp(name, kLidClosed) == 0);
        if (sd.skip(message, "v") < 0 || sd.exitContainer(message) < 0) return named;
    }
    if (sd.exitContainer(message) < 0) return named;
    if (sd.enterContainer(message, SD_BUS_TYPE_ARRAY, "s") <= 0) return named;
    const char* invalidated = nullptr;
    while (sd.messageRead(message, "s", &invalidated) > 0) {
        named = named || (invalidated != nullptr && std::strcmp(invalidated, kLidClosed) == 0);
    }
    return named;
}

// Reads the ACPI lid every few seconds where logind cannot be asked, and says when it changed.
class AcpiLidPoll : public Cancellable {
public:
    AcpiLidPoll(MainLoop& loop, std::function<void()> onChange)
        : last_(readAcpiLidClosed()), onChange_(std::move(onChange)) {
        timer_ = loop.repeat(kAcpiPollInterval, [this] {
            int now = readAcpiLidClosed();
            if (now == last_) return;
            last_ = now;
            onChange_();
        });
    }
    void cancel() override {
        if (timer_) timer_->cancel();
        timer_.reset();
    }

private:
    int last_;
    std::function<void()> onChange_;
    TaskHandle timer_;
};

}  // namespace

TaskHandle watchLogindSleep(MainLoop& loop, std::function<void()> willSleep,
                            std::function<void()> didWake) {
    return watchLogindSignal(loop, kLogindInterface, kPrepareForSleep,
                             [willSleep = std::move(willSleep), didWake = std::move(didWake)](
                                 const sdbus::Library& sd, sd_bus_message* message) {
                                 int sleeping = 0;
                                 if (sd.messageRead(message, "b", &sleeping) < 0) return;
                                 const std::function<void()>& callback =
                                     sleeping != 0 ? willSleep : didWake;
                                 if (callback) callback();
                             });
}

TaskHandle watchLid(MainLoop& loop, std::function<void()> onChange) {
    TaskHandle logind =
        watchLogindSignal(loop, kPropertiesInterface, kPropertiesChanged,
                          [onChange](const sdbus::Library& sd, sd_bus_message* message) {
                              if (namesLidClosed(sd, message)) onChange();
                          });
    // Without a system bus nothing would tell of the lid; with one but no logind on it, the
    // ACPI lid is read as well (a lid read falls back to it the same way).
    if (logind && readLogindLidClosed() != -1) return logind;
    return std::make_shared<HandleGroup>(std::vector<TaskHandle>{
        std::move(logind), std::make_shared<AcpiLidPoll>(loop, std::move(onChange))});
}

TaskHandle watchPowerEvents(MainLoop& loop, const std::string& rigPath,
                            std::function<void()> willSleep, std::function<void()> didWake) {
    auto group = std::make_shared<HandleGroup>(std::vector<TaskHandle>{
        watchLogindSleep(loop, willSleep, didWake),
        rigPath.empty() ? nullptr : rig::watchRigPower(loop, rigPath, willSleep, didWake)});
    if (group->empty()) return nullptr;
    return group;
}

}  // namespace lv
