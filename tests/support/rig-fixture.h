#pragma once

#include <memory>

#include "backend/display-stack.h"
#include "platform/rig/rig-display-stack.h"
#include "platform/rig/rig-model.h"

namespace lv::test {

// Installs an in-memory rig as the process-wide display stack for the life of the object.
class InstalledRig {
public:
    explicit InstalledRig(rig::Json document)
        : stack_(std::make_unique<rig::RigDisplayStack>(rig::memoryRig(std::move(document)))) {
        installDisplayStack(stack_.get());
    }
    ~InstalledRig() { installDisplayStack(nullptr); }

    rig::RigDisplayStack& stack() { return *stack_; }

private:
    std::unique_ptr<rig::RigDisplayStack> stack_;
};

}  // namespace lv::test
