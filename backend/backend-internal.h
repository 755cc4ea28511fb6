#pragma once

// Routines shared by the backend's status, switching and brightness code.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "backend/display-stack.h"

namespace lv::backend {

constexpr std::uint32_t kMaxDisplays = 64;

// CoreGraphics-style errors used by the backend itself.
constexpr std::int32_t kCGErrorFailure = 1000;
constexpr std::int32_t kCGErrorIllegalArgument = 1001;

// IOKit-style statuses used by the backend itself.
constexpr std::int32_t kIOReturnNotReady = static_cast<std::int32_t>(0xE00002D8);
constexpr std::int32_t kIOReturnUnsupported = static_cast<std::int32_t>(0xE00002C7);
constexpr std::int32_t kIOReturnNotFound = static_cast<std::int32_t>(0xE00002F0);
constexpr std::int32_t kIOReturnError = static_cast<std::int32_t>(0xE00002BC);

// The display-control interface tables, loaded once per installed stack.
struct DisplayAPI {
    bool arm64 = false;
    bool configure = false;     // SLSConfigureDisplayEnabled
    bool open = false;          // IOMobileFramebufferOpen
    bool powerChange = false;   // IOMobileFramebufferRequestPowerChange
    bool getID = false;         // IOMobileFramebufferGetID

    bool displayControl() const { return arm64 && configure && open && powerChange; }
};

struct BrightnessAPI {
    bool canChange = false;
    bool get = false;
    bool set = false;

    bool available() const { return canChange && get && set; }
};

const DisplayAPI& loadAPI();
const BrightnessAPI& loadBrightnessAPI();
void forgetLoadedAPIs();

// Clears the caller's message on entry, as every backend function does.
void clearMessage(char* message, std::size_t size);

// Writes a formatted failure sentence, cut to the buffer and always terminated.
void fail(char* message, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The failure of a display read: the stack's own reason where it has one, else "Cannot read
// <what> (<platform> error <error>)."
void failReading(char* message, std::size_t size, const char* what, std::int32_t error);

// A display list read into fixed storage.
struct DisplayList {
    DisplayID ids[kMaxDisplays] = {};
    std::uint32_t count = 0;

    bool contains(DisplayID display) const;
};

std::int32_t readActiveList(DisplayList& list);
std::int32_t readOnlineList(DisplayList& list);

// The first display of the list that the stack reports as built-in, or 0.
DisplayID firstBuiltin(const DisplayList& list);

int countPhysicalExternals(const DisplayID* list, std::uint32_t count);

// Switching primitives.
std::int32_t configureTopology(DisplayID display, bool enabled);
int verifyActive(DisplayID display);
std::int32_t requestPower(std::uint32_t state, DisplayID* panelID);
int panelPower();
int restore(DisplayID cachedID, char* message, std::size_t size);

// Whether a display may have its brightness driven; 1 with a message when not.
int validateBrightnessTarget(DisplayID display, char* message, std::size_t size);
int lidClosed();
ServiceRef copyBuiltinService();

// Whether the machine has a built-in panel at all, lit or not: false on a desktop PC, a virtual
// machine or a remote session, where nothing is to be switched or restored. A display list that
// cannot be read counts as a panel being there.
bool builtinPresent(DisplayID cachedID);
// "No built-in display found.", with how to name the panel where the stack lets the user.
void failNoBuiltin(char* message, std::size_t size);

}  // namespace lv::backend
