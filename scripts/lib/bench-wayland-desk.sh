# A laptop desk for the benches of a Wayland display stack, sourced by them from the checkout's
# top after setting RUNS, WARMUP and ROUNDS: hyperfine and python3 installed, the tree built, a
# private session and system bus, logind with the lid open (tests/bus/fake-logind), folders of
# the app's own under $tmp/app with the preferences $preferences, and the EXIT trap that ends
# everything in desk_pids, the last started first. A bench starts its compositor, adds its pid
# to desk_pids, and runs the app as "${app[@]}" after app_reaches SOCKET-PATH.
#   status_against BUDGET NAME COMMAND...  hyperfine of lumenveil --status beside the peer's
#                                   own listing and lumenveil --version (the process alone);
#                                   fails the verdict past BUDGET x the peer's median ("-":
#                                   reported only)
#   compare_switch off|on OURS THEIRS  prints one line; fails the verdict past 3 x the peer's
# verdict is 0 until a budget is missed.

runs=${RUNS:-100}
warmup=${WARMUP:-10}
rounds=${ROUNDS:-5}
missing=()
for p in hyperfine python3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]}. Run this script as root to install them." >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get -qq update >/dev/null
    apt-get -qq install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
if ! built=$(scripts/build 2>&1); then
    printf '%s\n' "$built" >&2
    exit 1
fi
lumenveil=$PWD/build/lumenveil
fake_logind=$PWD/build/tests/bus/fake-logind

tmp=$(mktemp -d)
chmod 711 "$tmp"
desk_pids=()
cleanup() {
    exec 3>&-  # logind ends with its input
    for ((i = ${#desk_pids[@]} - 1; i >= 0; i--)); do kill "${desk_pids[i]}" 2>/dev/null || true; done
    for _ in $(seq 40); do
        alive=0
        for pid in "${desk_pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ "$alive" -eq 0 ] && break
        sleep 0.05
    done
    for pid in "${desk_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The app's home, config, state, cache and runtime folder.
mkdir -m 700 "$tmp/app" "$tmp/app/run" "$tmp/app/config" "$tmp/app/config/lumenveil" \
    "$tmp/app/state" "$tmp/app/cache" "$tmp/app/tmp"
echo "$preferences" >"$tmp/app/config/lumenveil/preferences.json"

# A bus takes connections once its socket is there.
start_bus() {
    env -i PATH=/usr/bin:/bin HOME="$tmp" dbus-daemon --session --nofork --nopidfile \
        --address="unix:path=$1" >/dev/null 2>&1 &
    desk_pids+=($!)
    for _ in $(seq 100); do [ -S "$1" ] && return; sleep 0.05; done
    fail "the bus at $1 did not start"
}
start_bus "$tmp/session-bus"
start_bus "$tmp/system-bus"
session_bus=unix:path=$tmp/session-bus
system_bus=unix:path=$tmp/system-bus

mkfifo "$tmp/lid"
env -i DBUS_SYSTEM_BUS_ADDRESS="$system_bus" "$fake_logind" --lid open <"$tmp/lid" \
    >"$tmp/logind.out" 2>"$tmp/logind.err" &
desk_pids+=($!)
exec 3>"$tmp/lid"
for _ in $(seq 100); do grep -q ready "$tmp/logind.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$tmp/logind.out" || fail "fake logind did not start: $(cat "$tmp/logind.err")"

# The app reaches the compositor's socket by its path, from a runtime folder of its own. Each
# command runs through env(1) with its own environment, the same cost to the peer's client.
app_reaches() {
    app=(env -i PATH=/usr/bin:/bin HOME="$tmp/app" XDG_CONFIG_HOME="$tmp/app/config"
        XDG_STATE_HOME="$tmp/app/state" XDG_CACHE_HOME="$tmp/app/cache"
        XDG_RUNTIME_DIR="$tmp/app/run" TMPDIR="$tmp/app/tmp" WAYLAND_DISPLAY="$1"
        DBUS_SESSION_BUS_ADDRESS="$session_bus" DBUS_SYSTEM_BUS_ADDRESS="$system_bus" "$lumenveil")
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ms() { awk -v s="$1" 'BEGIN {printf "%.1f", s * 1000}'; }
since() { awk -v a="$EPOCHREALTIME" -v b="$1" 'BEGIN {print a - b}'; }

verdict=0
status_against() {
    local budget=$1 name=$2
    shift 2
    local peer="$*"
    local results=$tmp/status.json
    hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$results" \
        --command-name "lumenveil --status" "${app[*]} --status" \
        --command-name "$name" "$peer" \
        --command-name "lumenveil --version" "${app[*]} --version" \
        >/dev/null
    /usr/bin/python3 - "$results" "$name" "$budget" <<'PY' || verdict=1
import json, sys
name, budget = sys.argv[2], sys.argv[3]
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
ours, peer, alone = r["lumenveil --status"], r[name], r["lumenveil --version"]
print(f"   median lumenveil --status:  {ours * 1000:.1f} ms")
print(f"   median {name + ':':<20} {peer * 1000:.1f} ms")
print(f"   median lumenveil --version: {alone * 1000:.1f} ms (the process alone)")
ok = budget == "-" or ours <= float(budget) * peer
verdict = f"(budget {float(budget):.2f}): {'PASS' if ok else 'FAIL'}" if budget != "-" else "(reported)"
print(f"   status / {name}: {ours / peer:.2f} {verdict}")
sys.exit(0 if ok else 1)
PY
}

compare_switch() {
    local what=$1 ours=$2 theirs=$3 peer=$4
    local switch
    switch=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print (a <= 3 * b) ? "PASS" : "FAIL"}')
    [ "$switch" = PASS ] || verdict=1
    printf '   median --set %-3s %7s ms, %s %7s ms: %s x (budget 3): %s\n' "$what:" \
        "$(ms "$ours")" "$peer" "$(ms "$theirs")" \
        "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.1f", a / b}')" "$switch"
}
