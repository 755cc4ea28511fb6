# Sourced by scripts/test and scripts/test-sanitized. run_suite BUILD_DIR runs that tree's whole
# suite on every core. Tests that fail run once more, alone, so that a test which only lost a
# race against the other tests' compositors and X servers is told apart from one that fails on
# its own. Either way the first failure is reported: BUILD_DIR/Testing/suite-report.txt names the
# tests and quotes their failure lines, and scripts/test prints it last, where a log's tail shows
# it. A sanitizer finding fails the run even if the second run passes. Returns non-zero when a
# test failed twice or a sanitizer found something.

# The lines of FILE (a ctest LastTest.log) that say why TEST failed: gtest's failure lines and
# their traces, and the sanitizers' reports' first lines.
failure_lines() {
    awk -v test="$2" '
        index($0, "\"" test "\" start time:") == 1 { inside = 1; next }
        inside && /^<end of output>$/ { exit }
        inside && (/^ *(Expected|Actual|Which is|Value of)/ || /^Google Test trace/ ||
                   /\.(cpp|h):[0-9]+:/ || /ERROR: (Address|Leak)Sanitizer/ || /runtime error:/ ||
                   /^SUMMARY:/ || /timed out|Timeout/) { print "    " substr($0, 1, 200) }
    ' "$1" | head -n 30
}

run_suite() {
    local dir=$1 temporary="$1/Testing/Temporary" report="$1/Testing/suite-report.txt"
    rm -f "$temporary/LastTestsFailed.log" "$report"
    if ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"; then return 0; fi
    cp "$temporary/LastTest.log" "$1/Testing/first-run.log"
    local first status=0 name
    first=$(cut -d: -f2- "$temporary/LastTestsFailed.log" 2>/dev/null || true)
    # No failed test on record: ctest itself failed, and there is nothing to run again.
    if [ -z "$first" ]; then echo "  ctest failed before any test did" >"$report"; return 1; fi
    echo "Running the failed tests once more, one at a time:"
    ctest --test-dir "$dir" --output-on-failure --rerun-failed -j 1 || status=1
    {
        while IFS= read -r name; do
            if grep -qxF "$name" <(cut -d: -f2- "$temporary/LastTestsFailed.log" 2>/dev/null) &&
                [ "$status" -ne 0 ]; then
                echo "  failed twice: $name"
            else
                echo "  failed, then passed alone: $name"
            fi
            failure_lines "$1/Testing/first-run.log" "$name"
        done <<<"$first"
    } >"$report"
    if grep -qE "ERROR: (Address|Leak)Sanitizer|runtime error:" "$report"; then status=1; fi
    return "$status"
}
