#!/bin/bash
# A Linux access point in network namespaces: an access point namespace
# whose ports eth0..eth3 are veth ends, a client namespace behind each port,
# and ethcfg applying examples/office-dot1x.json to it through the Linux
# backend. Shows the plan, the apply, what the kernel and the clients then
# see, and a second apply that changes nothing; removes everything on exit.
#
# Usage (as root): scripts/linux-demo.sh [BIN_DIR]
#   BIN_DIR holds ethcfg, the plug-in and linux/libkvd.so (default
#   build/release/bin, which `make release` builds).
# Addresses come from 198.18.0.0/15; nothing is created outside the demo's
# own namespaces but a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=$(cd "${1:-build/release/bin}" && pwd)
config=examples/office-dot1x.json
[ "$(id -u)" -eq 0 ] || { echo "linux-demo.sh: network namespaces need root" >&2; exit 1; }
for f in "$bin/ethcfg" "$bin/linux/libkvd.so"; do
    [ -e "$f" ] || { echo "linux-demo.sh: $f is missing (make release)" >&2; exit 1; }
done

id="ethcfg-demo-$$"
ap="$id-ap"
clients=("$id-c0" "$id-c1" "$id-c2" "$id-c3")
# World-traversable: lldpcli runs as lldpd's own user and must reach the
# peer's socket.
work=$(mktemp -d "/tmp/$id.XXXXXX")
chmod 755 "$work"
host="$work/host.json"
# The example host file, with the state kept in this run's folder.
sed "s|\"../build/ethcfg-demo/state\"|\"$work/state\"|" examples/host-demo.json >"$host"

in_ap() { ip netns exec "$ap" "$@"; }

cleanup() {
    set +e
    [ -d "$work/state" ] && in_ap "$bin/ethcfg" down --host "$host" >/dev/null 2>&1
    for ns in "$ap" "${clients[@]}"; do
        [ -e "/run/netns/$ns" ] || continue
        # Whatever still runs in the demo's namespaces, by pid.
        for pid in $(ip netns pids "$ns"); do kill "$pid" 2>/dev/null; done
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            [ -z "$(ip netns pids "$ns")" ] && break
            sleep 0.2
        done
        for pid in $(ip netns pids "$ns"); do kill -9 "$pid" 2>/dev/null; done
        ip netns del "$ns"
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

banner() {
    if [ -t 1 ]; then
        printf '\n\033[1m$ %s\033[0m\n\n' "$*"
    else
        printf '\n$ %s\n\n' "$*"
    fi
}

# Bounded wait: up to $1 tenths of a second for the command after it.
wait_for() {
    local tries=$1
    shift
    for _ in $(seq "$tries"); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# The topology: eth0 is the uplink (a trunk in the example), eth1..eth3 the
# 802.1X access ports; every port lands on br-lan, which carries the access
# point's own address (the DNS cache answers there).
ip netns add "$ap"
ip -n "$ap" link set lo up
ip -n "$ap" link add br-lan type bridge
ip -n "$ap" link set br-lan up
ip -n "$ap" addr add 198.18.1.1/24 dev br-lan
for i in 0 1 2 3; do
    c=${clients[$i]}
    ip netns add "$c"
    ip -n "$c" link set lo up
    ip -n "$ap" link add "eth$i" type veth peer name p0 netns "$c"
    ip -n "$ap" link set "eth$i" up
    ip -n "$c" link set p0 up
    ip -n "$c" addr add "198.18.1.1$i/24" dev p0
done

# A receive-only lldpd behind eth1, to show what the access point sends.
ip netns exec "${clients[1]}" lldpd -r -L "" -u "$work/peer-lldpd.sock" -p "$work/peer-lldpd.pid" -I p0

echo "Access point namespace $ap: ports eth0..eth3, br-lan 198.18.1.1/24"
echo "Clients ${clients[0]}..c3 behind them: 198.18.1.10..13"

banner ip netns exec "$ap" ethcfg plan $config --host "$host"
in_ap "$bin/ethcfg" plan "$config" --host "$host" || echo "(ethcfg exited with status $?)"

banner ip netns exec "$ap" ethcfg apply $config --host "$host"
in_ap "$bin/ethcfg" apply "$config" --host "$host" || echo "(ethcfg exited with status $?)"

banner ip -n "$ap" -br link show master br-lan
ip -n "$ap" -br link show master br-lan

# eth0 is the open uplink trunk; eth1..eth3 are 802.1X ports, where no
# client has authenticated, so their clients get nothing through.
banner ip netns exec "${clients[0]}" ping -c 1 198.18.1.1 "  # behind eth0, the uplink"
wait_for 10 ip netns exec "${clients[0]}" ping -c 1 -W 1 198.18.1.1 || true
ip netns exec "${clients[0]}" ping -c 1 -W 1 198.18.1.1 || true

banner "DNS from behind eth0: printer.lan at 198.18.1.1, the access point's cache"
PYTHONPATH=tests/netns /usr/bin/python3 - "${clients[0]}" <<'PY' || true
import sys
import readers
from topology import Namespace, wait_until
answer = wait_until(lambda: readers.dns_query(Namespace(sys.argv[1]), "198.18.1.1", "printer.lan", 1.0), 5)
print(f"printer.lan -> {', '.join(answer['addresses'])}" if answer else "no answer")
PY

banner ip netns exec "${clients[1]}" ping -c 1 198.18.1.1 "  # behind eth1, 802.1X, nobody authenticated"
ip netns exec "${clients[1]}" ping -c 1 -W 1 198.18.1.1 || true

banner ip netns exec "${clients[1]}" lldpcli show neighbors "  # what eth1 tells its peer"
wait_for 50 sh -c "ip netns exec '${clients[1]}' lldpcli -u '$work/peer-lldpd.sock' show neighbors | grep -q Chassis" || true
ip netns exec "${clients[1]}" lldpcli -u "$work/peer-lldpd.sock" show neighbors

banner ip netns exec "$ap" ethcfg apply $config --host "$host" "  # again: nothing left to change"
in_ap "$bin/ethcfg" apply "$config" --host "$host" || echo "(ethcfg exited with status $?)"

echo
echo "Removing the demo's namespaces."
