"""Drift made by hand on the host — a port taken out of its bridge, a link
set down, lldpd killed — is repaired by the next apply, and only that:
its writes concern the drifted thing alone, and it reports changed 1."""

import os
import signal

import pytest

import configs
import readers
from access_point import is_lldp_turn_off
from configs import LOCAL
from topology import wait_until

CLIENTS = ("198.18.1.10/24", "198.18.1.11/24")
LLDP = {"enable": True, "interval": 1, "holdtime": 3, "mgmt": True}


def installed(access_point, dns=False):
    """Two clients on br-lan, applied once and confirmed steady; with dns,
    br-lan has the address the cache answers on, and a name to answer."""
    ap = access_point(ports=2, **({"dns_hosts": {"printer.lan": "198.18.1.20"}} if dns else {}))
    if dns:
        ap.topology.bridge(ap.ns, "br-lan", "198.18.1.1/24")
    for peer, address in zip(ap.peers, CLIENTS):
        peer.ip("addr", "add", address, "dev", "p0")
    config = ap.config(configs.bridged((LOCAL, LOCAL), lldp=LLDP))
    first = ap.apply(config)
    assert (first.status, first.changed) == (0, 1), first.describe()
    steady = ap.apply(config)
    assert (steady.status, steady.changed, steady.writes()) == (0, 0, []), steady.describe()
    return ap, config


def unbridge(ap):
    ap.ns.ip("link", "set", "eth1", "nomaster")


def wrong_bridge(ap):
    ap.topology.bridge(ap.ns, "br-guest")
    ap.ns.ip("link", "set", "eth1", "master", "br-guest")


def link_down(ap):
    ap.ns.ip("link", "set", "eth1", "down")


def bridge_deleted(ap):
    ap.ns.ip("link", "del", "br-lan")


BRIDGING = {"kvd_if_setVlanConfig", "kvd_if_setAttachedBridge"}

# What is done by hand, the writes expected to undo it, and the ports
# (by name or index) that those writes may name.
KERNEL_DRIFT = [
    pytest.param(unbridge, BRIDGING, {"eth1"}, id="port-out-of-bridge"),
    pytest.param(wrong_bridge, BRIDGING, {"eth1"}, id="port-in-another-bridge"),
    pytest.param(link_down, {"kvd_eth_setPortState"}, {1}, id="link-down"),
    pytest.param(bridge_deleted, BRIDGING, {"eth0", "eth1"}, id="bridge-deleted"),
]


@pytest.mark.parametrize("drift,repair_calls,repaired", KERNEL_DRIFT)
def test_kernel_drift_is_repaired_alone(access_point, drift, repair_calls, repaired):
    ap, config = installed(access_point)
    daemons = ap.daemons()
    drift(ap)
    assert not readers.ping(ap.peers[0], CLIENTS[1].split("/")[0], count=2)

    run = ap.apply(config)
    assert (run.status, run.changed) == (0, 1), run.describe()
    writes = run.writes()
    assert writes, run.describe()
    for call in writes:
        assert call["fn"] in repair_calls, call
        assert call["args"][0] in repaired, call
    assert {call["args"][0] for call in writes} == repaired

    seen = readers.links(ap.ns)
    assert [(seen[p].master, seen[p].admin_up) for p in ap.ports] == [("br-lan", True)] * 2
    assert wait_until(lambda: readers.ping(ap.peers[0], CLIENTS[1].split("/")[0]), 10)
    # No daemon was restarted for it.
    assert ap.daemons() == daemons
    again = ap.apply(config)
    assert (again.changed, again.writes()) == (0, []), again.describe()


def test_killed_lldpd_is_started_again_and_nothing_else(access_point, lldp_peer):
    ap, config = installed(access_point)
    watcher = lldp_peer(ap.peers[0])
    assert wait_until(watcher.neighbors, 10), watcher.log()
    before = ap.daemons()
    killed = before["lldpd"]
    for pid in killed:
        os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: not set(ap.daemons().get("lldpd", [])) & set(killed), 5)
    # Without lldpd the neighbour ages out on the peer.
    assert wait_until(lambda: not watcher.neighbors(), 3 + 5)

    run = ap.apply(config)
    assert (run.status, run.changed) == (0, 1), run.describe()
    assert run.writes(), run.describe()
    for call in run.writes():
        assert call["fn"].startswith("kvd_lldpd_") and not is_lldp_turn_off(call), call
    after = ap.daemons()
    assert after["lldpd"] and not set(after["lldpd"]) & set(killed)
    assert after["dnsmasq"] == before["dnsmasq"]
    assert wait_until(watcher.neighbors, 10), watcher.log()
    assert ap.apply(config).changed == 0


def test_killed_dnsmasq_is_started_again_and_nothing_else(access_point):
    ap, config = installed(access_point, dns=True)
    client = ap.peers[0]
    assert wait_until(lambda: readers.dns_query(client, "198.18.1.1", "printer.lan", 1.0), 10)
    before = ap.daemons()
    killed = before["dnsmasq"]
    for pid in killed:
        os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: "dnsmasq" not in ap.daemons(), 5)
    assert readers.dns_query(client, "198.18.1.1", "printer.lan", 1.0) is None

    # With dnsmasq gone the cache reads as off, so the plug-in turns it on
    # for every port again; its DNS-cache step never marks a change. The
    # commit starts dnsmasq.
    run = ap.apply(config)
    assert (run.status, run.changed) == (0, 0), run.describe()
    assert [(c["fn"], c["args"]) for c in run.writes()] == [("kvd_dnscache_psetEnable", [p, 1]) for p in ap.ports]
    after = ap.daemons()
    assert after["dnsmasq"] and not set(after["dnsmasq"]) & set(killed)
    assert after["lldpd"] == before["lldpd"]
    answer = wait_until(lambda: readers.dns_query(client, "198.18.1.1", "printer.lan", 1.0), 10)
    assert answer == {"rcode": 0, "addresses": ["198.18.1.20"]}
