/*
 * Turns one command line into a change or a printout of the shared rig file, plus an exit status.
 * reset and show reach the file on their own; the other rig commands are edits, looked up by name
 * and run by editRig() inside one locked update. An edit changes the JSON it is handed and throws
 * UsageError to refuse its arguments, which ends as status 2, while a file that cannot be read or
 * written gives 1. The command itself stays at index 0 of the arguments, so operands start at 1.
 */
#include "platform/rig/rig-commands.h"

#include <cstdio>
#include <functional>
#include <map>

#include "app/command-line.h"
#include "platform/rig/rig-store.h"
#include "platform/runtime/locked-json-file.h"

namespace lv::rig {

namespace {

constexpr const char* kUsage =
    "Usage: lumenveil-rig reset [laptop|desk] | show | plug [--vendor N] [--model N] "
    "[--serial N] [--name TEXT] [--no-framebuffer] [--main] | unplug ID|--all | "
    "lid open|closed|unknown | mirror on|off | sleep | wake | set PATH VALUE | unset PATH";

using Arguments = std::vector<std::string>;

// Caught in editRig() and nowhere else here, which is why reset() and show(), running outside it,
// return usage() instead of throwing.
struct UsageError {
    std::string sentence;
};

// Hands `status` back so that a caller can print and return in one statement.
int say(std::FILE* stream, const std::string& line, int status) {
    std::fprintf(stream, "%s\n", line.c_str());
    return status;
}

int usage(const std::string& sentence) { return say(stderr, sentence, 2); }

// Runs `edit` on the shared rig under its lock; an edit may throw UsageError.
int editRig(const std::function<void(Json& rig, std::string& output)>& edit) {
    std::string output;
    std::string error;
    // Held outside the callback because update() reports just a bool and a text, which cannot tell
    // a refused argument (2) from a file error (1).
    std::optional<UsageError> rejected;
    bool ok = openRigFile(defaultRigPath())->update(
        [&](Json& rig, std::string&) {
            try {
                edit(rig, output);
                return true;
            } catch (const UsageError& problem) {
                // Stored rather than passed on, so a refusal does not unwind through update().
                rejected = problem;
                return false;
            }
        },
        error);
    // Tested before `ok`, since a refusal also makes the callback return false.
    if (rejected) return usage(rejected->sentence);
    if (!ok) return say(stderr, error, 1);
    // Printed after the update has succeeded, so plug does not announce a number for a monitor
    // that was not stored.
    if (!output.empty()) say(stdout, output, 0);
    return 0;
}

// `count` includes the command: "lid open" has 2 arguments.
void expectCount(const Arguments& arguments, std::size_t count, const char* form) {
    if (arguments.size() != count) throw UsageError{std::string("Expected: lumenveil-rig ") + form};
}

std::uint32_t number(const std::string& option, const std::string& text) {
    std::optional<std::uint32_t> value = parseUnsigned32(text);
    // A leading minus is refused here, whatever parseUnsigned32() makes of it.
    if (!value || text.starts_with('-')) {
        throw UsageError{option + " needs a whole number from 0 to 4294967295, not \"" + text +
                         "\"."};
    }
    return *value;
}

MonitorOptions monitorOptions(const Arguments& arguments) {
    MonitorOptions options;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        if (flag == "--no-framebuffer") {
            options.framebuffer = false;
            continue;
        }
        if (flag == "--main") {
            options.main = true;
            continue;
        }
        if (flag != "--vendor" && flag != "--model" && flag != "--serial" && flag != "--name") {
            throw UsageError{"Unknown plug option \"" + flag + "\"."};
        }
        if (i + 1 == arguments.size()) throw UsageError{flag + " needs a value."};
        // The next argument is taken as it stands, even when it looks like an option: "plug --name
        // --main" names the monitor "--main" and leaves `main` alone. A repeated option overwrites
        // the earlier value.
        const std::string& value = arguments[++i];
        if (flag == "--vendor") options.vendor = number(flag, value);
        if (flag == "--model") options.model = number(flag, value);
        if (flag == "--serial") options.serial = number(flag, value);
        if (flag == "--name") options.name = value;
    }
    return options;
}

int reset(const Arguments& arguments) {
    if (arguments.size() > 2 || (arguments.size() == 2 && arguments[1] != "laptop" &&
                                 arguments[1] != "desk")) {
        return usage("Expected: lumenveil-rig reset [laptop|desk]");
    }
    // With no rig named, the laptop is chosen.
    bool desk = arguments.size() == 2 && arguments[1] == "desk";
    std::string error;
    // A reset replaces whatever is there, a damaged rig included.
    bool ok = updateJsonFile(
        defaultRigPath(),
        [&](JsonFileRead& current, std::string&) {
            current.value = desk ? deskRig() : laptopRig();
            return true;
        },
        error);
    return ok ? 0 : say(stderr, error, 1);
}

int show(const Arguments& arguments) {
    if (arguments.size() != 1) return usage("Expected: lumenveil-rig show");
    // Kept in a variable because the loaded rig belongs to the source and has to outlive the dump
    // below.
    auto source = openRigFile(defaultRigPath());
    RigLoad load = source->load();
    if (!load.ok) return say(stderr, load.error, 1);
    return say(stdout, load.rig->dump(2), 0);
}

void plug(const Arguments& arguments, Json& rig, std::string& output) {
    // The options are parsed in full before plugMonitor() runs, so a bad one is refused with the
    // rig still unchanged.
    output = std::to_string(plugMonitor(rig, monitorOptions(arguments)));
}

void unplug(const Arguments& arguments, Json& rig, std::string&) {
    expectCount(arguments, 2, "unplug ID|--all");
    if (arguments[1] == "--all") {
        unplugAllMonitors(rig);
        return;
    }
    // The first argument merely names the operand in the error: "unplug needs a whole number ...".
    std::uint32_t id = number("unplug", arguments[1]);
    if (!unplugMonitor(rig, id)) {
        throw UsageError{"No external monitor with display ID " + arguments[1] + " is plugged in."};
    }
}

void lid(const Arguments& arguments, Json& rig, std::string&) {
    expectCount(arguments, 2, "lid open|closed|unknown");
    const std::string& state = arguments[1];
    if (state != "open" && state != "closed" && state != "unknown") {
        throw UsageError{"Expected: lumenveil-rig lid open|closed|unknown"};
    }
    // Indexing a string or number by key throws in the JSON library, so anything but an object is
    // replaced first.
    if (!rig["rootDomain"].is_object()) rig["rootDomain"] = Json::object();
    if (state == "unknown") {
        // Unknown is stored as a missing key, not as null: a null would still be found and read as
        // a property of another type.
        rig["rootDomain"].erase("AppleClamshellState");
    } else {
        rig["rootDomain"]["AppleClamshellState"] = state == "closed";
    }
}

void mirror(const Arguments& arguments, Json& rig, std::string&) {
    expectCount(arguments, 2, "mirror on|off");
    if (arguments[1] != "on" && arguments[1] != "off") {
        throw UsageError{"Expected: lumenveil-rig mirror on|off"};
    }
    if (!setMirroring(rig, arguments[1] == "on")) {
        throw UsageError{"Mirroring needs the built-in panel and a plugged monitor."};
    }
}

void setSleeping(const Arguments& arguments, Json& rig, bool sleeping) {
    expectCount(arguments, 1, sleeping ? "sleep" : "wake");
    rig["sleeping"] = sleeping;
}

void set(const Arguments& arguments, Json& rig, std::string&) {
    expectCount(arguments, 3, "set PATH VALUE");
    // With exceptions turned off, bad text comes back as a discarded value: `true` and `7` parse,
    // a bare `Desk` does not.
    Json value = Json::parse(arguments[2], nullptr, false);
    if (value.is_discarded()) {
        throw UsageError{"The value \"" + arguments[2] +
                         "\" is not JSON; write text in double quotes."};
    }
    std::string error;
    // The value goes in first and the rig is then judged as a whole, because whether it fits can
    // depend on where it lands.
    if (!setPath(rig, arguments[1], std::move(value), error)) throw UsageError{error};
    // Refused here, while the rig can still be mended with another set, rather than on every
    // later read.
    if (std::optional<std::string> problem = rigProblem(rig)) {
        throw UsageError{"The rig cannot hold that value: " + *problem + "."};
    }
}

void unset(const Arguments& arguments, Json& rig, std::string&) {
    expectCount(arguments, 2, "unset PATH");
    std::string error;
    if (!unsetPath(rig, arguments[1], error)) throw UsageError{error};
}

}  // namespace

