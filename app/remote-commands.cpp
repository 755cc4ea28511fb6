/*
 * Turns a command line into one word and posts it over the session bus to the app instance already
 * running. runRemoteCommand checks the options, connects, makes sure another process owns the
 * application ID, and posts last, so a usage error is reported before any connection is made.
 * postNotification is the shorter path: it opens its own connection and does not look for a
 * listener.
 */
#include "app/remote-commands.h"

#include <unistd.h>

#include "app/output.h"
#include "platform/linux/session-bus.h"
#include "platform/runtime/application-id.h"

namespace lv {

namespace {

// A null bus counts as no instance, and runRemoteCommand relies on that: it returns before it
// would dereference the pointer. A name owned by this very process does not count either.
bool anotherInstanceRuns(SessionBus* bus) {
    if (bus == nullptr) return false;
    std::optional<pid_t> owner = bus->ownerPID(kApplicationID);
    return owner && *owner != ::getpid();
}

std::string notificationName(const std::string& word) {
    return std::string(kApplicationID) + "." + word;
}

}  // namespace

bool postNotification(const std::string& word) {
    std::unique_ptr<SessionBus> bus = SessionBus::connect();
    return bus && bus->post(notificationName(word));
}

int runRemoteCommand(const CommandLine& commandLine) {
    std::optional<std::string> keepScreenOn = commandLine.option("--keep-screen-on");
    bool keepScreenOnGiven = commandLine.given("--keep-screen-on");
    // An empty optional differs from both words, so a missing value is refused here too, and
    // *keepScreenOn below holds on or off.
    if (keepScreenOnGiven && keepScreenOn != "on" && keepScreenOn != "off") {
        return reportFailure("Expected --keep-screen-on on or off", kExitUsage);
    }
    const bool fine = commandLine.given("--fine");
    const bool brightness =
        commandLine.given("--brightness-up") || commandLine.given("--brightness-down");
    if (fine && !brightness) {
        return reportFailure("Expected --brightness-up or --brightness-down with --fine",
                             kExitUsage);
    }
    std::unique_ptr<SessionBus> bus = SessionBus::connect();
    if (!anotherInstanceRuns(bus.get())) {
        return reportFailure("Lumenveil is not running. Open the app first.");
    }
    // The first match wins, and quit is what remains when nothing else was given. For example,
    // --brightness-down --fine gives brightness-down-fine, and --brightness-up wins if both
    // directions are given.
    std::string word = keepScreenOnGiven                ? "keep-screen-on-" + *keepScreenOn
                       : commandLine.given("--toggle") ? "toggle"
                       : brightness ? std::string(commandLine.given("--brightness-up")
                                                      ? "brightness-up"
                                                      : "brightness-down") +
                                          (fine ? "-fine" : "")
                                    : "quit";
    if (!bus->post(notificationName(word))) {
        return reportFailure("Lumenveil could not send " + word + " over the session bus.");
    }
    return printResult("Sent " + word + " to Lumenveil.");
}

}  // namespace lv
