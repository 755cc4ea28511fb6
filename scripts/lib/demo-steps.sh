# The demo's way of showing a step: each one says what it shows, runs the commands, prints their
# output and checks their exit status and output. Source it; `fail` ends the demo.

output=""

step() { printf '\n==> %s\n' "$*"; }

fail() {
    echo "demo: $*" >&2
    exit 1
}

# run [--status N] COMMAND...: shows the command and its output (standard error included) and
# checks that it exits with N, 0 unless given.
run() {
    local expected=0 status=0
    if [ "$1" = "--status" ]; then
        expected=$2
        shift 2
    fi
    printf '$ %s\n' "$*"
    output=$("$@" 2>&1) || status=$?
    [ -z "$output" ] || printf '%s\n' "$output"
    [ "$status" -eq 0 ] || echo "(exit status $status)"
    [ "$status" -eq "$expected" ] || fail "'$*' exited with $status, expected $expected"
}

# expect TEXT: the last command's output contains TEXT.
expect() {
    [[ $output == *"$1"* ]] || fail "expected '$1' in the output of the last command"
}

