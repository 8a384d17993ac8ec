#!/bin/sh
# Runs every test of a coverage build (ETH_COVERAGE) in BUILD_DIR and prints
# line and branch coverage of the plug-in's own code (plugin/ apply/ dot1x/
# lldp/). A report to read, not a gate: the coverage figures fail nothing;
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

tests=0
(cd "$build" && ctest --output-on-failure -j "$jobs") || tests=$?

filters="--filter $root/plugin/ --filter $root/apply/ --filter $root/dot1x/ --filter $root/lldp/"
common="--root $root --object-directory $build --exclude-throw-branches --exclude-unreachable-branches"
mkdir -p "$build/coverage"

echo
echo "== Line coverage of the plug-in"
# shellcheck disable=SC2086
gcovr $common $filters --txt
echo "== Branch coverage of the plug-in"
# shellcheck disable=SC2086
gcovr $common $filters --txt --branches
# shellcheck disable=SC2086
gcovr $common $filters --html-details "$build/coverage/index.html" --print-summary

if [ "$tests" -ne 0 ]; then
  echo "coverage: some tests failed (ctest status $tests); the figures above count the runs that happened" >&2
  exit "$tests"
fi
