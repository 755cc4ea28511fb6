/*
 * Reads the monitors of an X screen through RandR and switches one output off or on. Both jobs
 * start from a Snapshot: read() turns it into facts for the caller, while setOutputLit() reads it
 * under a server grab and hands it to switchOff() or switchOn(). These two work out a `before` and
 * an `after` list of lit CRTCs, and applyLayout() sends the differences through Change.
 * switchOff() saves the old arrangement as JSON in the session memory; switchOn() restores from it
 * as far as the monitors still allow, then forgets it. Results travel as one integer, 0 for
 * success.
 */
#include "platform/x11/x11-display-source.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/linux/adjacent-layout.h"
#include "platform/linux/edid.h"
#include "platform/x11/xcb-reply.h"

namespace lv::x11 {

using xcb::Reply;

namespace {

// Own codes start above 1000 to stay clear of X error codes (one byte, at most 255) and of refused
// RandR statuses (256 plus one byte, at most 511), so one integer tells all three apart.
constexpr std::int32_t kGone = 1001;
constexpr std::int32_t kConnectionLost = 1002;
constexpr std::int32_t kNoMonitorLeft = 1003;
// Added to the status of a refused configuration: status 1 is reported as 257 and cannot be
// mistaken for X error 1.
constexpr std::int32_t kRandRRefused = 256;
// GetOutputProperty counts in 32-bit words: 1024 of them are 4096 bytes, which is 32 EDID blocks
// of 128 bytes, the base block and its extensions. A longer property comes back cut at that
// length.
constexpr std::uint32_t kPropertyWords = 1024;  // EDIDs with up to 31 extension blocks
constexpr std::uint16_t kRotateNormal = XCB_RANDR_ROTATION_ROTATE_0;

// An area on the X screen. Its fields are wider than the protocol's 16 bits, so that sums such as
// x + width and places left of the origin fit while a layout is being worked out.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    // Edges that merely touch do not overlap: a screen that spans 0 to 1920 and one that starts at
    // 1920 fail the test, because 1920 < 1920 is false.
    bool overlaps(const Rect& other) const {
        return x < other.x + other.width && other.x < x + width && y < other.y + other.height &&
               other.y < y + height;
    }
};

// compare() stops at the end of `text`, so a name shorter than the prefix is simply unequal.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// The words are built at the first call and live as long as the program, so callers may keep the
// reference.
const StackWords& x11Words() {
    static const StackWords words{.backendName = "Lumenveil X11 display backend 1",
                                  .platform = "X11",
                                  .confirmer = "The X server",
                                  .settingsPlace = "your display settings",
                                  .laptop = "laptop",
                                  .outputLister = "xrandr"};
    return words;
}

// Atom numbers belong to the server that gave them out, so this is filled again after a reconnect.
// An atom that the server refused stays XCB_ATOM_NONE.
struct X11DisplaySource::Atoms {
    xcb_atom_t edid = XCB_ATOM_NONE;
    xcb_atom_t connectorType = XCB_ATOM_NONE;
    xcb_atom_t nonDesktop = XCB_ATOM_NONE;
    std::vector<xcb_atom_t> panelTypes;  // Panel, eDP, LVDS, DSI
};

namespace {

// Width and height are the mode's own, before any rotation.
struct ModeState {
    xcb_randr_mode_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// Serves both as what the server reported and as what setCrtc() is to send. The width and height
// of `rect` are never sent, since they follow from mode and rotation, but the overlap tests and
// the bounding box need them right. A default one, without mode or outputs, describes a dark CRTC.
struct CrtcState {
    xcb_randr_crtc_t id = 0;
    Rect rect;
    xcb_randr_mode_t mode = 0;
    std::uint16_t rotation = kRotateNormal;
    std::vector<xcb_randr_output_t> outputs;

    // RandR uses mode 0 (None) for a CRTC that is switched off.
    bool lit() const { return mode != 0; }
};

struct OutputState {
    xcb_randr_output_t id = 0;
    std::string name;
    bool connected = false;  // connected and a desktop monitor
    // The CRTC that drives the output now, or 0 when none does.
    xcb_randr_crtc_t crtc = 0;
    // The CRTCs that are able to drive this output; switchOn() picks a free one from them.
    std::vector<xcb_randr_crtc_t> crtcs;
    std::vector<xcb_randr_mode_t> modes;  // the preferred ones first
    // Empty when the output has no EDID property, or one that is not made of bytes.
    std::vector<std::uint8_t> edid;
    xcb_atom_t connectorType = XCB_ATOM_NONE;
};

}  // namespace

// The state of the screen at one moment. The lookups return pointers into its vectors, so they
// hold only as long as the snapshot lives and its lists do not change; the switch methods take it
// const for their whole run.
struct X11DisplaySource::Snapshot {
    // Goes back to the server with each SetCrtcConfig, which refuses the request when the
    // configuration has changed since this was read.
    xcb_timestamp_t configTimestamp = 0;
    std::vector<OutputState> outputs;
    std::vector<CrtcState> crtcs;
    std::vector<ModeState> modes;
    xcb_randr_output_t primary = 0;
    std::uint16_t rootWidth = 0;
    std::uint16_t rootHeight = 0;
    // The smallest root size the server accepts; applyLayout() never asks for less.
    std::uint16_t minWidth = 1;
    std::uint16_t minHeight = 1;
    std::uint16_t maxWidth = UINT16_MAX;
    std::uint16_t maxHeight = UINT16_MAX;

    const OutputState* output(xcb_randr_output_t id) const {
        for (const OutputState& candidate : outputs) {
            if (candidate.id == id) return &candidate;
        }
        return nullptr;
    }
    const CrtcState* crtc(xcb_randr_crtc_t id) const {
        for (const CrtcState& candidate : crtcs) {
            // An output that drives nothing carries CRTC 0. The extra test makes sure that this
            // finds nothing, so callers can pass an output's `crtc` without checking it first.
            if (candidate.id == id && id != 0) return &candidate;
        }
        return nullptr;
    }
    const ModeState* mode(xcb_randr_mode_t id) const {
        for (const ModeState& candidate : modes) {
            if (candidate.id == id) return &candidate;
        }
        return nullptr;
    }
    // A lit CRTC none of whose outputs is still connected: what an unplug leaves behind.
    bool abandoned(const CrtcState& crtc) const {
        // A dark CRTC is not abandoned, just free. A lit one with an empty output list does count
        // as abandoned, since none_of() is true for an empty range.
        if (!crtc.lit()) return false;
        return std::none_of(crtc.outputs.begin(), crtc.outputs.end(), [&](auto id) {
            const OutputState* shown = output(id);
            return shown != nullptr && shown->connected;
        });
    }
};

namespace {

// The first error of a batch of requests whose replies are all collected, so that none is left
// queued in xcb.
class ErrorSlot {
public:
    explicit ErrorSlot(const X11Connection& connection) : connection_(connection) {}

