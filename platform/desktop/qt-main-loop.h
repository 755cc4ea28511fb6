#pragma once

// The production main loop: Qt's event loop on the thread that created the application object.

#include <memory>

#include "platform/runtime/main-loop.h"

class QObject;

namespace lv {

class QtMainLoop : public MainLoop {
public:
    // Needs the Qt application object to exist; the calling thread is the main thread. Posting
    // from other threads must stop before the loop is destroyed.
    QtMainLoop();
    ~QtMainLoop() override;
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    void post(Task task) override;
    TaskHandle postAfter(double seconds, Task task) override;
    TaskHandle repeat(double seconds, Task task) override;
    TaskHandle watchReadable(int fd, Task task) override;
    double now() override;

private:
    // Receives posted tasks; deleting it drops the ones not run yet.
    std::unique_ptr<QObject> context_;
};

}  // namespace lv
