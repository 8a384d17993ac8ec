#!/bin/sh
# The stripped size of each program and library of a cross build that goes
# onto the device (the plug-in; for a build of the Linux platform also its
# backend library, eth-portauth and ethcfg), in bytes.
#
#   scripts/cross-sizes.sh BUILD_DIR TRIPLE
set -eu
build=$1 triple=$2
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for file in bin/libeth_plugin.so bin/linux/libkvd.so bin/eth-portauth bin/ethcfg; do
  [ -f "$build/$file" ] || continue
  "$triple-strip" -o "$tmp" "$build/$file"
  printf '%-22s %9d bytes stripped\n' "$file" "$(stat -c %s "$tmp")"
done
