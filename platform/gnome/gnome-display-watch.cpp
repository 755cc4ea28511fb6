/*
 * Turns mutter's display signals into one callback per burst. ReconnectingWatch drives it: connect
 * opens the bus with both matches and hands out its descriptor, and read drains the queue.
 * onSignal runs from within that drain and does no more than raise changed_; once the queue is
 * empty, read either reports the loss or calls changed() once.
 */
#include "platform/gnome/gnome-display-watch.h"

#include <memory>

#include "platform/linux/reconnecting-watch.h"
#include "platform/linux/sd-bus-library.h"

namespace lv::gnome {

namespace {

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
    // With one match missing, some changes would go unnoticed, so either failure gives up the
    // whole connection; closing it also drops a match already added.
    if (!matched) {
        lib->closeUnref(bus);
        return nullptr;
    }
    return bus;
}

class GnomeDisplayWatch : public ReconnectingWatch {
public:
    using ReconnectingWatch::ReconnectingWatch;
    // Once the base destructor runs, virtual calls no longer reach this class, so the bus, which
    // holds a raw pointer to this object, is closed here.
    ~GnomeDisplayWatch() override { disconnect(); }

private:
    int connect(std::string&) override {
        bus_ = openWatched(&GnomeDisplayWatch::onSignal, this);
        return bus_ != nullptr ? sdbus::library()->getFD(bus_) : -1;
    }

    void disconnect() override {
        if (bus_ != nullptr) sdbus::library()->closeUnref(bus_);
        bus_ = nullptr;
    }

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* watch = static_cast<GnomeDisplayWatch*>(userdata);
        const sdbus::Library* lib = sdbus::library();
        const char* name = nullptr;
        // NameOwnerChanged counts only for the display configuration's own name.
        if (lib->messageRead(message, "s", &name) >= 0 && name != nullptr &&
            std::string(name) != "org.gnome.Mutter.DisplayConfig")
            return 0;
        // MonitorsChanged gets here because it carries no string and leaves name null.
        watch->changed_ = true;
        return 0;
    }

    void read() override {
        const sdbus::Library* lib = sdbus::library();
        int r = 0;
        // Three queued signals take three turns here yet lead to one changed(); 0 means the queue
        // is empty.
        while ((r = lib->process(bus_, nullptr)) > 0) {
        }
        if (r < 0) {
            lost("Lumenveil lost its connection to the session bus, where GNOME serves its "
                 "display configuration; it will keep trying to reach it.");
        } else if (changed_) {
            // Cleared first, so that a signal noted while changed() runs is not wiped.
            changed_ = false;
            changed();
        }
    }

    std::string unreachable(const std::string&) const override {
        return "Lumenveil cannot reach the session bus, where GNOME serves its display "
               "configuration; it will keep trying.";
    }

    sd_bus* bus_ = nullptr;
    bool changed_ = false;
};

}  // namespace

TaskHandle watchGnomeDisplays(MainLoop& loop, std::function<void()> onReconfigured,
                              std::function<void(const std::string&)> onLost, std::string& error) {
    error.clear();
    auto watch =
        std::make_shared<GnomeDisplayWatch>(loop, std::move(onReconfigured), std::move(onLost));
    watch->begin();
    return watch;
}

}  // namespace lv::gnome
