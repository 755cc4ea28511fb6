#include "app/display-stack-choice.h"

#include <cstdlib>
#include <memory>

#include "platform/rig/rig-display-stack.h"

namespace lv {

bool installChosenDisplayStack(std::string& error) {
    const char* chosen = std::getenv("LUMENVEIL_STACK");
    std::string name = chosen == nullptr || chosen[0] == '\0' ? "rig" : chosen;
    if (name != "rig") {
        error = "Unknown display stack \"" + name + "\": LUMENVEIL_STACK must be rig.";
        return false;
    }
    // Lives for the rest of the process, as the loaded system interfaces would.
    static rig::RigDisplayStack stack(rig::openRigFile(rig::defaultRigPath()));
    installDisplayStack(&stack);
    return true;
}

}  // namespace lv
