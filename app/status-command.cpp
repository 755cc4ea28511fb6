#include "app/status-command.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "app/display-stack-choice.h"
#include "app/output.h"
#include "app/time-limit.h"
#include "platform/linux/lid-state.h"

namespace lv {

std::string statusJSON(const DisplaySnapshot& snapshot) {
    // nlohmann::json keeps object keys sorted, so the output order does not depend on the order
    // here; dump(2) puts each member on its own line.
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
    // logind is asked first, and answers while the display stack loads and the display server
    // is read.
    std::optional<EarlyLidReading> lid;
    if (!rigRequested()) lid.emplace();
    std::string error;
    if (int status = installChosenDisplayStack(error); status != 0) {
        return reportFailure(error, status);
    }
    try {
        return printResult(statusJSON(DisplaySnapshot::read(cachedID)));
    } catch (const DisplayFailure& failure) {
        return reportFailure(failure.message());
    } catch (const nlohmann::json::exception& failure) {
        return reportFailure(std::string("Cannot produce the status JSON: ") + failure.what());
    }
}

}  // namespace lv
