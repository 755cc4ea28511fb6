#include "app/status-command.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "app/display-stack-choice.h"
#include "app/output.h"
#include "app/time-limit.h"
#include "platform/linux/lid-state.h"

namespace lv {

std::string statusJSON(const DisplaySnapshot& snapshot) {
    nlohmann::json status = {
        {"backend", LVBackendVersion()},         {"builtinActive", snapshot.builtinActive},
        {"builtinID", snapshot.builtinID},       {"builtinOnline", snapshot.builtinOnline},
        {"canDisable", snapshot.canDisable},     {"externalCount", snapshot.externalCount},
        {"lidClosed", snapshot.lidClosed},
    };
    return status.dump(2);
}

int runStatusCommand(std::uint32_t cachedID) {
    // The connection and the read both wait on the display server.
    TimeLimit limit(kNoAnswerSeconds, kNoAnswerSentence);
    std::string error;
    if (int status = installChosenDisplayStack(error); status != 0) {
        return reportFailure(error, status);
    }
    // logind is asked while the display server is read. Not before the stack is installed:
    // the libraries it loads map more quickly in a process of one thread.
    std::optional<EarlyLidReading> lid;
    if (!rigRequested()) lid.emplace();
    try {
        return printResult(statusJSON(DisplaySnapshot::read(cachedID)));
    } catch (const DisplayFailure& failure) {
        return reportFailure(failure.message());
    } catch (const nlohmann::json::exception& failure) {
        return reportFailure(std::string("Cannot produce the status JSON: ") + failure.what());
    }
}

}  // namespace lv
