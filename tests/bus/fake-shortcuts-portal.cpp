// Stands in for the desktop portal's global shortcuts on a (private) session bus, written from
// the portal's published interface (org.freedesktop.portal.GlobalShortcuts, version 1):
//
//   fake-shortcuts-portal [--no-global-shortcuts] [--decline]
//
// It owns org.freedesktop.portal.Desktop and serves /org/freedesktop/portal/desktop with
// CreateSession(a{sv}) and BindShortcuts(o, a(sa{sv}), s, a{sv}), each answered with a request
// path whose Response(u, a{sv}) signal follows the reply, as the portal does (the session
// handle comes as a string, as xdg-desktop-portal sends it); sessions answer
// org.freedesktop.portal.Session.Close. --no-global-shortcuts owns the name without the
// interface, as a desktop whose portal lacks it; --decline answers every binding with response
// 1, as when the user declines the desktop's dialog.
//
// It prints "ready", then a line per event: "bound <id>=<trigger> ..." for a binding (in the
// order given), "closed <id> ..." when a session with bound shortcuts is closed or its client
// leaves the bus. One command a line on standard input:
//
//   press ID     Activated then Deactivated for the session that bound ID   -> "ok"
//
// The end of standard input ends it (status 0). Bad options: status 2; no bus or no name: 1.

#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bus/command-lines.h"

namespace {

using lv::test::say;

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kUsage = "Expected: fake-shortcuts-portal [--no-global-shortcuts] [--decline]";

struct PortalSession {
    std::string owner;  // the client's unique name
    std::vector<std::string> ids;
    sd_bus_slot* slot = nullptr;
};

struct Portal {
    sd_bus* bus = nullptr;
    sd_event* loop = nullptr;
    bool decline = false;
    std::map<std::string, PortalSession> sessions;  // by path
    std::string pending;

    Portal() = default;
    Portal(const Portal&) = delete;
    Portal& operator=(const Portal&) = delete;
    ~Portal() {
        for (auto& [path, session] : sessions) sd_bus_slot_unref(session.slot);
        sd_bus_flush_close_unref(bus);
        sd_event_unref(loop);
    }
};

int fail(const char* what, int error) {
    std::fprintf(stderr, "fake-shortcuts-portal: %s: %s.\n", what, std::strerror(-error));
    return 1;
}

// The portal's object path for a client's request or session: the sender's unique name without
// its colon, dots as underscores, then the client's token.
std::string pathFor(const char* kind, const char* sender, const std::string& token) {
    std::string name = sender + 1;
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    return std::string(kPath) + "/" + kind + "/" + name + "/" + token;
}

// The value of the string option `key` in the a{sv} at the message's position.
int readTokenOption(sd_bus_message* m, const char* key, std::string& value) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* name = nullptr;
        if ((r = sd_bus_message_read(m, "s", &name)) < 0) break;
        const char* text = nullptr;
        if (std::strcmp(name, key) == 0 && sd_bus_message_read(m, "v", "s", &text) >= 0) {
            value = text;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            break;
        }
        r = sd_bus_message_exit_container(m);
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

void closeSession(Portal& portal, const std::string& path) {
    auto found = portal.sessions.find(path);
    if (found == portal.sessions.end()) return;
    if (!found->second.ids.empty()) {
        std::string line = "closed";
        for (const std::string& id : found->second.ids) line += " " + id;
        say(line);
    }
    sd_bus_slot_unref(found->second.slot);
    portal.sessions.erase(found);
}

int onClose(sd_bus_message* call, void* userdata, sd_bus_error*) {
    closeSession(*static_cast<Portal*>(userdata), sd_bus_message_get_path(call));
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kSessionVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", onClose, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};

int createSession(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& portal = *static_cast<Portal*>(userdata);
    const char* sender = sd_bus_message_get_sender(call);
    std::string token = "t";
    std::string sessionToken = "s";
    if (int r = sd_bus_message_rewind(call, 1); r < 0) return r;
    if (int r = readTokenOption(call, "handle_token", token); r < 0) return r;
    if (int r = sd_bus_message_rewind(call, 1); r < 0) return r;
    if (int r = readTokenOption(call, "session_handle_token", sessionToken); r < 0) return r;
    const std::string request = pathFor("request", sender, token);
    const std::string session = pathFor("session", sender, sessionToken);
    PortalSession& made = portal.sessions[session];
    made.owner = sender;
    if (int r = sd_bus_add_object_vtable(portal.bus, &made.slot, session.c_str(),
                                         "org.freedesktop.portal.Session", kSessionVTable, &portal);
        r < 0)
        return r;
    if (int r = sd_bus_reply_method_return(call, "o", request.c_str()); r < 0) return r;
    return sd_bus_emit_signal(portal.bus, request.c_str(), "org.freedesktop.portal.Request",
                              "Response", "ua{sv}", 0u, 1, "session_handle", "s", session.c_str());
}

int bindShortcuts(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto& portal = *static_cast<Portal*>(userdata);
    const char* session = nullptr;
    if (int r = sd_bus_message_read(call, "o", &session); r < 0) return r;
    auto found = portal.sessions.find(session);
    if (found == portal.sessions.end()) {
        return sd_bus_error_set_const(error, SD_BUS_ERROR_INVALID_ARGS, "no such session");
    }
    std::string line = "bound";
    std::vector<std::string> ids;
    int r = sd_bus_message_enter_container(call, 'a', "(sa{sv})");
    while (r >= 0 && (r = sd_bus_message_enter_container(call, 'r', "sa{sv}")) > 0) {
        const char* id = nullptr;
        std::string trigger;
        if ((r = sd_bus_message_read(call, "s", &id)) < 0) break;
        if ((r = readTokenOption(call, "preferred_trigger", trigger)) < 0) break;
        ids.push_back(id);
        line += " " + std::string(id) + "=" + trigger;
        r = sd_bus_message_exit_container(call);
    }
    if (r >= 0) r = sd_bus_message_exit_container(call);
    const char* parent = nullptr;
    if (r >= 0) r = sd_bus_message_read(call, "s", &parent);
    std::string token = "t";
    if (r >= 0) r = readTokenOption(call, "handle_token", token);
    if (r < 0) return r;
    const std::string request = pathFor("request", sd_bus_message_get_sender(call), token);
    if (!portal.decline) {
        found->second.ids = ids;
        say(line);
    }
    if (int sent = sd_bus_reply_method_return(call, "o", request.c_str()); sent < 0) return sent;
    return sd_bus_emit_signal(portal.bus, request.c_str(), "org.freedesktop.portal.Request",
                              "Response", "ua{sv}", portal.decline ? 1u : 0u, 0);
}

int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 1u);
}

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", createSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("BindShortcuts", "oa(sa{sv})sa{sv}", "o", bindShortcuts,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("version", "u", getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("Activated", "osta{sv}", 0),
    SD_BUS_SIGNAL("Deactivated", "osta{sv}", 0),
    SD_BUS_VTABLE_END};

