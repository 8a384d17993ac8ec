"""LLDP as a peer sees it: the access point's chassis and port on ports
with LLDP on, with the time-to-live that interval and hold time give; no
frames on a port with LLDP off, none at all with LLDP off; the management
address advertised only when configured."""

import pytest

import configs
import readers
from configs import LOCAL
from topology import wait_until

BRIDGE_ADDRESS = "198.18.1.1"


def lldp_access_point(access_point, lldp_peer, ports):
    ap = access_point(ports=ports)
    # The management address the access point has: its bridge's.
    ap.topology.bridge(ap.ns, "br-lan", f"{BRIDGE_ADDRESS}/24")
    watchers = [lldp_peer(peer) for peer in ap.peers]
    return ap, watchers


def own_macs(ap):
    return {link.mac for link in readers.links(ap.ns).values()} | {ap.host["base_mac"]}


# interval, hold time, management address on, and the TTL they give:
# interval x ceil(holdtime / interval).
CASES = [
    pytest.param(1, 3, True, 3, id="interval1-hold3-mgmt"),
    pytest.param(2, 5, False, 6, id="interval2-hold5-rounded-up-no-mgmt"),
]


@pytest.mark.parametrize("interval,holdtime,mgmt,ttl", CASES)
def test_peers_see_chassis_port_and_ttl_only_where_lldp_is_on(access_point, lldp_peer, interval, holdtime,
                                                              mgmt, ttl):
    ap, watchers = lldp_access_point(access_point, lldp_peer, ports=3)
    lldp = {"enable": True, "interval": interval, "holdtime": holdtime, "mgmt": mgmt}
    # eth2 has no profile: the plug-in never turns its LLDP on.
    run = ap.apply(ap.config(configs.bridged((LOCAL, LOCAL, None), lldp=lldp)))
    assert (run.status, run.changed) == (0, 1), run.describe()
    assert run.platform["lldp"] == {"enabled": 1, "interval": interval, "holdtime": holdtime,
                                    "mgmt": int(mgmt)}
    assert [run.port(p)["lldp"] for p in ap.ports] == [1, 1, 0]

    seen = []
    for port, watcher in zip(ap.ports[:2], watchers[:2]):
        found = wait_until(lambda w=watcher: [n for n in w.neighbors() if n.ttl == ttl], 3 * interval + 10)
        assert len(found) == 1, (port, watcher.neighbors(), watcher.log())
        neighbor = found[0]
        mac = readers.links(ap.ns)[port].mac
        assert port in (neighbor.port_descr, neighbor.port_id) or neighbor.port_id == mac, neighbor
        if mgmt:
            assert BRIDGE_ADDRESS in neighbor.mgmt_ips, neighbor
        else:
            assert neighbor.mgmt_ips == (), neighbor
        seen.append(neighbor)
    # One access point: the same chassis behind both ports, one of its own.
    assert seen[0].chassis_id == seen[1].chassis_id
    assert seen[0].chassis_id in own_macs(ap), seen[0]

    # On the wire: the TTL in every frame; nothing at all behind eth2.
    frames = readers.lldp_frames(ap.peers[0], "p0", 2 * interval + 0.5)
    assert frames and {f.ttl for f in frames} == {ttl}
    assert ({BRIDGE_ADDRESS} <= set(frames[0].mgmt_addresses)) == mgmt
    assert readers.lldp_frames(ap.peers[2], "p0", 2 * interval + 1) == []
    assert watchers[2].neighbors() == []


def test_lldp_off_stops_the_frames_and_on_brings_them_back(access_point, lldp_peer):
    ap, watchers = lldp_access_point(access_point, lldp_peer, ports=1)
    on = ap.config(configs.bridged((LOCAL,), lldp={"enable": True, "interval": 1, "holdtime": 3}), "on.json")
    off = ap.config(configs.bridged((LOCAL,), lldp={"enable": False}), "off.json")

    for step, (config, sending) in enumerate(((on, True), (off, False), (on, True))):
        run = ap.apply(config)
        assert (run.status, run.changed) == (0, 1), f"step {step}\n{run.describe()}"
        assert run.platform["lldp"]["enabled"] == int(sending)
        if sending:
            assert wait_until(watchers[0].neighbors, 15), (step, watchers[0].log())
            assert readers.lldp_frames(ap.peers[0], "p0", 2.5)
        else:
            # Gone within a TTL (or at once, if the access point says so).
            assert wait_until(lambda: not watchers[0].neighbors(), 3 + 5), (step, watchers[0].neighbors())
            assert readers.lldp_frames(ap.peers[0], "p0", 3.5) == []
