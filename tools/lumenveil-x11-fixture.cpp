// lumenveil-x11-fixture: gives an output of a test X server ($DISPLAY) what a real driver gives
// it, a connector type and an EDID. `xrandr --set` cannot do this: it only changes properties
// that exist already.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/edid-builder.h"

namespace {

// Printed to stdout by --help, and carried inside a UsageError, so to stderr with exit status 2,
// when the command is missing or unknown.
constexpr const char* kUsage =
    "Usage: lumenveil-x11-fixture connector OUTPUT TYPE | edid OUTPUT PNP PRODUCT SERIAL [NAME] "
    "| edid-hex OUTPUT HEX | edid-none OUTPUT | --help";

constexpr const char* kHelp = R"(Sets RandR output properties on the X server named by $DISPLAY.

  connector OUTPUT TYPE   ConnectorType (ATOM) = the atom TYPE: Panel, eDP, DisplayPort, HDMI...
  edid OUTPUT PNP PRODUCT SERIAL [NAME]
                          EDID = a 128-byte EDID 1.4 block: manufacturer PNP (three capital
                          letters), product code and serial number (decimal or 0x hex), and a
                          monitor name of up to 13 characters when NAME is given
  edid-hex OUTPUT HEX     EDID = these bytes, any number of them (white space is ignored)
  edid-none OUTPUT        removes the EDID property, if there is one

Exit status: 0 done, 1 the X server failed or is missing, 2 bad arguments (an output the
server does not have included).)";

// Something wrong with the command line: exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Something wrong on the X side: exit status 1.
struct XFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// libxcb allocates replies with malloc, so they must go back through free, not delete. The deleter
// is a function pointer, which is why each Reply needs &std::free passed in; owned() does that.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Takes ownership of a reply straight from an xcb call. A null reply is fine: the result is then
// empty, frees nothing, and tests false at the caller.
template <typename T>
Reply<T> owned(T* reply) {
    return Reply<T>(reply, &std::free);
}

// Decimal, or hexadecimal after 0x; at most `maximum`.
std::uint32_t parseNumber(const std::string& text, std::uint32_t maximum, const char* what) {
    // A bare "0x" has size 2, so it counts as decimal and is then rejected at the 'x'.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    std::uint64_t value = 0;
    // Ten digits are enough for 4294967295, the largest 32-bit value, and ten hex digits still fit
    // in 64 bits. So `value` cannot wrap before it is compared with `maximum`. Leading zeros count
    // towards the ten.
    bool valid = !digits.empty() && digits.size() <= 10;
    for (char c : digits) {
        int digit = c >= '0' && c <= '9'          ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
        if (digit < 0) valid = false;
        // Also leaves at the first character when the length check has already failed, so an
        // overlong text is never accumulated.
        if (!valid) break;
        // "0x1F" gives 1, then 1 * 16 + 15 = 31.
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    }
    if (!valid || value > maximum) {
        throw UsageError(std::string("The ") + what + " must be a number from 0 to " +
                         std::to_string(maximum) + " (decimal or 0x hex), not \"" + text + "\".");
    }
    // Lossless, since `maximum` is itself a 32-bit value and `value` is no larger.
    return static_cast<std::uint32_t>(value);
}

// Pairs up hex digits while skipping spaces, tabs and newlines, even between the two digits of one
// byte. Any other character, a carriage return included, is an error. Empty text gives an empty
// vector.
std::vector<std::uint8_t> parseHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    // First digit of an unfinished byte, or -1 when the next digit starts a new one.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') continue;
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) {
            throw UsageError(std::string("The EDID bytes must be hex digits, and '") + c +
                             "' is not one.");
        }
        if (high < 0) {
            high = digit;
        } else {
            // For "4C", high is 4 and digit is 12: 64 | 12 = 76, which is 0x4C.
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    // A digit still waiting for its partner means the last byte is incomplete.
    if (high >= 0) throw UsageError("The EDID bytes need an even number of hex digits.");
    return bytes;
}

