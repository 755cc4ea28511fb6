#include "platform/desktop/qt-main-loop.h"

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <climits>
#include <cmath>

namespace lv {

namespace {

// Whether a source's task is running now, shared by the handle and the task's connection.
struct Firing {
    bool active = false;
};

// Owns the timer or notifier behind a handle. Qt must not delete an object from inside its own
// signal, so a handle cancelled or dropped by its own task leaves the object to deleteLater.
class SourceHandle final : public Cancellable {
public:
    SourceHandle(QObject* source, std::shared_ptr<Firing> firing)
        : source_(source), firing_(std::move(firing)) {}
    ~SourceHandle() override { cancel(); }
    SourceHandle(const SourceHandle&) = delete;
    SourceHandle& operator=(const SourceHandle&) = delete;

    void cancel() override {
        QObject* source = source_;
        if (source == nullptr) return;
        source_ = nullptr;
        QObject::disconnect(source, nullptr, nullptr, nullptr);
        if (auto* timer = qobject_cast<QTimer*>(source)) timer->stop();
        if (auto* notifier = qobject_cast<QSocketNotifier*>(source)) notifier->setEnabled(false);
        if (firing_->active) {
            source->deleteLater();
        } else {
            delete source;
        }
    }

private:
    QObject* source_;
    std::shared_ptr<Firing> firing_;
};

// The slot behind every timer and notifier. It works on copies, so that its task may cancel
// or drop its own handle, which destroys the connection that holds this lambda.
auto firingSlot(MainLoop::Task task, const std::shared_ptr<Firing>& firing) {
    return [task = std::make_shared<MainLoop::Task>(std::move(task)), firing] {
        std::shared_ptr<MainLoop::Task> running = task;
        std::shared_ptr<Firing> state = firing;
        state->active = true;
        (*running)();
        state->active = false;
    };
}

int milliseconds(double seconds) {
    double value = std::round(seconds * 1000);
    if (!(value > 0)) return 0;  // also NaN
    return value >= INT_MAX ? INT_MAX : static_cast<int>(value);
}

TaskHandle startTimer(double seconds, bool repeating, MainLoop::Task task) {
    auto* timer = new QTimer();
    // Precise: the waits here are a few tenths of a second, and coarse timers may be 5% late.
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!repeating);
    timer->setInterval(milliseconds(seconds));
    auto firing = std::make_shared<Firing>();
    QObject::connect(timer, &QTimer::timeout, firingSlot(std::move(task), firing));
    timer->start();
    return std::make_shared<SourceHandle>(timer, firing);
}

}  // namespace

QtMainLoop::QtMainLoop() : context_(std::make_unique<QObject>()) {}

QtMainLoop::~QtMainLoop() = default;

void QtMainLoop::post(Task task) {
    // Queued to the context's thread, the main thread, whichever thread calls.
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

TaskHandle QtMainLoop::postAfter(double seconds, Task task) {
    return startTimer(seconds, false, std::move(task));
}

TaskHandle QtMainLoop::repeat(double seconds, Task task) {
    // Qt runs timers in the nested event loop of an open menu too, so this keeps ticking while
    // the user browses the menu.
    return startTimer(seconds, true, std::move(task));
}

TaskHandle QtMainLoop::watchReadable(int fd, Task task) {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    auto firing = std::make_shared<Firing>();
    QObject::connect(notifier, &QSocketNotifier::activated, firingSlot(std::move(task), firing));
    return std::make_shared<SourceHandle>(notifier, firing);
}

double QtMainLoop::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace lv
