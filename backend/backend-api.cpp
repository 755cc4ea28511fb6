/*
 * Records which private entries the installed display stack offers, and supplies the message and
 * display-list helpers the backend shares. Each table is filled on first use and kept until
 * forgetLoadedAPIs empties both, all under one mutex. The list readers cache nothing and ask the
 * stack on every call.
 */
#include <cstdio>
#include <mutex>

#include "backend/backend-internal.h"

namespace lv::backend {

namespace {

// Once-only guards for the two tables. They are reset only when another stack is installed,
// which happens at a role's start-up and in tests.
std::mutex apiMutex;
bool apiOnce = false;
DisplayAPI api;
bool brightnessOnce = false;
BrightnessAPI brightnessAPI;

}  // namespace

// Callers get a reference to the shared table, not a copy, so forgetLoadedAPIs changes what they
// see through it.
const DisplayAPI& loadAPI() {
    std::lock_guard lock(apiMutex);
    if (!apiOnce) {
        DisplayStack& stack = displayStack();
        DisplayAPI loaded;
        std::int32_t flag = 0;
        // A failed query counts as not arm64, as does any value other than 1.
        loaded.arm64 = stack.readArm64Flag(flag) == 0 && flag == 1;
        loaded.configure = stack.hasPrivateEntry(PrivateEntry::configureDisplayEnabled);
        loaded.open = stack.hasPrivateEntry(PrivateEntry::framebufferOpen);
        loaded.powerChange = stack.hasPrivateEntry(PrivateEntry::framebufferRequestPowerChange);
        loaded.getID = stack.hasPrivateEntry(PrivateEntry::framebufferGetID);
        api = loaded;
        apiOnce = true;
    }
    return api;
}

const BrightnessAPI& loadBrightnessAPI() {
    std::lock_guard lock(apiMutex);
    if (!brightnessOnce) {
        DisplayStack& stack = displayStack();
        brightnessAPI.canChange = stack.hasPrivateEntry(PrivateEntry::canChangeBrightness);
        brightnessAPI.get = stack.hasPrivateEntry(PrivateEntry::getBrightness);
        brightnessAPI.set = stack.hasPrivateEntry(PrivateEntry::setBrightness);
        brightnessOnce = true;
    }
    return brightnessAPI;
}

void forgetLoadedAPIs() {
    std::lock_guard lock(apiMutex);
    apiOnce = false;
    api = {};
    brightnessOnce = false;
    brightnessAPI = {};
}

void clearMessage(char* message, std::size_t size) {
    if (message != nullptr && size != 0) message[0] = '\0';
}

void fail(char* message, std::size_t size, const char* format, ...) {
    if (message == nullptr || size == 0) return;
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut: a buffer of 8 keeps seven characters and the terminator.
    std::vsnprintf(message, size, format, arguments);
    va_end(arguments);
    message[size - 1] = '\0';
}

void failReading(char* message, std::size_t size, const char* what, std::int32_t error) {
    if (std::optional<std::string> reason = displayStack().failureReason()) {
        // The reason goes through "%s" because a percent sign in it would otherwise be read as a
        // format directive.
        fail(message, size, "%s", reason->c_str());
        return;
    }
    fail(message, size, "Cannot read %s (%s error %d).", what, displayStack().words().platform,
         error);
}

bool DisplayList::contains(DisplayID display) const {
    // 0 means no display, so it is never found, whatever the list holds.
    if (display == 0) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (ids[i] == display) return true;
    }
    return false;
}

std::int32_t readActiveList(DisplayList& list) {
    list.count = 0;
    std::int32_t error = displayStack().activeDisplayList(kMaxDisplays, list.ids, list.count);
    // The ids array has 64 slots, so a reported count of 65 would send later loops past its end.
    // The list is emptied instead, while the returned error stays 0; callers then see a successful
    // read with no displays.
    if (error != 0 || list.count > kMaxDisplays) list.count = 0;
    return error;
}

std::int32_t readOnlineList(DisplayList& list) {
    list.count = 0;
    std::int32_t error = displayStack().onlineDisplayList(kMaxDisplays, list.ids, list.count);
    if (error != 0 || list.count > kMaxDisplays) list.count = 0;
    return error;
}

// The stack's own list order decides when several displays report as built-in.
DisplayID firstBuiltin(const DisplayList& list) {
    DisplayStack& stack = displayStack();
    for (std::uint32_t i = 0; i < list.count; ++i) {
        if (stack.displayIsBuiltin(list.ids[i])) return list.ids[i];
    }
    return 0;
}

}  // namespace lv::backend
