/*
 * Asks a D-Bus bus for single boolean answers by writing and parsing the wire format directly over
 * a Unix socket. A question becomes a serialized method call in send(), which opens the connection
 * when there is none, and awaitReply() then reads messages until the one carrying that call's
 * serial arrives. callForBoolean() runs the two back to back, while sendReadBoolean() and
 * awaitBoolean() split them so the caller can do other work in between. The socket, the receive
 * buffer and the serial counter are shared by all calls, so replies have to be awaited in the
 * order their calls were sent.
 */
#include "platform/linux/dbus-property-reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace lv {

namespace {

constexpr char kDefaultSystemBus[] = "unix:path=/run/dbus/system_bus_socket";

// Header field codes and message types of the D-Bus wire format.
enum : std::uint8_t {
    kPath = 1,
    kInterface = 2,
    kMember = 3,
    kReplySerial = 5,
    kDestination = 6,
    kSignature = 8
};
enum : std::uint8_t { kMethodCall = 1, kMethodReturn = 2, kError = 3 };

using Clock = std::chrono::steady_clock;

// A little-endian message being written.
class Writer {
public:
    void align(std::size_t boundary) {
        while (bytes.size() % boundary != 0) bytes.push_back('\0');
    }
    void byte(std::uint8_t value) { bytes.push_back(static_cast<char>(value)); }
    void uint32(std::uint32_t value) {
        align(4);
        for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    // The length excludes the closing zero byte: "ss" takes 4 + 2 + 1 = 7 bytes. A following
    // string is then padded to the next multiple of 4 by its own uint32().
    void string(const std::string& value) {
        uint32(static_cast<std::uint32_t>(value.size()));
        bytes += value;
        byte(0);
    }
    // Unlike string(), the length is a single byte and needs no alignment, so a signature can
    // start at any offset.
    void signature(const std::string& value) {
        byte(static_cast<std::uint8_t>(value.size()));
        bytes += value;
        byte(0);
    }
    // One header field: (code, variant of a string-like type).
    void field(std::uint8_t code, char type, const std::string& value) {
        // Padding goes before each field and not after the last, so the size of the finished array
        // leaves out the padding that precedes the body.
        align(8);
        byte(code);
        signature(std::string(1, type));
        if (type == 'g') {
            signature(value);
        } else {
            string(value);
        }
    }

    std::string bytes;
};

// Builds a complete message: 16 fixed bytes, the header fields, padding to 8, then the body.
// `body` must already be marshalled from offset 0 and match `bodySignature`. An empty signature
// leaves its field out, as for a call without arguments.
std::string methodCall(std::uint32_t serial, const std::string& destination,
                       const std::string& path, const std::string& interface,
                       const std::string& member, const std::string& bodySignature,
                       const std::string& body) {
    Writer fields;
    fields.field(kPath, 'o', path);
    fields.field(kInterface, 's', interface);
    fields.field(kMember, 's', member);
    fields.field(kDestination, 's', destination);
    if (!bodySignature.empty()) fields.field(kSignature, 'g', bodySignature);

    Writer message;
    // Little-endian marker, message type, no flags, protocol version 1. With flags at 0 the bus is
    // asked for a reply, which awaitReply() depends on.
    message.bytes = {'l', static_cast<char>(kMethodCall), 0, 1};
    message.uint32(static_cast<std::uint32_t>(body.size()));
    message.uint32(serial);
    message.uint32(static_cast<std::uint32_t>(fields.bytes.size()));
    // The fields were written from offset 0, and the array starts at 16: same alignment.
    message.bytes += fields.bytes;
    // The body starts on a multiple of 8, so alignment computed from offset 0 in its own Writer
    // still holds here.
    message.align(8);
    message.bytes += body;
    return message.bytes;
}

// A little-endian message being read; any read past its end marks it broken.
class Reader {
public:
    // Positions are absolute offsets into `bytes`, so alignment is right only while the message
    // being read begins at offset 0. The string is held by reference and must stay unchanged while
    // the Reader is in use.
    Reader(const std::string& bytes, std::size_t start, std::size_t end)
        : bytes_(bytes), position_(start), end_(end) {}