int runRigCommand(const Arguments& arguments) {
    // The same text serves as an error here (standard error, 2) and as an answer to help (standard
    // output, 0).
    if (arguments.empty()) return usage(kUsage);
    const std::string& command = arguments[0];
    if (command == "--help" || command == "help") return say(stdout, kUsage, 0);
    // These two stay out of the table: a reset must work on a rig that cannot be read, and show
    // changes nothing.
    if (command == "reset") return reset(arguments);
    if (command == "show") return show(arguments);

    using Edit = std::function<void(const Arguments&, Json&, std::string&)>;
    static const std::map<std::string, Edit> edits = {
        {"plug", plug},
        {"unplug", unplug},
        {"lid", lid},
        {"mirror", mirror},
        {"sleep", [](const Arguments& a, Json& rig, std::string&) { setSleeping(a, rig, true); }},
        {"wake", [](const Arguments& a, Json& rig, std::string&) { setSleeping(a, rig, false); }},
        {"set", set},
        {"unset", unset},
    };
    // Looked up before editRig(), so a mistyped command does not open or lock the file.
    auto edit = edits.find(command);
    if (edit == edits.end()) return usage("Unknown rig command \"" + command + "\". " + kUsage);
    return editRig([&](Json& rig, std::string& output) { edit->second(arguments, rig, output); });
}

}  // namespace lv::rig
