# A real X server for bash scripts (the demo): Xorg with the dummy video driver, its outputs
# shaped like a laptop's panel and the monitors plugged into it. It is configured and started as
# the tests' own fixture does it (tests/support/xorg-dummy.conf and xorg-dummy.cpp). Source this
# file, then:
#
#   xorg_dummy_start FOLDER         starts a server (config and log in FOLDER), prints its
#                                   display (":N") and sets XORG_DUMMY_DISPLAY and XORG_DUMMY_PID.
#                                   Call it directly, not in $(...), so that they stay set. As
#                                   root the server runs as nobody, who must be able to enter
#                                   FOLDER's parents (mktemp -d makes 0700 folders: chmod 711).
#   xorg_dummy_stop                 stops it (SIGTERM, SIGKILL after 5 s) and waits for it
#   xorg_dummy_mark_panel OUTPUT    ConnectorType Panel and a panel's EDID (LVP 0x0C01, serial 0)
#   xorg_dummy_plug OUTPUT [MODE] [RIGHTOF]
#                                   a monitor lit at MODE (1920x1080) right of RIGHTOF (DUMMY0),
#                                   with a made-up EDID: LVM 0x2701, serial 10000 + the output's
#                                   number, "Lumen 27"
#   xorg_dummy_unplug OUTPUT        the output reads disconnected and loses its EDID; its CRTC
#                                   stays lit, as after a real unplug until a client reacts
#   xorg_dummy_replug OUTPUT        connected again, with its EDID
#
# Only DUMMY0 is connected at start (1920x1080). The shaping functions need
# $LUMENVEIL_X11_FIXTURE, the built lumenveil-x11-fixture. Each function returns non-zero, with
# a sentence on standard error, when it fails.

_xorg_dummy_conf=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/support" && pwd)/xorg-dummy.conf

_xorg_dummy_fail() {
    echo "$*" >&2
    return 1
}

# The server binary itself: /usr/bin/Xorg is a wrapper that may hand over to a set-uid helper,
# which refuses users without a console.
_xorg_dummy_binary() {
    if [ -x /usr/lib/xorg/Xorg ]; then
        echo /usr/lib/xorg/Xorg
    else
        command -v Xorg
    fi
}

xorg_dummy_start() {
    local folder=${1:-}
    [ -n "$folder" ] || _xorg_dummy_fail "Expected: xorg_dummy_start FOLDER" || return
    [ -z "${XORG_DUMMY_PID:-}" ] ||
        _xorg_dummy_fail "A test X server runs already on $XORG_DUMMY_DISPLAY." || return
    local server
    server=$(_xorg_dummy_binary) || _xorg_dummy_fail "Xorg is not installed." || return
    mkdir -p "$folder" && cp "$_xorg_dummy_conf" "$folder/xorg.conf" && : >"$folder/display" ||
        _xorg_dummy_fail "Cannot prepare $folder for the test X server." || return

    # As root the server runs as nobody, which must be able to write its log. The parent-death
    # signal takes the server down with the script that forgot to stop it.
    local -a runner=(setpriv --pdeathsig SIGKILL)
    if [ "$(id -u)" -eq 0 ]; then
        runner=(setpriv --reuid=65534 --regid=65534 --clear-groups --pdeathsig SIGKILL)
        chown 65534:65534 "$folder" ||
            _xorg_dummy_fail "Cannot hand $folder to the test X server's user." || return
        "${runner[@]}" test -w "$folder" ||
            _xorg_dummy_fail "The test X server runs as nobody, who cannot enter $folder:" \
                "its parent folders must let others in (chmod o+x)." || return
    fi
    # Nothing from the script's environment (a private system bus, a DISPLAY) reaches it.
    env -i PATH=/usr/bin:/bin "${runner[@]}" "$server" -config "$folder/xorg.conf" -noreset \
        -nolisten tcp -logfile "$folder/xorg.log" -displayfd 3 \
        3>"$folder/display" </dev/null >"$folder/xorg.out" 2>&1 &
    local pid=$! number="" tries=0
    # The number comes, with a line feed, once the server takes clients.
    until read -r number <"$folder/display"; do
        if ! kill -0 "$pid" 2>/dev/null || [ "$tries" -ge 2000 ]; then
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            _xorg_dummy_fail "The test X server did not start; its log ends:" \
                "$(tail -n 12 "$folder/xorg.log" "$folder/xorg.out" 2>/dev/null)"
            return
        fi
        tries=$((tries + 1))
        sleep 0.01
    done
    XORG_DUMMY_PID=$pid
    XORG_DUMMY_DISPLAY=:$number
    echo "$XORG_DUMMY_DISPLAY"
}

