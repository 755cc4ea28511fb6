// Watches Shift+Alt+XF86MonBrightnessUp presses reach the monitor through the running app, from
// outside: the presses as the X server generates them (its own automatic repeats included),
// recorded with the RECORD extension, which sees every device event whoever grabs it; and the
// monitor's level, either read from the rig each time the rig file is replaced, or, with
//
//   brightness-key-latency --monitor-log FILE --maximum N --from N
//
// taken from an emulated DDC/CI monitor's request log (tests/ddc/ddc-monitor-testbed --log):
// each Set VCP of feature 0x10 is a level, at the moment the monitor took it, and the time the
// monitor's DDC/CI exchanges take (from a request to the reply the host reads after its
// mandated wait, and the 50 ms a host must leave after a write) is the device's own latency.
// bench/brightness-keys and bench/ddc-brightness-keys start the app and press the key. Prints
// "ready" once it records, then, once a second has passed without a press, a release or a new
// level, one line per press and a summary:
//   press <n> <ms since the first press> <ms from the press to the level that includes it>
//         <the same ms less the device's own latency in between>
//   presses <n> / steps <n> / median <ms> / median-beyond-device <ms> / slowest <ms> / held <ms>
// A press whose step never landed shows "-" for its times. Exits 1 when a step is missing.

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
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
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

using Interval = std::pair<Clock::time_point, Clock::time_point>;

// The levels a monitor reached, and the times it was busy with DDC/CI exchanges.
struct MonitorHistory {
    std::vector<std::pair<Clock::time_point, float>> levels;
    std::vector<Interval> busy;
};

// The emulated monitor's request log, read as it grows: "T get", "T reply", "T set VALUE", T in
// milliseconds of CLOCK_MONOTONIC, the clock std::chrono::steady_clock reads on Linux.
class MonitorLog {
public:
    MonitorLog(std::string path, int maximum) : path_(std::move(path)), maximum_(maximum) {}

    // Takes in the lines added since the last call; true when a level was among them.
    bool read(MonitorHistory& history) {
        std::ifstream file(path_);
        file.seekg(static_cast<std::streamoff>(consumed_));
        bool changed = false;
        for (std::string line; std::getline(file, line);) {
            if (file.eof()) break;  // a line still being written
            consumed_ += line.size() + 1;
            std::istringstream words(line);
            double ms = 0;
            std::string request;
            int value = 0;
            words >> ms >> request >> value;
            const Clock::time_point at(std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, std::milli>(ms)));
            if (request == "get") {
                asked_ = at;
            } else if (request == "reply" && asked_) {
                history.busy.emplace_back(*asked_, at);
                asked_.reset();
            } else if (request == "set") {
                history.busy.emplace_back(at, at + std::chrono::milliseconds(50));
                history.levels.emplace_back(at, static_cast<float>(value) / maximum_);
                changed = true;
            }
        }
        return changed;
    }

private:
    std::string path_;
    int maximum_;
    std::size_t consumed_ = 0;
    std::optional<Clock::time_point> asked_;
};

