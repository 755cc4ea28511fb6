#pragma once

#include <memory>
#include <string>

#include "bus/streamed-process.h"
#include "support/temporary-folder.h"

namespace lv::test {

// A session bus of the test's own: a dbus-daemon listening on a socket in a temporary folder,
// never the machine's bus. Ready to take connections once constructed; the daemon is killed
// and reaped, and its folder removed, when the object goes.
class PrivateBus {
  public:
    // Listens on `socketPath`, or on "bus" in a folder of its own when that is empty. Throws
    // when the daemon does not come up.
    explicit PrivateBus(const std::string& socketPath = {});

    // The value for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    const std::string& socketPath() const { return socketPath_; }

  private:
    TemporaryFolder folder_;  // declared first, so that it outlives the daemon
    std::string socketPath_;
    std::unique_ptr<StreamedProcess> daemon_;
    std::string address_;
};

}  // namespace lv::test
