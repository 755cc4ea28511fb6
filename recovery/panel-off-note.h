#pragma once

// A note outside the runtime folder that Lumenveil switched the built-in panel off, kept until
// the panel is confirmed lit again. Desktops store layouts of their own (kscreen's daemon, KWin,
// mutter's monitors.xml) that can bring the panel back dark at the next login or plug, long after
// the session that darkened it (and its runtime folder) is gone; the next app finds the note and
// brings the panel back. A panel switched off in the desktop's own settings has no note and is
// left alone.
//
// The note is `${XDG_STATE_HOME:-$HOME/.local/state}/lumenveil/panel-off`; it names the session
// folder it was written in (the boot and the folder's inode: a new login makes a new runtime
// folder), so that a note of this very session (the panel switched off from the command line)
// is told apart. Writing and removing it never holds up a change of the panel: a failure is
// ignored (the session folder's own state still protects this session).

#include <string>

namespace lv::panel_off_note {

std::string path();
void write();
void clear();
// Whether a note is there that an earlier session wrote.
bool leftByEarlierSession();

}  // namespace lv::panel_off_note
