"""802.1X dynamic and guest VLANs where the kernel filters VLANs: a RADIUS
server's Access-Accept puts an authenticator port's untagged traffic in
the VLAN it names while the session lasts; a port whose device does not
authenticate carries its traffic in the guest VLAN only. Every peer sits
in one subnet, so only the bridge's VLAN table decides who reaches whom.
Skipped on kernels without bridge VLAN filtering; `make vmtest` runs them
on one that has it."""

import os

import pytest

import readers
from radius_fixtures import (RadiusServer, WiredClient, aaa_profile, authenticator_profile, client_mac,
                             dot1x_config, open_profile, port_status, status)
from test_vlan import kernel_has_vlan_filtering
from test_vlan_filtering import bridge_vlans
from topology import stop_pid, wait_until

pytestmark = pytest.mark.skipif(not kernel_has_vlan_filtering(), reason="this kernel has no bridge VLAN filtering")

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
# Hosts behind eth1..eth3, in VLANs 10 (the 802.1X port's own), 20 and 30.
HOSTS = {10: "198.18.0.11", 20: "198.18.0.12", 30: "198.18.0.13"}
CLIENT_IP = "198.18.0.14"
PORT = "eth4"
# Tunnel-Type VLAN (64 = 13), Tunnel-Medium-Type 802 (65 = 6), Tunnel-Private-Group-ID (81).
USERS = {"alice": "wonderland", "bob": "builder", "carol": "nightingale"}
ASSIGNED = {"alice": ["64:d:13", "65:d:6", "81:s:20"], "bob": ["64:d:13", "65:d:6", "81:s:30"]}


def lab(access_point):
    """The RADIUS server behind eth0 (VLAN 1, with the bridge's own
    address), hosts in VLANs 10, 20 and 30 behind eth1..eth3, and the
    802.1X port eth4."""
    ap = access_point(ports=5, nas_ip=AP_IP)
    ap.topology.bridge(ap.ns, "br-lan", f"{AP_IP}/24")
    ap.topology.address(ap.peers[0], "p0", f"{SERVER_IP}/24")
    for peer, address in zip(ap.peers[1:4], HOSTS.values()):
        ap.topology.address(peer, "p0", f"{address}/24")
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24", accept_attrs=ASSIGNED)
    return ap


def config(role, dvlan=True, guest_vid=0):
    access = [{"id": 11 + i, "type": 0, "untag_id": vid, "vlan_members": str(vid), "access_network_type": 0}
              for i, vid in enumerate(HOSTS)]
    port = authenticator_profile(20, role=role, untag_id=10, vlan_members="10", dvlan=dvlan, guest_vid=guest_vid)
    return dot1x_config([10, 11, 12, 13, 20], [open_profile(10)] + access + [port],
                        [aaa_profile("lab-auth", (SERVER_IP, 1812, "radius-shared-secret")),
                         aaa_profile("lab-acct", (SERVER_IP, 1813, "radius-shared-secret"))])


def applied(ap, doc):
    run = ap.apply(ap.config(doc))
    assert run.status == 0, run.describe()
    assert [n for n in run.doc["notices"] if "not enforced" in n] == [], run.describe()
    return run


def steady(ap, doc):
    """The next apply changes nothing, the port's VLANs least of all, and
    leaves hostapd and the authorizer as they run."""
    run = ap.apply(ap.config(doc))
    assert (run.status, run.changed, run.doc["commit_error"]) == (0, 0, None), run.describe()
    assert run.doc["actions"] == [], run.describe()


def reached(ns):
    """The VLANs whose host ns reaches (each asked once, two pings)."""
    return {v for v, address in HOSTS.items() if readers.ping(ns, address, count=2)}


def in_vlan(ap, ns, vid, timeout=20):
    """The port holds vid alone and ns reaches that VLAN's host and no other."""
    assert wait_until(lambda: bridge_vlans(ap.ns, PORT) == {vid}, timeout), bridge_vlans(ap.ns, PORT)
    assert wait_until(lambda: readers.ping(ns, HOSTS[vid]), 10), f"no way into VLAN {vid}"
    assert reached(ns) == {vid}


def authorizer_log(ap, name="eth-portauth.log"):
    with open(os.path.join(ap.state_dir, name), encoding="utf-8") as f:
        return f.read()


def hostapd_log(ap):
    return authorizer_log(ap, "hostapd.log")


@pytest.mark.parametrize("role", [2, 3], ids=["per-client", "multi-host"])
def test_the_server_assigned_vlan_holds_while_the_session_lasts(access_point, role):
    ap = lab(access_point)
    client_ns = ap.peers[4]
    ap.topology.address(client_ns, "p0", f"{CLIENT_IP}/24")
    applied(ap, config(role))
    assert bridge_vlans(ap.ns, PORT) == {10}
    assert reached(client_ns) == set(), "a locked port passes nothing"

    alice = WiredClient(ap.topology, client_ns, "p0", "alice", USERS["alice"])
    assert wait_until(alice.authorized, 60), alice.status()
    in_vlan(ap, client_ns, 20)
    # The session's VLAN is the port's own, not drift for the next apply.
    steady(ap, config(role))
    assert bridge_vlans(ap.ns, PORT) == {20}
    assert port_status(status(ap), PORT)["dot1x"]["assigned_vlan"] == 20

    assert alice.command("LOGOFF").startswith("OK")
    assert wait_until(lambda: bridge_vlans(ap.ns, PORT) == {10}, 20), (bridge_vlans(ap.ns, PORT),
                                                                        authorizer_log(ap)[-1500:], ap.daemons(),
                                                                        hostapd_log(ap)[-3000:])
    assert reached(client_ns) == set(), "back in its own VLAN, and closed"
    assert not os.path.exists(os.path.join(ap.state_dir, f"eth-portauth-{PORT}.assigned"))


