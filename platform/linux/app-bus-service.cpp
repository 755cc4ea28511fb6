/*
 * Keeps the running app on the session bus: it claims the application's name and passes posted
 * notifications to the handlers that observe() registered. connect() takes over a bus connection,
 * subscribes to the signal and has the main loop call processPending() when the descriptor is
 * readable; sd-bus then calls onPosted(), which looks the name up in handlers_. The instance lock
 * at the end needs no bus.
 */
#include "platform/linux/app-bus-service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/sd-bus-library.h"
#include "platform/linux/session-bus.h"
#include "platform/runtime/application-id.h"
#include "platform/runtime/paths.h"

namespace lv {

namespace {

class ObserverHandle : public Cancellable {
public:
    explicit ObserverHandle(std::function<void()> remove) : remove_(std::move(remove)) {}
    ~ObserverHandle() override { cancel(); }
    void cancel() override {
        // The stored function is emptied before it runs, so a second cancel(), or the destructor
        // after one, does nothing.
        if (remove_) std::exchange(remove_, nullptr)();
    }

private:
    std::function<void()> remove_;
};

}  // namespace

std::unique_ptr<AppBusService> AppBusService::connect(MainLoop& loop) {
    const sdbus::Library* sd = sdbus::library();
    std::unique_ptr<SessionBus> session = SessionBus::connect();
    if (sd == nullptr || !session) return nullptr;
    // Take over the connection that SessionBus checked for us.
    sd_bus* bus = session->release();
    std::unique_ptr<AppBusService> service(new AppBusService(loop, bus));
    // sd-bus keeps this raw pointer for its callbacks, so the service must stay at one address. On
    // failure the unique_ptr destroys it, which also closes the bus.
    if (sd->matchSignal(bus, &service->match_, nullptr, kNotificationPath, kNotificationInterface,
                        kNotificationMember, &AppBusService::onPosted, service.get()) < 0) {
        return nullptr;
    }
    service->watch_ =
        loop.watchReadable(sd->getFD(bus), [raw = service.get()] { raw->processPending(); });
    return service;
}

AppBusService::AppBusService(MainLoop& loop, sd_bus* bus) : loop_(loop), bus_(bus) {}

AppBusService::~AppBusService() {
    // The watch goes first, so the loop cannot call into a service whose connection is being
    // closed.
    watch_.reset();
    const sdbus::Library* sd = sdbus::library();
    if (match_ != nullptr) sd->slotUnref(match_);
    sd->closeUnref(bus_);
}

AppBusService::Claim AppBusService::claimName() {
    int claimed = sdbus::library()->requestName(bus_, kApplicationID, 0);
    if (claimed >= 0) return Claim::owned;
    return claimed == -EEXIST ? Claim::takenByAnother : Claim::failed;
}

TaskHandle AppBusService::observe(const std::string& word, std::function<void()> handler) {
    const std::string name = std::string(kApplicationID) + "." + word;
    int id = nextHandler_++;
    handlers_[name][id] = std::move(handler);
    // The handle refers back to this service, so it has to go before the service does.
    return std::make_shared<ObserverHandle>([this, name, id] { handlers_[name].erase(id); });
}

int AppBusService::onPosted(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* service = static_cast<AppBusService*>(self);
    const char* name = nullptr;
    if (sdbus::library()->messageRead(message, "s", &name) < 0 || name == nullptr) return 0;
    auto found = service->handlers_.find(name);
    if (found == service->handlers_.end()) return 0;
    // Copied: a handler may add or remove observers.
    std::map<int, std::function<void()>> handlers = found->second;
    // An observer removed by an earlier handler in this round still runs, since the copy holds it.
    for (auto& [id, handler] : handlers) handler();
    return 0;
}

void AppBusService::processPending() {
    const sdbus::Library* sd = sdbus::library();
    // Drains everything: sd-bus may already have read several messages into its own queue, and
    // those would not make the descriptor readable again.
    while (sd->process(bus_, nullptr) > 0) {
    }
}

bool claimInstanceLock() {
    const std::string path =
        runtimeDirectory() + "/lumenveil-" + std::to_string(::getuid()) + ".instance.lock";
    // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep
    // it held after this process ends.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // cannot tell: better one app too many than none
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and locked, for the life of the process
}

}  // namespace lv
