"""An 802.1X port is closed before anything else changes: on a fresh host a
device behind an authenticator port that sends a frame every millisecond
gets none of them through at any moment of the first apply, also when one
of the port's 802.1X values is refused; afterwards the port is locked with
learning off and no forwarding entry, as the kernel reports it. And an
identical apply is steady: it changes nothing and keeps every session, for
each role with 802.1X or MAC bypass."""

import socket
import struct
import threading
import time

import pytest

import readers
from radius_fixtures import (RADIUS_SECRET, FreeRadius, RadiusServer, WiredClient, authenticator_profile,
                             client_mac, dot1x_config, lab_servers, open_profile, radius_lab)
from test_authorizer_kernel import kernel_has_mab
from topology import wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
USERS = {"alice": "wonderland"}
MARK = 0x88B5  # IEEE local experimental ethertype: only the test sends it
SENDER_MAC = bytes.fromhex("02005e99aa01")


class _SocketThread:
    """A raw socket in a namespace worked by a thread of its own until
    stopped, and at most `seconds`."""

    def __init__(self, ns, ifname, proto, seconds):
        with ns.inside():
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(proto))
        self.sock.bind((ifname, proto))
        self.sock.settimeout(0.1)
        self.stop_at = time.monotonic() + seconds
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self._stop.is_set() and time.monotonic() < self.stop_at:
            if not self.step():
                return

    def stop(self):
        self._stop.set()
        self.thread.join(5)
        self.sock.close()


class FrameSender(_SocketThread):
    """Broadcasts a marked frame every millisecond from ifname in ns."""

    def __init__(self, ns, ifname, seconds=120):
        self.frame = b"\xff" * 6 + SENDER_MAC + struct.pack("!H", MARK) + b"closed-first".ljust(46, b"\0")
        self.sent = 0
        super().__init__(ns, ifname, 0, seconds)

    def step(self):
        try:
            self.sock.send(self.frame)
            self.sent += 1
        except OSError:
            pass  # the link is down for a moment: nothing was sent
        time.sleep(0.001)
        return True


class Sniffer(_SocketThread):
    """Counts the marked frames from the sender that arrive on ifname in ns."""

    def __init__(self, ns, ifname, seconds=120):
        self.seen = 0
        super().__init__(ns, ifname, MARK, seconds)

    def step(self):
        try:
            frame = self.sock.recv(2048)
        except socket.timeout:
            return True
        except OSError:
            return False
        if frame[6:12] == SENDER_MAC:
            self.seen += 1
        return True


def closed_lab(access_point, role, server):
    ap = access_point(ports=2, nas_ip=AP_IP)
    profile = authenticator_profile(20, role=role)
    aaa = [{"profile_id": "lab-auth", "addr_type": 0, "servers": [{"addr": server, "port": 1812,
                                                                  "secret": RADIUS_SECRET}]},
           {"profile_id": "lab-acct", "addr_type": 0, "servers": [{"addr": server, "port": 1813,
                                                                  "secret": RADIUS_SECRET}]}]
    return ap, dot1x_config([10, 20], [open_profile(10), profile], aaa)


# (role, the RADIUS server's address, whether the apply fails)
FIRST_APPLY = [
    pytest.param(2, SERVER_IP, False, id="per-client"),
    pytest.param(3, SERVER_IP, False, id="multi-host"),
    pytest.param(2, "radius.lab", True, id="per-client-refused-value"),
    pytest.param(3, "radius.lab", True, id="multi-host-refused-value"),
]


