#pragma once

// The user's preferences: one JSON object of typed values in
// ${XDG_CONFIG_HOME:-$HOME/.config}/lumenveil/preferences.json. Every read sees the latest
// write of any process; every write changes one key of the latest version.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lv {

// One reading of the store. A value of another type than the one asked for counts as absent.
class Preferences {
public:
    Preferences() = default;
    explicit Preferences(nlohmann::json values) : values_(std::move(values)) {}

    std::optional<std::string> string(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;  // integers only
    std::optional<bool> boolean(const std::string& key) const;
    // The strings of an array value; anything else in it, or a value that is no array, gives
    // nothing.
    std::vector<std::string> strings(const std::string& key) const;

private:
    const nlohmann::json* find(const std::string& key) const;
    nlohmann::json values_ = nlohmann::json::object();
};

class PreferencesStore {
public:
    explicit PreferencesStore(std::string path = defaultPath());
    static std::string defaultPath();

    const std::string& path() const { return path_; }

    // A missing or unreadable store reads as empty.
    Preferences read() const;

    // False with a sentence when the store cannot be written; a store that is not a JSON
    // object is never overwritten.
    bool set(const std::string& key, nlohmann::json value, std::string& error) const;
    bool remove(const std::string& key, std::string& error) const;

    // From now on (for this store and its copies) `set` and `remove` queue their write for a
    // thread of its own and return true at once, so that another process holding the store's
    // lock never holds up the caller; a write that fails is reported on standard error. Writes
    // land in order, and those still queued land before the last copy of the store goes.
    void writeInBackground();

private:
    class BackgroundWriter;
    bool edit(std::function<void(nlohmann::json&)> change, std::string& error) const;

    std::string path_;
    std::shared_ptr<BackgroundWriter> writer_;
};

}  // namespace lv