// A connection to $DISPLAY that speaks RandR 1.2 or later.
class Display {
public:
    Display() {
        const char* name = std::getenv("DISPLAY");
        // An unset DISPLAY and an empty one are treated alike.
        std::string shown = name != nullptr ? name : "";
        if (shown.empty())
            throw XFailure("DISPLAY is not set, so there is no X server to talk to.");
        int screen = 0;
        // Null makes xcb read DISPLAY itself; `screen` receives the screen number in it, so ":0.1"
        // gives 1.
        connection_ = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(connection_) != 0) {
            // xcb_connect returns an object even when it fails, and that object still has to be
            // released with xcb_disconnect.
            xcb_disconnect(connection_);
            connection_ = nullptr;
            throw XFailure("Cannot connect to the X server on DISPLAY \"" + shown + "\".");
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // Screens can only be reached by stepping through the setup data: screen 0 takes no step,
        // screen 1 takes one.
        for (int i = 0; i < screen && screens.rem > 0; ++i) xcb_screen_next(&screens);
        root_ = screens.data->root;

        // This answer is cached by the connection and belongs to it, so it must not be wrapped in
        // owned().
        const xcb_query_extension_reply_t* randr =
            xcb_get_extension_data(connection_, &xcb_randr_id);
        if (randr == nullptr || randr->present == 0) {
            throw XFailure("The X server on DISPLAY \"" + shown + "\" has no RandR extension.");
        }
        // Offers 1.6 as the highest version this client speaks; the server replies with the one to
        // use. A reply of 1.1 is turned away, 1.2 passes.
        auto version = owned(xcb_randr_query_version_reply(
            connection_, xcb_randr_query_version(connection_, 1, 6), nullptr));
        if (!version || (version->major_version == 1 && version->minor_version < 2)) {
            throw XFailure("The X server on DISPLAY \"" + shown +
                           "\" has no output properties (RandR older than 1.2).");
        }
    }
    ~Display() {
        if (connection_ != nullptr) xcb_disconnect(connection_);
    }
    // A copy would disconnect the same connection a second time.
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // The output called `name`; the current configuration is enough (no probe), so that a
    // property set here is not raced by the server's own probing.
    xcb_randr_output_t output(const std::string& name) {
        auto resources = owned(xcb_randr_get_screen_resources_current_reply(
            connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr));
        if (!resources) throw XFailure("The X server did not list its outputs.");
        // Points into the memory of `resources`, so it is valid only while that reply lives.
        const xcb_randr_output_t* outputs =
            xcb_randr_get_screen_resources_current_outputs(resources.get());
        int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
        std::string known;
        for (int i = 0; i < count; ++i) {
            auto info = owned(xcb_randr_get_output_info_reply(
                connection_,
                xcb_randr_get_output_info(connection_, outputs[i], resources->config_timestamp),
                nullptr));
            // An output whose details cannot be read is passed over, and so is also absent from
            // the list in the error message.
            if (!info) continue;
            // The name in the reply has no terminating null, so its length must be given.
            std::string outputName(
                reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
            if (outputName == name) return outputs[i];
            known += (known.empty() ? "" : ", ") + outputName;
        }
        // A wrong output name is the caller's mistake, hence UsageError and exit status 2,
        // although it takes a working server to notice it.
        throw UsageError("The X server has no output named \"" + name + "\" (it has " +
                         (known.empty() ? "none" : known) + ").");
    }

    // The 0 (only_if_exists) lets the server create an atom it does not know yet, so a connector
    // type need not exist beforehand.
    xcb_atom_t atom(const std::string& name) {
        auto reply = owned(xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr));
        if (!reply) throw XFailure("The X server did not make the atom \"" + name + "\".");
        return reply->atom;
    }

    // Creates the property or replaces its whole value. `count` is in units of `format` bits, not
    // bytes: one atom is format 32 with count 1, a 128-byte EDID is format 8 with count 128.
    void change(xcb_randr_output_t output, const std::string& property, xcb_atom_t type,
                std::uint8_t format, const void* data, std::uint32_t count) {
        check(xcb_randr_change_output_property_checked(connection_, output, atom(property), type,
                                                       format, XCB_PROP_MODE_REPLACE, count, data),
              "set", property);
    }

    // Nothing to do when the output has no such property: the server would call it an error.
    void remove(xcb_randr_output_t output, const std::string& property) {
        xcb_atom_t name = atom(property);
        auto list = owned(xcb_randr_list_output_properties_reply(
            connection_, xcb_randr_list_output_properties(connection_, output), nullptr));
        if (!list) throw XFailure("The X server did not list the output's properties.");
        const xcb_atom_t* atoms = xcb_randr_list_output_properties_atoms(list.get());
        int count = xcb_randr_list_output_properties_atoms_length(list.get());
        if (std::find(atoms, atoms + count, name) == atoms + count) return;
        check(xcb_randr_delete_output_property_checked(connection_, output, name), "remove",
              property);
    }

private:
    // Waits for the server's verdict on a request sent with a _checked call. When it returns
    // normally the server has handled the request, so the caller may disconnect at once.
    void check(xcb_void_cookie_t cookie, const char* verb, const std::string& property) {
        auto error = owned(xcb_request_check(connection_, cookie));
        if (error) {
            throw XFailure("The X server refused to " + std::string(verb) + " the " + property +
                           " property (X error " + std::to_string(error->error_code) + ").");
        }
        // A lost connection also yields no error object, so a null `error` alone does not prove
        // success.
        if (xcb_connection_has_error(connection_) != 0) {
            throw XFailure("The connection to the X server broke.");
        }
    }

