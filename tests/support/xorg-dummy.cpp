#include "support/xorg-dummy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process-runner.h"

namespace lv::test {

namespace {

// Who the server runs as when the test runs as root: nobody.
constexpr uid_t kServerUser = 65534;
constexpr gid_t kServerGroup = 65534;

// How long the server may take to come up, or to go after SIGTERM, before it counts as broken.
// Never a measure of speed.
constexpr std::chrono::seconds kStartPatience{20};
constexpr std::chrono::seconds kStopPatience{5};

// Waits until `pid` (a child) ends or `deadline` passes; its wait status once reaped.
std::optional<int> reapBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    const bool ended = awaitEnd(pid, deadline);
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(pid, &status, ended ? 0 : WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid) return status;
    return std::nullopt;
}

// A display number between 100 and 29999 with no server's socket, spread by process and call.
int unusedDisplayNumber() {
    static std::atomic<unsigned> calls{0};
    for (;;) {
        unsigned spread = static_cast<unsigned>(::getpid()) * 7919u + calls++ * 104729u;
        int number = 100 + static_cast<int>(spread % 29900u);
        if (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) != 0) {
            return number;
        }
    }
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The last `count` lines of a file, for an error message.
std::string lastLines(const std::string& path, std::size_t count) {
    std::vector<std::string> lines;
    std::istringstream text(readFile(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    std::string end;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        end += lines[i] + "\n";
    }
    return end;
}

// Reads the display number the server writes once it takes clients: empty when it ends, or
// time is up, first.
std::string readDisplayNumber(int fd, pid_t pid, std::chrono::steady_clock::time_point deadline) {
    std::string number;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        pollfd watch[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int ready = ::poll(watch, pidfd >= 0 ? 2 : 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (watch[0].revents != 0) {
            char chunk[16];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            number.append(chunk, static_cast<std::size_t>(n));
            if (number.find('\n') != std::string::npos) {
                number.erase(number.find('\n'));
                if (pidfd >= 0) ::close(pidfd);
                return number;
            }
        } else if (watch[1].revents != 0) {
            break;  // it died; what it wrote so far is no display number
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return "";
}

ProcessResult runAgainst(const std::string& display, std::vector<std::string> argv) {
    return runProcess(argv, {{"DISPLAY", display}});
}

}  // namespace

MonitorIdentity madeUpMonitor(const std::string& output) {
    std::size_t digits = output.find_last_not_of("0123456789") + 1;
    std::uint32_t number = digits < output.size() ? std::stoul(output.substr(digits)) : 0;
    return {"LVM", 0x2701, 10000 + number, "Lumen 27"};
}

std::string toHex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

XorgDummyServer::XorgDummyServer(const std::vector<std::string>& extraArguments) {
    const std::string config = readFile(XORG_DUMMY_CONF);
    if (config.empty()) throw std::runtime_error("cannot read " XORG_DUMMY_CONF);
    writeFile(folder_.file("xorg.conf"), config);
    const std::string output = folder_.file("xorg.out");

    // As root, the server runs as nobody, which must be able to write its log here. setpriv
    // sets the parent-death signal again after dropping privileges, which clears it.
    std::vector<std::string> arguments;
    if (::geteuid() == 0) {
        if (::chown(folder_.path().c_str(), kServerUser, kServerGroup) != 0) {
            throw std::runtime_error("cannot hand " + folder_.path() + " to the server's user");
        }
        arguments = {SETPRIV_EXE,
                     "--reuid=" + std::to_string(kServerUser),
                     "--regid=" + std::to_string(kServerGroup),
                     "--clear-groups",
                     "--pdeathsig",
                     "SIGKILL"};
    }
    // No VT and no console: the dummy driver asks for none. A display number of its own, far
    // from the last one: a process a finished test left behind keeps trying its number, and
    // must not find the next test's server there (-displayfd alone would hand out the lowest
    // free number again at once).
    for (const std::string& argument :
         {std::string(XORG_EXE), ":" + std::to_string(unusedDisplayNumber()),
          std::string("-config"), folder_.file("xorg.conf"), std::string("-noreset"),
          std::string("-nolisten"), std::string("tcp"), std::string("-logfile"), logPath(),
          std::string("-displayfd"), std::string("3")}) {
        arguments.push_back(argument);
    }
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());

    // Everything the child needs is ready before fork: only plain system calls happen between
    // fork and exec.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Nothing from the test's environment (a fake system bus, a DISPLAY) reaches the server.
    char path[] = "PATH=/usr/bin:/bin";
    char* environment[] = {path, nullptr};
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that crashes takes its server with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
            ::_exit(127);
        }
        // dup2 onto itself would keep close-on-exec.
        if (pipe[1] == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(pipe[1], 3) < 0) ::_exit(127);
        ::execve(argv[0], argv.data(), environment);
        ::_exit(127);
    }
    ::close(pipe[1]);
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid_ < 0) {
        ::close(pipe[0]);
        throw std::runtime_error("cannot start " XORG_EXE);
    }

