#include "platform/gnome/gnome-display-watch.h"

#include <memory>

#include "platform/linux/sd-bus-library.h"

namespace lv::gnome {

namespace {

constexpr double kQuietSeconds = 0.03;
constexpr double kReconnectSeconds = 2.0;

// A session bus connection with the two matches in place, or null.
sd_bus* openWatched(sd_bus_message_handler_t handler, void* userdata) {
    const sdbus::Library* lib = sdbus::library();
    if (lib == nullptr) return nullptr;
    sd_bus* bus = nullptr;
    if (lib->openUser(&bus) < 0) return nullptr;
    const bool matched =
        lib->matchSignal(bus, nullptr, nullptr, "/org/gnome/Mutter/DisplayConfig",
                         "org.gnome.Mutter.DisplayConfig", "MonitorsChanged", handler,
                         userdata) >= 0 &&
        lib->matchSignal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameOwnerChanged", handler, userdata) >= 0;
    if (!matched) {
        lib->closeUnref(bus);
        return nullptr;
    }
    return bus;
}

class GnomeDisplayWatch : public Cancellable,
                          public std::enable_shared_from_this<GnomeDisplayWatch> {
public:
    GnomeDisplayWatch(MainLoop& loop, std::function<void()> onReconfigured,
                      std::function<void(const std::string&)> onLost)
        : loop_(loop), onReconfigured_(std::move(onReconfigured)), onLost_(std::move(onLost)) {}

    ~GnomeDisplayWatch() override { close(); }

    bool start() {
        bus_ = openWatched(&GnomeDisplayWatch::onSignal, this);
        if (bus_ == nullptr) return false;
        readable_ = loop_.watchReadable(
            sdbus::library()->getFD(bus_),
            weakly(shared_from_this(), [](GnomeDisplayWatch& watch) { watch.drain(); }));
        drain();  // what arrived while the matches were being made
        return true;
    }

    void cancel() override {
        cancelled_ = true;
        readable_.reset();
        quiet_.reset();
        reconnect_.reset();
        close();
    }

    void unreachable() {
        if (onLost_) {
            onLost_(
                "Lumenveil cannot reach the session bus, where GNOME serves its display "
                "configuration; it will keep trying.");
        }
        retry();
    }

private:
    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* watch = static_cast<GnomeDisplayWatch*>(userdata);
        const sdbus::Library* lib = sdbus::library();
        const char* name = nullptr;
        // NameOwnerChanged counts only for the display configuration's own name.
        if (lib->messageRead(message, "s", &name) >= 0 && name != nullptr &&
            std::string(name) != "org.gnome.Mutter.DisplayConfig")
            return 0;
        watch->changed_ = true;
        return 0;
    }

    void drain() {
        const sdbus::Library* lib = sdbus::library();
        int r = 0;
        while ((r = lib->process(bus_, nullptr)) > 0) {
        }
        if (r < 0) {
            lost();
            return;
        }
        if (changed_) {
            changed_ = false;
            reconfigured();
        }
    }

    void reconfigured() {
        quiet_ =
            loop_.postAfter(kQuietSeconds, weakly(shared_from_this(), [](GnomeDisplayWatch& w) {
                                w.quiet_.reset();
                                if (w.onReconfigured_) w.onReconfigured_();
                            }));
    }

    void lost() {
        readable_.reset();
        close();
        if (onLost_) {
            onLost_(
                "Lumenveil lost its connection to the session bus, where GNOME serves its "
                "display configuration; it will keep trying to reach it.");
        }
        retry();
    }

    void retry() {
        reconnect_ =
            loop_.repeat(kReconnectSeconds, weakly(shared_from_this(), [](GnomeDisplayWatch& w) {
                             if (w.cancelled_ || !w.start()) return;
                             w.reconnect_.reset();
                             w.reconfigured();
                         }));
    }

    void close() {
        if (bus_ != nullptr) sdbus::library()->closeUnref(bus_);
        bus_ = nullptr;
    }

    MainLoop& loop_;
    sd_bus* bus_ = nullptr;
    std::function<void()> onReconfigured_;
    std::function<void(const std::string&)> onLost_;
    TaskHandle readable_;
    TaskHandle quiet_;
    TaskHandle reconnect_;
    bool changed_ = false;
    bool cancelled_ = false;
};

}  // namespace

TaskHandle watchGnomeDisplays(MainLoop& loop, std::function<void()> onReconfigured,
                              std::function<void(const std::string&)> onLost, std::string& error) {
    error.clear();
    auto watch =
        std::make_shared<GnomeDisplayWatch>(loop, std::move(onReconfigured), std::move(onLost));
    if (!watch->start()) watch->unreachable();
    return watch;
}

}  // namespace lv::gnome
