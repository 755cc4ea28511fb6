#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lv::test {

// A window of the test's own that has the keyboard focus and records the key events it gets:
// what an application in front would see of a key that is replayed, or not see of one that is
// kept.
class FocusedWindow {
public:
    explicit FocusedWindow(const std::string& display);
    ~FocusedWindow();
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;

    // "press" or "release" for each key event so far of the given keycodes (all when empty).
    std::vector<std::string> received(const std::vector<std::uint8_t>& keycodes = {});

private:
    struct KeyEvent {
        bool press;
        std::uint8_t keycode;
    };

    xcb_connection_t* xcb_ = nullptr;
    std::vector<KeyEvent> events_;
};

}  // namespace lv::test
