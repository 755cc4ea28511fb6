/*
 * Fills one table of function pointers from the two shared libraries and hands out that table, or
 * null with a reason. All lookups must succeed before a caller gets to see it.
 */
#include "platform/x11/xcb-library.h"

#include <dlfcn.h>

namespace lv::xcb {

namespace {

template <typename Pointer>
bool resolve(void* handle, const char* name, Pointer& pointer) {
    pointer = reinterpret_cast<Pointer>(::dlsym(handle, name));
    return pointer != nullptr;
}

const Library* load(const char*& error) {
    // Left open on success, because the pointers in the table lead into the library.
    void* core = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    void* randr = core == nullptr ? nullptr : ::dlopen("libxcb-randr.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (core == nullptr || randr == nullptr) {
        error = "The X11 display stack needs libxcb1 and libxcb-randr0, which are not installed.";
        return nullptr;
    }
    static Library loaded;
    bool ok = true;
// The lookup stands left of && so that it runs even after an earlier one failed.
#define LV_XCB_RESOLVE_CORE(symbol, member) ok = resolve(core, #symbol, loaded.member) && ok;
#define LV_XCB_RESOLVE_RANDR(symbol, member) ok = resolve(randr, #symbol, loaded.member) && ok;
    LV_XCB_FUNCTIONS(LV_XCB_RESOLVE_CORE)
    LV_XCB_RANDR_FUNCTIONS(LV_XCB_RESOLVE_RANDR)
#undef LV_XCB_RESOLVE_CORE
#undef LV_XCB_RESOLVE_RANDR
    ok = resolve(randr, "xcb_randr_id", loaded.randrID) && ok;
    if (!ok) {
        error = "The installed libxcb-randr0 is too old for the X11 display stack.";
        return nullptr;
    }
    return &loaded;
}

}  // namespace

const Library* library(const char** error) {
    static const char* loadError = nullptr;
    // Runs once per process; a failure is remembered as well, and later callers get the same
    // sentence without another attempt.
    static const Library* loaded = load(loadError);
    if (loaded == nullptr && error != nullptr) *error = loadError;
    return loaded;
}

}  // namespace lv::xcb
