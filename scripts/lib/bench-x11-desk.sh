# A laptop desk on a real X server for the X11 benches, sourced after scripts/build: Xorg with
# the dummy driver (scripts/lib/xorg-dummy.sh), its panel DUMMY0 and the monitor DUMMY1 on,
# logind with the lid open (tests/bus/fake-logind on a private system bus), and a sandbox of
# folders in $tmp, which the EXIT trap removes with everything started here.
# DUMMY1's made-up monitor: LVM 0x2701, serial 10001, "Lumen 27"; ddc_monitor_options gives it
# to tests/ddc/ddc-monitor-testbed.
source scripts/lib/xorg-dummy.sh
export LUMENVEIL_X11_FIXTURE=$PWD/build/lumenveil-x11-fixture
lumenveil=$PWD/build/lumenveil
ddc_monitor_options=(--manufacturer LVM --product 0x2701 --serial 10001 --name "Lumen 27")

tmp=$(mktemp -d)
chmod 711 "$tmp"
desk_pids=()
# The last started goes first (an app before the compositor and the buses it needs); no
# guardian outlives the desk.
cleanup() {
    for ((i = ${#desk_pids[@]} - 1; i >= 0; i--)); do kill "${desk_pids[i]}" 2>/dev/null || true; done
    sleep 0.5
    pkill -KILL -f -- "--ready-file $tmp/" 2>/dev/null || true
    for pid in "${desk_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    xorg_dummy_stop
    rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 700 "$tmp/config" "$tmp/state" "$tmp/runtime" "$tmp/cache" "$tmp/tmp"
export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/runtime \
    XDG_CACHE_HOME=$tmp/cache TMPDIR=$tmp/tmp LUMENVEIL_STACK=x11

dbus-daemon --session --nofork --nopidfile --address="unix:path=$tmp/system-bus" >/dev/null 2>&1 &
desk_pids+=($!)
for _ in $(seq 100); do [ -S "$tmp/system-bus" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/system-bus
mkfifo "$tmp/lid"
build/tests/bus/fake-logind --lid open <"$tmp/lid" >"$tmp/logind.out" &
desk_pids+=($!)
exec 3>"$tmp/lid"
for _ in $(seq 100); do grep -q ready "$tmp/logind.out" 2>/dev/null && break; sleep 0.05; done

xorg_dummy_start "$tmp/xorg" >/dev/null
export DISPLAY=$XORG_DUMMY_DISPLAY
xorg_dummy_mark_panel DUMMY0
xorg_dummy_plug DUMMY1 1280x1024
