/*
 * Lets a manual choice outrank the automatic setting until observe() or setAutomatic() clears it.
 */
#include "display/display-policy.h"

namespace lv {

void DisplayPolicy::observe(std::int64_t externalCount) {
    // The first count has nothing to differ from, so only zero clears the choice then.
    if (previousExternalCount_ && *previousExternalCount_ != externalCount) manualOff.reset();
    if (externalCount == 0) manualOff.reset();
    previousExternalCount_ = externalCount;
}

void DisplayPolicy::setAutomatic(bool on) {
    automatic = on;
    manualOff.reset();
}

void DisplayPolicy::emergencyRestore() {
    automatic = false;
    manualOff = false;
}

bool DisplayPolicy::wantsOff(std::int64_t externalCount) const {
    return externalCount > 0 && manualOff.value_or(automatic);
}

}  // namespace lv
