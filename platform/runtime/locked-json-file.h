#pragma once

// A JSON document in a file shared by several processes. Readers see whole documents only
// (writers publish by rename); writers serialise on a lock file beside the document and always
// change the latest version, so that no process's write is lost.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace lv {

enum class JsonFileStatus { ok, missing, unreadable, corrupt };

struct JsonFileRead {
    JsonFileStatus status = JsonFileStatus::missing;
    nlohmann::json value;  // the document when status is ok
    std::string error;     // a sentence when status is unreadable or corrupt
};

// Anything but a regular file (or a link to one) of at most kStateFileLimit bytes is
// unreadable, and is never opened in a way that could block or read without end.
JsonFileRead readJsonFile(const std::string& path);

// Under the lock (waited for at most 2 s, then a failure): reads the current document, lets
// `change` edit `current.value` (it returns false with a sentence in `error` to leave the file
// untouched), then writes the result to a temporary file, syncs it and renames it into place; a
// change that leaves the document as it was writes nothing. Missing folders are created (0700).
bool updateJsonFile(const std::string& path,
                    const std::function<bool(JsonFileRead& current, std::string& error)>& change,
                    std::string& error);

}  // namespace lv
