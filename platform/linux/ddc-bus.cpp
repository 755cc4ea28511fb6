#include "platform/linux/ddc-bus.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace lv {

namespace {

constexpr std::uint8_t kEdidAddress = 0x50;
constexpr std::uint8_t kDdcAddress = 0x37;
constexpr std::uint8_t kHostAddress = 0x51;       // the source address in every request
constexpr std::uint8_t kDestinationWrite = 0x6E;  // the display's write address, in checksums
constexpr std::uint8_t kReplySource = 0x50;  // the virtual host address a reply's sum starts from
constexpr std::uint8_t kGetVcp = 0x01;
constexpr std::uint8_t kGetVcpReply = 0x02;
constexpr std::uint8_t kSetVcp = 0x03;
// The standard's waits: after a Get VCP request before reading the reply, after a Set VCP
// before the next request.
constexpr auto kReplyWait = std::chrono::milliseconds(40);
constexpr auto kSetWait = std::chrono::milliseconds(50);
constexpr int kAttempts = 3;

// The XOR of an address and the bytes that follow it.
std::uint8_t checksum(std::uint8_t address, std::span<const std::uint8_t> bytes) {
    std::uint8_t sum = address;
    for (std::uint8_t byte : bytes) sum ^= byte;
    return sum;
}

// A request: source address, length with the high bit set, payload, checksum.
std::vector<std::uint8_t> request(std::initializer_list<std::uint8_t> payload) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(payload.size() + 3);
    bytes.push_back(kHostAddress);
    bytes.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    for (std::uint8_t byte : payload) bytes.push_back(byte);
    bytes.push_back(checksum(kDestinationWrite, bytes));
    return bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> connectorEdidOfBus(int bus) {
    if (bus < 0) return std::nullopt;
    const std::string wanted = "i2c-" + std::to_string(bus);
    const std::string classFolder = "/sys/class/drm/";
    DIR* folder = ::opendir(classFolder.c_str());
    if (folder == nullptr) return std::nullopt;
    std::optional<std::string> connector;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = classFolder + entry->d_name + "/ddc";
        char target[512] = {};
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string path(target, static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        if (path.substr(slash == std::string::npos ? 0 : slash + 1) == wanted) {
            connector = classFolder + entry->d_name;
            break;
        }
    }
    ::closedir(folder);
    if (!connector) return std::nullopt;
    std::ifstream file(*connector + "/edid", std::ios::binary);
    if (!file) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>());
}

std::optional<DdcBus> DdcBus::open(int bus) {
    if (bus < 0) return std::nullopt;
    return openNode("/dev/i2c-" + std::to_string(bus));
}

std::optional<DdcBus> DdcBus::openNode(const std::string& node) {
    FileDescriptor fd(::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return std::nullopt;
    return DdcBus(std::move(fd));
}

bool DdcBus::address(std::uint8_t slave) {
    if (::ioctl(fd_.get(), I2C_SLAVE, static_cast<unsigned long>(slave)) == 0) return true;
    // Never forced: the driver that holds the address would see its exchanges interleaved.
    failure_ = errno == EBUSY ? Failure::addressTaken : Failure::silent;
    return false;
}


bool DdcBus::ddcAddressTaken() {
    return !address(kDdcAddress) && failure_ == Failure::addressTaken;
}

bool DdcBus::write(std::span<const std::uint8_t> bytes) {
    return ::write(fd_.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool DdcBus::edidIs(std::span<const std::uint8_t> edid) {
    if (edid.size() < 128) return false;
    return locked(false, [&] {
        if (!address(kEdidAddress)) return false;
        const std::uint8_t offset = 0;
        if (!write(std::span(&offset, 1))) return false;
        std::uint8_t read[128] = {};
        if (::read(fd_.get(), read, sizeof read) != static_cast<ssize_t>(sizeof read))
            return false;
        return std::equal(read, read + 128, edid.begin());
    });
}

std::optional<VcpValue> DdcBus::get(std::uint8_t feature) {
    return locked(std::optional<VcpValue>(), [&] { return exchangeGet(feature); });
}

std::optional<VcpValue> DdcBus::exchangeGet(std::uint8_t feature) {
    if (!address(kDdcAddress)) return std::nullopt;
    failure_ = Failure::silent;
    const std::vector<std::uint8_t> ask = request({kGetVcp, feature});
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!write(ask)) return std::nullopt;
        std::this_thread::sleep_for(kReplyWait);
        // destination, length, 0x02, result, feature, type, max high/low, current high/low, sum
        std::uint8_t reply[11] = {};
        if (::read(fd_.get(), reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) continue;
        const bool framed = reply[0] == kDestinationWrite && reply[1] == (0x80 | 8) &&
                            reply[2] == kGetVcpReply && reply[4] == feature &&
                            checksum(kReplySource, std::span(reply, 10)) == reply[10];
        // A null message or a garbled reply: ask again.
        if (!framed) {
            const bool garbled =
                std::any_of(reply, reply + sizeof reply, [](std::uint8_t b) { return b; });
            failure_ = garbled ? Failure::garbled : Failure::silent;
            continue;
        }
        failure_ = Failure::none;
        if (reply[3] != 0) return std::nullopt;  // "unsupported feature"
        VcpValue value;
        value.maximum = static_cast<std::uint16_t>(reply[6] << 8 | reply[7]);
        value.current = static_cast<std::uint16_t>(reply[8] << 8 | reply[9]);
        return value;
    }
    return std::nullopt;
}

bool DdcBus::set(std::uint8_t feature, std::uint16_t value) {
    return locked(false, [&] {
        if (!address(kDdcAddress)) return false;
        const std::vector<std::uint8_t> bytes =
            request({kSetVcp, feature, static_cast<std::uint8_t>(value >> 8),
                     static_cast<std::uint8_t>(value)});
        const bool written = write(bytes);
        if (!written) failure_ = Failure::silent;
        // The monitor's time to take it, which the next client must not cut short either.
        std::this_thread::sleep_for(kSetWait);
        return written;
    });
}

}  // namespace lv
