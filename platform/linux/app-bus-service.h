#pragma once

// The running app's side of the session bus: it owns the application's name (which is how a
// second instance knows it is second) and hears the notifications posted by the command line.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/runtime/main-loop.h"

#include <systemd/sd-bus.h>

namespace lv {

class AppBusService {
public:
    // Null when no session bus can be reached; its traffic then stops. `loop` must outlive it.
    static std::unique_ptr<AppBusService> connect(MainLoop& loop);
    ~AppBusService();
    AppBusService(const AppBusService&) = delete;
    AppBusService& operator=(const AppBusService&) = delete;

    enum class Claim { owned, takenByAnother, failed };
    // Requests the application's name without queueing for it.
    Claim claimName();

    // Calls `handler` for every notification "<application id>.<word>", until the handle goes.
    TaskHandle observe(const std::string& word, std::function<void()> handler);

private:
    AppBusService(MainLoop& loop, sd_bus* bus);
    static int onPosted(sd_bus_message* message, void* self, sd_bus_error* error);
    void processPending();

    MainLoop& loop_;
    sd_bus* bus_;
    sd_bus_slot* match_ = nullptr;
    TaskHandle watch_;
    std::map<std::string, std::map<int, std::function<void()>>> handlers_;
    int nextHandler_ = 0;
};

// Without a bus, one instance is kept by an advisory lock in the runtime folder, held for the
// life of the process. False when another process holds it.
bool claimInstanceLock();

}  // namespace lv
