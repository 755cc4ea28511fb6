#pragma once

// The main thread's event loop, as the app's logic sees it. The production loop is the GUI
// toolkit's (built into the desktop module); tests drive a ManualLoop with a virtual clock.

#include <functional>
#include <memory>
#include <vector>

namespace lv {

// Returned by every scheduling call; cancelling (or dropping the last reference to) a handle
// stops its task from running again. Cancelling is idempotent and main-thread only.
class Cancellable {
public:
    virtual ~Cancellable() = default;
    virtual void cancel() = 0;
};

using TaskHandle = std::shared_ptr<Cancellable>;

// Several handles as one; null handles are left out.
class HandleGroup : public Cancellable {
public:
    explicit HandleGroup(std::vector<TaskHandle> handles) {
        for (TaskHandle& handle : handles) {
            if (handle) handles_.push_back(std::move(handle));
        }
    }
    void cancel() override {
        for (const TaskHandle& handle : handles_) handle->cancel();
        handles_.clear();
    }
    bool empty() const { return handles_.empty(); }

private:
    std::vector<TaskHandle> handles_;
};

class MainLoop {
public:
    using Task = std::function<void()>;

    virtual ~MainLoop() = default;

    // Runs `task` on the main thread soon. The only call that is safe from any thread.
    virtual void post(Task task) = 0;
    // Runs `task` once, `seconds` from now, unless the handle is cancelled or dropped first.
    [[nodiscard]] virtual TaskHandle postAfter(double seconds, Task task) = 0;
    // Runs `task` every `seconds`, also while a menu is open, until cancelled or dropped.
    [[nodiscard]] virtual TaskHandle repeat(double seconds, Task task) = 0;
    // Runs `task` whenever `fd` is readable, until cancelled or dropped.
    [[nodiscard]] virtual TaskHandle watchReadable(int fd, Task task) = 0;
    // Seconds on the loop's monotonic clock.
    virtual double now() = 0;
};

// Wraps a member-style callback so that it does nothing once its owner is gone: closures that
// run later hold their owner weakly.
template <typename Owner, typename Function>
auto weakly(const std::shared_ptr<Owner>& owner, Function function) {
    return [weak = std::weak_ptr<Owner>(owner), function](auto&&... arguments) {
        if (std::shared_ptr<Owner> strong = weak.lock()) {
            function(*strong, std::forward<decltype(arguments)>(arguments)...);
        }
    };
}

}  // namespace lv
