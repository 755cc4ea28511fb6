#include "bus/private-bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace lv::test {

namespace {

// Whether something accepts connections on the Unix socket at `path`.
bool acceptsConnections(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

PrivateBus::PrivateBus(const std::string& socketPath)
    : socketPath_(socketPath.empty() ? folder_.file("bus") : socketPath) {
    const std::string log = folder_.file("dbus-daemon.log");
    auto failure = [&](const std::string& what) {
        return std::runtime_error("The private session bus " + what + ": " + readFile(log));
    };
    // Nothing from the test's own environment may lead the daemon to another bus.
    daemon_ = std::make_unique<StreamedProcess>(
        std::vector<std::string>{DBUS_DAEMON_EXE, "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + socketPath_, "--print-address"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", folder_.path()}},
        log);
    std::optional<std::string> printed = daemon_->readLine();
    if (!printed || printed->rfind("unix:", 0) != 0) throw failure("did not start");
    address_ = *printed;

    // The address is printed once the daemon listens; this makes sure of it all the same.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!acceptsConnections(socketPath_)) {
        if (std::chrono::steady_clock::now() > deadline) throw failure("takes no connections");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace lv::test