// A client that leaves the bus takes its sessions with it.
int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& portal = *static_cast<Portal*>(userdata);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || after[0] != '\0') return 0;
    std::vector<std::string> gone;
    for (const auto& [path, session] : portal.sessions) {
        if (session.owner == name) gone.push_back(path);
    }
    for (const std::string& path : gone) closeSession(portal, path);
    return 0;
}

std::string obey(Portal& portal, const std::string& command) {
    if (command.rfind("press ", 0) != 0) {
        return "error: unknown command \"" + command + "\" (expected press ID).";
    }
    const std::string id = command.substr(6);
    for (const auto& [path, session] : portal.sessions) {
        for (const std::string& bound : session.ids) {
            if (bound != id) continue;
            int r = 0;
            for (const char* member : {"Activated", "Deactivated"}) {
                if (r >= 0) {
                    r = sd_bus_emit_signal(portal.bus, kPath, kInterface, member, "osta{sv}",
                                           path.c_str(), id.c_str(), std::uint64_t{0}, 0);
                }
            }
            if (r >= 0) r = sd_bus_flush(portal.bus);
            if (r < 0) return std::string("error: not sent: ") + std::strerror(-r) + ".";
            return "ok";
        }
    }
    return "error: nobody has bound " + id + ".";
}

int onInput(sd_event_source*, int, std::uint32_t, void* userdata) {
    auto& portal = *static_cast<Portal*>(userdata);
    const bool open = lv::test::readCommandLines(
        portal.pending, [&portal](const std::string& line) { return obey(portal, line); });
    return open ? 0 : sd_event_exit(portal.loop, 0);
}

}  // namespace

int main(int argc, char** argv) {
    Portal portal;
    bool offersShortcuts = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-global-shortcuts") == 0) {
            offersShortcuts = false;
        } else if (std::strcmp(argv[i], "--decline") == 0) {
            portal.decline = true;
        } else {
            std::fprintf(stderr, "%s\n", kUsage);
            return 2;
        }
    }
    if (int r = sd_event_default(&portal.loop); r < 0) return fail("no event loop", r);
    if (int r = sd_bus_open_user(&portal.bus); r < 0) {
        return fail("cannot reach the session bus", r);
    }
    if (offersShortcuts) {
        if (int r = sd_bus_add_object_vtable(portal.bus, nullptr, kPath, kInterface, kVTable,
                                             &portal);
            r < 0) {
            return fail("cannot offer the portal object", r);
        }
    }
    if (int r = sd_bus_match_signal(portal.bus, nullptr, "org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameOwnerChanged", onOwnerChanged, &portal);
        r < 0) {
        return fail("cannot watch clients leave", r);
    }
    if (int r = sd_bus_request_name(portal.bus, "org.freedesktop.portal.Desktop", 0); r < 0) {
        return fail("cannot own org.freedesktop.portal.Desktop", r);
    }
    if (int r = sd_bus_attach_event(portal.bus, portal.loop, 0); r < 0) {
        return fail("cannot watch the session bus", r);
    }
    int r = sd_event_add_io(portal.loop, nullptr, STDIN_FILENO, EPOLLIN, onInput, &portal);
    if (r < 0) return fail("cannot read standard input", r);
    say("ready");
    r = sd_event_loop(portal.loop);
    return r < 0 ? fail("the event loop failed", r) : 0;
}
