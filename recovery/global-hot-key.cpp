/*
 * Turns a failed registration into the sentence the user reads, built before the base class is
 * constructed, and keeps the case and status beside it for code that must tell failures apart.
 */
#include "recovery/global-hot-key.h"

namespace lv {

namespace {

constexpr std::int32_t kHeldByAnother = 10;  // X11's BadAccess

// The handler case is tested first, so a status of 10 there is shown as a number and not blamed on
// another program.
std::string describe(GlobalHotKey::RegistrationError::Case which, std::int32_t status) {
    if (which == GlobalHotKey::RegistrationError::Case::eventHandler) {
        return "Could not install emergency restore keyboard handler (" + std::to_string(status) +
               ").";
    }
    if (status == kHeldByAnother) {
        return "Another program already uses Ctrl+Alt+Super+R as its shortcut, so it cannot be "
               "Lumenveil's; free it in that program's settings and reopen Lumenveil, or use the "
               "menu or lumenveil --restore.";
    }
    return "Could not register Ctrl+Alt+Super+R (" + std::to_string(status) + ").";
}

}  // namespace

GlobalHotKey::RegistrationError::RegistrationError(Case which, std::int32_t status)
    : std::runtime_error(describe(which, status)), which_(which), status_(status) {}

// No system call stands behind this case, hence status 0.
GlobalHotKey::RegistrationError::RegistrationError(const std::string& sentence)
    : std::runtime_error(sentence), which_(Case::unavailable), status_(0) {}

}  // namespace lv
