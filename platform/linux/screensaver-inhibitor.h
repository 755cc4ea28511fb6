#pragma once

// Keep Screen On through the desktop's org.freedesktop.ScreenSaver service on the session bus:
// Inhibit(application, reason) gives a cookie, UnInhibit(cookie) gives it back. Where that
// service is missing, GNOME's session manager (org.gnome.SessionManager) is asked for the same
// with its idle inhibition; where neither is, a fallback (a Wayland compositor's idle
// inhibition). Desktops drop an inhibition when the connection that made it closes, so the
// connection is kept open.

#include <memory>
#include <set>

#include "keepawake/keep-awake.h"

struct sd_bus_message;

namespace lv {

class SessionBus;

// Statuses carried by the failures (the desktop has no numeric codes of its own):
//   0xe0db0001  no session bus could be reached
//   0xe0db0002  no screen saver service on the bus (ServiceUnknown, NameHasNoOwner)
//   0xe0db0003  the service refused (AccessDenied, AuthFailed)
//   0xe0db0004  the service did not answer (NoReply, Timeout)
//   0xe0db0005  the service does not offer the call (UnknownMethod, UnknownInterface,
//               UnknownObject)
//   0xe0db0006  the service rejected the arguments (InvalidArgs): on release, an unknown cookie
//   0xe0db00ff  any other error, or a reply without a cookie
class ScreenSaverInhibitor : public KeepAwakeAssertionBackend {
public:
    // `fallback` is asked when neither service is there (nor a session bus), and its failure
    // is the one reported.
    explicit ScreenSaverInhibitor(std::shared_ptr<KeepAwakeAssertionBackend> fallback = nullptr);
    ~ScreenSaverInhibitor() override;

    std::uint32_t acquire() override;
    // A cookie the service no longer knows, or a service that has gone, counts as released.
    void release(std::uint32_t cookie) override;

private:
    // Calls a method of the screen saver service, or of GNOME's session manager; 0 or the
    // failure's status.
    template <typename... Arguments>
    std::uint32_t call(bool gnome, const char* method, sd_bus_message** reply,
                       const char* signature, Arguments... arguments);

    std::unique_ptr<SessionBus> bus_;
    std::set<std::uint32_t> gnomeCookies_;  // the inhibitions GNOME's session manager holds
    std::shared_ptr<KeepAwakeAssertionBackend> fallback_;
    std::set<std::uint32_t> fallbackIDs_;  // the IDs handed out for the fallback's
};

inline constexpr const char* kInhibitApplication = "Lumenveil";
inline constexpr const char* kInhibitReason = "Lumenveil \u2014 Keep Screen On Indefinitely";

}  // namespace lv
