/*
 * Turns remote command words into display controller calls and ends the event loop in two passes.
 * Each observed word is posted to the main loop before it reaches the controller. A terminate
 * request first starts the controller's quit; when that completes with true, readyToTerminate_ is
 * set and a second request ends the loop. An ending session adds a deadline that ends the loop
 * without that confirmation.
 */
#include "app/app-delegate.h"

namespace lv {

namespace {

// A session manager waits for its apps only so long; the restore's own attempts take about 3 s.
constexpr double kSessionEndLimit = 4.0;

}  // namespace

AppDelegate::AppDelegate(MainLoop& loop, std::shared_ptr<DisplayController> controller,
                         AppDelegateSeams seams)
    : loop_(loop), controller_(std::move(controller)), seams_(std::move(seams)) {}

bool AppDelegate::applicationDidFinishLaunching() {
    if (!seams_.claimSingleInstance()) return false;
    // Needs a shared_ptr to own the delegate already, so this cannot run from the constructor.
    auto self = shared_from_this();
    auto onMain = [this](std::function<void()> action) {
        return [this, action = std::move(action)] { loop_.post(action); };
    };
    // The observers exist before the controller starts, so a restore posted meanwhile counts.
    restoreObserver_ = seams_.observe(
        "restore", onMain(weakly(self, [](AppDelegate& d) { d.controller_->emergencyRestore(); })));
    actionObservers_.push_back(seams_.observe(
        "toggle", onMain(weakly(self, [](AppDelegate& d) { d.controller_->toggle(); }))));
    actionObservers_.push_back(seams_.observe(
        "quit", onMain(weakly(self, [](AppDelegate& d) { d.requestTermination(); }))));
    actionObservers_.push_back(seams_.observe(
        "keep-screen-on-on",
        onMain(weakly(self, [](AppDelegate& d) { d.controller_->setKeepScreenOn(true); }))));
    actionObservers_.push_back(seams_.observe(
        "keep-screen-on-off",
        onMain(weakly(self, [](AppDelegate& d) { d.controller_->setKeepScreenOn(false); }))));
    actionObservers_.push_back(seams_.observe(
        "show-window", onMain(weakly(self, [](AppDelegate& d) { d.controller_->showWindow(); }))));
    // The first field gives the direction and the last is true only for the fine words:
    // "brightness-down-fine" passes {-1, true, true}. Each handler copies its input, because the
    // table is gone once the loop ends.
    for (const auto& [word, input] :
         {std::pair{"brightness-up", BrightnessKeyInput{+1, true, false}},
          std::pair{"brightness-down", BrightnessKeyInput{-1, true, false}},
          std::pair{"brightness-up-fine", BrightnessKeyInput{+1, true, true}},
          std::pair{"brightness-down-fine", BrightnessKeyInput{-1, true, true}}}) {
        actionObservers_.push_back(seams_.observe(
            word, onMain(weakly(self, [input](AppDelegate& d) {
                d.controller_->pressBrightnessKey(input);
            }))));
    }
    controller_->start();
    return true;
}

void AppDelegate::requestTermination() {
    if (applicationShouldTerminate()) seams_.endEventLoop();
}

void AppDelegate::sessionEnding() {
    // Set once, so a second signal 3 s after the first still leaves 1 s, not another 4. It must
    // precede the request below: a quit that fails reads this handle to tell an ending session
    // from an ordinary quit.
    if (!sessionDeadline_) {
        sessionDeadline_ = loop_.postAfter(
            kSessionEndLimit,
            weakly(shared_from_this(), [](AppDelegate& d) { d.leaveForGuardian(); }));
    }
    requestTermination();
}

void AppDelegate::leaveForGuardian() {
    // The deadline and a failed quit can both lead here; whichever comes second, or comes after a
    // confirmed quit, does nothing.
    if (readyToTerminate_ || leftForGuardian_) return;
    leftForGuardian_ = true;
    controller_->leaveForGuardian();
    seams_.endEventLoop();
}

bool AppDelegate::applicationShouldTerminate() {
    if (readyToTerminate_) return true;
    std::weak_ptr<AppDelegate> weak = shared_from_this();
    MainLoop* loop = &loop_;
    controller_->quit([weak, loop](bool mayEnd) {
        // Posting makes the outcome arrive in a later turn of the loop, even if the controller
        // answers before quit() returns. With false and no session ending, nothing happens and the
        // app keeps running.
        loop->post([weak, mayEnd] {
            auto delegate = weak.lock();
            if (!delegate) return;
            if (mayEnd) {
                delegate->readyToTerminate_ = true;
                delegate->requestTermination();
            } else if (delegate->sessionDeadline_) {
                // The session is ending: the restore failed, so the guardian takes over now.
                delegate->leaveForGuardian();
            }
        });
    });
    return false;
}

}  // namespace lv
