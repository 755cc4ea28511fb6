#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/temporary-folder.h"

namespace lv::test {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program to its end with exactly the given environment, capturing both streams.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment);

// A private world for the executables: its own rig, config, state and runtime folders.
class Sandbox {
public:
    Sandbox();

    std::map<std::string, std::string> environment() const;
    std::string rigPath() const { return folder_.file("rig.json"); }
    std::string preferencesPath() const { return folder_.file("config/lumenveil/preferences.json"); }
    const TemporaryFolder& folder() const { return folder_; }

    ProcessResult lumenveil(const std::vector<std::string>& arguments) const;
    ProcessResult rig(const std::vector<std::string>& arguments) const;
    // Runs a rig command that must succeed, returning its standard output.
    std::string rigOK(const std::vector<std::string>& arguments) const;

private:
    TemporaryFolder folder_;
};

}  // namespace lv::test
