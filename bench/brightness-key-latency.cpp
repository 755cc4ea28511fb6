// From a brightness key press to the monitor's new level, through the running brightness key
// service: the service on Qt's event loop with its own brightness queue and the X11 key tap,
// the rig as the display stack, and presses sent with XTest on the X display given in
// $DISPLAY (bench/brightness-keys starts an Xvfb for it). Prints the latency of each press in
// milliseconds on its own line, then "median <ms>".

#include <QApplication>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "backend/lumenveil-backend.h"
#include "brightness/brightness-keys.h"
#include "brightness/x11-brightness-key-tap.h"
#include "platform/desktop/qt-main-loop.h"
#include "platform/rig/rig-display-stack.h"
#include "platform/rig/rig-store.h"
#include "platform/runtime/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

float monitorLevel(lv::rig::RigSource& rig) {
    lv::rig::RigLoad load = rig.load();
    if (!load.ok) return -1;
    for (const auto& display : load.rig->at("displays")) {
        if (!display.value("builtin", false)) return display.value("brightness", -1.0f);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int presses = argc > 1 ? std::atoi(argv[1]) : 50;
    QApplication application(argc, argv);
    lv::QtMainLoop loop;
    lv::rig::RigDisplayStack stack(lv::rig::openRigFile(lv::rig::defaultRigPath()));
    lv::installDisplayStack(&stack);

    lv::BrightnessKeys::Seams seams;
    seams.createTap = lv::x11BrightnessKeyTapFactory(loop);
    seams.trust = lv::x11BrightnessKeyTrust();
    auto keys = std::make_shared<lv::BrightnessKeys>(
        loop, lv::PreferencesStore(lv::configHome() + "/lumenveil/preferences.json"),
        std::move(seams));
    std::atomic<bool> available = false;
    keys->start([&](const lv::BrightnessKeyState& state) { available = state.available; });

    std::vector<double> latencies;
    std::thread presser([&] {
        xcb_connection_t* x = xcb_connect(nullptr, nullptr);
        auto rig = lv::rig::openRigFile(lv::rig::defaultRigPath());
        // XF86MonBrightnessUp and Down on the Xvfb keyboard.
        const xcb_keycode_t up = 233;
        const xcb_keycode_t down = 232;
        while (!available) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int i = 0; i < presses; ++i) {
            float before = monitorLevel(*rig);
            xcb_keycode_t key = before >= 0.75f ? down : before <= 0.25f ? up : (i % 2 ? down : up);
            auto start = Clock::now();
            xcb_test_fake_input(x, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(x, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_flush(x);
            while (monitorLevel(*rig) == before) {
                if (Clock::now() - start > std::chrono::seconds(2)) break;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            latencies.push_back(ms);
            std::printf("%.3f\n", ms);
            // Presses a human could make: the next one after the service is idle again.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        xcb_disconnect(x);
        loop.post([] { QApplication::quit(); });
    });
    QApplication::exec();
    presser.join();
    std::sort(latencies.begin(), latencies.end());
    double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    std::printf("median %.3f\n", median);
    return 0;
}
