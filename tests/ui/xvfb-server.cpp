/*
 * Runs a private Xvfb for a test and drives it in two ways: over a direct xcb connection, and
 * through xdotool and xmodmap started with DISPLAY set to it. The constructor forks the server,
 * reads its display number from a pipe and then connects, which gives the other methods their
 * display name and connection. The destructor stops and reaps the child.
 */
#include "ui/xvfb-server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/process-runner.h"
#include "support/temporary-folder.h"

namespace lv::test {

namespace {

// Frees a malloc'd xcb result at the end of the scope, also when an exception leaves it. Null is
// fine, since free ignores it.
template <typename T>
struct Freed {
    T* pointer;
    ~Freed() { std::free(pointer); }
};

// Reads the display number that Xvfb writes once it accepts clients; empty on failure.
std::string readDisplayNumber(int fd) {
    std::string number;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // The 20 seconds apply to each byte, not to the whole number.
        if (::poll(&ready, 1, 20000) <= 0) return "";
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return number;
        number += c;
    }
}

}  // namespace

XvfbServer::XvfbServer() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string log = "/tmp/lumenveil-xvfb-" + std::to_string(::getpid()) + ".log";
    // Built before fork, because allocating in the child would not be async-signal-safe. The 3 is
    // the descriptor onto which the child puts the pipe's write end.
    std::vector<std::string> arguments = {XVFB_EXE, "-displayfd", "3", "-noreset",  "-nolisten",
                                          "tcp",    "-screen",    "0", "320x240x24"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* environment[] = {path, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec. A test that crashes takes its
        // server with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = ::open("/dev/null", O_RDWR);
        int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(in, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(127);
        }
        // dup2 onto itself would keep close-on-exec.
        if (pipe[1] == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(pipe[1], 3) < 0) ::_exit(127);
        ::execve(XVFB_EXE, argv.data(), environment);
        ::_exit(127);
    }
    bool spawned = pid_ > 0;
    ::close(pipe[1]);
    // The parent's write end is closed by now; otherwise a server that dies early would give no
    // end of file and the read would last until its timeout.
    std::string number = spawned ? readDisplayNumber(pipe[0]) : "";
    ::close(pipe[0]);
    std::string output = readFile(log);
    ::unlink(log.c_str());
    if (!spawned) throw std::runtime_error("cannot start " XVFB_EXE);
    if (number.empty()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not start: " + output);
    }
    display_ = ":" + number;
    client_ = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(client_) != 0) {
        throw std::runtime_error("cannot connect to the test's Xvfb " + display_);
    }
}

XvfbServer::~XvfbServer() {
    if (client_ != nullptr) xcb_disconnect(client_);
    ::kill(pid_, SIGTERM);
    // waitpid with WNOHANG gives 0 while the server still runs and its pid once it is reaped.
    // SIGKILL follows only if SIGTERM was not enough in time.
    if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5000)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void XvfbServer::xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{XDOTOOL_EXE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessResult result = runProcess(argv, {{"DISPLAY", display_}});
    if (result.status != 0) throw std::runtime_error("xdotool failed: " + result.err);
}

void XvfbServer::xmodmap(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{XMODMAP_EXE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessResult result = runProcess(argv, {{"DISPLAY", display_}});
    if (result.status != 0) throw std::runtime_error("xmodmap failed: " + result.err);
}

// The focus is of no interest: the request has a reply, and the server handles a client's requests
// in order, so the reply proves the earlier ones were handled.
void XvfbServer::sync() {
    Freed<xcb_get_input_focus_reply_t> reply{
        xcb_get_input_focus_reply(client_, xcb_get_input_focus(client_), nullptr)};
    if (reply.pointer == nullptr) throw std::runtime_error("the test's Xvfb went away");
}

int XvfbServer::grabKey(std::uint8_t keycode, std::uint16_t modifiers) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(client_)).data->root;
    // The check waits for the server's verdict. A combination that another client holds gives 10,
    // BadAccess.
    Freed<xcb_generic_error_t> error{
        xcb_request_check(client_, xcb_grab_key_checked(client_, 0, root, modifiers, keycode,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC))};
    return error.pointer != nullptr ? error.pointer->error_code : 0;
}

void XvfbServer::ungrabAll() {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(client_)).data->root;
    xcb_ungrab_key(client_, XCB_GRAB_ANY, root, XCB_MOD_MASK_ANY);
    // The ungrab has no reply, so without this round trip the keys could still be grabbed on
    // return.
    sync();
}

std::uint8_t XvfbServer::keycodeOf(std::uint32_t keysym) {
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(client_);
    Freed<xcb_keycode_t> codes{xcb_key_symbols_get_keycode(symbols, keysym)};
    xcb_key_symbols_free(symbols);
    // Takes the first key that carries the keysym. 0 means none does; X keycodes start at 8.
    return codes.pointer != nullptr ? codes.pointer[0] : 0;
}

std::uint16_t XvfbServer::modifierState() {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(client_)).data->root;
    Freed<xcb_query_pointer_reply_t> pointer{
        xcb_query_pointer_reply(client_, xcb_query_pointer(client_, root), nullptr)};
    if (pointer.pointer == nullptr) throw std::runtime_error("the test's Xvfb went away");
    // The low eight bits are modifiers, those above are mouse buttons. CapsLock (0x02) with
    // NumLock (0x10) gives 0x12.
    return pointer.pointer->mask & 0xff;
}

}  // namespace lv::test
