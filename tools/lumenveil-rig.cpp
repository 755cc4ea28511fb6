// lumenveil-rig: sets up and inspects the simulated display hardware that every Lumenveil
// process shares (the file named by $LUMENVEIL_RIG).

#include <string>
#include <vector>

#include "platform/rig/rig-commands.h"

int main(int argc, char** argv) {
    return lv::rig::runRigCommand(std::vector<std::string>(argv + 1, argv + argc));
}
