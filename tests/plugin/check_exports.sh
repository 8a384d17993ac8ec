#!/bin/sh
# The plug-in must export exactly its entry and the two server-filler tables.
set -eu
lib="$1"
# AddressSanitizer adds an __odr_asan.<name> indicator beside each exported global.
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWG]$/ && $3 !~ /^__odr_asan[.]/ {print $3}' | sort | tr '\n' ' ')
want="eth_acct_server_table eth_auth_server_table eth_cmd_proc "
if [ "$got" != "$want" ]; then
  echo "exported: [$got]"; echo "expected: [$want]"; exit 1
fi
echo "exports ok: $got"
