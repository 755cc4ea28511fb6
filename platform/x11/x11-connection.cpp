/*
 * Opens a connection to the X server that DISPLAY names and turns down servers whose screens
 * cannot be managed here: no such screen, no RandR 1.3, or Xwayland. Opening sends its early
 * questions together and collects the answers afterwards, so their waits overlap. Atoms asked for
 * while opening stay as pending cookies in the object until atoms() is called with the same names.
 * The root window, the screen's size and RandR's number bases are stored on the way, and
 * millimetres() later works from that size.
 */
#include "platform/x11/x11-connection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/x11/xcb-reply.h"

namespace lv::x11 {

using xcb::Reply;

// Gives text for messages only: when DISPLAY is unset or empty it returns a remark, not a name, so
// open() reads the variable itself before connecting.
std::string displayNameForSentences() {
    const char* name = std::getenv("DISPLAY");
    return name == nullptr || name[0] == '\0' ? std::string("(DISPLAY is not set)") : name;
}

X11Connection::X11Connection(const xcb::Library& xcb, xcb_connection_t* connection,
                             std::string name)
    : xcb_(xcb), connection_(connection), displayName_(std::move(name)) {}

// Each early return in open() after connecting also ends here, which drops any replies still
// unread.
X11Connection::~X11Connection() { xcb_.disconnect(connection_); }

// Returns null with one sentence in `error` on failure. `atomNames` should be the list later
// passed to atoms(), in the same order, or the early requests bring nothing.
std::unique_ptr<X11Connection> X11Connection::open(std::string& error,
                                                   const std::vector<const char*>& atomNames) {
    const char* loadError = nullptr;
    const xcb::Library* xcb = xcb::library(&loadError);
    if (xcb == nullptr) {
        error = loadError;
        return nullptr;
    }
    const std::string name = displayNameForSentences();
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        error = "No X server was found: DISPLAY is not set.";
        return nullptr;
    }
    int screenNumber = 0;
    xcb_connection_t* raw = xcb->connect(display, &screenNumber);
    // xcb_connect returns an object even when it fails, and that object must be disconnected too,
    // so it gets its owner before the check.
    std::unique_ptr<X11Connection> connection(new X11Connection(*xcb, raw, name));
    if (connection->broken()) {
        error = "Lumenveil cannot reach the X server at " + name + ".";
        return nullptr;
    }
    // What needs no answer to be asked goes out at once, and the answers come back together:
    // whether RandR is there, whether this is Xwayland, and the atoms the caller will want.
    xcb->prefetchExtensionData(raw, xcb->randrID);
    const char kXwayland[] = "XWAYLAND";
    auto xwaylandCookie = xcb->queryExtension(raw, std::strlen(kXwayland), kXwayland);
    connection->earlyAtoms_ = connection->askAtoms(atomNames);
    connection->earlyAtomNames_.assign(atomNames.begin(), atomNames.end());

    xcb_screen_iterator_t screens = xcb->setupRootsIterator(xcb->getSetup(raw));
    // Each step lowers `rem`. For ":0.1" the screen number is 1: one step reaches the second
    // screen, while on a server with a single screen `rem` drops to 0 and the error below names
    // screen 1.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb->screenNext(&screens);
    if (screens.rem == 0) {
        error = "The X server at " + name + " has no screen " + std::to_string(screenNumber) + ".";
        return nullptr;
    }
    connection->root_ = screens.data->root;
    connection->widthPixels_ = screens.data->width_in_pixels;
    connection->heightPixels_ = screens.data->height_in_pixels;
    connection->widthMm_ = screens.data->width_in_millimeters;
    connection->heightMm_ = screens.data->height_in_millimeters;

