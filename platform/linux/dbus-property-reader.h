#pragma once

// Reads one boolean property from a service on a D-Bus bus (or whether a name has an owner),
// speaking the wire protocol itself:
// the lid is read in every status read, and loading libsystemd for that one call (with its six
// compression and crypto libraries) cost more than the rest of a status read together. The
// connection is kept and used again; one that broke is opened afresh on the next read. A new
// connection sends its authentication, the bus's Hello and the first call in one write, without
// waiting for the bus to accept it (as sd-bus does): one round trip to the first answer.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/file-descriptor.h"

namespace lv {

class DBusPropertyReader {
public:
    // `address` as in DBUS_SYSTEM_BUS_ADDRESS ("unix:path=..." or "unix:abstract=...", the first
    // unix address of a list).
    explicit DBusPropertyReader(std::string address) : address_(std::move(address)) {}

    // The property's value, or nothing when the bus, the service or the property cannot be
    // reached within `timeoutMs` or is no boolean.
    std::optional<bool> readBoolean(const std::string& destination, const std::string& path,
                                    const std::string& interface, const std::string& property,
                                    int timeoutMs);

    // A read sent by sendReadBoolean, whose answer has not been taken yet.
    struct PendingRead {
        std::uint32_t serial = 0;
        bool fresh = false;  // sent on a new connection
        std::string destination, path, interface, property;
    };
    // Sends the read as readBoolean does and returns without waiting for its answer, so that
    // the caller can wait for something else meanwhile; nothing when the bus cannot be reached.
    // Another call on this reader before awaitBoolean passes that answer by.
    std::optional<PendingRead> sendReadBoolean(const std::string& destination,
                                               const std::string& path,
                                               const std::string& interface,
                                               const std::string& property, int timeoutMs);
    // The answer to `pending`, as readBoolean gives it: a kept connection that turns out to have
    // broken is given one fresh attempt.
    std::optional<bool> awaitBoolean(const PendingRead& pending, int timeoutMs);

    // Whether something owns `name` on the bus; nothing when the bus cannot be asked.
    std::optional<bool> nameHasOwner(const std::string& name, int timeoutMs);

    // The session bus's address: $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
    static std::string sessionBusAddress();
    // The system bus's address: $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
    static std::string systemBusAddress();

private:
    // Opens the socket; the bytes that must precede the first call on it (the authentication
    // and the Hello), or nothing when the bus cannot be reached.
    std::optional<std::string> connect();
    // Sends a call of `member`, over a new connection if there is none; its serial, 0 when it
    // could not be sent. `fresh` says whether the connection is new.
    std::uint32_t send(const std::string& destination, const std::string& path,
                       const std::string& interface, const std::string& member,
                       const std::string& signature, const std::string& arguments, bool& fresh,
                       int timeoutMs);
    // Reads until the reply to `serial`: whether one came, and in `value` its boolean, bare or in
    // a variant. The connection is dropped when no reply came.
    bool awaitReply(std::uint32_t serial, bool inVariant, int timeoutMs,
                    std::optional<bool>& value);
    // Calls `member` and reads a boolean reply, bare or in a variant.
    std::optional<bool> callForBoolean(const std::string& destination, const std::string& path,
                                       const std::string& interface, const std::string& member,
                                       const std::string& signature, const std::string& arguments,
                                       bool inVariant, int timeoutMs);

    std::string address_;
    FileDescriptor socket_;
    std::uint32_t serial_ = 0;
    bool awaitingAuthentication_ = false;  // the bus's OK line has not been read yet
    std::string buffer_;                   // bytes received and not yet consumed
};

}  // namespace lv
