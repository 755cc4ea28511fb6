#pragma once

// The menu-bar app's shell: one instance only, the remote commands connected to the display
// controller, and every termination held back until the controller has brought the panel back.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "display/display-controller.h"
#include "platform/runtime/main-loop.h"

namespace lv {

struct AppDelegateSeams {
    // False when another instance of the app runs already.
    std::function<bool()> claimSingleInstance;
    // Calls `handler` on the main thread for every notification "<application id>.<word>".
    std::function<TaskHandle(const std::string& word, std::function<void()> handler)> observe;
    // Ends the event loop (the app then exits with status 0).
    std::function<void()> endEventLoop;
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    AppDelegate(MainLoop& loop, std::shared_ptr<DisplayController> controller,
                AppDelegateSeams seams);

    // False when another instance runs: the caller exits at once with status 0, having done
    // nothing else.
    bool applicationDidFinishLaunching();

    // Every terminate request (the Quit item, the "quit" notification, a signal, the session
    // manager): the app ends only once the controller's quit has completed with true.
    void requestTermination();
    // The session is ending (a termination signal, logout): the app ends within a few seconds
    // whatever happens, having tried to bring the panel back; when that is not confirmed in
    // time, its guardian goes on trying.
    void sessionEnding();

    bool readyToTerminate() const { return readyToTerminate_; }
    // True once the app ended without its quit completing (the session ended first).
    bool leftForGuardian() const { return leftForGuardian_; }

private:
    // True: terminate now; false: cancelled for now.
    bool applicationShouldTerminate();
    void leaveForGuardian();

    MainLoop& loop_;
    std::shared_ptr<DisplayController> controller_;
    AppDelegateSeams seams_;
    TaskHandle restoreObserver_;
    std::vector<TaskHandle> actionObservers_;
    bool readyToTerminate_ = false;
    TaskHandle sessionDeadline_;
    bool leftForGuardian_ = false;
};

}  // namespace lv
