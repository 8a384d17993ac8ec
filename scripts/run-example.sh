#!/bin/sh
# The main job on a built-in example: what the office configuration would
# change on the built-in 4-port access point, then the apply itself.
# Usage: run-example.sh BIN_DIR   (the folder holding ethcfg and the plug-in)
set -eu
shown=${1:?usage: run-example.sh BIN_DIR}
bin=$(cd "$shown" && pwd)
cd "$(dirname "$0")/.."
example=examples/office-dot1x.json

# Command lines stand out in bold on a terminal.
banner() {
    if [ -t 1 ]; then
        printf '\n\033[1m$ %s\033[0m\n\n' "$*"
    else
        printf '\n$ %s\n\n' "$*"
    fi
}

banner ethcfg plan "$example"
"$bin/ethcfg" plan "$example"

banner ethcfg apply "$example"
"$bin/ethcfg" apply "$example"

cat <<TRY

Try the others (see examples/README.md):
  $shown/ethcfg apply examples/tunnel-to-controller.json
  $shown/ethcfg apply examples/uplink-supplicant.json --trace
  $shown/ethcfg apply examples/gateway-ap.json --platform examples/platform-dwpd-auto.json
  $shown/ethcfg plan examples/office-dot1x.json --platform examples/platform-office-installed.json
  $shown/ethcfg apply examples/office-dot1x.json --fail kvd_eth1x_setAAA
  $shown/ethcfg --help
TRY