    // Takes over both pointers: the reply is handed on in a Reply and the error is freed here. A
    // failure after the first one does not replace it, so the caller reports the cause rather than
    // what followed.
    template <typename T>
    Reply<T> take(T* reply, xcb_generic_error_t* error) {
        if (reply == nullptr && error_ == 0) {
            // A missing reply without an X error has no code of its own: a broken connection gives
            // kConnectionLost, and anything else counts as kGone.
            error_ = error != nullptr ? error->error_code
                                      : (connection_.broken() ? kConnectionLost : kGone);
        }
        std::free(error);
        return Reply<T>(reply);
    }
    std::int32_t error() const { return error_; }

private:
    const X11Connection& connection_;
    std::int32_t error_ = 0;
};

// Waits for the server's verdict on a request that has no reply. Gives 0, the X error code or
// kConnectionLost.
std::int32_t checked(const X11Connection& connection, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = connection.xcb().requestCheck(connection.get(), cookie);
    // No error can also mean that the connection broke before the answer came, so that is asked
    // before success is reported.
    if (error == nullptr) return connection.broken() ? kConnectionLost : 0;
    std::int32_t code = error->error_code;
    std::free(error);
    return code;
}

// Holds the server for the length of one change, so no other client acts on half of it.
class ServerGrab {
public:
    // The grab is only queued here. X handles the requests of one client in order, so it still
    // comes ahead of all that is sent afterwards.
    explicit ServerGrab(const X11Connection& connection) : connection_(connection) {
        connection_.xcb().grabServer(connection_.get());
    }
    // Runs on every way out of the switch, early returns included. Without the flush the ungrab
    // could sit in xcb's buffer and the other clients would stay frozen.
    ~ServerGrab() {
        connection_.xcb().ungrabServer(connection_.get());
        connection_.xcb().flush(connection_.get());
    }
    // A copy would let go of the server while the first grab is still relied on.
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    const X11Connection& connection_;
};

// The panel's CRTC as it was when it was switched off, and how far the other screens moved.
// What a mode and a place do not say about what a panel shows: its panning area (larger than
// its mode) and its transform (a scale, say), as GetPanning and GetCrtcTransform give them.
struct CrtcExtras {
    // left, top, width, height, tracking left, top, width, height, border left, top, right,
    // bottom; a width of 0: no panning.
    std::array<std::int32_t, 12> panning{};
    // The matrix in 16.16 fixed point, row by row; empty: the identity.
    std::vector<std::int32_t> transform;
    // The filter and its parameters belong to the transform: they are saved and set only along
    // with one.
    std::string filter;
    std::vector<std::int32_t> filterParams;

    // The area needs both a width and a height to count as panning.
    bool pans() const { return panning[2] != 0 && panning[3] != 0; }
};

// What switchOff() saves for switchOn(). The output is known by its name; the CRTC and the mode
// are ids that may no longer fit, so switchOn() checks both against the panel's current lists
// before it uses them.
struct PanelLayout {
    std::string output;
    xcb_randr_crtc_t crtc = 0;
    xcb_randr_mode_t mode = 0;
    Rect rect;
    std::uint16_t rotation = kRotateNormal;
    bool primary = false;
    // The shift that moved the remaining screens to the origin. With the panel at 0 to 1920 and a
    // monitor at 1920, the switch-off moves the monitor to 0 and this is -1920; the switch-on
    // subtracts it and gets 0 + 1920 = 1920 again.
    std::int32_t othersMovedX = 0;
    std::int32_t othersMovedY = 0;
    // Each other lit CRTC: where it was before the switch-off, and where the switch-off put it
    // (the gap the panel left closed). While all are still where we put them, the switch-on puts
    // them back exactly.
    struct Other {
        xcb_randr_crtc_t crtc = 0;
        Rect before;
        Rect after;
    };
    // May be empty after decode(), for a text without this list; then switchOn() has just the
    // shift above to go by.
    std::vector<Other> others;
    CrtcExtras extras;

    // Writes the keys that decode() reads, so the two have to change together.
    std::string encode() const {
        nlohmann::json placed = nlohmann::json::array();
        for (const Other& other : others) {
            // One width and height serve both places, because the switch-off moves the other
            // screens and never resizes them.
            placed.push_back({{"crtc", other.crtc},
                              {"x", other.before.x},
                              {"y", other.before.y},
                              {"afterX", other.after.x},
                              {"afterY", other.after.y},
                              {"width", other.after.width},
                              {"height", other.after.height}});
        }
        nlohmann::json json = {{"output", output},
                               {"crtc", crtc},
                               {"mode", mode},
                               {"x", rect.x},
                               {"y", rect.y},
                               {"width", rect.width},
                               {"height", rect.height},
                               {"rotation", rotation},
                               {"primary", primary},
                               {"othersMovedX", othersMovedX},
                               {"othersMovedY", othersMovedY},
                               {"others", placed}};
        // The extras get keys only when there is something to put back, so a plain panel's text
        // holds neither.
        if (extras.pans()) json["panning"] = extras.panning;
        if (!extras.transform.empty()) {
            json["transform"] = extras.transform;
            json["filter"] = extras.filter;
            json["filterParams"] = extras.filterParams;
        }
        return json.dump();
    }

