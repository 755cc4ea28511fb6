// Watches a held brightness key reach the monitor through the running app, from outside: the
// presses as the X server generates them (its own automatic repeats included), recorded with
// the RECORD extension, which sees every device event whoever grabs it; and the monitor's
// level, read from the rig each time the rig file is replaced. bench/brightness-keys starts the
// app and holds the key. Prints "ready" once it records, then, after the key's release and
// when the level has stayed put for a second, one line per press and a summary:
//   press <n> <ms since the first press> <ms from the press to the level that includes it>
//   presses <n> / steps <n> / median <ms> / slowest <ms> / held <ms>
// A press whose step never landed shows "-" for its time. Exits 1 when a step is missing.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <xcb/record.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rig/rig-store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr xcb_keysym_t kBrightnessUp = 0x1008FF02;  // XF86MonBrightnessUp
constexpr float kFineStep = 1.0f / 64;              // Shift+Alt: the fine grid

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

float monitorLevel(lv::rig::RigSource& rig) {
    lv::rig::RigLoad load = rig.load();
    if (!load.ok) return -1;
    for (const auto& display : load.rig->at("displays")) {
        if (!display.value("builtin", false)) return display.value("brightness", -1.0f);
    }
    return -1;
}

xcb_keycode_t keycodeOf(xcb_connection_t* x, xcb_keysym_t keysym) {
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(x);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
    xcb_keycode_t code = codes != nullptr ? codes[0] : 0;
    std::free(codes);
    xcb_key_symbols_free(symbols);
    return code;
}

// The presses and the release of one key, as the server processes them.
struct KeyRecord {
    std::atomic<bool> started = false;  // the server records from now on
    std::mutex mutex;
    std::vector<Clock::time_point> presses;
    std::optional<Clock::time_point> release;
};

void record(xcb_connection_t* data, xcb_record_context_t context, xcb_keycode_t key,
            KeyRecord& log) {
    xcb_record_enable_context_cookie_t cookie = xcb_record_enable_context(data, context);
    // One reply per batch of recorded events, until the context is disabled.
    while (xcb_record_enable_context_reply_t* reply =
               xcb_record_enable_context_reply(data, cookie, nullptr)) {
        Clock::time_point now = Clock::now();
        if (reply->category == 4) log.started = true;  // the start of the data
        // The end of the data: xcb cannot tell that the request is over without it.
        if (reply->category == 5) {
            std::free(reply);
            break;
        }
        if (reply->category == 0) {  // from the server
            const std::uint8_t* bytes = xcb_record_enable_context_data(reply);
            int length = xcb_record_enable_context_data_length(reply);
            for (int at = 0; at + 32 <= length; at += 32) {
                const auto* event = reinterpret_cast<const xcb_key_press_event_t*>(bytes + at);
                if (event->detail != key) continue;
                std::lock_guard lock(log.mutex);
                if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                    log.presses.push_back(now);
                } else {
                    log.release = now;
                }
            }
        }
        std::free(reply);
    }
}

}  // namespace

int main() {
    xcb_connection_t* control = xcb_connect(nullptr, nullptr);
    xcb_connection_t* data = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(control) != 0 || xcb_connection_has_error(data) != 0) {
        std::fprintf(stderr, "No X display to watch the keys on.\n");
        return 2;
    }
    const xcb_keycode_t key = keycodeOf(control, kBrightnessUp);

    xcb_record_context_t context = xcb_generate_id(control);
    xcb_record_range_t range{};
    range.device_events.first = XCB_KEY_PRESS;
    range.device_events.last = XCB_KEY_RELEASE;
    xcb_record_client_spec_t clients = XCB_RECORD_CS_ALL_CLIENTS;
    if (xcb_generic_error_t* error = xcb_request_check(
            control,
            xcb_record_create_context_checked(control, context, 0, 1, 1, &clients, &range))) {
        std::fprintf(stderr, "The X server does not record key events (%d).\n", error->error_code);
        std::free(error);
        return 2;
    }

    const std::string rigPath = lv::rig::defaultRigPath();
    auto rig = lv::rig::openRigFile(rigPath);
    const std::size_t slash = rigPath.rfind('/');
    const std::string rigFolder = slash == std::string::npos ? "." : rigPath.substr(0, slash);
    const std::string rigName = rigPath.substr(slash + 1);
    int inotify = ::inotify_init1(IN_CLOEXEC);
    if (inotify < 0 || ::inotify_add_watch(inotify, rigFolder.c_str(), IN_MOVED_TO) < 0) {
        std::fprintf(stderr, "Cannot watch the rig's folder %s.\n", rigFolder.c_str());
        return 2;
    }
    const float start = monitorLevel(*rig);

    KeyRecord log;
    std::thread recorder(record, data, context, key, std::ref(log));
    for (int i = 0; i < 1000 && !log.started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!log.started) {
        std::fprintf(stderr, "The X server did not start recording.\n");
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    // Each level the monitor reaches, when it is seen.
    std::vector<std::pair<Clock::time_point, float>> levels;
    Clock::time_point lastChange = Clock::now();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd ready{inotify, POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) {
            alignas(inotify_event) char buffer[4096];
            ssize_t size = ::read(inotify, buffer, sizeof buffer);
            bool rigReplaced = false;
            for (ssize_t at = 0; at < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && rigName == event->name) rigReplaced = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            float level = rigReplaced ? monitorLevel(*rig) : -1;
            if (level >= 0 && (levels.empty() ? start : levels.back().second) != level) {
                lastChange = Clock::now();
                levels.emplace_back(lastChange, level);
            }
        }
        bool released = false;
        {
            std::lock_guard lock(log.mutex);
            released = log.release.has_value();
        }
        Clock::time_point now = Clock::now();
        if (now > deadline) break;
        if (released && now - lastChange > std::chrono::seconds(1)) break;
    }

    xcb_request_check(control, xcb_record_disable_context_checked(control, context));
    recorder.join();
    xcb_record_free_context(control, context);
    xcb_disconnect(data);
    xcb_disconnect(control);
    ::close(inotify);

    const float end = levels.empty() ? start : levels.back().second;
    const long steps = std::lround((end - start) / kFineStep);
    std::vector<double> latencies;
    for (std::size_t i = 0; i < log.presses.size(); ++i) {
        const float wanted = std::min(1.0f, start + static_cast<float>(i + 1) * kFineStep);
        auto reached = std::find_if(levels.begin(), levels.end(), [&](const auto& seen) {
            return seen.second >= wanted - kFineStep / 4;
        });
        double since = msBetween(log.presses.front(), log.presses[i]);
        if (reached == levels.end()) {
            std::printf("press %zu %.1f -\n", i + 1, since);
            continue;
        }
        latencies.push_back(msBetween(log.presses[i], reached->first));
        std::printf("press %zu %.1f %.3f\n", i + 1, since, latencies.back());
    }
    std::sort(latencies.begin(), latencies.end());
    double held =
        log.presses.empty() || !log.release ? 0 : msBetween(log.presses.front(), *log.release);
    std::printf("presses %zu\n", log.presses.size());
    std::printf("steps %ld\n", steps);
    std::printf("median %.3f\n", latencies.empty() ? 0 : latencies[latencies.size() / 2]);
    std::printf("slowest %.3f\n", latencies.empty() ? 0 : latencies.back());
    std::printf("held %.0f\n", held);
    return !log.presses.empty() && steps == static_cast<long>(log.presses.size()) ? 0 : 1;
}
