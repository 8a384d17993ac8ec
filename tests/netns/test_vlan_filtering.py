"""VLANs where the kernel filters them: every peer sits in one subnet, so
only the bridge's VLAN table decides who reaches whom. Skipped on kernels
without bridge VLAN filtering; `make vmtest` runs them on one that has it."""

import json

import pytest

import configs
import readers
from test_vlan import kernel_has_vlan_filtering
from topology import Topology, wait_until

pytestmark = pytest.mark.skipif(not kernel_has_vlan_filtering(), reason="this kernel has no bridge VLAN filtering")

# One subnet for every peer: peer i answers at .10+i; a trunk peer speaks
# from a VLAN subinterface p0.VID, or untagged from p0 (VID None).
SUBNET = "198.18.0"


def address(i):
    return f"{SUBNET}.{10 + i}"


def access(vid):
    return {"profile": {"type": 0, "untag_id": vid, "vlan_members": str(vid)}}


def trunk(untag_id, members):
    return {"profile": {"type": 1, "untag_id": untag_id, "vlan_members": members}}


def override(profile_vid, port_vid):
    """An access profile in one VLAN, overridden on the port to another."""
    return {"profile": {"type": 0, "untag_id": profile_vid, "vlan_members": str(profile_vid)},
            "port": {"vlan_override": True, "untag_id": port_vid, "vlan_members": str(port_vid)}}


def vlan_config(ports):
    profiles, entries = [], []
    for i, wanted in enumerate(ports):
        profiles.append(configs.profile(10 + i, **wanted["profile"]))
        entry = configs.port(10 + i)
        entry.update(wanted.get("port", {}))
        entries.append(entry)
    return configs.config(entries, profiles)


def peer_address(ap, i, vid=None):
    """Peer i's address, on p0 or on a VLAN subinterface p0.VID."""
    peer = ap.peers[i]
    dev = "p0"
    if vid is not None:
        dev = f"p0.{vid}"
        peer.ip("link", "add", "link", "p0", "name", dev, "type", "vlan", "id", str(vid))
        peer.ip("link", "set", dev, "up")
    peer.ip("addr", "add", f"{address(i)}/24", "dev", dev)


def reaches(ap, a, b, expected):
    """Whether peer a reaches peer b (an index, or an address): waited for
    when expected, else a ping that must fail (its ARP goes unanswered)."""
    target = address(b) if isinstance(b, int) else b
    if expected:
        return wait_until(lambda: readers.ping(ap.peers[a], target), 10)
    return readers.ping(ap.peers[a], target, count=2)


def applied(ap, ports):
    run = ap.apply(ap.config(vlan_config(ports)))
    assert run.status == 0, run.describe()
    assert [line for line in run.doc["notices"] if "VLAN" in line] == [], run.describe()
    return run


def tuple_of(wanted):
    source = dict(wanted["profile"])
    if "port" in wanted:
        source.update({k: wanted["port"][k] for k in ("untag_id", "vlan_members")})
    return {"bridge": 0, "type": source.get("type", 0), "untag_id": source["untag_id"],
            "members": source["vlan_members"]}


# (ports of the access point, the VLAN each peer speaks from, does peer 0
# reach peer 1)
CASES = {
    "two-access-vlans-apart": ([access(20), access(30)], [None, None], False),
    "one-access-vlan": ([access(20), access(20)], [None, None], True),
    "trunk-tagged-reaches-access": ([access(20), trunk(1, "20,30")], [None, 20], True),
    "trunk-other-tag-does-not": ([access(20), trunk(1, "20,30")], [None, 30], False),
    "trunk-untagged-does-not": ([access(20), trunk(1, "20,30")], [None, None], False),
    "trunk-untagged-in-its-untag-id": ([access(40), trunk(40, "20,30")], [None, None], True),
    "override-joins-another-vlan": ([access(20), override(30, 20)], [None, None], True),
    "override-leaves-the-profiles-vlan": ([access(30), override(30, 20)], [None, None], False),
}


@pytest.mark.parametrize("ports,peer_vids,reach", CASES.values(), ids=CASES.keys())
def test_only_the_vlan_table_separates_peers(access_point, ports, peer_vids, reach):
    ap = access_point(ports=len(ports))
    for i, vid in enumerate(peer_vids):
        peer_address(ap, i, vid)
    run = applied(ap, ports)
    assert run.changed == 1
    for port, wanted in zip(ap.ports, ports):
        assert run.port(port)["vlan"] == tuple_of(wanted)
    assert bool(reaches(ap, 0, 1, reach)) == reach


def bridge_vlans(ns, port):
    """The VLAN ids the kernel holds for a bridge port, as `bridge` shows them."""
    out = ns.run(["bridge", "-j", "vlan", "show", "dev", port], check=True).stdout
    found = set()
    for entry in json.loads(out or "[]"):
        for v in entry.get("vlans", []):
            found.update(range(v["vlan"], v.get("vlanEnd", v["vlan"]) + 1))
    return found


def test_a_moved_port_and_a_vlan_removed_by_hand_are_put_right(access_point):
    ap = access_point(ports=2)
    for i in range(2):
        peer_address(ap, i)
    apart = [access(20), access(30)]
    applied(ap, apart)
    assert not reaches(ap, 0, 1, False)

    # The port moves to its neighbour's VLAN: the peers meet, the old VLAN
    # is gone from the port.
    together = [access(20), access(20)]
    moved = applied(ap, together)
    assert moved.changed == 1
    assert reaches(ap, 0, 1, True)
    assert bridge_vlans(ap.ns, "eth1") == {20}

    # A VLAN deleted by hand cuts the peer off; the next apply reads the
    # kernel, sees it and gives it back.
    ap.ns.run(["bridge", "vlan", "del", "dev", "eth1", "vid", "20"], check=True)
    assert not reaches(ap, 0, 1, False)
    repaired = applied(ap, together)
    assert repaired.changed == 1, repaired.describe()
    assert [c["fn"] for c in repaired.writes() if c["fn"] == "kvd_if_setVlanConfig"] == ["kvd_if_setVlanConfig"]
    assert reaches(ap, 0, 1, True)
    assert repaired.port("eth1")["vlan"] == tuple_of(access(20))

    # Steady: nothing to change, and the store as it was.
    store = ap.store()
    steady = applied(ap, together)
    assert steady.changed == 0, steady.describe()
    assert ap.store() == store
    assert bridge_vlans(ap.ns, "eth0") == bridge_vlans(ap.ns, "eth1") == {20}


@pytest.mark.parametrize("vid,reach", [(1, True), (20, False)], ids=["vlan-1", "vlan-20"])
def test_the_host_on_the_bridge_is_reached_from_vlan_1_only(access_point, vid, reach):
    ap = access_point(ports=1)
    host = f"{SUBNET}.1"
    Topology.bridge(ap.ns, "br-lan", f"{host}/24")
    peer_address(ap, 0)
    applied(ap, [access(vid)])
    assert bool(reaches(ap, 0, host, reach)) == reach
