#include "backend/display-stack.h"

#include <atomic>
#include <cstdlib>
#include <cstdio>

#include "backend/backend-internal.h"

namespace lv {

namespace {
std::atomic<DisplayStack*> installedStack{nullptr};
}

void installDisplayStack(DisplayStack* stack) {
    installedStack.store(stack);
    backend::forgetLoadedAPIs();
}

bool hasDisplayStack() { return installedStack.load() != nullptr; }

DisplayStack& displayStack() {
    DisplayStack* stack = installedStack.load();
    if (stack == nullptr) {
        // A role that reaches the backend without choosing a stack is a programming error.
        std::fputs("No display stack was installed.\n", stderr);
        std::abort();
    }
    return *stack;
}

}  // namespace lv