@pytest.mark.parametrize("role,server,fails", FIRST_APPLY)
def test_no_frame_passes_an_authenticator_port_during_the_first_apply(access_point, role, server, fails):
    ap, doc = closed_lab(access_point, role, server)
    sniffer = Sniffer(ap.peers[0], "p0")
    sender = FrameSender(ap.peers[1], "p0")
    try:
        run = ap.apply(ap.config(doc))
        # A while after the apply too: the port is left closed.
        time.sleep(1.0)
    finally:
        sender.stop()
        sniffer.stop()
    assert (run.status != 0) is fails, run.describe()
    assert sender.sent > 100, sender.sent
    assert sniffer.seen == 0, (sniffer.seen, run.doc["actions"])
    # The open port forwards: frames from eth1's peer are what is missing,
    # not the sniffer's reach.
    assert readers.bridge_ports(ap.ns)["br-lan"] == ["eth0", "eth1"]
    flags = readers.bridge_port_flags(ap.ns, "eth1")
    assert flags.get("locked") is True and flags.get("learning") is False, flags
    assert SENDER_MAC.hex(":") not in readers.fdb_macs(ap.ns, "eth1")
    assert readers.bridge_port_flags(ap.ns, "eth0").get("locked") is False
    # Listed once, in the order it was done.
    actions = run.doc["actions"]
    assert actions.count("eth1 locked (802.1X)") == 1, actions
    assert actions.index("eth1 moved to br-lan") < actions.index("eth1 locked (802.1X)")
    if fails:
        assert not any(a.startswith("hostapd started") for a in actions), actions
    # The next identical apply leaves the port as closed as it was.
    again = ap.apply(ap.config(doc))
    assert (again.status != 0) is fails, again.describe()
    assert readers.bridge_port_flags(ap.ns, "eth1").get("locked") is True


def steady_lab(access_point, role, mac_bypass):
    """Port 0 open towards a RADIUS server, port 1 an authenticator of role
    with 802.1X (a supplicant logs in) or MAC bypass (FreeRADIUS knows the
    peer's MAC); returns the access point, the configuration and a check
    that the peer's session holds."""
    ap = radius_lab(access_point, 2, AP_IP, SERVER_IP)
    profile = authenticator_profile(20, role=role, nas_id_type=1, user_defined_nas_id="steady-nas")
    if mac_bypass:
        macs = {client_mac(ap.peers[1]).replace(":", ""): []}
        FreeRadius(ap.topology, ap.peers[0], [("198.18.1.0/24", RADIUS_SECRET)], macs=macs)
        profile["authenticator"]["mac_bypass"] = True
    else:
        RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    doc = ap.config(dot1x_config([10, 20], [open_profile(10), profile], lab_servers(SERVER_IP)))
    run = ap.apply(doc)
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()
    if not mac_bypass:
        client = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
        assert wait_until(client.authorized, 30), client.status()
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 30)
    return ap, doc


STEADY = [
    pytest.param(2, False, id="per-client-802.1X"),
    pytest.param(3, False, id="multi-host-802.1X"),
    pytest.param(2, True, id="per-client-mac-bypass"),
    pytest.param(3, True, id="multi-host-mac-bypass"),
]


@pytest.mark.parametrize("role,mac_bypass", STEADY)
def test_an_identical_apply_changes_nothing_and_keeps_the_session(access_point, role, mac_bypass):
    if mac_bypass and not kernel_has_mab():
        pytest.skip("this kernel's bridge has no MAC authentication bypass (IFLA_BRPORT_MAB, Linux 6.2)")
    ap, doc = steady_lab(access_point, role, mac_bypass)
    entries = readers.fdb_macs(ap.ns, "eth1")
    assert client_mac(ap.peers[1]) in entries, entries
    daemons = ap.daemons()
    for _ in range(2):
        again = ap.apply(doc)
        assert again.status == 0 and again.doc["commit_error"] is None, again.describe()
        assert again.doc["actions"] == [], again.doc["actions"]
        assert again.changed == 0, again.describe()
    assert ap.daemons() == daemons
    # The session held through: the entry is the same and traffic passes.
    assert client_mac(ap.peers[1]) in readers.fdb_macs(ap.ns, "eth1")
    assert readers.ping(ap.peers[1], SERVER_IP, count=3)
