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

Next: $shown/ethcfg apply $example --fail kvd_eth1x_setAAA   (a platform call fails)
      $shown/ethcfg --help; examples/README.md has the other examples
TRY
