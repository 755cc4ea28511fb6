#include "recovery/guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "app/display-stack-choice.h"
#include "app/output.h"
#include "backend/display-stack.h"
#include "display/display-worker.h"
#include "platform/runtime/file-descriptor.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/termination-signals.h"
#include "recovery/parent-watch.h"
#include "recovery/recovery-coordinator.h"

namespace lv {

namespace {

constexpr std::int64_t kCheckIntervalMs = 1000;
// After this many failed restores, the guardian goes on trying at a slower pace: what stands in
// the way (a full file system, no descriptor left, a display server that refuses) may go away.
constexpr int kQuickAttempts = 5;
constexpr std::int64_t kSlowRetryIntervalMs = 5000;
// Descriptors kept back for a restore: enough for the helper's display connection, locks and
// files when something has brought us to our descriptor limit.
constexpr int kReservedDescriptors = 16;

// The five bytes "ready", published by rename so that a reader never sees part of them. The file
// stays locked while the guardian lives (`held`), so that the one left behind when the app died
// during our start is recognised and removed later. It is written through the session folder when
// it lies there.
FileDescriptor writeReadyFile(const std::string& path) {
    FileDescriptor held;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (parentDirectory(path) == RecoveryCoordinator::directory()) {
        RecoveryCoordinator::folder().writeEntry(name, "ready", &held);
        return held;
    }
    FileDescriptor folder(
        ::open(parentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string temporary = name + ".tmp-" + std::to_string(::getpid());
    std::optional<AtomicWriteFailure> failure =
        folder.valid() ? writeFileAtomicallyAt(folder.get(), name, temporary, "ready", 0600, &held)
                       : AtomicWriteFailure{path, errno, false};
    if (failure) {
        throw DisplayFailure("Cannot write " + path + ": " + errorText(failure->error) + ".");
    }
    return held;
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
    int checksWithoutExternal = 0;
    std::string lastReport;
    auto report = [&](const std::string& line) {
        // A reason is said once, not at every retry.
        if (line != lastReport) env.report(line);
        lastReport = line;
    };

    for (bool first = true;; first = false) {
        if (!first) {
            env.sleep(failedAttempts >= kQuickAttempts ? kSlowRetryIntervalMs : kCheckIntervalMs);
        }
        if (env.stopRequested && env.stopRequested()) return kGuardianStopped;
        // The session has ended (its runtime folder went with the logout): nothing to bring
        // back any more.
        if (env.sessionGone && env.sessionGone()) return kGuardianSessionGone;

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
        checksWithoutExternal = noExternal ? checksWithoutExternal + 1 : 0;
        bool restoreNow = !alive;
        if (alive) {
            // The living app brings the panel back itself: we step in only where it has not
            // (no monitor for two checks, or our own restore failed), the panel is seen off,
            // and no change of the app's is under way, so that one unplug makes one switch-on.
            bool due = failedAttempts > 0 || checksWithoutExternal >= 2;
            restoreNow = due && snapshot && !snapshot->builtinActive &&
                         !(env.changeUnderWay && env.changeUnderWay());
        }
        if (!restoreNow) continue;

        if (!alive && !restoreRequested) {
            try {
                env.requestRestore();
                restoreRequested = true;
            } catch (const DisplayFailure& failure) {
                report("Lumenveil recovery coordination: " + failure.message());
            }
        }
        try {
            env.restore();
            return 0;
        } catch (const std::exception& failure) {
            ++failedAttempts;
            report(std::string("Lumenveil recovery: ") + failure.what());
            if (failedAttempts == kQuickAttempts) {
                env.report("Lumenveil recovery: the built-in screen may still be off; trying again "
                       "every " +
                       std::to_string(kSlowRetryIntervalMs / 1000) + " seconds.");
            }
        }
    }
}

int runGuardian(std::int32_t parentPID, std::uint32_t cachedID,
                const std::optional<std::string>& readyFile) {
    // SIGTERM (the app stopping us), SIGINT and SIGHUP are taken between checks only.
    const sigset_t signals = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (parentPID < 2) return 2;
    std::optional<std::string> executable = executablePath();
    if (!executable) return 2;
    // Taken first, so that an exit from here on is seen even if the PID is reused later.
    ParentWatch parent(parentPID);
    std::string error;
    if (installChosenDisplayStack(error) != 0) {
        reportFailure("Lumenveil guardian coordination: " + error);
        return 2;
    }
    // A session folder that cannot be used leaves the app without our readiness, so it never
    // switches off; we still watch, and bring the panel back if it is off.
    bool folderUsable = true;
    try {
        RecoveryCoordinator::prepare();
    } catch (const DisplayFailure& failure) {
        reportFailure("Lumenveil guardian coordination: " + failure.message());
        folderUsable = false;
    }
    FileDescriptor ready;
    if (readyFile && folderUsable) {
        try {
            ready = writeReadyFile(*readyFile);
        } catch (const DisplayFailure& failure) {
            reportFailure("Lumenveil guardian could not signal readiness: " + failure.message());
            return 2;
        }
    }

    int stopSignal = 0;
    GuardianEnvironment env;
    env.parentAlive = [&] { return parent.alive(); };
    env.sleepingEntry = [] { return RecoveryCoordinator::folder().hasHeldEntry(kSleepingEntry); };
    env.readSnapshot = [cachedID]() -> std::optional<DisplaySnapshot> {
        try {
            return DisplaySnapshot::read(cachedID);
        } catch (const DisplayFailure&) {
            return std::nullopt;
        }
    };
    env.lidClosed = clamshellClosed;
    // Our standard error leads nowhere when the app was started from the desktop: the reasons go
    // to the system log too (the journal, where one runs), connected now while we can.
    ::openlog("lumenveil-guardian", LOG_PID | LOG_NDELAY, LOG_USER);
    // Taken last, so that whatever limit we are held to counts them.
    DescriptorReserve reserve(kReservedDescriptors);
    env.requestRestore = [&] {
        DescriptorReserve::Lent lent(reserve);
        RecoveryCoordinator::requestRestore();
    };
    env.restore = [&] {
        DescriptorReserve::Lent lent(reserve);
        performDisplayChange(*executable, true, cachedID);
    };
    env.sleep = [&](std::int64_t milliseconds) {
        const timespec wait{static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1'000'000};
        int taken = ::sigtimedwait(&signals, nullptr, &wait);
        if (taken > 0) stopSignal = taken;
    };
    env.stopRequested = [&] { return stopSignal != 0; };
    env.changeUnderWay = [] { return RecoveryCoordinator::folder().changeUnderWay(); };
    const std::string runtimeFolder = parentDirectory(RecoveryCoordinator::directory());
    env.sessionGone = [runtimeFolder] {
        struct stat info {};
        return ::stat(runtimeFolder.c_str(), &info) != 0 && errno == ENOENT;
    };
    env.report = [](const std::string& line) {
        reportFailure(line);
        ::syslog(LOG_WARNING, "%s", line.c_str());
    };
    int status = runGuardianLoop(env);
    if (status != kGuardianStopped) return status;
    // Ended by the signal, as a stopped guardian always has been.
    ready.reset();
    ::signal(stopSignal, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    ::raise(stopSignal);
    return 128 + stopSignal;
}

}  // namespace lv
