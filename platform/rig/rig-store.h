#pragma once

// Where the rig document lives and how processes share it.

#include <functional>
#include <memory>
#include <string>

#include "platform/rig/rig-model.h"

namespace lv::rig {

// $LUMENVEIL_RIG, else ${XDG_STATE_HOME:-$HOME/.local/state}/lumenveil/rig.json.
std::string defaultRigPath();

struct RigLoad {
    bool ok = false;
    std::string error;  // a sentence when not ok
    const Json* rig = nullptr;  // valid until the next load or update
};

// The rig as seen by one process: a document, current as of the shared clock.
class RigSource {
public:
    virtual ~RigSource() = default;
    virtual RigLoad load() = 0;
    // Under the rig's lock: `change` edits the current document; false leaves it unchanged.
    virtual bool update(const std::function<bool(Json& rig, std::string& error)>& change,
                        std::string& error) = 0;
};

// The shared rig file. A missing file is created as a laptop; a file that cannot be read or
// parsed, or that holds a number its readers cannot take (rigProblem), stays as it is and every
// load and update reports it.
std::unique_ptr<RigSource> openRigFile(std::string path);

// A rig held in memory, for tests of the code above the display stack.
std::unique_ptr<RigSource> memoryRig(Json rig);

}  // namespace lv::rig
