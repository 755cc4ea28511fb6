/*
 * Writes, removes and judges a small file that outlives the session, comparing its content with a
 * mark computed afresh from the current session folder.
 */
#include "recovery/panel-off-note.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/runtime/file-descriptor.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/regular-file.h"
#include "recovery/recovery-coordinator.h"

namespace lv::panel_off_note {

namespace {

// This session's folder as a line: the boot and the folder's inode (0 when it cannot be seen).
std::string sessionMark() {
    struct stat folder {};
    const bool seen = ::stat(RecoveryCoordinator::directory().c_str(), &folder) == 0;
    // With inode 4711 the line is the session ID, a space and 4711.
    return RecoveryCoordinator::sessionID() + " " +
           std::to_string(seen ? static_cast<unsigned long long>(folder.st_ino) : 0ULL) + "\n";
}

}  // namespace

std::string path() { return stateHome() + "/lumenveil/panel-off"; }

void write() {
    const std::string note = path();
    if (!makeDirectories(parentDirectory(note), 0700)) return;
    // The process ID keeps two processes from sharing a temporary file.
    writeFileAtomically(note, note + ".tmp-" + std::to_string(::getpid()), sessionMark(), 0600);
}

void clear() { ::unlink(path().c_str()); }

bool leftByEarlierSession() {
    FileRead note = readRegularFile(path(), 4096);
    // A missing or unreadable note counts as none, an empty one as an earlier session's.
    return note.status == FileReadStatus::ok && note.content != sessionMark();
}

}  // namespace lv::panel_off_note