xorg_dummy_stop() {
    local pid=${XORG_DUMMY_PID:-} display=${XORG_DUMMY_DISPLAY:-} tries=0
    local number=${display#:}
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 500 ]; do
        tries=$((tries + 1))
        sleep 0.01
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        # A killed server leaves its socket file behind.
        rm -f "/tmp/.X11-unix/X$number"
    fi
    wait "$pid" 2>/dev/null || true
    unset XORG_DUMMY_PID XORG_DUMMY_DISPLAY
    return 0
}

# Runs xrandr, or the fixture tool, against the server that xorg_dummy_start started.
_xorg_dummy_xrandr() {
    [ -n "${XORG_DUMMY_DISPLAY:-}" ] ||
        _xorg_dummy_fail "No test X server runs: call xorg_dummy_start first (not in \$(...))." ||
        return
    DISPLAY=$XORG_DUMMY_DISPLAY xrandr "$@"
}

_xorg_dummy_fixture() {
    [ -n "${XORG_DUMMY_DISPLAY:-}" ] ||
        _xorg_dummy_fail "No test X server runs: call xorg_dummy_start first (not in \$(...))." ||
        return
    [ -x "${LUMENVEIL_X11_FIXTURE:-}" ] ||
        _xorg_dummy_fail "LUMENVEIL_X11_FIXTURE does not name the built lumenveil-x11-fixture." ||
        return
    DISPLAY=$XORG_DUMMY_DISPLAY "$LUMENVEIL_X11_FIXTURE" "$@"
}

# The made-up monitor on OUTPUT (as madeUpMonitor in tests/support/xorg-dummy.h).
_xorg_dummy_monitor_edid() {
    local output=$1 number=${1##*[!0-9]}
    _xorg_dummy_fixture edid "$output" LVM 0x2701 $((10000 + ${number:-0})) "Lumen 27"
}

xorg_dummy_mark_panel() {
    local output=${1:-}
    [ -n "$output" ] || _xorg_dummy_fail "Expected: xorg_dummy_mark_panel OUTPUT" || return
    _xorg_dummy_fixture connector "$output" Panel && _xorg_dummy_fixture edid "$output" LVP 0x0C01 0
}

xorg_dummy_plug() {
    local output=${1:-} mode=${2:-1920x1080} right_of=${3:-DUMMY0}
    [ -n "$output" ] || _xorg_dummy_fail "Expected: xorg_dummy_plug OUTPUT [MODE] [RIGHTOF]" ||
        return
    # The output is connected once it has a mode: an EDID set before would go at the next probe.
    # A real server probes by itself on the kernel's hot-plug event; here the probe is asked for.
    _xorg_dummy_xrandr --addmode "$output" "$mode" &&
        _xorg_dummy_xrandr --output "$output" --mode "$mode" --right-of "$right_of" &&
        _xorg_dummy_xrandr -q >/dev/null &&
        _xorg_dummy_monitor_edid "$output"
}

xorg_dummy_unplug() {
    local output=${1:-}
    [ -n "$output" ] || _xorg_dummy_fail "Expected: xorg_dummy_unplug OUTPUT" || return
    _xorg_dummy_xrandr --output "$output" --set non-desktop 1 &&
        _xorg_dummy_fixture edid-none "$output"
}

xorg_dummy_replug() {
    local output=${1:-}
    [ -n "$output" ] || _xorg_dummy_fail "Expected: xorg_dummy_replug OUTPUT" || return
    _xorg_dummy_xrandr --output "$output" --set non-desktop 0 && _xorg_dummy_monitor_edid "$output"
}
