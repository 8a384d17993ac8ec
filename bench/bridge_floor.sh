#!/bin/sh
# The floor of an apply on a Linux host: the same bridge and memberships
# made by one `ip -batch`, nothing else (no store, no daemon, no check).
# Run inside the namespace that holds the ports.
#
#   bridge_floor.sh BRIDGE PORT...
#
# Steady (the bridge exists): `link add` fails and -force goes on, so the
# exit status is then 1; from scratch it is 0.
set -eu
bridge=$1
shift
{
    echo "link add $bridge type bridge"
    echo "link set $bridge up"
    for port in "$@"; do
        echo "link set $port master $bridge"
        echo "link set $port up"
    done
} | ip -force -batch -
