/*
 * Turns the backend's C status into a typed snapshot, or throws its failure sentence as a
 * DisplayFailure. A machine without a built-in panel still yields a snapshot, with that sentence
 * stored in it.
 */
#include "backend/display-snapshot.h"

#include <cstring>
#include <string>

namespace lv {

DisplaySnapshot DisplaySnapshot::fromStatus(const DisplayStatus& status) {
    return DisplaySnapshot{status.builtinID,        status.builtinActive != 0,
                           status.builtinOnline != 0, status.externalCount,
                           status.lidClosed == 1,   status.canDisable != 0};
}

DisplaySnapshot DisplaySnapshot::read(std::uint32_t cachedID) {
    char message[1024] = {};
    DisplayStatus status{};
    if (LVReadDisplayStatus(cachedID, &status, message, sizeof message) == 0) {
        DisplaySnapshot snapshot = fromStatus(status);
        // Asked only when the status found no ID; the second call reuses the buffer.
        if (status.builtinID == 0 &&
            LVBuiltinDisplayFound(cachedID, message, sizeof message) == 0) {
            snapshot.noBuiltin = std::string(message, strnlen(message, sizeof message));
        }
        return snapshot;
    }
    throw DisplayFailure(std::string(message, strnlen(message, sizeof message)));
}

}  // namespace lv
