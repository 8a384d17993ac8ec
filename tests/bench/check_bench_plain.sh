#!/bin/sh
# The benchmark's output into a file or pipe is plain text: no colour codes,
# even where TERM names a colour terminal. Usage: check_bench_plain.sh ETH_BENCH
set -eu
bench=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
TERM=xterm-256color "$bench" --benchmark_filter='^steady/ports:1/' --benchmark_repetitions=1 \
  --benchmark_min_time=0.01 >"$out" 2>&1
if ! grep -q 'steady/ports:1/' "$out"; then
  echo "no benchmark line in the output:"; cat "$out"; exit 1
fi
if grep -q "$(printf '\033')" "$out"; then
  echo "colour codes in the output:"; cat -v "$out"; exit 1
fi
echo "plain output"
