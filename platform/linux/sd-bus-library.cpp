/*
 * Loads libsystemd at run time and fills one table of sd-bus function pointers, which callers
 * reach through library(). The first call does the loading and later calls return the same result.
 * The table is handed out only when every symbol was found, so a caller with a non-null pointer
 * need not check single entries.
 */
#include "platform/linux/sd-bus-library.h"

#include <dlfcn.h>

namespace lv::sdbus {

namespace {

// `Function` is deduced from the table's field, whose type comes from the systemd header. The
// compiler cannot check that `name` belongs to that field, so a mismatched pair would compile and
// call the wrong function.
template <typename Function>
bool resolve(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

const Library* load() {
    // RTLD_LOCAL keeps the library's symbols out of global lookup, so sd-bus is called through the
    // table. The handle stays open because the table's pointers lead into the library.
    void* handle = ::dlopen("libsystemd.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    // Static because its address is returned and has to outlive this function.
    static Library loaded;
    // The chain stops at the first symbol not found. Each entry added here is therefore a
    // requirement: a libsystemd without it makes the whole table unavailable, even to callers that
    // never use that function.
    bool ok = resolve(handle, "sd_bus_open_user", loaded.openUser) &&
              resolve(handle, "sd_bus_open_system", loaded.openSystem) &&
              resolve(handle, "sd_bus_call_method", loaded.callMethod) &&
              resolve(handle, "sd_bus_message_read", loaded.messageRead) &&
              resolve(handle, "sd_bus_message_unref", loaded.messageUnref) &&
              resolve(handle, "sd_bus_emit_signal", loaded.emitSignal) &&
              resolve(handle, "sd_bus_flush", loaded.flush) &&
              resolve(handle, "sd_bus_close_unref", loaded.closeUnref) &&
              resolve(handle, "sd_bus_error_free", loaded.errorFree) &&
              resolve(handle, "sd_bus_request_name", loaded.requestName) &&
              resolve(handle, "sd_bus_match_signal", loaded.matchSignal) &&
              resolve(handle, "sd_bus_process", loaded.process) &&
              resolve(handle, "sd_bus_wait", loaded.wait) &&
              resolve(handle, "sd_bus_get_fd", loaded.getFD) &&
              resolve(handle, "sd_bus_get_events", loaded.getEvents) &&
              resolve(handle, "sd_bus_get_timeout", loaded.getTimeout) &&
              resolve(handle, "sd_bus_slot_unref", loaded.slotUnref) &&
              resolve(handle, "sd_bus_error_has_name", loaded.errorHasName) &&
              resolve(handle, "sd_bus_is_ready", loaded.isReady) &&
              resolve(handle, "sd_bus_set_method_call_timeout", loaded.setMethodCallTimeout) &&
              resolve(handle, "sd_bus_get_n_queued_write", loaded.queuedWrites) &&
              resolve(handle, "sd_bus_message_enter_container", loaded.enterContainer) &&
              resolve(handle, "sd_bus_message_exit_container", loaded.exitContainer) &&
              resolve(handle, "sd_bus_message_skip", loaded.skip) &&
              resolve(handle, "sd_bus_message_peek_type", loaded.peekType) &&
              resolve(handle, "sd_bus_message_new_method_call", loaded.newMethodCall) &&
              resolve(handle, "sd_bus_message_append", loaded.append) &&
              resolve(handle, "sd_bus_message_open_container", loaded.openContainer) &&
              resolve(handle, "sd_bus_message_close_container", loaded.closeContainer) &&
              resolve(handle, "sd_bus_call", loaded.call) &&
              resolve(handle, "sd_bus_message_get_path", loaded.messagePath);
    return ok ? &loaded : nullptr;
}

}  // namespace

const Library* library() {
    // Initialised once, even when threads arrive together. A null result is kept too, so a failed
    // load is not tried again in this process.
    static const Library* loaded = load();
    return loaded;
}

}  // namespace lv::sdbus
