"""`ethcfg lock`, the early boot step: on a host whose own network
configuration already put the ports into a bridge, the ports the store
makes authenticator ports (every port with --all, or with no store) stop
forwarding at once, locked with learning off and their entries gone; the
next apply opens again every port it does not make an authenticator."""

import json

import pytest

import readers
from radius_fixtures import client_mac, open_profile
from topology import wait_until

AP_IP = "198.18.1.1"


def booted_host(access_point):
    """br-lan at AP_IP made by the system (not by ethcfg) and holding every
    port, a device behind each port at 198.18.1.10, .11 ... that reaches
    the access point before the lock."""
    ap = access_point(ports=2)
    ap.topology.bridge(ap.ns, "br-lan", f"{AP_IP}/24")
    for i, (port, peer) in enumerate(zip(ap.ports, ap.peers)):
        ap.ns.ip("link", "set", port, "master", "br-lan")
        ap.topology.address(peer, "p0", f"198.18.1.{10 + i}/24")
    for peer in ap.peers:
        assert wait_until(lambda p=peer: readers.ping(p, AP_IP), 10)
    return ap


def port_flags(ap, port):
    """The bridge port's locked and learning flags as the kernel reports them."""
    done = ap.ns.run(["bridge", "-d", "-j", "link", "show", "dev", port], check=True)
    entry = json.loads(done.stdout)[0]
    return {"locked": entry.get("locked"), "learning": entry.get("learning")}


def entries(ap, port):
    done = ap.ns.run(["bridge", "-j", "fdb", "show", "dev", port], check=True)
    return [e["mac"] for e in json.loads(done.stdout or "[]")
            if "permanent" not in e.get("state", "") and "self" not in e.get("flags", [])]


def lock(ap, *extra):
    return ap.ethcfg("lock", "--host", ap.host_file, *extra)


STORE_ETH1_AUTHENTICATOR = {"ports": [{"name": "eth0"}, {"name": "eth1", "dot1x": {"role": 2}}]}


@pytest.mark.parametrize("store, extra, closed", [
    (STORE_ETH1_AUTHENTICATOR, [], {"eth1"}),
    (STORE_ETH1_AUTHENTICATOR, ["--all"], {"eth0", "eth1"}),
    (None, [], {"eth0", "eth1"}),
], ids=["store-authenticator", "all", "no-store"])
def test_lock_stops_frames_at_once(access_point, store, extra, closed):
    ap = booted_host(access_point)
    if store is not None:
        ap.seed_store(store)
    for port, peer in zip(ap.ports, ap.peers):
        assert client_mac(peer) in entries(ap, port)

    run = lock(ap, *extra)
    assert run.returncode == 0, run.describe()
    for i, port in enumerate(ap.ports):
        if port in closed:
            assert f"{port} locked" in run.stdout, run.describe()
            assert port_flags(ap, port) == {"locked": True, "learning": False}
            assert entries(ap, port) == []
            # The very next frame is dropped: no wait, no daemon.
            assert not readers.ping(ap.peers[i], AP_IP, count=2)
            assert client_mac(ap.peers[i]) not in entries(ap, port)
        else:
            assert port not in run.stdout
            assert port_flags(ap, port)["locked"] is False
            assert readers.ping(ap.peers[i], AP_IP)
    # Nothing was started: lock runs before any daemon may.
    assert ap.daemons() == {}, ap.daemons()


def test_next_apply_opens_what_it_does_not_protect(access_point):
    ap = booted_host(access_point)
    run = lock(ap, "--all")
    assert run.returncode == 0, run.describe()
    assert not readers.ping(ap.peers[1], AP_IP, count=2)

    config = ap.config({"eth_ports": [{"profile_id": 1, "state": 1}, {"profile_id": 1, "state": 1}],
                        "eth_profiles": [open_profile(1)]})
    run = ap.apply(config)
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()
    assert any("eth1 unlocked" in a for a in run.doc["actions"]), run.describe()
    for i, port in enumerate(ap.ports):
        assert port_flags(ap, port)["locked"] is False
        assert wait_until(lambda p=ap.peers[i]: readers.ping(p, AP_IP), 10)
    # Opened once: a second apply has nothing to undo.
    again = ap.apply(config)
    assert again.status == 0 and again.doc["actions"] == [], again.describe()


@pytest.mark.parametrize("host_keys, status, says", [
    ({"ports": ["eth0", "eth9"]}, 1, "eth9: no such interface"),
    ({"ports": "eth0"}, 2, "ports"),
], ids=["missing-port", "bad-host-file"])
def test_lock_failures_are_told(access_point, host_keys, status, says):
    ap = booted_host(access_point)
    host = dict(ap.host)
    host.update(host_keys)
    ap.host_file = ap.write_json("host.json", host)
    run = lock(ap)
    assert run.returncode == status, run.describe()
    assert says in run.stderr
    if status == 1:
        # The port that exists is closed all the same.
        assert port_flags(ap, "eth0") == {"locked": True, "learning": False}
        assert not readers.ping(ap.peers[0], AP_IP, count=2)
