// Runs display changes through DisplayWorker, the way the app does, and prints each completion
// as it arrives on the main thread: "<n>: ok" or "<n>: <failure>".
//   worker-driver EXECUTABLE on|off ID [on|off ID ...]

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "display/display-worker.h"

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 2) % 2 != 0) {
        std::fputs("usage: worker-driver EXECUTABLE on|off ID [on|off ID ...]\n", stderr);
        return 2;
    }
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> mainQueue;
    auto postToMain = [&](std::function<void()> work) {
        std::lock_guard lock(mutex);
        mainQueue.push_back(std::move(work));
        posted.notify_one();
    };

    lv::DisplayWorker worker(argv[1], postToMain);
    int expected = (argc - 2) / 2;
    int done = 0;
    for (int i = 0; i < expected; ++i) {
        bool enabled = std::string(argv[2 + 2 * i]) == "on";
        auto id = static_cast<std::uint32_t>(std::stoul(argv[3 + 2 * i]));
        worker.setEnabled(enabled, id, [&, n = i + 1](const std::optional<std::string>& failure) {
            std::printf("%d: %s\n", n, failure ? failure->c_str() : "ok");
            std::fflush(stdout);
            ++done;
        });
    }
    while (done < expected) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex);
            posted.wait(lock, [&] { return !mainQueue.empty(); });
            work = std::move(mainQueue.front());
            mainQueue.pop_front();
        }
        work();
    }
    return 0;
}
