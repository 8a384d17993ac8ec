#!/bin/sh
# Runs the libFuzzer target built in BUILD_DIR for SECONDS seconds.
#
#   scripts/fuzz.sh BUILD_DIR SECONDS
#
# First the fuzzer's rules are checked against outcomes broken on purpose and
# every input in fuzz/regressions/ is run once (inputs that once broke a
# rule); then the fuzzer runs from the checked-in seeds (fuzz/corpus/) and
# what earlier runs found (BUILD_DIR/corpus/, where new inputs go). An input
# that crashes, leaks, hangs or breaks a rule is saved under
# BUILD_DIR/artifacts/ and the script fails. FUZZ_ARGS adds libFuzzer flags.
set -eu

build=${1:?usage: fuzz.sh BUILD_DIR SECONDS}
seconds=${2:?usage: fuzz.sh BUILD_DIR SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
fuzzer="$build/bin/eth_fuzz"

mkdir -p "$build/corpus" "$build/artifacts"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# The rules themselves: each must complain about an outcome broken on purpose.
"$build/bin/eth_fuzz_selftest" "$root/fuzz/corpus"

regressions=$(find "$root/fuzz/regressions" -type f ! -name '*.md' 2>/dev/null | sort)
if [ -n "$regressions" ]; then
  echo "fuzz: $(echo "$regressions" | wc -l) regression inputs"
  # shellcheck disable=SC2086
  "$fuzzer" -runs=1 $regressions >"$build/regressions.log" 2>&1 || {
    cat "$build/regressions.log"
    echo "fuzz: a regression input fails again (log above)" >&2
    exit 1
  }
fi

count() { find "$1" -type f | wc -l; }
echo "fuzz: ${seconds}s from $(count "$root/fuzz/corpus") seeds and $(count "$build/corpus") inputs of earlier runs"
status=0
# shellcheck disable=SC2086
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  ${FUZZ_ARGS:-} "$build/corpus" "$root/fuzz/corpus" || status=$?

if [ "$status" -ne 0 ]; then
  echo "fuzz: failed; the input is in $build/artifacts/." >&2
  echo "fuzz: replay it with ETH_FUZZ_VERBOSE=1 $fuzzer <input>" >&2
  exit "$status"
fi

# The Linux platform's readers of what other programs write (hostapd's
# replies, /proc, pid records, settings files, HOST.json, the store), when
# built: the first byte of an input picks the reader.
linux_fuzzer="$build/bin/eth_linux_fuzz"
[ -x "$linux_fuzzer" ] || exit 0
mkdir -p "$build/linux-corpus"
echo "fuzz: ${seconds}s of the Linux platform's readers from $(count "$root/fuzz/linux/corpus") seeds"
# shellcheck disable=SC2086
"$linux_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/linux-" \
  ${FUZZ_ARGS:-} "$build/linux-corpus" "$root/fuzz/linux/corpus" || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz: the Linux readers failed; the input is in $build/artifacts/ (linux-*)." >&2
fi
exit "$status"
