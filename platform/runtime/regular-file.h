#pragma once

// Reading a small file that lives where the user can put anything in its place: a named pipe
// would stall the reader, a link to a device or a huge file would take all its memory.

#include <cstddef>
#include <string>

namespace lv {

// The most any state file of ours may hold; the real ones are a few kilobytes.
constexpr std::size_t kStateFileLimit = 1 << 20;

enum class FileReadStatus { ok, missing, unreadable };

struct FileRead {
    FileReadStatus status = FileReadStatus::missing;
    std::string content;  // when status is ok
    std::string error;    // one sentence naming the file when status is unreadable
};

// The content of `path` when it is, or links to, a regular file of at most `limit` bytes.
// Anything else (a named pipe, a device, a folder, a socket, a larger file) is unreadable, and
// is neither read nor left open: the open never blocks and never makes a terminal ours.
FileRead readRegularFile(const std::string& path, std::size_t limit = kStateFileLimit);

}  // namespace lv
