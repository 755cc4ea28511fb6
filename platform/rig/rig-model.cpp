/*
 * Builds, checks and edits the JSON document that describes a simulated set of displays. Starting
 * documents come from laptopRig() and deskRig(), and the other functions work on the document
 * passed to them, which holds all the state. Power and topology changes go through
 * scheduleChange(), which applies them at once or puts them in "pending" with a due time;
 * resolvePending() later applies those that are due. No timer runs here, so a pending change shows
 * only after a caller passes in a late enough time. Displays and framebuffers are separate lists
 * joined by display id, and plugging, unplugging and power changes have to keep the two in step.
 */
#include "platform/rig/rig-model.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/runtime/clock.h"

namespace lv::rig {

namespace {

// The first id handed to a monitor is one above this. Id 0 stays free to mean no display, as in
// "mirrorsDisplay".
constexpr std::uint32_t kPanelID = 1;
constexpr std::uint32_t kDefaultVendor = 4268;   // the first monitor's EDID vendor number
constexpr std::uint32_t kDefaultModel = 41156;
// Stored as CurrentPowerState while a display is on; applyChange() writes 0 when it goes off.
constexpr int kPowerOn = 2;

Json panelDisplay() {
    return {{"id", kPanelID},        {"name", "Built-in Display"},
            {"builtin", true},       {"online", true},
            {"active", true},        {"main", true},
            {"vendor", 1552},        {"model", 41216},
            {"serial", 0},           {"mirrorsDisplay", 0},
            {"inMirrorSet", false},  {"inHWMirrorSet", false},
            {"brightness", 0.8},     {"canChangeBrightness", 0}};
}

Json panelFramebuffer() {
    return {{"display", kPanelID},
            {"properties",
             {{"IONameMatched", "disp0,t8112"},
              {"IOPowerManagement", {{"CurrentPowerState", kPowerOn}}}}}};
}

// The whole part has to be digits that fit the type: "12" gives 12, while "", "-1" and "2x" give
// nothing.
std::optional<std::size_t> parseIndex(const std::string& part) {
    std::size_t index = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), index);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
        return std::nullopt;
    }
    return index;
}

// Returns at least one part, even for an empty path, so callers can use back() without a check.
// "a..b" gives "a", "" and "b". A dot always separates, so a key that contains one cannot be
// addressed.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        std::size_t dot = path.find('.', at);
        parts.push_back(path.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) return parts;
        at = dot + 1;
    }
}

// Walks to the container holding the last part; creates objects when `create` is set.
Json* walkToParent(Json& rig, const std::vector<std::string>& parts, bool create,
                   std::string& error) {
    Json* node = &rig;
    // Stops one short of the end: for "displays.0.name" the result is element 0 of "displays", and
    // a path of one part gives the rig itself.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (node->is_array()) {
            std::optional<std::size_t> index = parseIndex(part);
            if (!index || *index >= node->size()) {
                error = "There is no element " + part + " in that list.";
                return nullptr;
            }
            node = &(*node)[*index];
        } else if (node->is_object()) {
            // Missing steps become objects, never lists. Once one has been created, everything
            // below it is new too, so no later step can fail; a walk that returns null has
            // therefore not altered the document.
            if (!node->contains(part)) {
                if (!create) {
                    error = "There is no field " + part + ".";
                    return nullptr;
                }
                (*node)[part] = Json::object();
            }
            node = &(*node)[part];
        } else {
            error = "The field before " + part + " holds no fields.";
            return nullptr;
        }
    }
    return node;
}

// A topology change touches only "active"; any other kind is treated as power and sets "online"
// together with the framebuffer's power state. A change for a display that has been unplugged in
// the meantime is dropped without a word.
void applyChange(Json& rig, const Json& change) {
    std::uint32_t id = change.value("display", 0u);
    bool enabled = change.value("enabled", false);
    Json* display = findDisplay(rig, id);
    if (display == nullptr) return;
    if (change.value("kind", "") == "topology") {
        (*display)["active"] = enabled;
        return;
    }
    (*display)["online"] = enabled;
    // More than one framebuffer may name the same display, and each of them is updated. The nested
    // objects are created if they are missing.
    for (Json& framebuffer : rig["framebuffers"]) {
        if (framebuffer.value("display", 0u) == id) {
            framebuffer["properties"]["IOPowerManagement"]["CurrentPowerState"] =
                enabled ? kPowerOn : 0;
        }
    }
}

