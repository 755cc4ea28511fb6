/*
 * Finds the desktop module's file, loads it and checks that its table fits this program. Each
 * failure comes back as a sentence in the result, with a null module, and nothing is thrown on
 * purpose.
 */
#include "platform/desktop/desktop-module-loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include "build-info.h"
#include "platform/runtime/paths.h"

namespace lv {

namespace {

// "<folder>/../<module dir>" without the "..", so that messages name a real folder.
std::string installedFolder(const std::string& executableFolder) {
    // A prefix of "/" is dropped, so that the result begins with one slash instead of two.
    std::string prefix = parentDirectory(executableFolder);
    return (prefix == "/" ? "" : prefix) + "/" LUMENVEIL_MODULE_DIR;
}

using EntryPoint = const LumenveilDesktopModule* (*)();

DesktopModuleLoad load(const std::string& path) {
    DesktopModuleLoad result;
    result.path = path;
    // RTLD_NOW: a missing symbol shows up here, as one sentence, not as a crash later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        result.error = "Cannot load the desktop module " + path + ": " +
                       (reason != nullptr ? reason : "unknown error") + ".";
        return result;
    }
    // A missing symbol and an entry point that returns null end in the same error.
    auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, "lumenveilDesktopModule"));
    const LumenveilDesktopModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr) {
        // The interface number is compared before the table is handed out, because a module built
        // with another layout would have other functions at the same offsets.
        result.error = "The desktop module " + path + " has no entry point.";
    } else if (module->interface != kDesktopModuleInterface) {
        result.error = "The desktop module " + path + " was built for another Lumenveil.";
    } else {
        result.module = module;
    }
    return result;
}

}  // namespace

DesktopModuleLoad loadDesktopModule(const std::string& executableFolder) {
    const std::string folders[] = {executableFolder, installedFolder(executableFolder)};
    for (const std::string& folder : folders) {
        std::string path = folder + "/" + kDesktopModuleFile;
        // The first file that exists decides. If it fails to load, its error is returned and the
        // second folder is not tried, so a broken build is not hidden by an installed copy.
        if (::access(path.c_str(), F_OK) == 0) return load(path);
    }
    DesktopModuleLoad missing;
    missing.error = std::string("The desktop module ") + kDesktopModuleFile + " was not found in " +
                    folders[0] + " or " + folders[1] + ".";
    return missing;
}

DesktopModuleLoad loadDesktopModule() {
    std::optional<std::string> executable = executablePath();
    if (!executable) {
        DesktopModuleLoad unknown;
        unknown.error = "Cannot find the desktop module: the path of this program is unknown.";
        return unknown;
    }
    return loadDesktopModule(parentDirectory(*executable));
}

}  // namespace lv