// How much of [from, to] the device spent in its own exchanges.
double busyMsWithin(std::vector<Interval> busy, Clock::time_point from, Clock::time_point to) {
    std::sort(busy.begin(), busy.end());
    double total = 0;
    Clock::time_point covered = from;
    for (const auto& [start, end] : busy) {
        const Clock::time_point begin = std::max(start, covered);
        const Clock::time_point finish = std::min(end, to);
        if (finish > begin) {
            total += msBetween(begin, finish);
            covered = finish;
        }
    }
    return total;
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

int main(int argc, char** argv) {
    std::string monitorLogPath;
    int maximum = 0;
    int from = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--monitor-log") {
            monitorLogPath = argv[i + 1];
        } else if (option == "--maximum") {
            maximum = std::atoi(argv[i + 1]);
        } else if (option == "--from") {
            from = std::atoi(argv[i + 1]);
        }
    }
    if (argc % 2 == 0 || (!monitorLogPath.empty() && maximum <= 0)) {
        std::fprintf(stderr,
                     "Usage: brightness-key-latency [--monitor-log FILE --maximum N --from N]\n");
        return 2;
    }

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

    // The rig's monitor, watched through its folder (the rig file is replaced on each write),
    // or the emulated monitor's log, read as it grows.
    std::unique_ptr<lv::rig::RigSource> rig;
    std::optional<MonitorLog> monitorLog;
    std::string rigName;
    int inotify = -1;
    float start = 0;
    if (monitorLogPath.empty()) {
        const std::string rigPath = lv::rig::defaultRigPath();
        rig = lv::rig::openRigFile(rigPath);
        const std::size_t slash = rigPath.rfind('/');
        const std::string rigFolder = slash == std::string::npos ? "." : rigPath.substr(0, slash);
        rigName = rigPath.substr(slash + 1);
        inotify = ::inotify_init1(IN_CLOEXEC);
        if (inotify < 0 || ::inotify_add_watch(inotify, rigFolder.c_str(), IN_MOVED_TO) < 0) {
            std::fprintf(stderr, "Cannot watch the rig's folder %s.\n", rigFolder.c_str());
            return 2;
        }
        start = monitorLevel(*rig);
    } else {
        monitorLog.emplace(monitorLogPath, maximum);
        start = static_cast<float>(from) / static_cast<float>(maximum);
    }
    MonitorHistory history;
    if (monitorLog) monitorLog->read(history);  // what happened before: not this run's
    history = {};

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

    // Each level the monitor reaches, when it is seen; the watch ends a second after the last
    // thing that happened, once the key has been released.
    Clock::time_point lastChange = Clock::now();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    auto addLevel = [&](float level) {
        if (level >= 0 &&
            (history.levels.empty() ? start : history.levels.back().second) != level) {
            lastChange = Clock::now();
            history.levels.emplace_back(lastChange, level);
        }
    };
    for (;;) {
        if (monitorLog) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (monitorLog->read(history)) lastChange = Clock::now();
        } else if (pollfd ready{inotify, POLLIN, 0}; ::poll(&ready, 1, 50) > 0) {
            alignas(inotify_event) char buffer[4096];
            ssize_t size = ::read(inotify, buffer, sizeof buffer);
            bool rigReplaced = false;
            for (ssize_t at = 0; at < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && rigName == event->name) rigReplaced = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (rigReplaced) addLevel(monitorLevel(*rig));
        }
        Clock::time_point lastActivity = lastChange;
        bool released = false;
        {
            std::lock_guard lock(log.mutex);
            if (log.release) {
                released = true;
                lastActivity = std::max(lastActivity, *log.release);
            }
            if (!log.presses.empty()) lastActivity = std::max(lastActivity, log.presses.back());
        }
        Clock::time_point now = Clock::now();
        if (now > deadline) break;
        if (released && now - lastActivity > std::chrono::seconds(1)) break;
    }

    xcb_request_check(control, xcb_record_disable_context_checked(control, context));
    recorder.join();
    xcb_record_free_context(control, context);
    xcb_disconnect(data);
    xcb_disconnect(control);
    if (inotify >= 0) ::close(inotify);
    const auto& levels = history.levels;

    const float end = levels.empty() ? start : levels.back().second;
    const long steps = std::lround((end - start) / kFineStep);
    std::vector<double> latencies;
    std::vector<double> beyondDevice;
    for (std::size_t i = 0; i < log.presses.size(); ++i) {
        const float wanted = std::min(1.0f, start + static_cast<float>(i + 1) * kFineStep);
        auto reached = std::find_if(levels.begin(), levels.end(), [&](const auto& seen) {
            return seen.second >= wanted - kFineStep / 4;
        });
        double since = msBetween(log.presses.front(), log.presses[i]);
        if (reached == levels.end()) {
            std::printf("press %zu %.1f - -\n", i + 1, since);
            continue;
        }
        latencies.push_back(msBetween(log.presses[i], reached->first));
        beyondDevice.push_back(latencies.back() -
                               busyMsWithin(history.busy, log.presses[i], reached->first));
        std::printf("press %zu %.1f %.3f %.3f\n", i + 1, since, latencies.back(),
                    beyondDevice.back());
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(beyondDevice.begin(), beyondDevice.end());
    double held =
        log.presses.empty() || !log.release ? 0 : msBetween(log.presses.front(), *log.release);
    std::printf("presses %zu\n", log.presses.size());
    std::printf("steps %ld\n", steps);
    std::printf("median %.3f\n", latencies.empty() ? 0 : latencies[latencies.size() / 2]);
    std::printf("median-beyond-device %.3f\n",
                beyondDevice.empty() ? 0 : beyondDevice[beyondDevice.size() / 2]);
    std::printf("slowest %.3f\n", latencies.empty() ? 0 : latencies.back());
    std::printf("held %.0f\n", held);
    return !log.presses.empty() && steps == static_cast<long>(log.presses.size()) ? 0 : 1;
}
