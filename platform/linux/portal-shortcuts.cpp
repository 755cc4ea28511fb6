/*
 * Binds global shortcuts through the desktop portal on a session bus connection of its own and
 * reports presses, releases and failure to the caller's handlers. Opening subscribes to the
 * signals first, then asks for a session and waits briefly for it; the answer to that request
 * sends the binding request, whose own answer arrives later from the main loop. Signal callbacks
 * only change state and queue events, and handlers run once the bus has finished processing, so
 * that a handler may end the session. A separate probe asks whether the portal offers the
 * interface at all, using the same wording for failures.
 */
#include "platform/linux/portal-shortcuts.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>

#include "platform/linux/sd-bus-library.h"
#include "platform/linux/sd-bus-variants.h"

namespace lv {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
// The portal answers its methods at once (what the user decides comes later, as a signal).
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;
// Bounds the wait for the signal that answers CreateSession, separately from the call itself,
// which has its own timeout of the same length.
constexpr auto kSessionWait = std::chrono::seconds(5);

const sdbus::Library* lib() { return sdbus::library(); }

std::string noShortcuts(const std::string& reason) {
    return "This desktop gives apps no global shortcuts on Wayland (" + reason + ")";
}

// Tokens that make this process's request and session paths distinct.
std::string nextToken(const char* kind) {
    static unsigned counter = 0;
    return std::string("lumenveil_") + kind + std::to_string(::getpid()) + "_" +
           std::to_string(++counter);
}

// A session bus connection, or null.
sd_bus* openBus() {
    if (lib() == nullptr) return nullptr;
    sd_bus* bus = nullptr;
    if (lib()->openUser(&bus) < 0) return nullptr;
    lib()->setMethodCallTimeout(bus, kCallTimeoutUs);
    return bus;
}

// sd-bus returns a negative errno, and the error has a message only when one was set. A failure to
// read a reply leaves it empty, so r = -22 becomes "error 22".
std::string errorText(int r, const sd_bus_error& error) {
    if (error.message != nullptr) return error.message;
    return "error " + std::to_string(-r);
}

}  // namespace

// It must be owned by a shared_ptr before open() runs, because watch() and drain() take weak and
// shared references to it.
struct PortalShortcuts::Session : std::enable_shared_from_this<PortalShortcuts::Session> {
    enum class Event { activated, deactivated, failed };

    Session(MainLoop& mainLoop, std::vector<PortalShortcut> wanted, PortalShortcutHandlers told)
        : loop(mainLoop), shortcuts(std::move(wanted)), handlers(std::move(told)) {}

    ~Session() { close(); }

    // Every match names the portal as the sender: another client on the bus cannot press a
    // shortcut or answer a request.
    bool open(std::string& why) {
        bus = openBus();
        if (bus == nullptr) {
            why = noShortcuts("the session bus cannot be reached");
            return false;
        }
        // Matching comes before CreateSession, or a quick Response could be missed. The request's
        // path is not known yet, so the Response match accepts any path and onResponse compares
        // it. With a null slot each match lives as long as the connection, which close() releases
        // before `this` goes away.
        const bool matched =
            lib()->matchSignal(bus, nullptr, kPortal, nullptr, kRequestInterface, "Response",
                               &Session::onResponse, this) >= 0 &&
            lib()->matchSignal(bus, nullptr, kPortal, kPortalPath, kShortcutsInterface,
                               "Activated", &Session::onActivated, this) >= 0 &&
            lib()->matchSignal(bus, nullptr, kPortal, kPortalPath, kShortcutsInterface,
                               "Deactivated", &Session::onDeactivated, this) >= 0 &&
            lib()->matchSignal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameOwnerChanged",
                               &Session::onOwnerChanged, this) >= 0;
        if (!matched) {
            why = noShortcuts("the session bus refused to pass on the portal's signals");
            return false;
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const std::string token = nextToken("request");
        const std::string sessionToken = nextToken("session");
        // The call returns only the path of a request object; the session's own path comes in that
        // request's Response. The 2 is the number of dictionary entries that follow, one for each
        // token.
        int r = lib()->callMethod(bus, kPortal, kPortalPath, kShortcutsInterface, "CreateSession",
                                  &error, &reply, "a{sv}", 2, "handle_token", "s", token.c_str(),
                                  "session_handle_token", "s", sessionToken.c_str());
        const char* request = nullptr;
        if (r >= 0) r = lib()->messageRead(reply, "o", &request);
        if (r < 0) {
            why = unavailableFor(r, error);
            lib()->errorFree(&error);
            if (reply != nullptr) lib()->messageUnref(reply);
            return false;
        }
        // The string belongs to the reply, so it is copied before the reply is released. No
        // Response can be dispatched before this assignment, since signals arriving during the
        // call stay queued until process() runs.
        createRequest = request;
        lib()->messageUnref(reply);
        // The portal opens a session without asking the user: wait for it here, so that the
        // shortcuts are on their way when this returns. What the user decides comes later.
        if (!awaitSession()) {
            why = noShortcuts("its desktop portal did not open a shortcuts session");
            return false;
        }
        watch();
        return true;
    }

