#pragma once

// sd-bus from libsystemd, loaded on first use. Linking libsystemd would add its seven shared
// libraries to the start of every process, and most roles (--status, the worker, the guardian)
// never talk to a bus.

#include <systemd/sd-bus.h>

namespace lv::sdbus {

struct Library {
    decltype(&::sd_bus_open_user) openUser = nullptr;
    decltype(&::sd_bus_open_system) openSystem = nullptr;
    decltype(&::sd_bus_call_method) callMethod = nullptr;
    decltype(&::sd_bus_message_read) messageRead = nullptr;
    decltype(&::sd_bus_message_unref) messageUnref = nullptr;
    decltype(&::sd_bus_emit_signal) emitSignal = nullptr;
    decltype(&::sd_bus_flush) flush = nullptr;
    decltype(&::sd_bus_close_unref) closeUnref = nullptr;
    decltype(&::sd_bus_error_free) errorFree = nullptr;
    decltype(&::sd_bus_request_name) requestName = nullptr;
    decltype(&::sd_bus_match_signal) matchSignal = nullptr;
    decltype(&::sd_bus_process) process = nullptr;
    decltype(&::sd_bus_wait) wait = nullptr;
    decltype(&::sd_bus_get_fd) getFD = nullptr;
    decltype(&::sd_bus_get_events) getEvents = nullptr;
    decltype(&::sd_bus_get_timeout) getTimeout = nullptr;
    decltype(&::sd_bus_slot_unref) slotUnref = nullptr;
    decltype(&::sd_bus_error_has_name) errorHasName = nullptr;
    decltype(&::sd_bus_is_ready) isReady = nullptr;
    decltype(&::sd_bus_set_method_call_timeout) setMethodCallTimeout = nullptr;
    decltype(&::sd_bus_get_n_queued_write) queuedWrites = nullptr;
    // Reading and writing structured messages.
    decltype(&::sd_bus_message_enter_container) enterContainer = nullptr;
    decltype(&::sd_bus_message_exit_container) exitContainer = nullptr;
    decltype(&::sd_bus_message_skip) skip = nullptr;
    decltype(&::sd_bus_message_peek_type) peekType = nullptr;
    decltype(&::sd_bus_message_new_method_call) newMethodCall = nullptr;
    decltype(&::sd_bus_message_append) append = nullptr;
    decltype(&::sd_bus_message_open_container) openContainer = nullptr;
    decltype(&::sd_bus_message_close_container) closeContainer = nullptr;
    decltype(&::sd_bus_call) call = nullptr;
    decltype(&::sd_bus_message_get_path) messagePath = nullptr;
};

// The loaded library, or null when libsystemd is not installed.
const Library* library();

}  // namespace lv::sdbus