// A whole number as a signed 64-bit value, whichever way the JSON holds it; nothing for any
// other value, a fraction or a number beyond that range.
std::optional<std::int64_t> wholeNumber(const Json& value) {
    // Has to come before the test for integers, which is also true for unsigned values; a number
    // above the signed maximum would otherwise turn negative instead of being refused.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double number = value.get<double>();
        // 2^63 itself is out of range; NaN fails both comparisons.
        if (!(number >= -0x1p63 && number < 0x1p63) || std::trunc(number) != number) {
            return std::nullopt;
        }
        // The fraction and the range have been ruled out by now, so 3.0 becomes exactly 3 while
        // 3.5 was refused above.
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

// Both ends belong to the range.
struct Range {
    std::int64_t low;
    std::int64_t high;
};

constexpr Range kUnsigned32{0, std::numeric_limits<std::uint32_t>::max()};
constexpr Range kSigned32{std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max()};
constexpr Range kSigned64{std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max()};
// Long enough for "never in practice" and far from overflowing the shared clock's deadlines.
constexpr Range kDelay{0, 1'000'000'000'000'000};

// Checks the fields of one object that hold numbers; the first problem wins.
class NumberCheck {
public:
    // Keeps a reference, so the object must outlive the check. `where` is the path prefix
    // including its final dot: "displays.0." makes a message name the field displays.0.id.
    NumberCheck(const Json& object, std::string where)
        : object_(object), where_(std::move(where)) {}

    // A missing field passes, since only fields that are present are judged. Null passes only
    // where nullAllowed is set. Returning the object itself lets the checks be chained.
    NumberCheck& whole(const char* name, Range range, bool nullAllowed = false) {
        const Json* value = find(name);
        if (value == nullptr || (nullAllowed && value->is_null())) return *this;
        std::optional<std::int64_t> number = wholeNumber(*value);
        if (!number || *number < range.low || *number > range.high) {
            fail(name, std::string(nullAllowed ? "null or " : "") + "a whole number from " +
                           std::to_string(range.low) + " to " + std::to_string(range.high));
        }
        return *this;
    }

    // A reading as a 32-bit float takes: any number that fits one, or a string for a reading
    // that is not a number.
    NumberCheck& brightness(const char* name) {
        const Json* value = find(name);
        if (value == nullptr || value->is_string()) return *this;
        // The comparison is written as a negated "<=" so that NaN fails it as well. A value such
        // as 1e39 is refused because it exceeds the largest 32-bit float.
        if (!value->is_number() ||
            !(std::fabs(value->get<double>()) <= std::numeric_limits<float>::max())) {
            fail(name, "a number that a 32-bit float holds, or a string for a reading that is "
                       "not a number");
        }
        return *this;
    }

    std::optional<std::string> problem() const { return problem_; }

private:
    // Gives null once a problem is recorded, which turns the rest of a chain into no-ops and keeps
    // the first message. A value that is not an object has no fields to judge and passes too.
    const Json* find(const char* name) const {
        if (problem_ || !object_.is_object()) return nullptr;
        auto it = object_.find(name);
        return it == object_.end() ? nullptr : &*it;
    }

    void fail(const char* name, const std::string& expected) {
        problem_ = "the field " + where_ + name + " must be " + expected;
    }

    const Json& object_;
    std::string where_;
    std::optional<std::string> problem_;
};

// The objects of a list, each with its dotted path.
template <typename Check>
std::optional<std::string> eachObject(const Json& rig, const char* list, Check check) {
    // A missing list, or a field that is not a list, counts as no problem, and items that are not
    // objects are skipped. The check covers numbers, not the shape of the document.
    auto items = rig.find(list);
    if (items == rig.end() || !items->is_array()) return std::nullopt;
    for (std::size_t i = 0; i < items->size(); ++i) {
        const Json& item = (*items)[i];
        if (!item.is_object()) continue;
        NumberCheck numbers(item, std::string(list) + "." + std::to_string(i) + ".");
        check(numbers);
        if (auto problem = numbers.problem()) return problem;
    }
    return std::nullopt;
}

}  // namespace

// The "atMs" values in "pending" are on this clock, so they compare only with times taken from it,
// not with the time of day.
std::int64_t nowMs() { return monotonicMs(); }

// Returns the first problem found, or nothing. Apart from the rig itself having to be an object,
// only number fields are judged; a wrong type in "name" or "online", for example, passes.
std::optional<std::string> rigProblem(const Json& rig) {
    if (!rig.is_object()) return "the rig must be a JSON object";
    NumberCheck top(rig, "");
    // Null is allowed for "arm64" because it has a meaning of its own: it makes the query for that
    // flag fail.
    top.whole("arm64", kSigned32, true)
        .whole("nextDisplayID", kUnsigned32)
        .whole("powerOnRequests", kSigned64);
    if (auto problem = top.problem()) return problem;

    if (auto delays = rig.find("delays"); delays != rig.end()) {
        NumberCheck check(*delays, "delays.");
        // Null stands for a change that never shows, which scheduleChange() handles apart from a
        // delay of 0.
        check.whole("topologyMs", kDelay, true).whole("powerMs", kDelay, true);
        if (auto problem = check.problem()) return problem;
    }
    // Every number among the faults is a call's forced result; the flags and "hang" are not.
    if (auto faults = rig.find("faults"); faults != rig.end() && faults->is_object()) {
        NumberCheck check(*faults, "faults.");
        // Goes through whatever names are present instead of a fixed set, so a new fault with a
        // numeric result is covered without a change here. Results must fit 32 signed bits, the
        // type the calls return.
        for (const auto& [name, value] : faults->items()) {
            if (value.is_number()) check.whole(name.c_str(), kSigned32);
        }
        if (auto problem = check.problem()) return problem;
    }
    if (auto problem = eachObject(rig, "displays", [](NumberCheck& display) {
            display.whole("id", kUnsigned32)
                .whole("vendor", kUnsigned32)
                .whole("model", kUnsigned32)
                .whole("serial", kUnsigned32)
                .whole("mirrorsDisplay", kUnsigned32)
                .whole("canChangeBrightness", kSigned32)
                .brightness("brightness");
        })) {
        return problem;
    }
    if (auto problem = eachObject(rig, "framebuffers", [](NumberCheck& framebuffer) {
            framebuffer.whole("display", kUnsigned32);
        })) {
        return problem;
    }
    return eachObject(rig, "pending", [](NumberCheck& change) {
        change.whole("display", kUnsigned32).whole("atMs", kSigned64);
    });
}

// The keys under "entries" must be spelled as in the display stack's entryName(), or the entry
// counts as absent. With the delays set here, a change shows no sooner than 30 ms after it is
// requested.
Json laptopRig() {
    return {{"arm64", 1},
            {"entries",
             {{"SLSConfigureDisplayEnabled", true},
              {"IOMobileFramebufferOpen", true},
              {"IOMobileFramebufferRequestPowerChange", true},
              {"IOMobileFramebufferGetID", true},
              {"DisplayServicesCanChangeBrightness", true},
              {"DisplayServicesGetBrightness", true},
              {"DisplayServicesSetBrightness", true}}},
            {"displays", Json::array({panelDisplay()})},
            {"framebuffers", Json::array({panelFramebuffer()})},
            {"rootDomain", {{"AppleClamshellState", false}}},
            {"nextDisplayID", kPanelID + 1},
            {"sleeping", false},
            {"delays", {{"topologyMs", 30}, {"powerMs", 30}}},
            {"faults", Json::object()},
            {"pending", Json::array()}};
}

// The monitor gets id 2, since the panel holds id 1.
Json deskRig() {
    Json rig = laptopRig();
    plugMonitor(rig, MonitorOptions{});
    return rig;
}

// Ids only count up, so an unplugged monitor's id is not given out again and a leftover reference
// cannot point at a newer one. On a fresh laptop rig the first monitor gets id 2 and, unless the
// options set one, serial 100002.
std::uint32_t plugMonitor(Json& rig, const MonitorOptions& options) {
    std::uint32_t id = rig.value("nextDisplayID", kPanelID + 1);
    rig["nextDisplayID"] = id + 1;
    std::uint32_t vendor = options.vendor.value_or(kDefaultVendor);
    std::uint32_t model = options.model.value_or(kDefaultModel);
    std::uint32_t serial = options.serial.value_or(100000 + id);
    // The other displays lose the mark first, so that a new main display is the only one.
    if (options.main) {
        for (Json& other : rig["displays"]) other["main"] = false;
    }
    rig["displays"].push_back({{"id", id},
                               {"name", options.name.value_or("External Monitor " +
                                                              std::to_string(id))},
                               {"builtin", false},
                               {"online", true},
                               {"active", true},
                               {"main", options.main},
                               {"vendor", vendor},
                               {"model", model},
                               {"serial", serial},
                               {"mirrorsDisplay", 0},
                               {"inMirrorSet", false},
                               {"inHWMirrorSet", false},
                               {"brightness", 0.5},
                               {"canChangeBrightness", 1}});
    // Without a framebuffer the monitor appears in the display lists, but no service stands for it
    // and power requests have nothing to act on. The attributes repeat the display's vendor, model
    // and serial, so the two can be matched by them.
    if (options.framebuffer) {
        rig["framebuffers"].push_back(
            {{"display", id},
             {"properties",
              {{"IONameMatched", "dispext" + std::to_string(id) + ",t8112"},
               {"DisplayAttributes",
                {{"ProductAttributes",
                  {{"LegacyManufacturerID", vendor},
                   {"ProductID", model},
                   {"SerialNumber", serial}}}}},
               {"IOPowerManagement", {{"CurrentPowerState", kPowerOn}}}}}});
    }
    return id;
}

// Removes the display, its framebuffers and any mirroring that points at it, so no entry refers to
// an id that is gone. A built-in display is never removed; for that or an unknown id the result is
// false.
bool unplugMonitor(Json& rig, std::uint32_t id) {
    Json& displays = rig["displays"];
    for (auto it = displays.begin(); it != displays.end(); ++it) {
        if (it->value("id", 0u) == id && !it->value("builtin", false)) {
            displays.erase(it);
            Json& framebuffers = rig["framebuffers"];
            // Runs from the end because erasing shifts the later elements down: when element 1 of
            // 3 goes, the former element 2 moves to 1, and it has already been visited.
            for (std::size_t i = framebuffers.size(); i-- > 0;) {
                if (framebuffers[i].value("display", 0u) == id) framebuffers.erase(i);
            }
            for (Json& other : displays) {
                if (other.value("mirrorsDisplay", 0u) == id) other["mirrorsDisplay"] = 0;
            }
            // Returning here also matters for the loop, whose iterators are no longer valid after
            // the erase.
            return true;
        }
    }
    return false;
}

void unplugAllMonitors(Json& rig) {
    // The ids are collected first because unplugMonitor() erases from the very list being walked.
    std::vector<std::uint32_t> ids;
    for (const Json& display : rig["displays"]) {
        if (!display.value("builtin", false)) ids.push_back(display.value("id", 0u));
    }
    for (std::uint32_t id : ids) unplugMonitor(rig, id);
}

// Returns the first match. The pointer leads into the document, so it must not be used after
// displays are added or removed. The contains() test comes first because operator[] would add a
// missing field.
Json* findDisplay(Json& rig, std::uint32_t id) {
    if (!rig.contains("displays") || !rig["displays"].is_array()) return nullptr;
    for (Json& display : rig["displays"]) {
        if (display.is_object() && display.value("id", 0u) == id) return &display;
    }
    return nullptr;
}

const Json* findDisplay(const Json& rig, std::uint32_t id) {
    // Casting const away holds only as long as the other overload does nothing but read; its
    // contains() test keeps operator[] from inserting into a const document.
    return findDisplay(const_cast<Json&>(rig), id);
}

Json* builtinDisplay(Json& rig) {
    if (!rig.contains("displays") || !rig["displays"].is_array()) return nullptr;
    for (Json& display : rig["displays"]) {
        if (display.is_object() && display.value("builtin", false)) return &display;
    }
    return nullptr;
}

// Switching on pairs the built-in panel with the first other display in the list and leaves
// further monitors as they are; switching off clears every display. On a desk rig, monitor 2 ends
// up mirroring display 1.
bool setMirroring(Json& rig, bool on) {
    if (!on) {
        for (Json& display : rig["displays"]) {
            display["mirrorsDisplay"] = 0;
            display["inMirrorSet"] = false;
            display["inHWMirrorSet"] = false;
        }
        return true;
    }
    Json* panel = builtinDisplay(rig);
    Json* monitor = nullptr;
    for (Json& display : rig["displays"]) {
        if (!display.value("builtin", false)) {
            monitor = &display;
            break;
        }
    }
    // Tested before anything is written, so a rig that lacks either display stays unchanged.
    if (panel == nullptr || monitor == nullptr) return false;
    (*panel)["inMirrorSet"] = true;
    (*monitor)["inMirrorSet"] = true;
    (*monitor)["mirrorsDisplay"] = (*panel)["id"];
    return true;
}

namespace {

// Whether the display already is where the change would take it, with nothing else on the way.
bool changesNothing(Json& rig, const std::string& kind, std::uint32_t display, bool enabled) {
    const Json* entry = findDisplay(rig, display);
    // An unknown display counts as nothing to do, so a request for it is dropped instead of being
    // queued.
    if (entry == nullptr) return true;
    // The default is the opposite of the wanted state, so a display without the flag counts as
    // needing the change.
    if (entry->value(kind == "topology" ? "active" : "online", !enabled) != enabled) return false;
    // The current state alone is not enough. If a display is active with an off change pending and
    // on is requested, the state already matches, but the pending off would still win; the on has
    // to be queued behind it.
    for (const Json& change : rig["pending"]) {
        if (change.value("kind", "") == kind && change.value("display", 0u) == display) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A request that changes nothing is ignored; otherwise the delay for its kind decides whether it
// is applied now, later or not at all. `kind` is "topology" or "power", and both the delay's name
// and applyChange() depend on that spelling.
void scheduleChange(Json& rig, const std::string& kind, std::uint32_t display, bool enabled) {
    if (changesNothing(rig, kind, display, enabled)) return;
    Json change = {{"kind", kind}, {"display", display}, {"enabled", enabled}};
    // The name is built from the kind, such as "powerMs". A missing delay counts as 0, which
    // applies the change at once, whereas null means it is never applied.
    const Json delay = rig["delays"].value(kind + "Ms", Json(0));
    if (delay.is_null()) return;  // this kind of change never shows
    std::int64_t wait = delay.is_number() ? delay.get<std::int64_t>() : 0;
    if (wait <= 0) {
        applyChange(rig, change);
        return;
    }
    // With the clock at 5000 and a delay of 30, the change falls due at 5030. The upper limit that
    // rigProblem() sets for delays keeps this sum from overflowing.
    change["atMs"] = nowMs() + wait;
    rig["pending"].push_back(change);
}

// Applies due changes in list order, so an off followed by an on for the same display leaves it
// on. A change is due at exactly its time, and one without "atMs" is due immediately.
void resolvePending(Json& rig, std::int64_t now) {
    if (!rig.contains("pending") || !rig["pending"].is_array()) return;
    Json& pending = rig["pending"];
    // Changes not yet due are gathered in a new list, in their old order, because erasing from
    // "pending" would disturb the loop over it.
    Json waiting = Json::array();
    for (const Json& change : pending) {
        if (change.value("atMs", std::int64_t{0}) <= now) {
            applyChange(rig, change);
        } else {
            waiting.push_back(change);
        }
    }
    pending = std::move(waiting);
}

// Sets the field at a dotted path, creating missing objects on the way. On failure `error` says
// why and the document is as it was before.
bool setPath(Json& rig, const std::string& path, Json value, std::string& error) {
    std::vector<std::string> parts = splitPath(path);
    Json* parent = walkToParent(rig, parts, true, error);
    if (parent == nullptr) return false;
    const std::string& last = parts.back();
    if (parent->is_array()) {
        std::optional<std::size_t> index = parseIndex(last);
        // An index equal to the size is allowed and appends: in a list of two, index 2 adds a
        // third element and index 3 is refused, so no gaps arise.
        if (!index || *index > parent->size()) {
            error = "There is no element " + last + " in that list.";
            return false;
        }
        if (*index == parent->size()) {
            parent->push_back(std::move(value));
        } else {
            (*parent)[*index] = std::move(value);
        }
        return true;
    }
    if (!parent->is_object()) {
        error = "The field before " + last + " holds no fields.";
        return false;
    }
    (*parent)[last] = std::move(value);
    return true;
}

// Unlike setPath(), it creates nothing on the way, and the last part must already exist, so an
// index equal to the list's size is an error here.
bool unsetPath(Json& rig, const std::string& path, std::string& error) {
    std::vector<std::string> parts = splitPath(path);
    Json* parent = walkToParent(rig, parts, false, error);
    if (parent == nullptr) return false;
    const std::string& last = parts.back();
    if (parent->is_array()) {
        std::optional<std::size_t> index = parseIndex(last);
        if (!index || *index >= parent->size()) {
            error = "There is no element " + last + " in that list.";
            return false;
        }
        // Later elements move down by one. For "framebuffers" this renumbers the services: after
        // element 0 is removed, the former second one answers as service 1.
        parent->erase(*index);
        return true;
    }
    if (!parent->is_object() || !parent->contains(last)) {
        error = "There is no field " + last + ".";
        return false;
    }
    parent->erase(last);
    return true;
}

}  // namespace lv::rig
