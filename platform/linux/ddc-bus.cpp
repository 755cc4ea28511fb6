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

namespace {

constexpr const char* kDrmClass = "/sys/class/drm/";

// A DRM connector as the kernel shows it: "card0-DP-1", and the I2C bus of its DDC channel
// (its `ddc` link, else an i2c-N folder of its own), or -1.
struct DrmConnector {
    std::string entry;
    int bus = -1;
};

int ddcBusOf(const std::string& folder) {
    char target[512] = {};
    const ssize_t length = ::readlink((folder + "/ddc").c_str(), target, sizeof target - 1);
    if (length > 0) {
        const std::string path(target, static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        return i2cBusNumber(path.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    int found = -1;
    if (DIR* children = ::opendir(folder.c_str())) {
        while (dirent* child = ::readdir(children)) {
            if (int number = i2cBusNumber(child->d_name); number >= 0) found = number;
        }
        ::closedir(children);
    }
    return found;
}

std::vector<DrmConnector> drmConnectors() {
    std::vector<DrmConnector> connectors;
    DIR* folder = ::opendir(kDrmClass);
    if (folder == nullptr) return connectors;
    while (dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        // Connectors only: "card0-DP-1", not "card0" or "renderD128".
        if (name.rfind("card", 0) != 0 || name.find('-') == std::string::npos) continue;
        connectors.push_back({name, ddcBusOf(kDrmClass + name)});
    }
    ::closedir(folder);
    return connectors;
}

std::optional<std::vector<std::uint8_t>> edidOfConnector(const std::string& entry) {
    std::ifstream file(kDrmClass + entry + "/edid", std::ios::binary);
    if (!file) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>());
}

bool startsWith(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& key) {
    return !key.empty() && bytes.size() >= key.size() &&
           std::equal(key.begin(), key.end(), bytes.begin());
}

}  // namespace

int i2cBusNumber(const std::string& name) {
    if (name.rfind("i2c-", 0) != 0 || name.size() == 4) return -1;
    int number = 0;
    for (char c : name.substr(4)) {
        if (c < '0' || c > '9' || number > 100'000) return -1;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::optional<std::vector<std::uint8_t>> connectorEdidOfBus(int bus) {
    if (bus < 0) return std::nullopt;
    for (const DrmConnector& connector : drmConnectors()) {
        if (connector.bus == bus) return edidOfConnector(connector.entry);
    }
    return std::nullopt;
}

namespace {

// The bus of the one connector named `name` ("DP-1" for card0-DP-1), counting in `matches` the
// connectors of that name.
int busOfNamed(const std::vector<DrmConnector>& connectors, const std::string& name, int& matches) {
    int bus = -1;
    matches = 0;
    for (const DrmConnector& candidate : connectors) {
        const std::size_t dash = candidate.entry.find('-');
        if (candidate.entry.compare(dash + 1, std::string::npos, name) != 0) continue;
        ++matches;
        bus = candidate.bus;
    }
    return bus;
}

// The kernel's name for a port that a display server spells otherwise: the X server's
// modesetting driver calls HDMI type A port N "HDMI-N" where the kernel says "HDMI-A-N".
std::string kernelConnectorName(const std::string& connector) {
    const std::string prefix = "HDMI-";
    if (connector.rfind(prefix, 0) != 0 || connector.size() == prefix.size()) return connector;
    for (std::size_t i = prefix.size(); i < connector.size(); ++i) {
        if (connector[i] < '0' || connector[i] > '9') return connector;
    }
    return "HDMI-A-" + connector.substr(prefix.size());
}

}  // namespace

int busOfConnector(const std::string& connector) {
    if (connector.empty()) return -1;
    const std::vector<DrmConnector> connectors = drmConnectors();
    int matches = 0;
    int bus = busOfNamed(connectors, connector, matches);
    if (matches == 0 && kernelConnectorName(connector) != connector) {
        bus = busOfNamed(connectors, kernelConnectorName(connector), matches);
    }
    // Two cards with a connector of the same name: the name alone does not say which.
    return matches == 1 ? bus : -1;
}

int connectorsShowing(const std::vector<std::uint8_t>& edid) {
    int count = 0;
    for (const DrmConnector& connector : drmConnectors()) {
        std::optional<std::vector<std::uint8_t>> shown = edidOfConnector(connector.entry);
        if (shown && startsWith(*shown, edid)) ++count;
    }
    return count;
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
        if (::read(fd_.get(), read, sizeof read) != static_cast<ssize_t>(sizeof read)) return false;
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
