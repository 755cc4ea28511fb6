#include "app/entry-point.h"

#include "app/command-line.h"
#include "app/output.h"
#include "app/status-command.h"
#include "build-info.h"

namespace lv {

const char* const kHelpText =
    "Lumenveil\n"
    "  --status   Read current display status\n"
    "  --restore  Restore built-in display, even if the app has crashed\n"
    "  --toggle   Toggle through the running menu app\n"
    "  --keep-screen-on on|off  Keep active screens awake indefinitely\n"
    "  --quit     Quit the running menu app and restore\n"
    "  --brightness-status  Read external brightness while internal is off\n"
    "  --brightness-set N   Set native external brightness (0...1)\n"
    "  --version  Show version";

namespace {

std::string versionText() {
    std::string version = LUMENVEIL_VERSION;
    return "Lumenveil " + (version.empty() ? std::string("development") : version);
}

}  // namespace

int runEntryPoint(int argc, char** argv) {
    ProcessValues values = computeProcessValues(argc, argv);
    const CommandLine& commandLine = values.commandLine;

    if (commandLine.given("--version")) return printResult(versionText());
    if (commandLine.given("--status")) return runStatusCommand(values.cachedID);
    // The brightness, guardian, remote-command, restore and worker roles join here, in that
    // order, as they are built; until then their arguments reach the help text below.
    if (!commandLine.empty()) {
        return printResult(kHelpText, commandLine.given("--help") ? kExitSuccess : kExitUsage);
    }
    return reportFailure("The menu-bar application is not part of this build yet; use --help.");
}

}  // namespace lv
