#include "recovery/guardian.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/display-stack-choice.h"
#include "app/output.h"
#include "backend/display-stack.h"
#include "display/display-worker.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/file-descriptor.h"
#include "platform/runtime/paths.h"
#include "recovery/parent-watch.h"
#include "recovery/recovery-coordinator.h"

namespace lv {

namespace {

constexpr std::int64_t kCheckIntervalMs = 1000;
constexpr int kMostFailedAttempts = 5;

// The five bytes "ready", published by rename so that a reader never sees part of them.
void writeReadyFile(const std::string& path) {
    std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    if (auto failure = writeFileAtomically(path, temporary, "ready", 0600)) {
        throw DisplayFailure("Cannot write " + path + ": " + errorText(failure->error) + ".");
    }
}

bool clamshellClosed() {
    static constexpr const char* kClamshellState[] = {"AppleClamshellState"};
    DisplayStack& stack = displayStack();
    ServiceRef root = stack.rootDomainService();
    if (root == 0) return false;
    PropertyValue state = stack.serviceProperty(root, kClamshellState);
    stack.releaseService(root);
    return state.type == PropertyType::boolean && state.boolean;
}

}  // namespace

int runGuardianLoop(const GuardianEnvironment& env) {
    int failedAttempts = 0;
    bool restoreRequested = false;
    bool retrying = false;
    int checksWithoutExternal = 0;

    for (bool first = true;; first = false) {
        if (!first) env.sleep(kCheckIntervalMs);

        bool alive = env.parentAlive();
        // A sleeping entry left behind by a dead app does not hold the guardian back.
        if (alive && env.sleepingEntry()) {
            checksWithoutExternal = 0;
            continue;
        }
        std::optional<DisplaySnapshot> snapshot = env.readSnapshot();
        if ((snapshot && snapshot->lidClosed) || env.lidClosed()) {
            checksWithoutExternal = 0;
            continue;
        }
        // A failed read counts as a check that found a monitor.
        bool noExternal = snapshot && snapshot->externalCount == 0;
        bool restoreNow = false;
        if (noExternal) {
            ++checksWithoutExternal;
            restoreNow = retrying || !alive || checksWithoutExternal >= 2;
        } else {
            checksWithoutExternal = 0;
            restoreNow = retrying || !alive;
        }
        if (!restoreNow) continue;

        if (!alive && !restoreRequested) {
            try {
                env.requestRestore();
                restoreRequested = true;
            } catch (const DisplayFailure& failure) {
                env.report("Lumenveil recovery coordination: " + failure.message());
            }
        }
        try {
            env.restore();
            return 0;
        } catch (const std::exception& failure) {
            ++failedAttempts;
            env.report(std::string("Lumenveil recovery: ") + failure.what());
            retrying = true;
            if (failedAttempts >= kMostFailedAttempts) return 1;
        }
    }
}

int runGuardian(std::int32_t parentPID, std::uint32_t cachedID,
                const std::optional<std::string>& readyFile) {
    if (parentPID < 2) return 2;
    std::optional<std::string> executable = executablePath();
    if (!executable) return 2;
    // Taken first, so that an exit from here on is seen even if the PID is reused later.
    ParentWatch parent(parentPID);
    std::string error;
    if (!installChosenDisplayStack(error)) {
        reportFailure("Lumenveil guardian coordination: " + error);
        return 2;
    }
    try {
        RecoveryCoordinator::prepare();
    } catch (const DisplayFailure& failure) {
        reportFailure("Lumenveil guardian coordination: " + failure.message());
        return 2;
    }
    if (readyFile) {
        try {
            writeReadyFile(*readyFile);
        } catch (const DisplayFailure& failure) {
            reportFailure("Lumenveil guardian could not signal readiness: " + failure.message());
            return 2;
        }
    }

    GuardianEnvironment env;
    env.parentAlive = [&] { return parent.alive(); };
    env.sleepingEntry = [] { return RecoveryCoordinator::folder().hasEntry("sleeping"); };
    env.readSnapshot = [cachedID]() -> std::optional<DisplaySnapshot> {
        try {
            return DisplaySnapshot::read(cachedID);
        } catch (const DisplayFailure&) {
            return std::nullopt;
        }
    };
    env.lidClosed = clamshellClosed;
    env.requestRestore = [] { RecoveryCoordinator::requestRestore(); };
    env.restore = [&] { performDisplayChange(*executable, true, cachedID); };
    env.sleep = sleepMs;
    env.report = [](const std::string& line) { reportFailure(line); };
    return runGuardianLoop(env);
}

}  // namespace lv
