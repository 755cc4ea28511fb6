#pragma once

// Shell lines for a script run under the emulated monitor (ddc-monitor-testbed --log
// "$MONITOR_LOG") once it has started the app in the background: they wait until the app drives
// the monitor, and define level (ddcutil's reading of feature 0x10, as "VCP 10 C value max") and
// settle N.

#include <string>

namespace lv::test {

inline const std::string kAwaitAppOnMonitor = R"(
       for i in $(seq 200); do
           grep -qs '"displayID":[1-9]' "$XDG_RUNTIME_DIR"/lumenveil-*/brightness-state.json && break
           sleep 0.05
       done
       level() { ddcutil --terse getvcp 10 2>/dev/null | grep '^VCP'; }
       # Waits until the monitor has taken a write since the call and then been quiet for $1
       # tenths of a second: the app has written and confirmed, and nothing else asks it.
       settle() {
           start=$(wc -l < "$MONITOR_LOG"); last=$start; quiet=0
           for i in $(seq 150); do
               now=$(wc -l < "$MONITOR_LOG")
               if [ "$now" != "$last" ]; then quiet=0; last=$now
               elif tail -n +$((start + 1)) "$MONITOR_LOG" | grep -q ' set '; then
                   quiet=$((quiet + 1)); [ $quiet -ge "$1" ] && break
               fi
               sleep 0.1
           done
       }
)";

}  // namespace lv::test