    // A layout from memory, or nothing when it is not one (an old or damaged file).
    static std::optional<PanelLayout> decode(const std::string& text) {
        // A text that is not JSON, a missing key and a value of the wrong type all throw a json
        // exception, which ends as "no layout" below. The caller then falls back to the preferred
        // mode.
        try {
            nlohmann::json json = nlohmann::json::parse(text);
            PanelLayout layout;
            layout.output = json.at("output").get<std::string>();
            layout.crtc = json.at("crtc").get<std::uint32_t>();
            layout.mode = json.at("mode").get<std::uint32_t>();
            // The narrow types are those of the X protocol's own fields for places and sizes.
            layout.rect = {json.at("x").get<std::int16_t>(), json.at("y").get<std::int16_t>(),
                           json.at("width").get<std::uint16_t>(),
                           json.at("height").get<std::uint16_t>()};
            layout.rotation = json.at("rotation").get<std::uint16_t>();
            layout.primary = json.at("primary").get<bool>();
            layout.othersMovedX = json.at("othersMovedX").get<std::int16_t>();
            layout.othersMovedY = json.at("othersMovedY").get<std::int16_t>();
            // The list is optional: a text without it still gives a layout, which switchOn() then
            // restores by the common shift.
            for (const nlohmann::json& other : json.value("others", nlohmann::json::array())) {
                const auto width = other.at("width").get<std::uint16_t>();
                const auto height = other.at("height").get<std::uint16_t>();
                layout.others.push_back(
                    {other.at("crtc").get<std::uint32_t>(),
                     {other.at("x").get<std::int16_t>(), other.at("y").get<std::int16_t>(), width,
                      height},
                     {other.at("afterX").get<std::int16_t>(), other.at("afterY").get<std::int16_t>(),
                      width, height}});
            }
            if (json.contains("panning")) {
                // Fewer than twelve numbers throw here, and the whole layout is dropped rather
                // than just the panning.
                layout.extras.panning = json.at("panning").get<std::array<std::int32_t, 12>>();
            }
            if (json.contains("transform")) {
                layout.extras.transform = json.at("transform").get<std::vector<std::int32_t>>();
                layout.extras.filter = json.value("filter", std::string());
                layout.extras.filterParams =
                    json.value("filterParams", std::vector<std::int32_t>());
                // setTransform() reads nine numbers without asking for the size, so a matrix of
                // another length must not get through.
                if (layout.extras.transform.size() != 9) return std::nullopt;
            }
            // A lit panel has an area; without one there is nothing to place or to test for
            // overlap.
            if (layout.rect.width == 0 || layout.rect.height == 0) return std::nullopt;
            return layout;
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    }
};

}  // namespace

// The connection must not be null, since its atoms are asked for at once. The memory may be null:
// each use of it is guarded, and the panel then comes back without its old place.
X11DisplaySource::X11DisplaySource(std::unique_ptr<X11Connection> connection,
                                   std::shared_ptr<SessionMemory> memory)
    : connection_(std::move(connection)), memory_(std::move(memory)) {
    internAtoms();
}

// Defined here, where Atoms is a complete type, as the unique_ptr that owns it needs for deleting
// it.
X11DisplaySource::~X11DisplaySource() = default;

// The order matters: internAtoms() takes the first three by index and everything from the fourth
// on as a panel type. A further panel type can go at the end without other changes. Handing this
// same list to open() lets atoms() pick up the requests already made.
const std::vector<const char*>& X11DisplaySource::atomNames() {
    static const std::vector<const char*> names = {"EDID", "ConnectorType", "non-desktop", "Panel",
                                                   "eDP",  "LVDS",          "DSI"};
    return names;
}

void X11DisplaySource::internAtoms() {
    std::vector<xcb_atom_t> found = connection_->atoms(atomNames());
    atoms_ = std::make_unique<Atoms>();
    atoms_->edid = found[0];
    atoms_->connectorType = found[1];
    atoms_->nonDesktop = found[2];
    // Seven names less the first three leave the four panel types.
    atoms_->panelTypes.assign(found.begin() + 3, found.end());
}

// Makes sure there is a live connection, opening a new one when the old one broke. `error` is
// written only when this returns false.
bool X11DisplaySource::connected(std::int32_t& error) {
    if (!connection_->broken()) return true;
    // A server that restarted on the same display is a new server: atoms included.
    std::string why;
    // The old connection is replaced only once a new one has passed its checks, so connection_ is
    // never null and a later call can try again. The sentence in `why` is dropped; the caller gets
    // kConnectionLost.
    if (std::unique_ptr<X11Connection> fresh = X11Connection::open(why, atomNames())) {
        connection_ = std::move(fresh);
        internAtoms();
        return true;
    }
    error = kConnectionLost;
    return false;
}

// Fills an empty snapshot in two batches, since the second asks about the outputs and CRTCs that
// the first one lists. On failure it returns false with `error` set, and the snapshot may be half
// filled and must not be used.
bool X11DisplaySource::readSnapshot(Snapshot& snapshot, std::int32_t& error) {
    if (!connected(error)) return false;
    // Taken after connected(), which may have put another connection in place.
    const xcb::Library& x = connection_->xcb();
    xcb_connection_t* c = connection_->get();
    xcb_window_t root = connection_->root();
    ErrorSlot slot(*connection_);

    // The "current" request returns what the server already knows. The plain one would make it
    // probe the connectors, which can take long and would happen under the grab during a switch.
    auto resourcesCookie = x.getScreenResourcesCurrent(c, root);
    auto primaryCookie = x.getOutputPrimary(c, root);
    auto geometryCookie = x.getGeometry(c, root);
    auto rangeCookie = x.getScreenSizeRange(c, root);
    xcb_generic_error_t* e = nullptr;
    auto resources = slot.take(x.getScreenResourcesCurrentReply(c, resourcesCookie, &e), e);
    auto primary = slot.take(x.getOutputPrimaryReply(c, primaryCookie, &e), e);
    auto geometry = slot.take(x.getGeometryReply(c, geometryCookie, &e), e);
    auto range = slot.take(x.getScreenSizeRangeReply(c, rangeCookie, &e), e);
    // Past this test all four replies are there, so they are read below without further checks.
    if (slot.error() != 0) {
        error = slot.error();
        return false;
    }
    snapshot.configTimestamp = resources->config_timestamp;
    snapshot.primary = primary->output;
    snapshot.rootWidth = geometry->width;
    snapshot.rootHeight = geometry->height;
    snapshot.minWidth = range->min_width;
    snapshot.minHeight = range->min_height;
    snapshot.maxWidth = range->max_width;
    snapshot.maxHeight = range->max_height;

    // The lists point into the reply itself, so `resources` has to stay alive until the last loop
    // is done.
    const xcb_randr_mode_info_t* modes = x.screenResourcesCurrentModes(resources.get());
    for (int i = 0; i < x.screenResourcesCurrentModesLength(resources.get()); ++i) {
        snapshot.modes.push_back({modes[i].id, modes[i].width, modes[i].height});
    }

    // Every request of the batch goes out before the first reply is awaited: one round trip.
    const xcb_randr_output_t* outputs = x.screenResourcesCurrentOutputs(resources.get());
    const int outputCount = x.screenResourcesCurrentOutputsLength(resources.get());
    const xcb_randr_crtc_t* crtcs = x.screenResourcesCurrentCrtcs(resources.get());
    const int crtcCount = x.screenResourcesCurrentCrtcsLength(resources.get());
    const xcb_timestamp_t config = resources->config_timestamp;
    struct OutputCookies {
        xcb_randr_get_output_info_cookie_t info;
        xcb_randr_get_output_property_cookie_t edid, connectorType, nonDesktop;
    };
    std::vector<OutputCookies> outputCookies;
    for (int i = 0; i < outputCount; ++i) {
        // Takes the property whatever its type; its format is checked when the reply is read. The
        // two zeros at the end keep the property in place and ask for its current value rather
        // than a pending one.
        auto property = [&](xcb_atom_t atom) {
            return x.getOutputProperty(c, outputs[i], atom, XCB_ATOM_ANY, 0, kPropertyWords, 0, 0);
        };
        outputCookies.push_back({x.getOutputInfo(c, outputs[i], config), property(atoms_->edid),
                                 property(atoms_->connectorType), property(atoms_->nonDesktop)});
    }
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
    for (int i = 0; i < crtcCount; ++i) crtcCookies.push_back(x.getCrtcInfo(c, crtcs[i], config));

    for (int i = 0; i < outputCount; ++i) {
        const OutputCookies& cookies = outputCookies[static_cast<std::size_t>(i)];
        // The replies are fetched even after an error, so that xcb keeps none of them queued.
        auto info = slot.take(x.getOutputInfoReply(c, cookies.info, &e), e);
        auto edid = slot.take(x.getOutputPropertyReply(c, cookies.edid, &e), e);
        auto type = slot.take(x.getOutputPropertyReply(c, cookies.connectorType, &e), e);
        auto nonDesktop = slot.take(x.getOutputPropertyReply(c, cookies.nonDesktop, &e), e);
        // After an error one of these replies may be null, so none is looked at. The incomplete
        // snapshot never counts, because the test at the end returns false.
        if (slot.error() != 0) continue;
        OutputState output;
        output.id = outputs[i];
        const std::uint8_t* name = x.outputInfoName(info.get());
        // The name in the reply has no terminating zero, hence the explicit length.
        output.name.assign(reinterpret_cast<const char*>(name),
                           static_cast<std::size_t>(x.outputInfoNameLength(info.get())));
        bool desktop = true;
        // A property that does not exist comes back with format 0 and leaves the output a desktop
        // monitor. The value is 1 on such things as headsets, which are then treated as not
        // connected.
        if (nonDesktop->format == 32 && x.outputPropertyDataLength(nonDesktop.get()) >= 4) {
            std::uint32_t value = 0;
            std::memcpy(&value, x.outputPropertyData(nonDesktop.get()), sizeof value);
            desktop = value == 0;
        }
        // A connection state that the server calls unknown counts as not connected.
        output.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED && desktop;
        output.crtc = info->crtc;
        const xcb_randr_crtc_t* allowed = x.outputInfoCrtcs(info.get());
        output.crtcs.assign(allowed, allowed + x.outputInfoCrtcsLength(info.get()));
        const xcb_randr_mode_t* modeIDs = x.outputInfoModes(info.get());
        output.modes.assign(modeIDs, modeIDs + x.outputInfoModesLength(info.get()));
        if (edid->format == 8) {
            const std::uint8_t* bytes = x.outputPropertyData(edid.get());
            output.edid.assign(bytes, bytes + x.outputPropertyDataLength(edid.get()));
        }
        // The value is itself an atom, which read() compares with the panel types. Without the
        // property it stays XCB_ATOM_NONE.
        if (type->format == 32 && x.outputPropertyDataLength(type.get()) >= 4) {
            std::memcpy(&output.connectorType, x.outputPropertyData(type.get()),
                        sizeof output.connectorType);
        }
        snapshot.outputs.push_back(std::move(output));
    }
    for (int i = 0; i < crtcCount; ++i) {
        auto info =
            slot.take(x.getCrtcInfoReply(c, crtcCookies[static_cast<std::size_t>(i)], &e), e);
        // The failure is already noted in `slot`; the loop goes on to collect the remaining
        // replies.
        if (!info) continue;
        CrtcState crtc;
        crtc.id = crtcs[i];
        crtc.rect = {info->x, info->y, info->width, info->height};
        crtc.mode = info->mode;
        crtc.rotation = info->rotation;
        const xcb_randr_output_t* shown = x.crtcInfoOutputs(info.get());
        crtc.outputs.assign(shown, shown + x.crtcInfoOutputsLength(info.get()));
        snapshot.crtcs.push_back(std::move(crtc));
    }
    if (slot.error() != 0) {
        error = slot.error();
        return false;
    }
    return true;
}

// Has sentences only for failures that are this backend's own. For the rest, kGone, X errors and
// refused statuses among them, the caller gets nothing and needs its own words.
std::optional<std::string> X11DisplaySource::describeFailure(std::int32_t error) const {
    const std::string server = "The X server at " + displayNameForSentences();
    switch (error) {
        case kConnectionLost:
            return server + " went away (it stopped or crashed).";
        case kNoMonitorLeft:
            return "No monitor was lit any more when the switch came (it was unplugged or "
                   "turned off).";
        default:
            return std::nullopt;
    }
}

// Reads without a grab, so things may change before a switch follows; that is why the switch reads
// again. Dark and disconnected outputs are reported too.
std::optional<DisplayFacts> X11DisplaySource::read(std::int32_t& error) {
    Snapshot snapshot;
    if (!readSnapshot(snapshot, error)) return std::nullopt;
    DisplayFacts facts;
    for (const OutputState& state : snapshot.outputs) {
        OutputFacts output;
        output.id = state.id;
        output.name = state.name;
        output.connected = state.connected;
        const auto& panelTypes = atoms_->panelTypes;
        // The connector type decides where the driver gives one, and the name helps where it does
        // not: "eDP-1" counts as built in either way. The test for XCB_ATOM_NONE is needed because
        // a panel type that the server refused is also XCB_ATOM_NONE and would match an output
        // without a type.
        output.builtin = (state.connectorType != XCB_ATOM_NONE &&
                          std::find(panelTypes.begin(), panelTypes.end(), state.connectorType) !=
                              panelTypes.end()) ||
                         startsWith(state.name, "eDP") || startsWith(state.name, "LVDS") ||
                         startsWith(state.name, "DSI");
        // The raw EDID is passed on only when it could be parsed; otherwise the identity fields
        // keep their defaults.
        if (std::optional<EdidIdentity> identity = parseEdid(state.edid)) {
            output.vendor = identity->vendorNumber;
            output.product = identity->productCode;
            output.serial = identity->serialNumber;
            output.edid = state.edid;
            output.monitorName = monitorLabel(*identity);
        }
        // Being lit does not depend on being connected: an unplugged monitor's CRTC can still be
        // running. The size is the CRTC's, so a turned screen reports its turned width and height.
        if (const CrtcState* crtc = snapshot.crtc(state.crtc); crtc != nullptr && crtc->lit()) {
            output.lit = true;
            output.crtc = crtc->id;
            output.x = crtc->rect.x;
            output.y = crtc->rect.y;
            output.width = static_cast<std::uint32_t>(crtc->rect.width);
            output.height = static_cast<std::uint32_t>(crtc->rect.height);
        }
        output.primary = state.id == snapshot.primary;
        facts.outputs.push_back(std::move(output));
    }
    return facts;
}

namespace {

// What a RandR request with a configuration status (SetCrtcConfig, SetPanning) came to: 0, the
// X error, or kRandRRefused plus the status the server refused it with. Frees `error`.
template <typename ConfigReply>
std::int32_t configStatus(const ConfigReply* reply, xcb_generic_error_t* error) {
    if (reply == nullptr) {
        // With neither a reply nor an error, xcb has lost the connection.
        std::int32_t code = error != nullptr ? error->error_code : kConnectionLost;
        std::free(error);
        return code;
    }
    // A request can get a proper reply and still have been turned down, so the status counts as
    // well as the reply.
    return reply->status == XCB_RANDR_SET_CONFIG_SUCCESS ? 0 : kRandRRefused + reply->status;
}

// The changes one switch makes, applied in an order the server accepts: CRTCs are released
// first, the screen grows before a CRTC lands beyond its edge, and shrinks after the last one
// has left.
class Change {
public:
    Change(const X11Connection& connection, xcb_timestamp_t configTimestamp)
        : connection_(connection), configTimestamp_(configTimestamp) {}