    // Waits for the prefetched answer. The reply belongs to the connection's cache, so it is not
    // wrapped in Reply, which would free it.
    const xcb_query_extension_reply_t* randr = xcb->getExtensionData(raw, xcb->randrID);
    if (randr == nullptr || !randr->present) {
        error = "The X server at " + name + " has no RandR extension, which Lumenveil needs.";
        return nullptr;
    }
    // The server assigns these bases when it starts, so RandR's events and errors can only be
    // recognised relative to them.
    connection->randrErrorBase_ = randr->first_error;
    connection->randrEventBase_ = randr->first_event;
    // RandR expects the client to state its version before other requests. The order of sending is
    // enough, so the resources request follows without waiting for the reply.
    auto versionCookie = xcb->queryVersion(raw, 1, 6);
    auto resourcesCookie = xcb->getScreenResourcesCurrent(raw, connection->root_);
    Reply<xcb_randr_query_version_reply_t> version{
        xcb->queryVersionReply(raw, versionCookie, nullptr)};
    Reply<xcb_query_extension_reply_t> xwayland{
        xcb->queryExtensionReply(raw, xwaylandCookie, nullptr)};
    // Version 1.3 brought the request for current resources, which reads the known state without
    // probing the outputs again. 1.2 is turned down, and so is a failed reply.
    if (!version || version->major_version != 1 || version->minor_version < 3) {
        error = "The X server at " + name + " has RandR " +
                (version ? std::to_string(version->major_version) + "." +
                               std::to_string(version->minor_version)
                         : std::string("of an unknown version")) +
                ", and Lumenveil needs 1.3 or newer.";
        return nullptr;
    }
    // The output names are looked at only when the extension did not already settle it, which
    // saves a round trip.
    if ((xwayland && xwayland->present) || connection->namesXwaylandOutputs(resourcesCookie)) {
        error = "The X server at " + name +
                " is Xwayland, whose screen settings belong to the Wayland compositor.";
        return nullptr;
    }
    return connection;
}

// Scales by the whole screen's pixels per millimetre. With 3840 pixels over 1016 mm, 1920 pixels
// give 508. Pixels below 1 count as 1 and the result is at least 1, so it is never zero.
std::uint32_t X11Connection::millimetres(std::int32_t pixels, bool across) const {
    const double knownPixels = across ? widthPixels_ : heightPixels_;
    const double knownMm = across ? widthMm_ : heightMm_;
    // 96 DPI when the server gave no size.
    const double perMm = knownPixels > 0 && knownMm > 0 ? knownPixels / knownMm : 96.0 / 25.4;
    return static_cast<std::uint32_t>(
        std::max(std::lround(static_cast<double>(std::max(pixels, 1)) / perMm), 1L));
}

// Uses up the cookie, so it can be called once per request. A failed reply or a server without
// outputs counts as not Xwayland.
bool X11Connection::namesXwaylandOutputs(
    xcb_randr_get_screen_resources_current_cookie_t resourcesCookie) const {
    // Older Xwayland (Debian 12's among them) has no XWAYLAND extension; it names every output
    // XWAYLAND0, XWAYLAND1, ..., so the first one tells.
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources{
        xcb_.getScreenResourcesCurrentReply(connection_, resourcesCookie, nullptr)};
    if (!resources || xcb_.screenResourcesCurrentOutputsLength(resources.get()) == 0) return false;
    const xcb_randr_output_t first = xcb_.screenResourcesCurrentOutputs(resources.get())[0];
    Reply<xcb_randr_get_output_info_reply_t> info{xcb_.getOutputInfoReply(
        connection_, xcb_.getOutputInfo(connection_, first, XCB_CURRENT_TIME), nullptr)};
    if (!info) return false;
    // The name in the reply has no terminating zero, so its length has to be passed along.
    const std::string name(reinterpret_cast<const char*>(xcb_.outputInfoName(info.get())),
                           static_cast<std::size_t>(xcb_.outputInfoNameLength(info.get())));
    return name.rfind("XWAYLAND", 0) == 0;
}

// Sends every request before any reply is read, so a whole list costs about one round trip. The 0
// makes the server create an atom that does not exist yet.
std::vector<xcb_intern_atom_cookie_t> X11Connection::askAtoms(
    const std::vector<const char*>& names) const {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const char* name : names) {
        cookies.push_back(
            xcb_.internAtom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
    }
    return cookies;
}

// Returns one atom per name, in the order of `names`. A list that differs from the early one is
// asked for afresh, and the early cookies stay pending.
std::vector<xcb_atom_t> X11Connection::atoms(const std::vector<const char*>& names) const {
    const bool askedEarly =
        !earlyAtoms_.empty() && std::equal(names.begin(), names.end(), earlyAtomNames_.begin(),
                                           earlyAtomNames_.end());
    std::vector<xcb_intern_atom_cookie_t> cookies = askedEarly ? earlyAtoms_ : askAtoms(names);
    // A cookie's reply can be fetched only once, so a second call with the same names must send
    // new requests.
    if (askedEarly) {
        earlyAtoms_.clear();
        earlyAtomNames_.clear();
    }
    std::vector<xcb_atom_t> found;
    for (xcb_intern_atom_cookie_t cookie : cookies) {
        Reply<xcb_intern_atom_reply_t> reply{xcb_.internAtomReply(connection_, cookie, nullptr)};
        // A failed request still takes its place as XCB_ATOM_NONE, which keeps the result lined up
        // with `names`.
        found.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
    return found;
}

}  // namespace lv::x11