    const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
    std::string number = readDisplayNumber(pipe[0], pid_, deadline);
    ::close(pipe[0]);
    if (number.empty()) {
        std::optional<int> status = reapBy(pid_, std::chrono::steady_clock::now());
        if (!status) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        std::string log = lastLines(logPath(), 12);
        throw std::runtime_error(
            std::string("Xorg did not start (") +
            (status ? describeStatus(*status)
                    : "no display within " + std::to_string(kStartPatience.count()) + " s") +
            "). Its output ends:\n" + lastLines(output, 12) +
            (log.empty() ? "" : "Its log ends:\n" + log));
    }
    display_ = ":" + number;

    // The number comes once the server listens; a client of its own makes sure it answers.
    xcb_connection_t* client = xcb_connect(display_.c_str(), nullptr);
    bool answers = xcb_connection_has_error(client) == 0;
    xcb_disconnect(client);
    if (!answers) {
        stop();
        throw std::runtime_error("Xorg on " + display_ + " takes no clients. Its log ends:\n" +
                                 lastLines(logPath(), 12));
    }
}

XorgDummyServer::~XorgDummyServer() { stop(); }

void XorgDummyServer::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    if (!reapBy(pid_, std::chrono::steady_clock::now() + kStopPatience)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // A killed server leaves its socket file behind (and no lock file: -displayfd takes
        // none).
        if (!display_.empty()) ::unlink(("/tmp/.X11-unix/X" + display_.substr(1)).c_str());
    }
    pid_ = -1;
}