    // Runs the bus by hand until onResponse clears createRequest, which it does on success and
    // refusal alike; sessionPath then tells the two apart. False also covers a timeout or a broken
    // connection.
    bool awaitSession() {
        const auto deadline = std::chrono::steady_clock::now() + kSessionWait;
        while (!createRequest.empty()) {
            int r = lib()->process(bus, nullptr);
            if (r < 0) return false;
            // A positive result means a message was handled and more may be queued, so waiting is
            // right only at 0. If 1.2 s of the 5 s have passed by then, wait() gets the remaining
            // 3,800,000 microseconds.
            if (r > 0) continue;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            if (lib()->wait(bus, static_cast<std::uint64_t>(us)) < 0) return false;
        }
        // A binding refused at once is the handlers' to hear, as one refused later.
        return !sessionPath.empty();
    }

    // The reason a failed call says about the portal, as the sentence unavailable() gives.
    static std::string unavailableFor(int r, const sd_bus_error& error) {
        if (lib()->errorHasName(&error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
            lib()->errorHasName(&error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
            return noShortcuts("no desktop portal, xdg-desktop-portal, runs in this session");
        }
        if (lib()->errorHasName(&error, "org.freedesktop.DBus.Error.UnknownMethod") ||
            lib()->errorHasName(&error, "org.freedesktop.DBus.Error.UnknownInterface") ||
            lib()->errorHasName(&error, "org.freedesktop.DBus.Error.UnknownObject") ||
            lib()->errorHasName(&error, "org.freedesktop.DBus.Error.UnknownProperty") ||
            lib()->errorHasName(&error, "org.freedesktop.DBus.Error.InvalidArgs")) {
            return noShortcuts("its desktop portal has no GlobalShortcuts");
        }
        return noShortcuts("the desktop portal failed: " + errorText(r, error));
    }

    // The loop's callbacks hold weak references, so a callback still pending after the session is
    // gone does nothing.
    void watch() {
        readable = loop.watchReadable(lib()->getFD(bus), [weak = weak_from_this()] {
            if (std::shared_ptr<Session> self = weak.lock()) self->drain();
        });
        // Messages that came in with a call's reply wait in the connection's queue.
        loop.post([weak = weak_from_this()] {
            if (std::shared_ptr<Session> self = weak.lock()) self->drain();
        });
    }

    // Reads what arrived, then tells the handlers, which may end the session.
    void drain() {
        if (bus == nullptr) return;
        int r = 0;
        while ((r = lib()->process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            // A closed connection stays readable for ever: stop watching it.
            readable.reset();
            fail("Lumenveil lost its connection to the desktop portal; the shortcuts are off.");
        }
        // Keeps this object alive if a handler drops the last other reference; close() then sets
        // `closed`, and the loop stops without delivering the remaining events.
        std::shared_ptr<Session> self = shared_from_this();
        while (!events.empty() && !closed) {
            // The event is copied and removed before its handler runs, so the handler cannot
            // disturb the entry in use.
            auto [event, text] = events.front();
            events.pop_front();
            if (event == Event::activated && handlers.activated) handlers.activated(text);
            if (event == Event::deactivated && handlers.deactivated) handlers.deactivated(text);
            if (event == Event::failed && handlers.failed) handlers.failed(text);
        }
    }

    // Only the first failure is reported. Clearing `bound` stops later presses and releases from
    // being queued, so a shortcut held at that moment gets `failed` and no `deactivated`; events
    // queued earlier are still delivered first.
    void fail(const std::string& sentence) {
        if (failed) return;
        failed = true;
        bound = false;
        events.emplace_back(Event::failed, sentence);
    }

    // Handles the answers to both requests, told apart by the path the signal came from; a
    // Response for any other path is ignored.
    static int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* session = static_cast<Session*>(userdata);
        const char* path = lib()->messagePath(m);
        if (path == nullptr) return 0;
        // 0 is success and 1 is the user declining. Starting from 2 makes a message that cannot be
        // read count as a general failure.
        std::uint32_t response = 2;
        std::string handle;
        const bool read = lib()->messageRead(m, "u", &response) >= 0 &&
                          sdbus::readProperties(m, [&](const std::string& key, sd_bus_message* v) {
                              if (key != "session_handle") return false;
                              // Portals give the handle as a string, the documentation as a path.
                              const char* text = nullptr;
                              if (!sdbus::readVariant(v, "s", text) &&
                                  !sdbus::readVariant(v, "o", text))
                                  return false;
                              handle = text;
                              return true;
                          });
        if (path == session->createRequest) {
            // Cleared before the result is examined, since awaitSession() loops until this is
            // empty whatever the outcome.
            session->createRequest.clear();
            if (!read || response != 0 || handle.empty()) {
                session->fail(
                    "The desktop portal would not open a shortcuts session for Lumenveil.");
            } else {
                session->sessionPath = handle;
                // Sent from within the signal callback, so during open() the binding request has
                // already gone out, or been refused, when awaitSession() sees the session.
                session->bindShortcuts();
            }
        } else if (path == session->bindRequest) {
            session->bindRequest.clear();
            if (read && response == 0) {
                session->bound = true;
            } else {
                session->fail(response == 1
                                  ? "The shortcuts were declined in the desktop's dialog; allow "
                                    "them in its keyboard shortcut settings."
                                  : "The desktop did not bind Lumenveil's shortcuts.");
            }
        }
        return 0;
    }

    // Each step runs only while r is not negative, so the first error skips the rest and reaches
    // the single report and cleanup below. Success means only that the request was accepted;
    // `bound` waits for its Response.
    void bindShortcuts() {
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const std::string token = nextToken("request");
        int r = lib()->newMethodCall(bus, &call, kPortal, kPortalPath, kShortcutsInterface,
                                     "BindShortcuts");
        if (r >= 0) r = lib()->append(call, "o", sessionPath.c_str());
        if (r >= 0) r = lib()->openContainer(call, 'a', "(sa{sv})");
        for (const PortalShortcut& shortcut : shortcuts) {
            if (r >= 0) {
                // The 2 counts the dictionary entries, description and preferred_trigger, and must
                // change with them. The same holds for the 1 before handle_token below.
                r = lib()->append(call, "(sa{sv})", shortcut.id.c_str(), 2, "description", "s",
                                  shortcut.description.c_str(), "preferred_trigger", "s",
                                  shortcut.preferredTrigger.c_str());
            }
        }
        if (r >= 0) r = lib()->closeContainer(call);
        if (r >= 0) r = lib()->append(call, "sa{sv}", "", 1, "handle_token", "s", token.c_str());
        if (r >= 0) r = lib()->call(bus, call, kCallTimeoutUs, &error, &reply);
        const char* request = nullptr;
        if (r >= 0) r = lib()->messageRead(reply, "o", &request);
        if (r >= 0) {
            // Set before control returns to process(), so a Response that arrived during the call,
            // still queued, finds its path here.
            bindRequest = request;
        } else {
            fail("The desktop portal refused Lumenveil's shortcuts: " + errorText(r, error) + ".");
        }
        lib()->errorFree(&error);
        if (reply != nullptr) lib()->messageUnref(reply);
        if (call != nullptr) lib()->messageUnref(call);
    }

    // Activated and Deactivated: (session, shortcut id, time stamp, options).
    static int onShortcut(sd_bus_message* m, Session& session, Event event) {
        const char* path = nullptr;
        const char* id = nullptr;
        if (lib()->messageRead(m, "os", &path, &id) < 0) return 0;
        if (session.bound && path == session.sessionPath) session.events.emplace_back(event, id);
        return 0;
    }
    static int onActivated(sd_bus_message* m, void* userdata, sd_bus_error*) {
        return onShortcut(m, *static_cast<Session*>(userdata), Event::activated);
    }
    static int onDeactivated(sd_bus_message* m, void* userdata, sd_bus_error*) {
        return onShortcut(m, *static_cast<Session*>(userdata), Event::deactivated);
    }

    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* session = static_cast<Session*>(userdata);
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        // An empty previous owner means the portal has just started, so nothing was lost. Any
        // other change counts, even a handover straight to a new owner, because the new one does
        // not know this session.
        if (lib()->messageRead(m, "sss", &name, &before, &after) < 0 || name == nullptr ||
            std::string(name) != kPortal || before == nullptr || before[0] == '\0')
            return 0;
        // The portal ended, and its sessions with it.
        session->sessionPath.clear();
        session->fail("The desktop portal went away; the shortcuts are off until Lumenveil "
                      "starts again.");
        return 0;
    }

    // May run twice, from ~PortalShortcuts and again from ~Session; the second call stops at the
    // null connection. Watching ends first, so the loop never polls a descriptor that is being
    // closed.
    void close() {
        closed = true;
        readable.reset();
        if (bus == nullptr) return;
        if (!sessionPath.empty()) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            // The result is ignored, because the connection is closed next whether or not the
            // portal answers.
            lib()->callMethod(bus, kPortal, sessionPath.c_str(), kSessionInterface, "Close",
                              &error, nullptr, "");
            lib()->errorFree(&error);
        }
        // Closing the connection ends a session still being made as well.
        lib()->flush(bus);
        lib()->closeUnref(bus);
        bus = nullptr;
    }

