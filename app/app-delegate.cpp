#include "app/app-delegate.h"

namespace lv {

AppDelegate::AppDelegate(MainLoop& loop, std::shared_ptr<DisplayController> controller,
                         AppDelegateSeams seams)
    : loop_(loop), controller_(std::move(controller)), seams_(std::move(seams)) {}

bool AppDelegate::applicationDidFinishLaunching() {
    if (!seams_.claimSingleInstance()) return false;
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
    controller_->start();
    return true;
}

void AppDelegate::requestTermination() {
    if (applicationShouldTerminate()) seams_.endEventLoop();
}

bool AppDelegate::applicationShouldTerminate() {
    if (readyToTerminate_) return true;
    std::weak_ptr<AppDelegate> weak = shared_from_this();
    MainLoop* loop = &loop_;
    controller_->quit([weak, loop](bool mayEnd) {
        if (!mayEnd) return;
        loop->post([weak] {
            if (auto delegate = weak.lock()) {
                delegate->readyToTerminate_ = true;
                delegate->requestTermination();
            }
        });
    });
    return false;
}

}  // namespace lv