std::string XorgDummyServer::xrandr(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{XRANDR_EXE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessResult result = runAgainst(display_, argv);
    if (result.status != 0) {
        throw std::runtime_error("xrandr failed (" + std::to_string(result.status) +
                                 "): " + result.err);
    }
    return result.out;
}

void XorgDummyServer::light(const std::vector<std::string>& arguments) const {
    for (int attempt = 1;; ++attempt) {
        try {
            xrandr(arguments);
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 5) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
}

std::string XorgDummyServer::fixture(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{LUMENVEIL_X11_FIXTURE_EXE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessResult result = runAgainst(display_, argv);
    if (result.status != 0) {
        throw std::runtime_error("lumenveil-x11-fixture failed (" + std::to_string(result.status) +
                                 "): " + result.err);
    }
    return result.out;
}

namespace {

std::vector<std::string> edidArguments(const std::string& output, const MonitorIdentity& identity) {
    std::vector<std::string> arguments = {"edid", output, identity.manufacturer,
                                          std::to_string(identity.productCode),
                                          std::to_string(identity.serialNumber)};
    if (identity.name) arguments.push_back(*identity.name);
    return arguments;
}

}  // namespace

void XorgDummyServer::markPanel(const std::string& output, const MonitorIdentity& identity) {
    fixture({"connector", output, "Panel"});
    fixture(edidArguments(output, identity));
}

void XorgDummyServer::plug(const std::string& output, const std::string& mode,
                           const std::string& rightOf) {
    plug(output, mode, rightOf, madeUpMonitor(output));
}

void XorgDummyServer::plug(const std::string& output, const std::string& mode,
                           const std::string& rightOf,
                           const std::optional<MonitorIdentity>& identity) {
    xrandr({"--addmode", output, mode});
    // The output is connected once it has a mode: an EDID set before would go at the next probe.
    light({"--output", output, "--mode", mode, "--right-of", rightOf});
    // A real server probes its outputs on the kernel's hot-plug event, and its clients (which
    // never probe) read the result; the dummy driver has no such event, so the probe is asked
    // for here.
    xrandr({"-q"});
    if (identity) fixture(edidArguments(output, *identity));
    plugged_[output] = identity;
}

void XorgDummyServer::unplug(const std::string& output) {
    xrandr({"--output", output, "--set", "non-desktop", "1"});
    fixture({"edid-none", output});
}

void XorgDummyServer::replug(const std::string& output) {
    xrandr({"--output", output, "--set", "non-desktop", "0"});
    auto identity = plugged_.find(output);
    if (identity != plugged_.end() && identity->second) {
        fixture(edidArguments(output, *identity->second));
    }
}

// Plain parsing rather than std::regex: GCC 12 warns inside <regex> at -O1 with the
// sanitizers, and the build treats warnings as errors.
std::vector<ListedMonitor> XorgDummyServer::listMonitors() const {
    // " 0: +*DUMMY0 1920/508x1080/286+0+0  DUMMY0": "+" made from an output, "*" primary.
    std::vector<ListedMonitor> monitors;
    std::istringstream text(xrandr({"--listmonitors"}));
    for (std::string each; std::getline(text, each);) {
        char name[128] = {};
        ListedMonitor monitor;
        if (std::sscanf(each.c_str(), " %*d: %127s %d/%*dx%d/%*d+%d+%d", name, &monitor.width,
                        &monitor.height, &monitor.x, &monitor.y) != 5) {
            continue;
        }
        std::string listed = name;
        if (!listed.empty() && listed[0] == '+') listed.erase(0, 1);
        monitor.primary = !listed.empty() && listed[0] == '*';
        if (monitor.primary) listed.erase(0, 1);
        monitor.name = listed;
        monitors.push_back(monitor);
    }
    return monitors;
}

std::vector<ListedOutput> XorgDummyServer::outputs() const {
    // "DUMMY1 connected 1920x1080+1920+0 0mm x 0mm", "DUMMY0 connected primary 1920x1080+0+0",
    // "DUMMY2 disconnected (normal ...)"; mode lines start with spaces.
    std::vector<ListedOutput> outputs;
    std::istringstream text(xrandr({"-q"}));
    for (std::string each; std::getline(text, each);) {
        if (each.empty() || each[0] == ' ' || each.rfind("Screen ", 0) == 0) continue;
        std::istringstream words(each);
        std::string name, state, next;
        words >> name >> state;
        if (state == "unknown") words >> next;  // "unknown connection"
        if (state != "connected" && state != "disconnected" && state != "unknown") continue;
        ListedOutput output{name, state == "connected"};
        words >> next;
        if (next == "primary") words >> next;
        int width = 0, height = 0, x = 0, y = 0;
        if (std::sscanf(next.c_str(), "%dx%d+%d+%d", &width, &height, &x, &y) == 4) {
            output.lit = true;
            output.width = width;
            output.height = height;
            output.x = x;
            output.y = y;
        }
        outputs.push_back(output);
    }
    return outputs;
}

std::optional<std::string> XorgDummyServer::property(const std::string& output,
                                                     const std::string& name) const {
    // Output lines start at the margin, properties with one tab, their further lines (values,
    // "supported:", "range:") with two; modes with spaces.
    auto trimmed = [](const std::string& text) {
        std::size_t first = text.find_first_not_of(" \t");
        std::size_t last = text.find_last_not_of(" \t");
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    std::istringstream text(xrandr({"--prop"}));
    bool inOutput = false;
    std::optional<std::string> value;
    for (std::string line; std::getline(text, line);) {
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
            if (value) break;
            inOutput = line.rfind(output + " ", 0) == 0;
        } else if (!inOutput) {
            continue;
        } else if (line.rfind("\t\t", 0) == 0) {
            std::string more = trimmed(line);
            bool annotation = more.rfind("supported:", 0) == 0 || more.rfind("range:", 0) == 0;
            if (value && !annotation) *value += more;
        } else if (line.rfind("\t", 0) == 0) {
            if (value) break;
            std::size_t colon = line.find(':');
            if (colon != std::string::npos && line.substr(1, colon - 1) == name) {
                value = trimmed(line.substr(colon + 1));
            }
        } else if (value) {
            break;
        }
    }
    return value;
}

}  // namespace lv::test
