#pragma once

// Reads one boolean property from a service on a D-Bus bus (or whether a name has an owner),
// speaking the wire protocol itself:
// the lid is read in every status read, and loading libsystemd for that one call (with its six
// compression and crypto libraries) cost more than the rest of a status read together. The
// connection is kept and used again; one that broke is opened afresh on the next read.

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

    // Whether something owns `name` on the bus; nothing when the bus cannot be asked.
    std::optional<bool> nameHasOwner(const std::string& name, int timeoutMs);

    // The session bus's address: $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
    static std::string sessionBusAddress();
    // The system bus's address: $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
    static std::string systemBusAddress();

private:
    bool connect(int timeoutMs);
    // Calls `member` and reads a boolean reply, bare or in a variant.
    std::optional<bool> callForBoolean(const std::string& destination, const std::string& path,
                                       const std::string& interface, const std::string& member,
                                       const std::string& signature, const std::string& arguments,
                                       bool inVariant, int timeoutMs);

    std::string address_;
    FileDescriptor socket_;
    std::uint32_t serial_ = 0;
    std::string buffer_;  // bytes received and not yet consumed
};

}  // namespace lv
