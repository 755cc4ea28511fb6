#include "recovery/global-hot-key.h"

namespace lv {

namespace {

std::string describe(GlobalHotKey::RegistrationError::Case which, std::int32_t status) {
    if (which == GlobalHotKey::RegistrationError::Case::eventHandler) {
        return "Could not install emergency restore keyboard handler (" + std::to_string(status) +
               ").";
    }
    return "Could not register Control\u2013Option\u2013Command\u2013R (" + std::to_string(status) +
           "). Another app may already use this shortcut.";
}

}  // namespace

GlobalHotKey::RegistrationError::RegistrationError(Case which, std::int32_t status)
    : std::runtime_error(describe(which, status)), which_(which), status_(status) {}

GlobalHotKey::RegistrationError::RegistrationError(const std::string& sentence)
    : std::runtime_error(sentence), which_(Case::unavailable), status_(0) {}

}  // namespace lv
