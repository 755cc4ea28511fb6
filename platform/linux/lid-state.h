#pragma once

// Whether the laptop's lid is closed: 1 closed, 0 open, -1 unknown (a desktop machine, or no
// way to tell). logind's LidClosed on the system bus first, then the ACPI button's state file.

#include <string>

namespace lv {

inline constexpr const char* kAcpiLidFolder = "/proc/acpi/button/lid";

int readLidClosed();

// Sends logind the question from construction, without waiting for its answer: the next
// readLidClosed() in the process waits for that answer rather than asking again, so that a
// command waits for the display server and logind side by side. An answer nobody took is
// dropped. One at a time.
class EarlyLidReading {
public:
    EarlyLidReading();
    ~EarlyLidReading();
    EarlyLidReading(const EarlyLidReading&) = delete;
    EarlyLidReading& operator=(const EarlyLidReading&) = delete;
};

// logind's answer alone, -1 when logind cannot be asked.
int readLogindLidClosed();

// The ACPI answer alone, from the first lid under `folder` ("<lid>/state" reads
// "state:      open" or "closed"), -1 when there is none.
int readAcpiLidClosed(const std::string& folder = kAcpiLidFolder);

}  // namespace lv
