#!/bin/sh
# Runs every test of a coverage build (ETH_COVERAGE) in BUILD_DIR and prints
# line and branch coverage of the plug-in's own code (plugin/ and its
# folders). A report to read, not a gate: the coverage figures fail nothing;
# a failing test is reported and makes the script fail after the report.
#
#   scripts/coverage.sh BUILD_DIR
#
# Branch figures leave out the branches the compiler adds for exceptions
# and the ones it can prove unreachable. An HTML report with the source
# lines is written to BUILD_DIR/coverage/index.html.
set -eu

build=${1:?usage: coverage.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}

# Counts of an earlier run would add up with this one.
find "$build" -name '*.gcda' -delete

# plugin_exports is left out: in this build the coverage runtime exports
# symbols of its own from the plug-in (make test checks the exports).
tests=0
(cd "$build" && ctest --output-on-failure -j "$jobs" -E '^plugin_exports$') || tests=$?

# The counts of the plug-in library itself: a test that compiles a plug-in
# source into its own executable (snapshot_test) tests that copy, not the
# plug-in, and its counts would be mixed in line by line.
filters="--filter $root/plugin/"
common="--root $root --exclude-throw-branches --exclude-unreachable-branches"
objects="$build/plugin"
mkdir -p "$build/coverage"

echo
echo "== Line coverage of the plug-in"
# shellcheck disable=SC2086
gcovr $common $filters "$objects" --txt
echo "== Branch coverage of the plug-in"
# shellcheck disable=SC2086
gcovr $common $filters "$objects" --txt --branches
# shellcheck disable=SC2086
gcovr $common $filters "$objects" --html-details "$build/coverage/index.html" --print-summary

if [ "$tests" -ne 0 ]; then
  echo "coverage: some tests failed (ctest status $tests); the figures above count the runs that happened" >&2
  exit "$tests"
fi
