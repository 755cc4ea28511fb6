#include "recovery/panel-off-note.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/runtime/file-descriptor.h"
#include "platform/runtime/paths.h"

namespace lv::panel_off_note {

std::string path() { return stateHome() + "/lumenveil/panel-off"; }

void write() {
    const std::string note = path();
    if (!makeDirectories(parentDirectory(note), 0700)) return;
    writeFileAtomically(note, note + ".tmp-" + std::to_string(::getpid()),
                        "Lumenveil switched the built-in display off.\n", 0600);
}

void clear() { ::unlink(path().c_str()); }

bool present() {
    struct stat info {};
    return ::lstat(path().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace lv::panel_off_note