    bool ok() const { return ok_; }
    std::size_t position() const { return position_; }
    void align(std::size_t boundary) {
        while (position_ % boundary != 0) skip(1);
    }
    void skip(std::size_t count) {
        // Comparing with the remaining size, instead of adding to the position, keeps a huge count
        // from wrapping around.
        if (count > end_ - position_) {
            ok_ = false;
            position_ = end_;
            return;
        }
        position_ += count;
    }
    std::uint8_t byte() {
        if (position_ >= end_) {
            ok_ = false;
            return 0;
        }
        return static_cast<std::uint8_t>(bytes_[position_++]);
    }
    std::uint32_t uint32() {
        align(4);
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return value;
    }
    std::string signature() {
        std::size_t length = byte();
        std::size_t start = position_;
        // Steps over the text and its closing zero; the text is copied only if both lie within the
        // range.
        skip(length + 1);
        return ok_ ? bytes_.substr(start, length) : std::string();
    }
    // Widened before adding 1, so that on 64-bit a length of 0xffffffff does not wrap to 0.
    void skipString() { skip(static_cast<std::size_t>(uint32()) + 1); }

private:
    const std::string& bytes_;
    std::size_t position_;
    std::size_t end_;
    bool ok_ = true;
};

std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
    }
    return value;
}

// Rounds down to whole milliseconds and stops at 0. A negative value would make poll() wait
// without limit; 0 makes it check once and return, so data already there is still picked up after
// the deadline.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline.
bool await(int fd, short events, Clock::time_point deadline) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, remainingMs(deadline));
    return ready == 1 && (entry.revents & events) != 0;
}

// The socket is non-blocking, so one send() may take only part of the bytes. The rest follows once
// there is room again; on false an unknown part may already have gone out.
bool writeAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process.
        ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN && await(fd, POLLOUT, deadline)) {
            continue;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Appends what has arrived to `buffer`; false when nothing can come any more.
bool receive(int fd, std::string& buffer, Clock::time_point deadline) {
    if (!await(fd, POLLIN, deadline)) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed the connection. After EAGAIN or EINTR nothing was appended, yet
    // true lets the caller come round again.
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// The socket address of the first unix address in a D-Bus address list.
std::optional<sockaddr_un> socketAddress(const std::string& list, socklen_t& length) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        std::string address = list.substr(start, end == std::string::npos ? end : end - start);
        // One past the end stops the loop after the last entry, since a start equal to the size is
        // still accepted.
        start = end == std::string::npos ? list.size() + 1 : end + 1;
        if (address.rfind("unix:", 0) != 0) continue;
        sockaddr_un socket{};
        socket.sun_family = AF_UNIX;
        for (const char* key : {"path=", "abstract="}) {
            std::size_t at = address.find(key, 5);
            // The key must follow ':' or ',' so that it isn't matched as the tail of a longer key.
            if (at == std::string::npos || (address[at - 1] != ':' && address[at - 1] != ',')) {
                continue;
            }
            std::string value = address.substr(at + std::strlen(key));
            value = value.substr(0, value.find(','));
            bool abstract = key[0] == 'a';
            // An abstract name is marked by a leading zero byte in sun_path, left there by the
            // zero-initialization; the name itself goes after it.
            std::size_t offset = abstract ? 1 : 0;
            if (value.empty() || value.size() + offset >= sizeof socket.sun_path)
                return std::nullopt;
            std::memcpy(socket.sun_path + offset, value.data(), value.size());
            // An abstract name is delimited by this length alone, so no terminator is counted,
            // while a path includes its zero. For the default system bus path of 27 characters
            // that is 2 + 27 + 1 = 30.
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                            value.size() + (abstract ? 0 : 1));
            return socket;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string DBusPropertyReader::systemBusAddress() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr && address[0] != '\0' ? address : kDefaultSystemBus;
}

// Without either variable the result is empty, which connect() rejects because it holds no unix
// address.
std::string DBusPropertyReader::sessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && runtime[0] != '\0' ? std::string("unix:path=") + runtime + "/bus"
                                                    : std::string();
}

