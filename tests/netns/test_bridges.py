"""Access network types move ports between the named bridges; two clients
behind two ports reach each other exactly when their ports share a bridge."""

import configs
import readers
from configs import LOCAL, SECOND, TUNNEL
from topology import wait_until

CLIENTS = ("198.18.1.10/24", "198.18.1.11/24")

# (access network types of eth0 and eth1, a tunnel slot table or None,
#  the bridges they end on). Applied in this order on one access point, so
# each step moves ports from where the one before left them.
STEPS = [
    ((LOCAL, LOCAL), None, ("br-lan", "br-lan")),
    ((LOCAL, SECOND), None, ("br-lan", "br-guest")),
    ((SECOND, SECOND), None, ("br-guest", "br-guest")),
    ((TUNNEL, SECOND), None, ("br-tun", "br-guest")),
    ((TUNNEL, TUNNEL), None, ("br-tun", "br-tun")),
    ((TUNNEL, LOCAL), ["", configs.TUNNEL_ID, ""], ("br-tun1", "br-lan")),
    ((TUNNEL, TUNNEL), ["", "", configs.TUNNEL_ID], ("br-tun2", "br-tun2")),
    ((LOCAL, LOCAL), None, ("br-lan", "br-lan")),
]


def test_access_network_types_move_ports_and_only_shared_bridges_carry_traffic(access_point):
    ap = access_point(ports=2)
    for peer, address in zip(ap.peers, CLIENTS):
        peer.ip("addr", "add", address, "dev", "p0")
    other = CLIENTS[1].split("/")[0]

    for number, (types, tunnel_ids, bridges) in enumerate(STEPS):
        step = f"step {number}: types {types}, expecting {bridges}"
        run = ap.apply(ap.config(configs.bridged(types, tunnel_ids=tunnel_ids)))
        assert (run.status, run.changed) == (0, 1), f"{step}\n{run.describe()}"

        seen = readers.links(ap.ns)
        assert tuple(seen[p].master for p in ap.ports) == bridges, step
        for bridge in set(bridges):
            assert seen[bridge].kind == "bridge" and seen[bridge].admin_up, step
        # Every bridge the host file names that holds a port is one of them.
        holding = {b for b, ports in readers.bridge_ports(ap.ns).items() if ports}
        assert holding == set(bridges), step

        shared = bridges[0] == bridges[1]
        if shared:
            assert wait_until(lambda: readers.ping(ap.peers[0], other), 10), step
        else:
            assert not readers.ping(ap.peers[0], other, count=2), step

        again = ap.apply(ap.config(configs.bridged(types, tunnel_ids=tunnel_ids)))
        assert (again.status, again.changed) == (0, 0), f"{step}, second apply\n{again.describe()}"
