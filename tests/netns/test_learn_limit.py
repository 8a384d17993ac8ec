"""A device on a MAC-bypass port that sends from ever new source addresses
cannot grow the bridge's table past HOST.json mab_learn_limit: once the
bridge has learned that many addresses, further ones are not learned (and
so never asked about)."""

import json
import socket

from radius_fixtures import (RADIUS_SECRET, FreeRadius, authenticator_profile, dot1x_config, lab_servers,
                             open_profile)
from topology import wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
LIMIT = 6


def send_from(ns, ifname, sources):
    """One broadcast frame (a local experimental EtherType) from each source MAC."""
    with ns.inside():
        sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    with sock:
        sock.bind((ifname, 0))
        for mac in sources:
            sock.send(b"\xff" * 6 + mac + (0x88B5).to_bytes(2, "big") + b"\0" * 46)


def learned(ap):
    """The bridge's learned addresses on every port: neither static (an
    authorized client) nor the ports' own."""
    done = ap.ns.run(["bridge", "-j", "fdb", "show", "br", "br-lan"], check=True)
    return {e["mac"] for e in json.loads(done.stdout or "[]")
            if not ({"permanent", "static", "noarp"} & set(e.get("state", "").split()))
            and "self" not in e.get("flags", []) and e.get("ifname") != "br-lan"}


def test_the_bridge_learns_no_more_than_the_bound(access_point):
    ap = access_point(ports=2, nas_ip=AP_IP, mab_learn_limit=LIMIT)
    ap.topology.bridge(ap.ns, "br-lan", f"{AP_IP}/24")
    ap.topology.address(ap.peers[0], "p0", f"{SERVER_IP}/24")
    FreeRadius(ap.topology, ap.peers[0], [("198.18.1.0/24", RADIUS_SECRET)], macs={})
    profile = authenticator_profile(20)
    profile["authenticator"]["mac_bypass"] = True
    run = ap.apply(ap.config(dot1x_config([10, 20], [open_profile(10), profile], lab_servers(SERVER_IP))))
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()
    assert any(f"learns at most {LIMIT} addresses" in n for n in run.doc["notices"]), run.doc["notices"]

    first = [bytes([0x02, 0x42, 0, 0, 0, i]) for i in range(1, LIMIT + 1)]
    send_from(ap.peers[1], "p0", first)
    assert wait_until(lambda: len(learned(ap)) >= LIMIT, 5), learned(ap)
    assert len(learned(ap)) == LIMIT, learned(ap)
    table = learned(ap)

    later = [bytes([0x02, 0x42, 0, 0, 1, i]) for i in range(1, 21)]
    send_from(ap.peers[1], "p0", later)
    # Given the time the first ones took, and more: nothing new is learned.
    assert not wait_until(lambda: learned(ap) != table, 2), learned(ap)
    assert not any(":".join(f"{b:02x}" for b in mac) in learned(ap) for mac in later)