// Opens the socket and returns the greeting unsent, so that send() can put its first call in the
// same write. All state of the previous connection is dropped first: leftover bytes or old serials
// would be mistaken for the new one's.
std::optional<std::string> DBusPropertyReader::connect() {
    socket_.reset();
    buffer_.clear();
    serial_ = 0;
    awaitingAuthentication_ = false;
    socklen_t length = 0;
    std::optional<sockaddr_un> address = socketAddress(address_, length);
    if (!address) return std::nullopt;
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
        return std::nullopt;
    }
    // EXTERNAL authentication: the kernel tells the bus who we are; we say the same uid. BEGIN
    // and the messages follow at once: the bus reads them once it has said OK, and a bus that
    // refuses us says so before anything else.
    std::string uid = std::to_string(::getuid());
    // The uid goes out as the hex codes of its decimal digits: 1000 is "1000", sent as 31303030.
    std::string hex;
    for (char c : uid) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[(c >> 4) & 0xf];
        hex += kDigits[c & 0xf];
    }
    // A bus requires Hello as the first message. It takes serial 1, so the caller's first call
    // gets 2.
    std::string hello = methodCall(++serial_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "Hello", "", "");
    socket_ = std::move(fd);
    // The protocol wants a single zero byte before the authentication text.
    return std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\nBEGIN\r\n" + hello;
}

// Returns the serial to await, or 0 on failure, a value no call gets because the counter is
// incremented before use. `fresh` tells the caller whether this call had to open the connection,
// and so whether a retry on a new one makes sense.
std::uint32_t DBusPropertyReader::send(const std::string& destination, const std::string& path,
                                       const std::string& interface, const std::string& member,
                                       const std::string& signature, const std::string& arguments,
                                       bool& fresh, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    fresh = !socket_.valid();
    std::string bytes;
    if (fresh) {
        std::optional<std::string> greeting = connect();
        if (!greeting) return 0;
        bytes = std::move(*greeting);
    }
    const std::uint32_t serial = ++serial_;
    bytes += methodCall(serial, destination, path, interface, member, signature, arguments);
    if (!writeAll(socket_.get(), bytes, deadline)) {
        // A partly written message would leave the stream out of step, so the connection can't be
        // kept.
        socket_.reset();
        return 0;
    }
    if (fresh) awaitingAuthentication_ = true;
    return serial;
}

// True means the call was answered, even by an error or a value of another type; `value` then
// stays empty. False means no answer came, and the connection is closed.
bool DBusPropertyReader::awaitReply(std::uint32_t serial, bool inVariant, int timeoutMs,
                                    std::optional<bool>& value) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool answered = false;
    // The OK line first on a new connection, then messages until the reply to this call;
    // signals and the Hello reply pass by.
    while (socket_.valid()) {
        if (awaitingAuthentication_) {
            std::size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                if (buffer_.rfind("OK ", 0) != 0) break;  // refused
                buffer_.erase(0, end + 2);
                awaitingAuthentication_ = false;
                continue;
            }
            if (buffer_.size() > 4096) break;  // no authentication line
        } else if (buffer_.size() >= 16) {
            std::uint32_t bodyLength = littleEndian32(buffer_, 4);
            std::uint32_t fieldsLength = littleEndian32(buffer_, 12);
            // Rounds the end of the fields up to a multiple of 8: with 61 bytes of fields, 16 + 61
            // = 77 becomes 80.
            std::size_t bodyStart = (16 + static_cast<std::size_t>(fieldsLength) + 7) / 8 * 8;
            std::size_t total = bodyStart + bodyLength;
            if (buffer_[0] != 'l' || total > (1u << 20)) break;  // not ours to read
            if (buffer_.size() >= total) {
                std::uint8_t type = static_cast<std::uint8_t>(buffer_[1]);
                Reader fields(buffer_, 16, 16 + fieldsLength);
                std::uint32_t replySerial = 0;
                std::string replySignature;
                // Walks the fields for the reply serial and body signature. A field of an
                // unexpected type ends the walk, as its size isn't known here; what was found
                // before it still counts.
                while (fields.ok() && fields.position() < 16 + fieldsLength) {
                    fields.align(8);
                    std::uint8_t code = fields.byte();
                    std::string fieldType = fields.signature();
                    if (fieldType == "u") {
                        std::uint32_t number = fields.uint32();
                        if (code == kReplySerial) replySerial = number;
                    } else if (fieldType == "g") {
                        std::string text = fields.signature();
                        if (code == kSignature) replySignature = text;
                    } else if (fieldType == "s" || fieldType == "o") {
                        fields.skipString();
                    } else {
                        break;
                    }
                }
                // Errors count as answers too, so a missing property returns at once instead of
                // running into the timeout.
                if (replySerial == serial && (type == kMethodReturn || type == kError)) {
                    answered = true;
                    const char* wanted = inVariant ? "v" : "b";
                    if (type == kMethodReturn && replySignature == wanted) {
                        Reader reply(buffer_, bodyStart, total);
                        // A variant carries its own signature before the value: for a boolean, 3
                        // bytes, one of padding, then 4 of value. A plain boolean starts directly
                        // at the body.
                        if (!inVariant || reply.signature() == "b") {
                            std::uint32_t flag = reply.uint32();
                            // D-Bus sends a boolean as a 32-bit number of which only 0 and 1 are
                            // valid; another number leaves `value` empty.
                            if (reply.ok() && flag <= 1) value = flag == 1;
                        }
                    }
                }
                // Removing the whole message puts the next one at offset 0, which the fixed header
                // offsets and the Reader's alignment rely on. A reply to another outstanding call
                // is discarded here as well.
                buffer_.erase(0, total);
                if (answered) break;
                continue;
            }
        }
        if (!receive(socket_.get(), buffer_, deadline)) break;
    }
    // Closing also gets rid of a reply that would arrive late, and makes the next send() connect
    // anew.
    if (!answered) socket_.reset();
    return answered;
}