    // Waits for the answer to each CRTC, so that a refusal stops the caller before its next step.
    // The place is cut to 16 bits, which is why the layout is moved to the origin first.
    std::int32_t setCrtc(const CrtcState& crtc) {
        const xcb::Library& x = connection_.xcb();
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_randr_set_crtc_config_reply_t> reply{x.setCrtcConfigReply(
            connection_.get(),
            x.setCrtcConfig(connection_.get(), crtc.id, XCB_CURRENT_TIME, configTimestamp_,
                            static_cast<std::int16_t>(crtc.rect.x),
                            static_cast<std::int16_t>(crtc.rect.y), crtc.mode, crtc.rotation,
                            static_cast<std::uint32_t>(crtc.outputs.size()), crtc.outputs.data()),
            &error)};
        return configStatus(reply.get(), error);
    }

    // A CRTC with mode 0 and no outputs is RandR's request to switch it off.
    std::int32_t release(xcb_randr_crtc_t id) {
        CrtcState dark;
        dark.id = id;
        return setCrtc(dark);
    }

    // The server refuses a size that would leave a lit CRTC partly outside, so callers have to
    // keep to the order in applyLayout(). The millimetres change in step with the pixels: twice
    // the width also gets about twice the millimetres.
    std::int32_t setScreenSize(std::int32_t width, std::int32_t height) {
        return checked(connection_,
                       connection_.xcb().setScreenSizeChecked(
                           connection_.get(), connection_.root(), static_cast<std::uint16_t>(width),
                           static_cast<std::uint16_t>(height),
                           connection_.millimetres(width, true),
                           connection_.millimetres(height, false)));
    }

