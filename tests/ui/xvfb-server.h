#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace lv::test {

// An Xvfb server of the test's own, on a display number it picks itself (-displayfd), stopped
// and reaped with the object. Also a client of its own on it, for what a test needs to see.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }

    // Runs xdotool or xmodmap against this display; throws when it fails.
    void xdotool(const std::vector<std::string>& arguments) const;
    void xmodmap(const std::vector<std::string>& arguments) const;
    void press(const std::string& keys) const { xdotool({"key", keys}); }

    // A round trip on the test's own connection. The tools above wait for the server before
    // they exit, so when this returns every event their input caused has been sent out.
    void sync();

    // A passive grab on the root window by the test's own client: 0, or the X error code.
    int grabKey(std::uint8_t keycode, std::uint16_t modifiers);
    void ungrabAll();
    std::uint8_t keycodeOf(std::uint32_t keysym);
    // Shift..Mod5 as the server sees them now (CapsLock is Lock, NumLock is Mod2).
    std::uint16_t modifierState();

private:
    pid_t pid_ = -1;
    std::string display_;
    xcb_connection_t* client_ = nullptr;
};

}  // namespace lv::test
