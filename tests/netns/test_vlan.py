"""VLAN tuples on a Linux bridge. Where the kernel has bridge VLAN
filtering, access ports in different VLANs of one bridge are kept apart;
where it has not, the tuple is kept and read back, and the apply says once
that VLAN membership is not enforced."""

import functools

import pytest

import configs
import readers
from topology import Topology, wait_until

CLIENTS = ("198.18.1.10/24", "198.18.1.11/24")
NOTICE = "VLAN membership is not enforced on this kernel"


@functools.cache
def kernel_has_vlan_filtering():
    topo = Topology()
    try:
        ns = topo.namespace("probe")
        try:
            ns.ip("link", "add", "br0", "type", "bridge", "vlan_filtering", "1")
        except AssertionError:
            return False
        return True
    finally:
        topo.teardown()


def vlan_config(untag_ids):
    """Access ports on br-lan, untagged in the given VLANs."""
    profiles = [configs.profile(10 + i, untag_id=vid, vlan_members=str(vid)) for i, vid in enumerate(untag_ids)]
    ports = [configs.port(10 + i) for i in range(len(untag_ids))]
    return configs.config(ports, profiles)


def notices(run):
    return [line for line in run.doc["notices"] if NOTICE in line]


def test_without_vlan_filtering_the_tuple_is_kept_and_the_apply_says_so(access_point):
    if kernel_has_vlan_filtering():
        pytest.skip("this kernel has bridge VLAN filtering: the tuple is enforced, not only kept")
    ap = access_point(ports=2)
    run = ap.apply(ap.config(vlan_config([20, 30])))
    assert (run.status, run.changed) == (0, 1), run.describe()
    for port, vid in zip(ap.ports, (20, 30)):
        assert run.port(port)["vlan"] == {"bridge": 0, "type": 0, "untag_id": vid, "members": str(vid)}
    assert len(notices(run)) == 1, run.describe()
    # Both ports are on br-lan, and without filtering nothing keeps their
    # VLANs apart.
    assert {p: readers.links(ap.ns)[p].master for p in ap.ports} == {"eth0": "br-lan", "eth1": "br-lan"}

    again = ap.apply(ap.config(vlan_config([20, 30])))
    assert (again.changed, again.writes()) == (0, [{"fn": "kvd_lldpd_setEnable", "args": [0], "ret": 0}])
    assert again.platform["ports"] == run.platform["ports"]


@pytest.mark.parametrize("untag_ids,reach", [([20, 20], True), ([20, 30], False)], ids=["same-vlan", "two-vlans"])
def test_vlan_filtering_keeps_access_vlans_apart(access_point, untag_ids, reach):
    if not kernel_has_vlan_filtering():
        pytest.skip("this kernel has no bridge VLAN filtering")
    ap = access_point(ports=2)
    for peer, address in zip(ap.peers, CLIENTS):
        peer.ip("addr", "add", address, "dev", "p0")
    run = ap.apply(ap.config(vlan_config(untag_ids)))
    assert (run.status, run.changed) == (0, 1), run.describe()
    assert notices(run) == []
    other = CLIENTS[1].split("/")[0]
    if reach:
        assert wait_until(lambda: readers.ping(ap.peers[0], other), 10)
    else:
        assert not readers.ping(ap.peers[0], other, count=2)
