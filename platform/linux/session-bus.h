#pragma once

// The user's session bus as the notification channel between Lumenveil processes. A
// notification "<application id>.<word>" is a broadcast signal Posted(s name) on
// /org/lumenveil/Lumenveil, interface org.lumenveil.Lumenveil.Notifications; the running app
// owns the well-known name org.lumenveil.Lumenveil.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

struct sd_bus;

namespace lv {

inline constexpr const char* kNotificationPath = "/org/lumenveil/Lumenveil";
inline constexpr const char* kNotificationInterface = "org.lumenveil.Lumenveil.Notifications";
inline constexpr const char* kNotificationMember = "Posted";

class SessionBus {
public:
    // Null when no session bus can be reached (or libsystemd is missing).
    static std::unique_ptr<SessionBus> connect();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The PID of the process owning `name`, when someone owns it.
    std::optional<pid_t> ownerPID(const std::string& name);

    // Broadcasts the notification and waits until it has left this process.
    bool post(const std::string& notification);

    sd_bus* raw() const { return bus_; }
    // Hands the connection over to the caller, who closes it.
    sd_bus* release() { return std::exchange(bus_, nullptr); }

private:
    explicit SessionBus(sd_bus* bus) : bus_(bus) {}
    sd_bus* bus_;
};

}  // namespace lv