    MainLoop& loop;
    std::vector<PortalShortcut> shortcuts;
    PortalShortcutHandlers handlers;
    // Owned here; null before open() and after close().
    sd_bus* bus = nullptr;
    TaskHandle readable;
    // Path of the CreateSession request while its answer is awaited, otherwise empty; bindRequest
    // does the same for BindShortcuts.
    std::string createRequest;
    std::string bindRequest;
    // Empty until the portal grants the session, and again once the portal has left the bus.
    std::string sessionPath;
    bool bound = false;
    bool failed = false;
    bool closed = false;
    // Filled by the signal callbacks and fail(), emptied in order by drain(). What is queued
    // during open() waits for the first drain() the main loop runs.
    std::deque<std::pair<Event, std::string>> events;
};

// Uses a short-lived connection and creates no session, so it can be asked before binding. Nothing
// returned means the portal answered; the version number itself is not looked at.
std::optional<std::string> PortalShortcuts::unavailable() {
    sd_bus* bus = openBus();
    if (bus == nullptr) return noShortcuts("the session bus cannot be reached");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The interface's version: read only where the portal offers the interface.
    int r = lib()->callMethod(bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                              &error, &reply, "ss", kShortcutsInterface, "version");
    std::optional<std::string> why;
    // The sentence copies the error's text, so it has to be built before errorFree() below.
    if (r < 0) why = Session::unavailableFor(r, error);
    lib()->errorFree(&error);
    if (reply != nullptr) lib()->messageUnref(reply);
    lib()->closeUnref(bus);
    return why;
}

// Null means failure with the reason in `why`. A returned object may still be unbound, and a later
// refusal goes to handlers.failed instead.
std::unique_ptr<PortalShortcuts> PortalShortcuts::bind(MainLoop& loop,
                                                       std::vector<PortalShortcut> shortcuts,
                                                       PortalShortcutHandlers handlers,
                                                       std::string& why) {
    auto session = std::make_shared<Session>(loop, std::move(shortcuts), std::move(handlers));
    if (!session->open(why)) return nullptr;
    return std::unique_ptr<PortalShortcuts>(new PortalShortcuts(std::move(session)));
}

PortalShortcuts::PortalShortcuts(std::shared_ptr<Session> session) : session_(std::move(session)) {}

// Closes explicitly instead of just dropping the reference: when a handler destroys this object,
// drain() still holds the session, and `closed` is what stops it from calling more handlers.
PortalShortcuts::~PortalShortcuts() { session_->close(); }

// False while the user has yet to decide, and false again after any failure.
bool PortalShortcuts::bound() const { return session_->bound; }

}  // namespace lv