    // Takes effect with the CRTC's next configuration.
    std::int32_t setTransform(xcb_randr_crtc_t crtc, const CrtcExtras& extras) {
        // Needs a matrix of nine numbers, row by row, so the caller leaves out an empty one, which
        // stands for the identity.
        const std::vector<std::int32_t>& m = extras.transform;
        const xcb_render_transform_t transform{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
        return checked(connection_,
                       connection_.xcb().setCrtcTransformChecked(
                           connection_.get(), crtc, transform,
                           static_cast<std::uint16_t>(extras.filter.size()), extras.filter.data(),
                           static_cast<std::uint32_t>(extras.filterParams.size()),
                           extras.filterParams.data()));
    }

    // Once the CRTC is lit, within a screen that holds the area.
    std::int32_t setPanning(xcb_randr_crtc_t crtc, const std::array<std::int32_t, 12>& p) {
        const xcb::Library& x = connection_.xcb();
        // The areas are unsigned and the borders signed in the protocol, so the first eight values
        // and the last four are cast differently. Their order is that of CrtcExtras::panning.
        auto u = [](std::int32_t v) { return static_cast<std::uint16_t>(v); };
        auto s = [](std::int32_t v) { return static_cast<std::int16_t>(v); };
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_randr_set_panning_reply_t> reply{x.setPanningReply(
            connection_.get(),
            x.setPanning(connection_.get(), crtc, XCB_CURRENT_TIME, u(p[0]), u(p[1]), u(p[2]),
                         u(p[3]), u(p[4]), u(p[5]), u(p[6]), u(p[7]), s(p[8]), s(p[9]), s(p[10]),
                         s(p[11])),
            &error)};
        return configStatus(reply.get(), error);
    }

    // The CRTC's panning and transform; nothing of either where the server has none.
    CrtcExtras extrasOf(xcb_randr_crtc_t crtc) const {
        // No errors are asked for: a request that fails leaves its part empty, and the switch-off
        // goes on without it.
        const xcb::Library& x = connection_.xcb();
        xcb_connection_t* c = connection_.get();
        auto panningCookie = x.getPanning(c, crtc);
        auto transformCookie = x.getCrtcTransform(c, crtc);
        CrtcExtras extras;
        Reply<xcb_randr_get_panning_reply_t> panning{x.getPanningReply(c, panningCookie, nullptr)};
        if (panning && panning->width != 0 && panning->height != 0) {
            extras.panning = {panning->left,        panning->top,         panning->width,
                              panning->height,      panning->track_left,  panning->track_top,
                              panning->track_width, panning->track_height, panning->border_left,
                              panning->border_top,  panning->border_right, panning->border_bottom};
        }
        Reply<xcb_randr_get_crtc_transform_reply_t> transform{
            x.getCrtcTransformReply(c, transformCookie, nullptr)};
        if (transform) {
            // The current transform is what the screen shows; a pending one would still wait for
            // the next configuration.
            const xcb_render_transform_t& t = transform->current_transform;
            const std::vector<std::int32_t> matrix{t.matrix11, t.matrix12, t.matrix13,
                                                   t.matrix21, t.matrix22, t.matrix23,
                                                   t.matrix31, t.matrix32, t.matrix33};
            // In 16.16 fixed point 1.0 is 1 << 16, or 65536, so this is 1.0 along the diagonal. A
            // scale of 2 would have 131072 there instead. An identity leaves the transform empty
            // and is neither saved nor set later.
            const std::vector<std::int32_t> identity{1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 16};
            if (matrix != identity) {
                extras.transform = matrix;
                extras.filter.assign(x.crtcTransformFilterName(transform.get()),
                                     static_cast<std::size_t>(
                                         x.crtcTransformFilterNameLength(transform.get())));
                const xcb_render_fixed_t* params = x.crtcTransformParams(transform.get());
                extras.filterParams.assign(
                    params, params + x.crtcTransformParamsLength(transform.get()));
            }
        }
        return extras;
    }

    std::int32_t setPrimary(xcb_randr_output_t output) {
        return checked(connection_, connection_.xcb().setOutputPrimaryChecked(
                                        connection_.get(), connection_.root(), output));
    }

private:
    const X11Connection& connection_;
    xcb_timestamp_t configTimestamp_;
};

// Measures from the origin, where the X screen begins, and not from the leftmost screen, so the
// layout has to be at the origin already. 1920x1080 at 0 beside 2560x1440 at 1920 gives 4480x1440.
// An empty list gives 0x0.
Rect boundingBox(const std::vector<CrtcState>& lit) {
    Rect box;
    for (const CrtcState& crtc : lit) {
        box.width = std::max(box.width, crtc.rect.x + crtc.rect.width);
        box.height = std::max(box.height, crtc.rect.y + crtc.rect.height);
    }
    return box;
}

// Moves every CRTC so that the leftmost and topmost screens touch the origin, as X requires.
std::pair<std::int32_t, std::int32_t> moveToOrigin(std::vector<CrtcState>& lit) {
    // With no screens the minima would stay at INT_MAX and give a senseless shift.
    if (lit.empty()) return {0, 0};
    std::int32_t minX = INT_MAX;
    std::int32_t minY = INT_MAX;
    for (const CrtcState& crtc : lit) {
        minX = std::min(minX, crtc.rect.x);
        minY = std::min(minY, crtc.rect.y);
    }
    for (CrtcState& crtc : lit) {
        crtc.rect.x -= minX;
        crtc.rect.y -= minY;
    }
    // The shift that was added to each screen: screens at x 1920 and 3840 move to 0 and 1920, and
    // this returns -1920 for x.
    return {-minX, -minY};
}

// Moves `panel` and `others` into a row, in the order of their x, when the panel touches none of
// them.
void closeGapAround(CrtcState& panel, std::vector<CrtcState>& others) {
    auto area = [](const Rect& r) { return ScreenRect{r.x, r.y, r.width, r.height}; };
    // One shared edge is enough to leave everything as it is, even if the others have gaps between
    // themselves. With no other screen there is no gap to close.
    if (others.empty() || std::any_of(others.begin(), others.end(), [&](const CrtcState& other) {
            return screensTouch(area(panel.rect), area(other.rect));
        })) {
        return;
    }
    std::vector<ScreenRect> areas{area(panel.rect)};
    // The panel comes first and the others follow in their order, so index i + 1 belongs to
    // others[i]. The code below relies on tidyLayout() leaving each area at its index.
    for (const CrtcState& other : others) areas.push_back(area(other.rect));
    tidyLayout(areas);
    panel.rect.x = areas[0].x;
    panel.rect.y = areas[0].y;
    for (std::size_t i = 0; i < others.size(); ++i) {
        others[i].rect.x = areas[i + 1].x;
        others[i].rect.y = areas[i + 1].y;
    }
}

// Puts the screen in the new layout: `moved` holds the lit CRTCs at their new places (the
// changed ones are set), `released` the CRTCs to darken first.
std::int32_t applyLayout(Change& change, const std::vector<xcb_randr_crtc_t>& released,
                         const std::vector<CrtcState>& before, const std::vector<CrtcState>& after,
                         std::uint16_t rootWidth, std::uint16_t rootHeight, std::uint16_t minWidth,
                         std::uint16_t minHeight) {
    // Released first, because a CRTC at its old place could lie outside the new screen or hold on
    // to an output that another one needs. The first refusal ends the work here and in the later
    // steps, and what was done before it stays in force.
    for (xcb_randr_crtc_t id : released) {
        if (std::int32_t status = change.release(id); status != 0) return status;
    }
    Rect box = boundingBox(after);
    // A single small monitor can be smaller than the least screen the server allows.
    box.width = std::max<std::int32_t>(box.width, minWidth);
    box.height = std::max<std::int32_t>(box.height, minHeight);
    // Old and new places must both fit while the CRTCs move one by one, so each side takes the
    // larger value. Going from 1920x1080 to 1080x1920 passes through 1920x1920.
    if (box.width > rootWidth || box.height > rootHeight) {
        std::int32_t status = change.setScreenSize(std::max<std::int32_t>(box.width, rootWidth),
                                                   std::max<std::int32_t>(box.height, rootHeight));
        if (status != 0) return status;
    }
    for (const CrtcState& crtc : after) {
        auto old = std::find_if(before.begin(), before.end(),
                                [&](const CrtcState& b) { return b.id == crtc.id; });
        // A screen whose settings stay the same is not set again. Width and height need no test,
        // since they follow from mode and rotation, and a CRTC that was not lit before has no
        // match and is always set.
        bool same = old != before.end() && old->mode == crtc.mode && old->rect.x == crtc.rect.x &&
                    old->rect.y == crtc.rect.y && old->rotation == crtc.rotation &&
                    old->outputs == crtc.outputs;
        if (same) continue;
        if (std::int32_t status = change.setCrtc(crtc); status != 0) return status;
    }
    // Comes last: until the loop is done, a CRTC may still reach beyond the new edge. In the
    // example above this takes 1920x1920 down to 1080x1920.
    if (box.width != rootWidth || box.height != rootHeight) {
        return change.setScreenSize(box.width, box.height);
    }
    return 0;
}

}  // namespace

std::int32_t X11DisplaySource::setOutputLit(DisplayID output, bool lit) {
    std::int32_t error = 0;
    if (!connected(error)) return error;
    // Grabbed before the snapshot is read, so that what the switch decides on is still true when
    // its requests arrive. The grab ends when this method returns.
    ServerGrab grab(*connection_);
    Snapshot snapshot;
    if (!readSnapshot(snapshot, error)) return error;
    return lit ? switchOn(snapshot, output) : switchOff(snapshot, output);
}

std::int32_t X11DisplaySource::switchOff(const Snapshot& snapshot, DisplayID id) {
    const OutputState* panel = snapshot.output(id);
    if (panel == nullptr) return kGone;
    const CrtcState* panelCrtc = snapshot.crtc(panel->crtc);
    // The panel is dark already, which counts as success. The memory is left alone, so a second
    // switch-off does not overwrite the layout saved by the first.
    if (panelCrtc == nullptr || !panelCrtc->lit()) return 0;

    std::vector<CrtcState> before;
    for (const CrtcState& crtc : snapshot.crtcs) {
        if (crtc.lit() && crtc.id != panelCrtc->id) before.push_back(crtc);
    }
    std::vector<CrtcState> after = before;
    // The panel may share its CRTC with a mirror; then only the panel leaves it.
    std::vector<xcb_randr_crtc_t> released;
    // The panel's CRTC without the panel. If no output is left it is released; otherwise it stays
    // lit for the mirror.
    CrtcState remaining = *panelCrtc;
    std::erase(remaining.outputs, panel->id);
    if (remaining.outputs.empty()) {
        released.push_back(panelCrtc->id);
    } else {
        // It goes into both lists, with the panel in `before` and without it in `after`, so
        // applyLayout() sees different outputs and sets the CRTC again.
        after.push_back(remaining);
        before.push_back(*panelCrtc);
    }
    // Checked under the grab: the last monitor may have gone since the caller's read.
    const bool monitorLeft = std::any_of(after.begin(), after.end(), [&](const CrtcState& crtc) {
        return std::any_of(crtc.outputs.begin(), crtc.outputs.end(), [&](xcb_randr_output_t shown) {
            const OutputState* other = snapshot.output(shown);
            // A lit CRTC is not enough, as it may be what an unplugged monitor left behind:
            // someone must still be able to see a picture.
            return shown != panel->id && other != nullptr && other->connected;
        });
    });
    // Returned before anything is saved or sent, so the panel stays lit and an older saved layout
    // survives.
    if (!monitorLeft) return kNoMonitorLeft;
    auto [movedX, movedY] = moveToOrigin(after);
    // A panel between monitors leaves a gap that no screen shows: the others close up.
    std::vector<ScreenRect> areas;
    for (const CrtcState& crtc : after) {
        areas.push_back({crtc.rect.x, crtc.rect.y, crtc.rect.width, crtc.rect.height});
    }
    // What this moves is not part of movedX and movedY. It shows only in the `before` and `after`
    // places saved for each screen, which is why switchOn() tries those first.
    tidyLayout(areas);
    for (std::size_t i = 0; i < after.size(); ++i) {
        after[i].rect.x = areas[i].x;
        after[i].rect.y = areas[i].y;
    }

    // Filled by position, so the order must match the fields of PanelLayout. The two empty ones at
    // the end are the other screens and the extras, which follow below.
    PanelLayout layout{panel->name,
                       panelCrtc->id,
                       panelCrtc->mode,
                       panelCrtc->rect,
                       panelCrtc->rotation,
                       snapshot.primary == panel->id,
                       movedX,
                       movedY,
                       {},
                       {}};
    for (const CrtcState& crtc : after) {
        auto old = std::find_if(before.begin(), before.end(),
                                [&](const CrtcState& b) { return b.id == crtc.id; });
        // A CRTC kept for a mirror is listed here as well, so that the switch-on finds the same
        // number of lit CRTCs as were saved.
        if (old != before.end()) layout.others.push_back({crtc.id, old->rect, crtc.rect});
    }
    Change change(*connection_, snapshot.configTimestamp);
    // A panel that shares its CRTC with a mirror keeps its CRTC, and with it both.
    if (remaining.outputs.empty()) layout.extras = change.extrasOf(panelCrtc->id);
    // Without the memory the panel still comes back, at its preferred mode.
    if (memory_) memory_->save(layout.encode());

    // A dark output should not stay primary, so the role passes to the first other monitor that is
    // connected and lit. The saved flag lets switchOn() give it back.
    if (layout.primary) {
        for (const OutputState& other : snapshot.outputs) {
            const CrtcState* crtc = snapshot.crtc(other.crtc);
            if (other.id == panel->id || !other.connected || crtc == nullptr || !crtc->lit()) {
                continue;
            }
            // The primary changes before the layout does: if this is refused, no screen has moved
            // and the panel is still lit.
            if (std::int32_t status = change.setPrimary(other.id); status != 0) return status;
            break;
        }
    }
    return applyLayout(change, released, before, after, snapshot.rootWidth, snapshot.rootHeight,
                       snapshot.minWidth, snapshot.minHeight);
}

// Tries three places for the panel in turn: exactly where it was, if the other screens have not
// been touched; where it was with the others shifted back; and left of everything at its preferred
// mode. A place that overlaps another screen is given up for the next one.
std::int32_t X11DisplaySource::switchOn(const Snapshot& snapshot, DisplayID id) {
    const OutputState* panel = snapshot.output(id);
    if (panel == nullptr || !panel->connected) return kGone;
    const CrtcState* panelCrtc = snapshot.crtc(panel->crtc);
    const bool alreadyLit = panelCrtc != nullptr && panelCrtc->lit();

    std::vector<xcb_randr_crtc_t> released;
    std::vector<CrtcState> before;
    for (const CrtcState& crtc : snapshot.crtcs) {
        if (snapshot.abandoned(crtc)) {
            // Left out of both lists, so a screen that nobody sees neither blocks a place nor
            // widens the X screen.
            released.push_back(crtc.id);
        } else if (crtc.lit()) {
            before.push_back(crtc);
        }
    }
    // Stays empty without a memory, without a saved text or with one that does not decode; the
    // panel then goes to the third place.
    std::optional<PanelLayout> remembered;
    if (memory_) {
        if (std::optional<std::string> text = memory_->load())
            remembered = PanelLayout::decode(*text);
    }
    // Nothing to switch and nothing left to clear away, so the saved layout has served its
    // purpose. A lit panel with abandoned CRTCs goes on instead: these are released and the rest
    // moves to the origin.
    if (alreadyLit && released.empty()) {
        if (memory_) memory_->forget();
        return 0;
    }

    std::vector<CrtcState> after = before;
    bool makePrimary = false;
    std::optional<CrtcExtras> extras;  // the panning and transform to put back with the panel
    if (!alreadyLit) {
        CrtcState lit;
        lit.outputs = {panel->id};
        // The saved mode is only an id, and the panel may not offer it any more, in which case
        // neither saved place is tried.
        auto allowedMode = [&](xcb_randr_mode_t mode) {
            return std::find(panel->modes.begin(), panel->modes.end(), mode) != panel->modes.end();
        };
        bool placed = false;
        // Nothing moved since the switch-off: everything goes back where it was.
        auto untouched = [&] {
            // Looks into `remembered`, so it may be called only after that has been tested. Equal
            // counts together with a match for each lit CRTC mean that none was added, removed,
            // moved or resized since.
            if (remembered->others.size() != after.size() || after.empty()) return false;
            return std::all_of(after.begin(), after.end(), [&](const CrtcState& crtc) {
                return std::any_of(remembered->others.begin(), remembered->others.end(),
                                   [&](const PanelLayout::Other& other) {
                                       return other.crtc == crtc.id &&
                                              other.after.x == crtc.rect.x &&
                                              other.after.y == crtc.rect.y &&
                                              other.after.width == crtc.rect.width &&
                                              other.after.height == crtc.rect.height;
                                   });
            });
        };
        if (remembered && remembered->output == panel->name && allowedMode(remembered->mode) &&
            untouched()) {
            lit.mode = remembered->mode;
            lit.rotation = remembered->rotation;
            lit.rect = remembered->rect;
            for (CrtcState& crtc : after) {
                for (const PanelLayout::Other& other : remembered->others) {
                    if (other.crtc == crtc.id) {
                        crtc.rect.x = other.before.x;
                        crtc.rect.y = other.before.y;
                    }
                }
            }
            // The saved places can themselves overlap, as with two screens that showed the same
            // area; then the others go back to where they are now and the next way is tried.
            placed = std::none_of(after.begin(), after.end(), [&](const CrtcState& other) {
                return other.rect.overlaps(lit.rect);
            });
            if (!placed) after = before;
            // Kept even when the place does not work out, since being primary does not depend on
            // where the panel ends up.
            makePrimary = remembered->primary;
            if (placed) extras = remembered->extras;
        }
        if (!placed && remembered && remembered->output == panel->name &&
            allowedMode(remembered->mode)) {
            lit.mode = remembered->mode;
            lit.rotation = remembered->rotation;
            lit.rect = remembered->rect;
            for (CrtcState& other : after) {
                // Undoes the shift to the origin for all others alike: one that now sits at 0,
                // saved with a shift of -1920, goes to 1920 and clears a panel that spans 0 to
                // 1920.
                other.rect.x -= remembered->othersMovedX;
                other.rect.y -= remembered->othersMovedY;
            }
            placed = std::none_of(after.begin(), after.end(), [&](const CrtcState& other) {
                return other.rect.overlaps(lit.rect);
            });
            if (!placed) after = before;
            makePrimary = remembered->primary;
            // The monitors changed while it was off (one shrank, or went): beside them, in the
            // order of their x, rather than across a gap.
            if (placed) closeGapAround(lit, after);
            if (placed) extras = remembered->extras;
        }
        if (!placed) {
            // The first mode in the list is the preferred one. A panel without any mode cannot be
            // lit and counts as gone.
            const ModeState* preferred =
                panel->modes.empty() ? nullptr : snapshot.mode(panel->modes[0]);
            if (preferred == nullptr) return kGone;
            lit.mode = preferred->id;
            lit.rotation = kRotateNormal;
            // Finds the left and top edges of the others, to put the panel at their left with its
            // top level with the highest. A panel 1920 wide beside screens that start at 0 lands
            // at -1920; the move to the origin below then makes that 0 and 1920.
            std::int32_t left = INT_MAX;
            std::int32_t top = INT_MAX;
            for (const CrtcState& other : after) {
                left = std::min(left, other.rect.x);
                top = std::min(top, other.rect.y);
            }
            // With no other screen the edges are still INT_MAX. This choice puts the panel at 0,
            // 0.
            if (after.empty()) left = preferred->width, top = 0;
            lit.rect = {left - preferred->width, top, preferred->width, preferred->height};
        }
        // A free CRTC the panel can use, the one it had first.
        auto usable = [&](xcb_randr_crtc_t candidate) {
            // An abandoned CRTC counts as free because applyLayout() releases it before it sets
            // the panel's.
            const CrtcState* crtc = snapshot.crtc(candidate);
            bool free = crtc != nullptr && (crtc->outputs.empty() || snapshot.abandoned(*crtc));
            return free && std::find(panel->crtcs.begin(), panel->crtcs.end(), candidate) !=
                               panel->crtcs.end();
        };
        if (remembered && remembered->output == panel->name && usable(remembered->crtc)) {
            lit.id = remembered->crtc;
        } else {
            auto found = std::find_if(panel->crtcs.begin(), panel->crtcs.end(), usable);
            // All the CRTCs that could drive the panel are in use by other monitors.
            if (found == panel->crtcs.end()) return kGone;
            lit.id = *found;
        }
        // Added last, so that applyLayout() has already moved the others out of the panel's place
        // when it lights the panel.
        after.push_back(lit);
    }
    // The shift is not kept, because the saved layout is forgotten once the panel is lit.
    moveToOrigin(after);

    Change change(*connection_, snapshot.configTimestamp);
    // Points into `after`, which must not grow or shrink from here on.
    const CrtcState* panelLit = nullptr;
    if (extras) {
        auto found = std::find_if(after.begin(), after.end(), [&](const CrtcState& crtc) {
            return std::find(crtc.outputs.begin(), crtc.outputs.end(), panel->id) !=
                   crtc.outputs.end();
        });
        if (found != after.end()) panelLit = &*found;
    }
    // The panning and the transform are put back as well as the server takes them: a refusal
    // (a driver without transforms) never keeps the panel dark.
    if (panelLit != nullptr && !extras->transform.empty()) {
        // Sent before the layout, because the transform waits for the CRTC to be configured, and
        // applyLayout() does that next.
        change.setTransform(panelLit->id, *extras);
    }
    std::int32_t status = applyLayout(change, released, before, after, snapshot.rootWidth,
                                      snapshot.rootHeight, snapshot.minWidth, snapshot.minHeight);
    if (status == 0 && panelLit != nullptr && extras->pans()) {
        // The panning area goes where the panel's area went (its place may have changed).
        std::array<std::int32_t, 12> panning = extras->panning;
        // Brings the left edge of the area to the panel's new place: an area saved at 0 with the
        // panel now at 1920 moves by 1920. The same goes for its top edge.
        const std::int32_t dx = panelLit->rect.x - panning[0];
        const std::int32_t dy = panelLit->rect.y - panning[1];
        panning[0] += dx;
        panning[1] += dy;
        // The tracking area moves along when it has a size; an empty one is left as it was saved.
        // The borders are distances, not places, so they do not change.
        if (panning[6] != 0 && panning[7] != 0) {
            panning[4] += dx;
            panning[5] += dy;
        }
        change.setPanning(panelLit->id, panning);
    }
    if (status == 0 && makePrimary) status = change.setPrimary(panel->id);
    // Forgotten only after success: when the switch-on fails, the next attempt still has the saved
    // layout.
    if (status == 0 && memory_) memory_->forget();
    return status;
}

}  // namespace lv::x11
