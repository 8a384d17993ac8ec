#!/bin/sh
# After `ctest` in BUILD_DIR: why pytest skipped what it skipped, one line
# per reason with how many, read from CTest's log (CTest shows no output of
# a test that passed or skipped). A run that tests less than it seems to
# says so here.
# Usage: test-skips.sh BUILD_DIR
set -eu
log=${1:?usage: test-skips.sh BUILD_DIR}/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
# "SKIPPED [3] test_x.py:98: reason" (pytest's summary, per test) and
# "Exit: skipped: reason" (a whole file, before any test ran; stderr).
awk '
/^SKIPPED \[[0-9]+\] / {
    n = substr($2, 2, length($2) - 2)
    reason = $0
    sub(/^SKIPPED \[[0-9]+\] [^ ]*: /, "", reason)
    tests[reason] += n
    next
}
/^Exit: skipped: / {
    reason = $0
    sub(/^Exit: skipped: /, "", reason)
    files[reason]++
}
END {
    for (r in files) printf "skipped: %d test files: %s\n", files[r], r
    for (r in tests) printf "skipped: %d tests: %s\n", tests[r], r
}' "$log" | sort
