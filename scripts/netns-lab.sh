#!/bin/bash
# A namespace lab for `ethcfg --host`: an access point namespace whose ports
# eth0..eth3 are veth ends, and a peer namespace behind each port (its end
# is p0, at 198.18.1.10 + N), and a controller NAME-ctl reached over the
# underlay up0 (198.18.100.1 -> .2) whose VXLAN VNI 100 ends in a bridge at
# 198.18.1.250: examples/host-lab.json's tunnel of bridge 17. Everything is
# made inside the lab's own namespaces; the machine's own namespace is
# never touched.
#
# Usage (as root):
#   scripts/netns-lab.sh up   [NAME]   make the namespaces (NAME default ethcfg-lab)
#   scripts/netns-lab.sh down [NAME]   stop what runs in them and remove them
# Then, with examples/host-lab.json (its state stays under build/netns-lab):
#   ip netns exec NAME build/release/bin/ethcfg apply examples/office-dot1x.json --host examples/host-lab.json
#   ip netns exec NAME build/release/bin/ethcfg status --host examples/host-lab.json
#   ip netns exec NAME-c1 ping -c1 198.18.1.12
#   ip netns exec NAME build/release/bin/ethcfg apply examples/tunnel-to-controller.json --host examples/host-lab.json
#   ip netns exec NAME-c1 ping -c1 198.18.1.250     # eth1's client, through tun17, at the controller
set -euo pipefail

action=${1:-}
name=${2:-ethcfg-lab}
ports=(eth0 eth1 eth2 eth3)

usage() {
    echo "usage: $0 up|down [NAME]" >&2
    exit 2
}

[ "$(id -u)" -eq 0 ] || { echo "netns-lab.sh: network namespaces need root" >&2; exit 1; }
case "$name" in
'' | *[!A-Za-z0-9-]*) echo "netns-lab.sh: NAME takes letters, digits and '-'" >&2; exit 2 ;;
esac

peer() { echo "$name-c$1"; }
ctl="$name-ctl"

# The controller's end of the tunnel: a kernel without VXLAN gets a lab
# without it, and says so.
controller() {
    ip netns add "$ctl"
    ip -n "$ctl" link set lo up
    ip -n "$name" link add up0 mtu 1600 type veth peer name up0 mtu 1600 netns "$ctl"
    ip -n "$name" addr add 198.18.100.1/24 dev up0
    ip -n "$name" link set up0 up
    ip -n "$ctl" addr add 198.18.100.2/24 dev up0
    ip -n "$ctl" link set up0 up
    if ! ip -n "$ctl" link add ctun17 mtu 1500 type vxlan id 100 remote 198.18.100.1 local 198.18.100.2 dstport 4789; then
        echo "netns-lab.sh: this kernel has no VXLAN: no tunnel at the controller" >&2
        return 0
    fi
    ip -n "$ctl" link add cbr17 type bridge
    ip -n "$ctl" addr add 198.18.1.250/24 dev cbr17
    ip -n "$ctl" link set ctun17 master cbr17 up
    ip -n "$ctl" link set cbr17 up
}

up() {
    for ns in "$name" "$ctl" $(for i in "${!ports[@]}"; do peer "$i"; done); do
        if [ -e "/run/netns/$ns" ]; then
            echo "netns-lab.sh: namespace $ns exists; '$0 down $name' first" >&2
            exit 1
        fi
    done
    trap 'down' ERR
    ip netns add "$name"
    ip -n "$name" link set lo up
    for i in "${!ports[@]}"; do
        local c
        c=$(peer "$i")
        ip netns add "$c"
        ip -n "$c" link set lo up
        # Made inside the access point's namespace, the other end moved
        # straight into the peer's: neither end ever exists outside.
        ip -n "$name" link add "${ports[$i]}" type veth peer name p0 netns "$c"
        ip -n "$c" addr add "198.18.1.$((10 + i))/24" dev p0
        ip -n "$c" link set p0 up
    done
    controller
    trap - ERR
    echo "Lab $name: ports ${ports[*]} in namespace $name; peers $(peer 0)..$(peer 3) at 198.18.1.10..13 on p0;" \
        "controller $ctl at 198.18.1.250 behind VXLAN VNI 100 over up0"
}

# Processes are stopped by pid, namespace by namespace: only what runs in
# the lab's own namespaces.
stop_pids() {
    local ns=$1 pids
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] || return 0
    kill $pids 2>/dev/null || true
    for _ in $(seq 20); do
        [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && return 0
        sleep 0.1
    done
    kill -9 $(ip netns pids "$ns" 2>/dev/null) 2>/dev/null || true
}

down() {
    set +e
    for ns in "$name" "$ctl" $(for i in "${!ports[@]}"; do peer "$i"; done); do
        [ -e "/run/netns/$ns" ] || continue
        stop_pids "$ns"
        ip netns del "$ns"
    done
    return 0
}

case "$action" in
up) up ;;
down) down ;;
*) usage ;;
esac