    xcb_connection_t* connection_ = nullptr;
    // Root window of the screen chosen by DISPLAY; output() asks for the resources of this screen.
    xcb_window_t root_ = 0;
};

// The limits include the command word itself, so "connector OUTPUT TYPE" is exactly 3.
void expectCount(const std::vector<std::string>& arguments, std::size_t least, std::size_t most,
                 const char* form) {
    if (arguments.size() < least || arguments.size() > most) {
        throw UsageError(std::string("Expected: lumenveil-x11-fixture ") + form);
    }
}

// The length is not checked here. An empty vector leaves an EDID property of zero length, which
// differs from removing it.
void setEdid(Display& display, const std::string& output, const std::vector<std::uint8_t>& edid) {
    display.change(display.output(output), "EDID", XCB_ATOM_INTEGER, 8, edid.data(),
                   static_cast<std::uint32_t>(edid.size()));
}

// Each command checks its arguments before it constructs a Display, so a malformed command line
// gives exit status 2 even with no X server running.
int run(const std::vector<std::string>& arguments) {
    if (arguments.empty()) throw UsageError(kUsage);
    const std::string& command = arguments[0];
    if (command == "--help" || command == "help") {
        std::printf("%s\n\n%s\n", kUsage, kHelp);
        return 0;
    }
    if (command == "connector") {
        expectCount(arguments, 3, 3, "connector OUTPUT TYPE");
        if (arguments[2].empty()) throw UsageError("The connector type must not be empty.");
        Display display;
        xcb_randr_output_t output = display.output(arguments[1]);
        xcb_atom_t type = display.atom(arguments[2]);
        display.change(output, "ConnectorType", XCB_ATOM_ATOM, 32, &type, 1);
        return 0;
    }
    if (command == "edid") {
        expectCount(arguments, 5, 6, "edid OUTPUT PNP PRODUCT SERIAL [NAME]");
        lv::test::MonitorIdentity identity;
        identity.manufacturer = arguments[2];
        // The 0xFFFF limit makes the narrowing cast lossless: 65535 passes, 65536 throws.
        identity.productCode =
            static_cast<std::uint16_t>(parseNumber(arguments[3], 0xFFFF, "product code"));
        identity.serialNumber = parseNumber(arguments[4], 0xFFFFFFFF, "serial number");
        if (arguments.size() == 6) identity.name = arguments[5];
        std::vector<std::uint8_t> edid;
        // main catches only UsageError and XFailure, so a rejected identity is translated here;
        // otherwise the exception would end the program without an exit status of 2.
        try {
            edid = lv::test::composeEdid(identity);
        } catch (const std::invalid_argument& problem) {
            throw UsageError(problem.what());
        }
        Display display;
        setEdid(display, arguments[1], edid);
        return 0;
    }
    if (command == "edid-hex") {
        expectCount(arguments, 3, 3, "edid-hex OUTPUT HEX");
        std::vector<std::uint8_t> bytes = parseHex(arguments[2]);
        Display display;
        setEdid(display, arguments[1], bytes);
        return 0;
    }
    if (command == "edid-none") {
        expectCount(arguments, 2, 2, "edid-none OUTPUT");
        Display display;
        // An unknown output is still an error here, while a known output without an EDID counts as
        // done.
        display.remove(display.output(arguments[1]), "EDID");
        return 0;
    }
    throw UsageError("Unknown command \"" + command + "\". " + kUsage);
}

}  // namespace

// Turns the two exception types into the exit statuses promised in kHelp. Neither type derives
// from the other, so the order of the handlers does not matter.
int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& problem) {
        std::fprintf(stderr, "%s\n", problem.what());
        return 2;
    } catch (const XFailure& problem) {
        std::fprintf(stderr, "%s\n", problem.what());
        return 1;
    }
}
