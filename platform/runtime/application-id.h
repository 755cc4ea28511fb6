#pragma once

namespace lv {

// The application identifier: the bus name, the notification prefix, the queue labels, the
// desktop file and the autostart entry are all formed from it.
inline constexpr const char* kApplicationID = "org.lumenveil.Lumenveil";

}  // namespace lv
