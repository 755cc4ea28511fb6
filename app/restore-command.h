#pragma once

#include <cstdint>

#include "platform/runtime/preferences-store.h"

namespace lv {

// `--restore`: turns automatic switching off, publishes a restore request, tells a running app,
// then brings the panel back under the display lock.
int runRestoreCommand(const PreferencesStore& preferences, std::uint32_t cachedID);

}  // namespace lv
