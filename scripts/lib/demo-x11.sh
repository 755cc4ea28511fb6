#!/usr/bin/env bash
# The story on a real X server (scripts/demo x11): Xorg with its dummy video driver stands in for
# a laptop's graphics, one output marked as the built-in panel, monitors plugged and unplugged
# on the others; a stand-in logind on a private system bus has the lid. Lumenveil finds the X
# server by itself (LUMENVEIL_STACK unset: auto), and xrandr, the server's own client, shows
# what each step did.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! built=$(scripts/build --no-test-peers 2>&1); then
    printf '%s\n' "$built" >&2
    exit 1
fi
source scripts/lib/demo-steps.sh
source scripts/lib/xorg-dummy.sh
export LUMENVEIL_X11_FIXTURE=$PWD/build/lumenveil-x11-fixture
export PATH=$PWD/build:$PATH

tmp=$(mktemp -d)
# The server runs as nobody when the demo runs as root, and must reach its folder.
chmod 711 "$tmp"
app="" bus="" system_bus="" logind=""
cleanup() {
    [ -n "$app" ] && kill -KILL "$app" 2>/dev/null
    pkill -f -- "--ready-file $tmp/" 2>/dev/null || true
    for pid in $logind $system_bus $bus; do kill "$pid" 2>/dev/null || true; done
    xorg_dummy_stop
    rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 700 "$tmp/config" "$tmp/state" "$tmp/runtime"
unset LUMENVEIL_STACK WAYLAND_DISPLAY
export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/runtime

# A bus daemon of the demo's own: the system bus (for logind's lid), then the session bus.
start_bus() {
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$1" >/dev/null 2>&1 &
    for _ in $(seq 100); do [ -S "$1" ] && return 0; sleep 0.05; done
    fail "the bus daemon did not start"
}
start_bus "$tmp/system-bus"
system_bus=$!
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/system-bus
mkfifo "$tmp/lid"
build/tests/bus/fake-logind --lid open <"$tmp/lid" >"$tmp/logind.out" &
logind=$!
exec 3>"$tmp/lid"
for _ in $(seq 100); do grep -q ready "$tmp/logind.out" 2>/dev/null && break; sleep 0.05; done

step "Xorg with the dummy driver starts; its first output, DUMMY0, becomes the laptop's panel"
xorg_dummy_start "$tmp/xorg" >/dev/null
export DISPLAY=$XORG_DUMMY_DISPLAY
echo "X server on $DISPLAY"
xorg_dummy_mark_panel DUMMY0
run xrandr --listmonitors
run lumenveil --status
expect '"backend": "Lumenveil X11 display backend 1"'
expect '"externalCount": 0'

step "A monitor is plugged into DUMMY1 (its EDID says who made it): the panel can be turned off"
xorg_dummy_plug DUMMY1 1280x1024
run xrandr --listmonitors
run lumenveil --status
expect '"externalCount": 1'
expect '"canDisable": true'

step "--set off: the monitor becomes the only screen, moved to the origin and made primary"
run lumenveil --set off
expect 'Built-in display turned off.'
run xrandr --listmonitors
expect 'Monitors: 1'
expect '+*DUMMY1 1280/'
run lumenveil --status
expect '"builtinActive": false'

step "--restore, another process: the panel comes back at its mode and place, and primary again"
run lumenveil --restore
expect 'Built-in display restored.'
run xrandr --listmonitors
expect '+*DUMMY0 1920/'
expect '+DUMMY1 1280/'

step "xrandr mirrors the monitor on the panel: Lumenveil refuses, in the platform's words"
run xrandr --output DUMMY1 --mode 1920x1080 --same-as DUMMY0
run --status 1 lumenveil --status
expect 'extended display in your display settings'
run xrandr --output DUMMY1 --mode 1280x1024 --right-of DUMMY0

# The app, offscreen (its tray would need a desktop), with a session bus of the demo's own, in
# a session of its own: --restore above left its restore request, which keeps the panel on.
start_bus "$tmp/bus"
bus=$!
export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/bus QT_QPA_PLATFORM=offscreen \
    QT_LOGGING_RULES="qt.core.qobject.connect=false" XDG_RUNTIME_DIR=$tmp/runtime-app
mkdir -m 700 "$XDG_RUNTIME_DIR"

panel_lit() { xrandr --listmonitors | grep -q ' DUMMY0$'; }
# wait_for on|off: until xrandr shows the panel so, then a moment for the app to finish its change.
wait_for() {
    for _ in $(seq 200); do
        if { [ "$1" = on ] && panel_lit; } || { [ "$1" = off ] && ! panel_lit; }; then
            sleep 1.5
            return 0
        fi
        sleep 0.05
    done
    fail "the panel never went $1"
}

step "The app starts with automatic switching on, a monitor already there: the panel goes off behind a guardian"
mkdir -p "$XDG_CONFIG_HOME/lumenveil"
echo '{"AutomaticSwitching": true}' >"$XDG_CONFIG_HOME/lumenveil/preferences.json"
lumenveil &
app=$!
wait_for off
run xrandr --listmonitors
run pgrep -f -- "--ready-file $XDG_RUNTIME_DIR"

step "The monitor is unplugged: the panel comes back, and the monitor's leftover CRTC is released"
xorg_dummy_unplug DUMMY1
wait_for on
run xrandr --listmonitors
expect 'Monitors: 1'

step "Plugged in again: off again"
xorg_dummy_replug DUMMY1
run xrandr --output DUMMY1 --auto --right-of DUMMY0
wait_for off
run xrandr --listmonitors

step "The app is killed with SIGKILL: its guardian brings the panel back"
run kill -KILL "$app"
wait "$app" 2>/dev/null || true
app=""
wait_for on
run xrandr --listmonitors
expect 'DUMMY0'

printf '\nDemo finished: every step behaved as expected on a real X server.\n'
