/*
 * Reads typed values from a JSON file and changes them one key at a time. A read takes a fresh
 * snapshot of the file, and the typed getters then work on that snapshot alone. Both set and
 * remove wrap their change in a closure and pass it to edit, which applies it through editStore,
 * either at once or on the background writer's thread. The closure receives the values just read
 * from the file, so changes to other keys are kept.
 */
#include "platform/runtime/preferences-store.h"

#include <cstdio>
#include <future>
#include <limits>

#include "platform/runtime/application-id.h"
#include "platform/runtime/locked-json-file.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/serial-queue.h"

namespace lv {

// The pointer leads into values_ and is good only while this Preferences lives unchanged.
const nlohmann::json* Preferences::find(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &*it;
}

std::vector<std::string> Preferences::strings(const std::string& key) const {
    std::vector<std::string> found;
    const nlohmann::json* value = find(key);
    if (value == nullptr || !value->is_array()) return found;
    for (const nlohmann::json& item : *value) {
        if (item.is_string()) found.push_back(item.get<std::string>());
    }
    return found;
}

std::optional<std::string> Preferences::string(const std::string& key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> Preferences::integer(const std::string& key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return std::nullopt;
    // The unsigned test comes first because is_number_integer is also true for unsigned values.
    // Those beyond the signed range are clamped: 9223372036854775808 gives 9223372036854775807.
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(number > largest ? largest : number);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<bool> Preferences::boolean(const std::string& key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

PreferencesStore::PreferencesStore(std::string path) : path_(std::move(path)) {}

std::string PreferencesStore::defaultPath() {
    return configHome() + "/lumenveil/preferences.json";
}

Preferences PreferencesStore::read() const {
    JsonFileRead file = readJsonFile(path_);
    if (file.status != JsonFileStatus::ok) return Preferences();
    return Preferences(std::move(file.value));
}

namespace {

// The callback gets the current content and returns false to refuse the update, with the reason in
// failure. A missing file is no refusal: the edit starts from an empty object.
bool editStore(const std::string& path, const std::function<void(nlohmann::json&)>& edit,
               std::string& error) {
    return updateJsonFile(
        path,
        [&](JsonFileRead& current, std::string& failure) {
            if (current.status == JsonFileStatus::unreadable ||
                current.status == JsonFileStatus::corrupt) {
                // One sentence: the reason, then what it means for the store.
                std::string reason = current.error;
                // Drops the full stop so that the reason can run on into the second half of the
                // sentence.
                if (!reason.empty() && reason.back() == '.') reason.pop_back();
                failure = reason + "; the preferences were left unchanged.";
                return false;
            }
            if (current.status == JsonFileStatus::missing) current.value = nlohmann::json::object();
            edit(current.value);
            return true;
        },
        error);
}

}  // namespace

// Shared by copies of a store through writer_, so its destructor runs when the last of them goes.
class PreferencesStore::BackgroundWriter {
public:
    BackgroundWriter() : queue_(std::string(kApplicationID) + ".preferences") {}
    ~BackgroundWriter() {
        // The queue drops what it has not started: wait for the writes queued so far.
        std::promise<void> drained;
        // The queue runs closures in order, so once this one has run, every earlier write is
        // finished. It must happen here, before queue_ is destroyed and clears what is pending.
        queue_.async([&drained] { drained.set_value(); });
        drained.get_future().wait();
    }
    void async(std::function<void()> write) { queue_.async(std::move(write)); }

private:
    SerialQueue queue_;
};

void PreferencesStore::writeInBackground() {
    // A second call keeps the existing writer, and with it the order of the writes already queued.
    if (!writer_) writer_ = std::make_shared<BackgroundWriter>();
}

bool PreferencesStore::edit(std::function<void(nlohmann::json&)> change, std::string& error) const {
    if (!writer_) return editStore(path_, change, error);
    // The closure owns its path and change because it may run after edit has returned. It leaves
    // out the store and the writer, so a queued write never keeps the writer alive.
    writer_->async([path = path_, change = std::move(change)] {
        std::string failure;
        if (!editStore(path, change, failure)) std::fprintf(stderr, "%s\n", failure.c_str());
    });
    // True means only that the write was queued; error is left untouched.
    return true;
}

bool PreferencesStore::set(const std::string& key, nlohmann::json value,
                           std::string& error) const {
    return edit([key, value = std::move(value)](nlohmann::json& values) { values[key] = value; },
                error);
}

bool PreferencesStore::remove(const std::string& key, std::string& error) const {
    return edit([key](nlohmann::json& values) { values.erase(key); }, error);
}

}  // namespace lv