std::optional<bool> DBusPropertyReader::readBoolean(const std::string& destination,
                                                    const std::string& path,
                                                    const std::string& interface,
                                                    const std::string& property, int timeoutMs) {
    Writer arguments;
    arguments.string(interface);
    arguments.string(property);
    return callForBoolean(destination, path, "org.freedesktop.DBus.Properties", "Get", "ss",
                          arguments.bytes, true, timeoutMs);
}

// Sends the question without waiting for its answer. The destination and names are kept in the
// result so that awaitBoolean() can ask again if the connection turns out to be dead.
std::optional<DBusPropertyReader::PendingRead> DBusPropertyReader::sendReadBoolean(
    const std::string& destination, const std::string& path, const std::string& interface,
    const std::string& property, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Writer arguments;
    arguments.string(interface);
    arguments.string(property);
    PendingRead pending{0, false, destination, path, interface, property};
    // A kept connection may have broken since: one fresh attempt after a failed one.
    for (int attempt = 0; attempt < 2 && pending.serial == 0; ++attempt) {
        pending.serial = send(destination, path, "org.freedesktop.DBus.Properties", "Get", "ss",
                              arguments.bytes, pending.fresh, remainingMs(deadline));
        // Failing on a new connection means the bus can't be reached, so a second try is
        // pointless. After a failure on a kept one, send() has closed it and the next round
        // connects.
        if (pending.serial == 0 && pending.fresh) return std::nullopt;
    }
    if (pending.serial == 0) return std::nullopt;
    return pending;
}

// Empty when there was no answer or it held no boolean. A call sent on a kept connection is asked
// again through readBoolean() within whatever is left of `timeoutMs`.
std::optional<bool> DBusPropertyReader::awaitBoolean(const PendingRead& pending, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::optional<bool> value;
    if (awaitReply(pending.serial, true, timeoutMs, value)) return value;
    if (pending.fresh) return std::nullopt;
    return readBoolean(pending.destination, pending.path, pending.interface, pending.property,
                       remainingMs(deadline));
}

std::optional<bool> DBusPropertyReader::nameHasOwner(const std::string& name, int timeoutMs) {
    Writer arguments;
    arguments.string(name);
    return callForBoolean("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", "s", arguments.bytes, false, timeoutMs);
}

// The call may be sent twice, so it must be one that is harmless to repeat. Both attempts share
// one deadline: if the first uses up 300 of 500 ms, the second has 200.
std::optional<bool> DBusPropertyReader::callForBoolean(
    const std::string& destination, const std::string& path, const std::string& interface,
    const std::string& member, const std::string& signature, const std::string& arguments,
    bool inVariant, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A kept connection may have broken since: one fresh attempt after a failed one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = false;
        const std::uint32_t serial = send(destination, path, interface, member, signature,
                                          arguments, fresh, remainingMs(deadline));
        std::optional<bool> value;
        // An answered call ends here even with `value` empty; only silence or a broken connection
        // leads to another attempt.
        if (serial != 0 && awaitReply(serial, inVariant, remainingMs(deadline), value)) {
            return value;
        }
        if (fresh) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace lv