def test_a_per_client_port_keeps_the_vlan_of_its_first_client_and_refuses_another(access_point):
    ap = lab(access_point)
    hub = ap.peers[4]
    hub.ip("link", "add", "hub", "type", "bridge", "group_fwd_mask", "8")
    hub.ip("link", "set", "p0", "master", "hub")
    hub.ip("link", "set", "hub", "up")
    hosts = []
    for i in range(2):
        host = ap.topology.namespace(f"h{i}")
        ap.topology.link(hub, host, f"hub{i}", "p0")
        hub.ip("link", "set", f"hub{i}", "master", "hub")
        ap.topology.address(host, "p0", f"198.18.0.{21 + i}/24")
        hosts.append(host)
    applied(ap, config(2))
    alice = WiredClient(ap.topology, hosts[0], "p0", "alice", USERS["alice"])
    assert wait_until(alice.authorized, 60), alice.status()
    in_vlan(ap, hosts[0], 20)

    # bob's server puts him in VLAN 30: the port is in 20, so he stays out.
    WiredClient(ap.topology, hosts[1], "p0", "bob", USERS["bob"])
    bob_mac = client_mac(hosts[1])
    assert wait_until(lambda: f"client {bob_mac} assigned VLAN 30, the port is in VLAN 20: refused"
                      in authorizer_log(ap), 60), authorizer_log(ap)[-2000:]
    assert reached(hosts[1]) == set()
    assert bridge_vlans(ap.ns, PORT) == {20}
    assert readers.ping(hosts[0], HOSTS[20], count=2), "the first client keeps its way"


@pytest.mark.parametrize("device", ["wrong-password", "no-supplicant"])
def test_a_device_that_does_not_authenticate_is_in_the_guest_vlan_until_it_passes(access_point, device):
    ap = lab(access_point)
    client_ns = ap.peers[4]
    ap.topology.address(client_ns, "p0", f"{CLIENT_IP}/24")
    applied(ap, config(3, guest_vid=30))
    carol = None
    if device == "wrong-password":
        carol = WiredClient(ap.topology, client_ns, "p0", "carol", "not-her-password")
        assert wait_until(lambda: carol.status().get("EAP state") == "FAILURE", 60), carol.status()
    # 30 s after the link came up with nobody authorized: the guest VLAN,
    # open, and nothing else of the port's reachable.
    in_vlan(ap, client_ns, 30, timeout=60)
    steady(ap, config(3, guest_vid=30))
    assert bridge_vlans(ap.ns, PORT) == {30}
    # Open by design, to the guest VLAN alone: no problem for status.
    seen = status(ap)
    assert port_status(seen, PORT)["dot1x"]["guest_vlan"] is True, seen
    assert port_status(seen, PORT)["dot1x"]["assigned_vlan"] == 30, seen

    # The right password: out of the guest VLAN, into the port's own.
    if carol is not None:
        stop_pid(carol.pid)
    carol = WiredClient(ap.topology, client_ns, "p0", "carol", USERS["carol"], label="carol-again")
    assert wait_until(carol.authorized, 60), (carol.log()[-2500:], authorizer_log(ap)[-1500:])
    in_vlan(ap, client_ns, 10)


def test_a_guest_vlan_session_ends_when_the_ports_vlans_change_under_it(access_point):
    """Whoever changes the port's VLANs while it is open in the guest VLAN
    (the backend's repair, a hand), the guest session ends: the port is
    closed in its configured VLAN and earns the guest VLAN only by waiting
    again."""
    ap = lab(access_point)
    client_ns = ap.peers[4]
    ap.topology.address(client_ns, "p0", f"{CLIENT_IP}/24")
    applied(ap, config(3, guest_vid=30))
    in_vlan(ap, client_ns, 30, timeout=60)
    ap.ns.run(["bridge", "vlan", "add", "vid", "20", "pvid", "untagged", "dev", PORT], check=True)
    ap.ns.run(["bridge", "vlan", "del", "vid", "30", "dev", PORT], check=True)
    assert wait_until(lambda: bridge_vlans(ap.ns, PORT) == {10}, 10), bridge_vlans(ap.ns, PORT)
    assert reached(client_ns) == set()
    assert "VLANs changed under the session" in authorizer_log(ap)
    locked = ap.ns.run(["bridge", "-d", "-j", "link", "show", "dev", PORT], check=True).stdout
    assert '"locked":true' in locked.replace(" ", ""), locked
