/*
 * Picks one role from the arguments and returns its exit status. The order of the tests is the
 * precedence, since an option counts wherever it stands: "--restore --status" only reads the
 * status. The menu-bar app starts only when there are no arguments at all.
 */
#include "app/entry-point.h"

#include "app/brightness-command.h"
#include "app/change-command.h"
#include "app/command-line.h"
#include "app/menu-bar-app.h"
#include "app/output.h"
#include "app/remote-commands.h"
#include "app/restore-command.h"
#include "app/status-command.h"
#include "build-info.h"
#include "recovery/guardian.h"

namespace lv {

const char* const kHelpText =
    "Lumenveil\n"
    "  --status   Read current display status\n"
    "  --restore  Restore built-in display, even if the app has crashed\n"
    "  --set on|off  Switch the built-in display once (what the app's worker runs)\n"
    "  --toggle   Toggle through the running menu app\n"
    "  --keep-screen-on on|off  Keep active screens awake indefinitely\n"
    "  --quit     Quit the running menu app and restore\n"
    "  --brightness-status  Read external brightness while internal is off\n"
    "  --brightness-set N   Set native external brightness (0...1)\n"
    "  --brightness-up, --brightness-down [--fine]  Step external brightness as its keys do\n"
    "  --help     Show this help\n"
    "  --version  Show version";

namespace {

// An empty build version prints "Lumenveil development".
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
    if (commandLine.given("--brightness-status") || commandLine.given("--brightness-set")) {
        return runBrightnessCommand(commandLine);
    }
    // A missing or unparsable parent ID does not end the dispatch: "--guardian abc" alone falls
    // through to the help text with the usage status.
    if (std::optional<std::string> parent = commandLine.option("--guardian")) {
        if (std::optional<std::int32_t> parentPID = parseSigned32(*parent)) {
            return runGuardian(*parentPID, values.cachedID, commandLine.option("--ready-file"));
        }
    }
    // Tested before --restore and --set, so "--toggle --restore" is handled as a remote command. A
    // lone --fine also goes there rather than to the help.
    if (commandLine.given("--toggle") || commandLine.given("--quit") ||
        commandLine.given("--keep-screen-on") || commandLine.given("--brightness-up") ||
        commandLine.given("--brightness-down") || commandLine.given("--fine")) {
        return runRemoteCommand(commandLine);
    }
    if (commandLine.given("--restore")) {
        return runRestoreCommand(values.preferences, values.cachedID);
    }
    if (commandLine.given("--set")) return runSetCommand(commandLine, values.cachedID);
    // Reached by whatever no role above took, such as a misspelled option. Only --help makes this
    // a success; a typo gets the same text with kExitUsage, so a calling script can tell them
    // apart.
    if (!commandLine.empty()) {
        return printResult(kHelpText, commandLine.given("--help") ? kExitSuccess : kExitUsage);
    }
    return runMenuBarApp(argc, argv, values);
}

}  // namespace lv
