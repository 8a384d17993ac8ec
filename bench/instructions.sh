#!/bin/sh
# Instructions per apply under callgrind, split into the platform's share
# (everything inside the kvd_* calls) and the rest; the same for the replay
# of its calls. Deterministic, unlike the times, and it shows what the
# replay's own decoding of recorded calls adds to the floor.
#   bench/instructions.sh [eth_bench] [case]     case: steady/ports:48 by default
set -eu
bench=${1:-build/bench/bin/eth_bench}
case=${2:-steady/ports:48}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for kind in apply replay; do
  valgrind --tool=callgrind --callgrind-out-file="$out/$kind" --toggle-collect="*timed_$kind*" \
    "$bench" --benchmark_filter="^$case/" --benchmark_repetitions=1 --benchmark_min_time=0.05 \
    >/dev/null 2>"$out/$kind.log" || { cat "$out/$kind.log" >&2; exit 1; }
  total=$(awk '/^totals:/ {print $2; exit}' "$out/$kind")
  # Inclusive cost of the kvd_* functions; they do not call one another.
  platform=$(callgrind_annotate --inclusive=yes --threshold=100 "$out/$kind" |
    awk '/\?\?\?:kvd_[A-Za-z0-9_]+ / {gsub(",", "", $1); s += $1} END {print s + 0}')
  awk -v k="$kind" -v c="$case" -v t="$total" -v p="$platform" 'BEGIN {
    printf "%-6s %s: %.2f instructions per instruction inside the platform calls (%.1f%% outside them)\n",
      k, c, t / p, 100 * (t - p) / t }'
done
