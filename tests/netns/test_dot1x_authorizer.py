"""The authorizer of the 802.1X ports (one eth-portauth for every port)
cannot die or drift silently: whatever ends it closes every port, a link
that goes ends every session on it, hostapd's restart brings the clients
back by themselves, a hostapd that stops answering closes the ports, and
a change on one port leaves the others' clients alone. Seen from a client
behind a port: a ping through the bridge that passes or not."""

import json
import os
import re
import select
import signal
import socket
import stat
import subprocess
import time

import pytest

import readers
from radius_fixtures import (RADIUS_SECRET, RadiusServer, WiredClient, aaa_profile, authenticator_profile,
                             authorized_stations, client_mac, dot1x_config, helper_events, open_profile,
                             port_status, radius_lab, recorded_pid, status)
from topology import stop_pid, wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
USERS = {"alice": "wonderland", "bob": "builder", "carol": "christmas"}
NEW_SECRET = "a-new-shared-secret-7f3e"


def lab(access_point, ports=2):
    """Port 0 open towards the RADIUS server, ports 1.. authenticators
    with a client namespace at 198.18.1.11, .12 ..."""
    ap = radius_lab(access_point, ports, AP_IP, SERVER_IP)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    return ap


def config(ports=2, role=2, auth_of_port=None):
    """Ports 1.. authenticators of the given role; auth_of_port maps a
    port number to the AAA profile it uses instead of lab-auth."""
    auth_of_port = auth_of_port or {}
    profiles, port_profiles = [open_profile(10)], [10]
    for i in range(1, ports):
        profiles.append(authenticator_profile(20 + i, role=role, auth=auth_of_port.get(i, "lab-auth")))
        port_profiles.append(20 + i)
    return dot1x_config(port_profiles, profiles,
                        [aaa_profile("lab-auth", (SERVER_IP, 1812, RADIUS_SECRET)),
                         aaa_profile("lab-acct", (SERVER_IP, 1813, RADIUS_SECRET)),
                         aaa_profile("new-auth", (SERVER_IP, 1814, NEW_SECRET))])


def apply_ok(ap, doc):
    run = ap.apply(ap.config(doc))
    assert run.status == 0, run.describe()
    return run


def passes(ns):
    return readers.ping(ns, SERVER_IP)


def helper_pid(ap):
    return recorded_pid(ap, "eth-portauth.pid")


def hostapd_pid(ap):
    return recorded_pid(ap, "hostapd.pid")


def hostapd_ctrl(ap, port="eth1"):
    return os.path.join(ap.state_dir, f"hostapd-{port}.ctrl", port)


def port_entries(ap, port="eth1"):
    """The bridge's forwarding entries on port, but its own address."""
    done = ap.ns.run(["bridge", "-j", "fdb", "show", "dev", port], check=True)
    return [e["mac"] for e in json.loads(done.stdout or "[]")
            if "permanent" not in e.get("state", "") and "self" not in e.get("flags", [])]


def authorized_client(ap, peer, user):
    client = WiredClient(ap.topology, peer, "p0", user, USERS[user])
    assert wait_until(client.authorized, 30), client.status()
    assert wait_until(lambda: passes(peer), 10)
    return client


@pytest.mark.parametrize("role,sig", [
    pytest.param(2, signal.SIGKILL, id="per-client-SIGKILL"),
    pytest.param(3, signal.SIGKILL, id="multi-host-SIGKILL"),
    pytest.param(2, signal.SIGTERM, id="per-client-SIGTERM"),
    pytest.param(3, signal.SIGINT, id="multi-host-SIGINT"),
    pytest.param(2, signal.SIGQUIT, id="per-client-SIGQUIT"),
    pytest.param(2, signal.SIGUSR1, id="per-client-SIGUSR1"),
])
def test_whatever_ends_the_helper_closes_every_port(access_point, role, sig):
    ap = lab(access_point, ports=3)
    apply_ok(ap, config(ports=3, role=role))
    clients = {1: authorized_client(ap, ap.peers[1], "alice"), 2: authorized_client(ap, ap.peers[2], "bob")}
    helper = helper_pid(ap)
    # One guard for every port; like the helper, it holds CAP_NET_ADMIN
    # (bit 12) and nothing else.
    guards = ap.daemons().get("portauth-guard", [])
    assert len(guards) == 1, ap.daemons()
    with open(f"/proc/{guards[0]}/status", encoding="ascii") as f:
        caps = dict(line.split(":\t", 1) for line in f if line.startswith("Cap"))
    assert int(caps["CapEff"], 16) == 1 << 12 and int(caps["CapPrm"], 16) == 1 << 12, caps

    os.kill(helper, sig)
    assert wait_until(lambda: "eth-portauth" not in ap.daemons() and "portauth-guard" not in ap.daemons(), 10), \
        ap.daemons()
    for i, client in clients.items():
        port = f"eth{i}"
        # hostapd still counts the client as authorized; the bridge does not.
        assert authorized_stations(ap.ns, hostapd_ctrl(ap, port)) == [client_mac(ap.peers[i])]
        assert not passes(ap.peers[i])
        assert port_entries(ap, port) == []
        assert port_status(status(ap, expect_problems=True), port)["dot1x"]["locked"] is True
    # With nobody following hostapd, a logoff afterwards leaves it closed.
    assert clients[1].command("LOGOFF").startswith("OK")
    assert wait_until(lambda: authorized_stations(ap.ns, hostapd_ctrl(ap)) == [], 10)
    assert not readers.ping(ap.peers[1], SERVER_IP, count=3)
    assert port_entries(ap) == []


def test_a_reload_of_an_unchanged_port_set_drops_no_frame(access_point):
    """SIGHUP re-reads the port set; a port whose line did not change keeps
    its watcher, its entries and its client's traffic."""
    ap = lab(access_point, ports=3)
    apply_ok(ap, config(ports=3))
    for i, user in ((1, "alice"), (2, "bob")):
        authorized_client(ap, ap.peers[i], user)
    helper, guard = helper_pid(ap), ap.daemons()["portauth-guard"]
    pingers = [Pinger(ap.peers[i], 6) for i in (1, 2)]
    try:
        time.sleep(1)
        for _ in range(3):
            os.kill(helper, signal.SIGHUP)
            time.sleep(0.5)
        results = [p.result() for p in pingers]
    finally:
        for p in pingers:
            p.stop()
    for sent, received in results:
        assert sent >= 25 and received == sent, results
    assert helper_pid(ap) == helper and ap.daemons()["portauth-guard"] == guard
    for i in (1, 2):
        assert helper_events(ap, f"eth{i}") == [["authorized", client_mac(ap.peers[i])]]


def test_a_link_that_goes_down_ends_the_session_of_the_mac_behind_it(access_point):
    ap = lab(access_point, ports=3)
    apply_ok(ap, config(ports=3))
    client = authorized_client(ap, ap.peers[1], "alice")
    other = authorized_client(ap, ap.peers[2], "bob")
    mac = client_mac(ap.peers[1])

    # The authorized device leaves without a word; another one with the
    # same MAC (and no supplicant) takes the cable.
    stop_pid(client.pid)
    ap.peers[1].ip("link", "set", "p0", "down")
    assert wait_until(lambda: port_entries(ap) == [], 10), port_entries(ap)
    time.sleep(1)
    ap.peers[1].ip("link", "set", "p0", "up")
    assert wait_until(lambda: "LOWER_UP" in ap.ns.ip("link", "show", "eth1"), 10)

    assert not readers.ping(ap.peers[1], SERVER_IP, count=4)
    assert mac not in authorized_stations(ap.ns, hostapd_ctrl(ap))
    assert port_entries(ap) == []
    # The other port's client was never touched.
    assert other.authorized() and passes(ap.peers[2])


def add_entry_by_hand(ap):
    ap.ns.run(["bridge", "fdb", "replace", client_mac(ap.peers[1]), "dev", "eth1", "master", "static"], check=True)


def unlock_by_hand(ap):
    ap.ns.run(["bridge", "link", "set", "dev", "eth1", "locked", "off", "learning", "on"], check=True)


@pytest.mark.parametrize("role,drift", [
    pytest.param(2, add_entry_by_hand, id="per-client-entry"),
    pytest.param(2, unlock_by_hand, id="per-client-unlocked"),
    pytest.param(3, unlock_by_hand, id="multi-host-unlocked"),
])
def test_a_bridge_changed_behind_the_helpers_back_is_closed_again(access_point, role, drift):
    ap = lab(access_point)
    apply_ok(ap, config(role=role))
    # Nobody is authorized: what passes now passes by drift alone.
    assert not readers.ping(ap.peers[1], SERVER_IP, count=2)
    # The helper may undo the drift before a ping gets through (it compares
    # every 2 s): made again until one does, a bounded number of times.
    opened = False
    for _ in range(5):
        drift(ap)
        if passes(ap.peers[1]):
            opened = True
            break
    assert opened, "the drift did not open the port"
    # The next comparison with hostapd's stations closes it again.
    assert wait_until(lambda: not passes(ap.peers[1]), 8)
    assert port_entries(ap) == []
    assert port_status(status(ap), "eth1")["dot1x"]["locked"] is True
    assert ap.daemons().get("eth-portauth") == [helper_pid(ap)]


@pytest.mark.parametrize("role", [2, 3], ids=["per-client", "multi-host"])
def test_a_client_that_logs_off_and_on_again_is_through_within_10_s(access_point, role):
    ap = lab(access_point)
    apply_ok(ap, config(role=role))
    client = authorized_client(ap, ap.peers[1], "alice")

    assert client.command("LOGOFF").startswith("OK")
    assert wait_until(lambda: not passes(ap.peers[1]), 10)
    time.sleep(1)
    assert client.command("LOGON").startswith("OK")
    start = time.monotonic()
    assert wait_until(lambda: passes(ap.peers[1]), 10), client.status()
    assert time.monotonic() - start < 10


def hub_behind(ap, peer, count):
    """A hub in peer: a bridge that floods EAPOL too, holding p0 and a veth
    to each of count new namespaces (their port p0, 198.18.1.2x)."""
    peer.ip("link", "add", "hub", "type", "bridge", "group_fwd_mask", "8")
    peer.ip("addr", "flush", "dev", "p0")
    peer.ip("link", "set", "p0", "master", "hub")
    peer.ip("link", "set", "hub", "up")
    hosts = []
    for i in range(count):
        host = ap.topology.namespace(f"h{i}")
        ap.topology.link(peer, host, f"hub{i}", "p0")
        peer.ip("link", "set", f"hub{i}", "master", "hub")
        ap.topology.address(host, "p0", f"198.18.1.{21 + i}/24")
        hosts.append(host)
    return hosts


def test_two_supplicants_behind_a_hub_are_each_authorized_and_leave_alone(access_point):
    ap = lab(access_point)
    apply_ok(ap, config(role=2))
    first, second = hub_behind(ap, ap.peers[1], 2)
    alice = WiredClient(ap.topology, first, "p0", "alice", USERS["alice"])
    bob = WiredClient(ap.topology, second, "p0", "bob", USERS["bob"])
    assert wait_until(lambda: alice.authorized() and bob.authorized(), 40), (alice.status(), bob.status())
    assert wait_until(lambda: passes(first) and passes(second), 10)
    macs = sorted([client_mac(first), client_mac(second)])
    assert sorted(authorized_stations(ap.ns, hostapd_ctrl(ap))) == macs
    assert sorted(port_entries(ap)) == macs

    assert alice.command("LOGOFF").startswith("OK")
    assert wait_until(lambda: not passes(first), 10)
    assert port_entries(ap) == [client_mac(second)]
    assert bob.authorized()
    assert readers.ping(second, SERVER_IP, count=3)


class Pinger:
    """ping at 0.2 s intervals from ns for at most seconds; the loss count
    once it has ended."""

    def __init__(self, ns, seconds):
        self.proc = subprocess.Popen(ns.command(["ping", "-n", "-q", "-i", "0.2", "-w", str(seconds), SERVER_IP]),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.seconds = seconds

    def result(self):
        """(sent, received)."""
        out, _ = self.proc.communicate(timeout=self.seconds + 10)
        found = re.search(r"(\d+) packets transmitted, (\d+) received", out)
        assert found, out
        return int(found.group(1)), int(found.group(2))

    def stop(self):
        if self.proc.poll() is None:
            stop_pid(self.proc.pid)


def test_a_new_secret_on_one_of_four_ports_leaves_the_other_three_alone(access_point):
    ap = lab(access_point, ports=5)
    apply_ok(ap, config(ports=5))
    users = {1: "alice", 2: "bob", 3: "carol", 4: "alice"}
    clients = {i: authorized_client(ap, ap.peers[i], user) for i, user in users.items()}
    sessions = {i: c.status().get("eap_session_id") for i, c in clients.items()}
    assert all(sessions.values()), sessions
    daemons = ap.daemons()
    others = (1, 3, 4)
    pingers = {i: Pinger(ap.peers[i], 12) for i in others}
    try:
        time.sleep(1)
        # Port 2 moves to a server with a new shared secret.
        RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24", auth_port=1814, acct_port=1815,
                     label="radius-new", secret=NEW_SECRET)
        run = apply_ok(ap, config(ports=5, auth_of_port={2: "new-auth"}))
        assert run.changed == 1
        # Nothing is done on the client's side: hostapd asks it again.
        assert wait_until(lambda: passes(ap.peers[2]), 30), clients[2].status()
        results = {i: p.result() for i, p in pingers.items()}
    finally:
        for p in pingers.values():
            p.stop()
    for i in others:
        sent, received = results[i]
        assert sent >= 50 and received == sent, (i, results)
        assert clients[i].authorized() and clients[i].status().get("eap_session_id") == sessions[i], i
        assert helper_events(ap, f"eth{i}") == [["authorized", client_mac(ap.peers[i])]], i
    assert clients[2].status().get("eap_session_id") != sessions[2]
    # The same hostapd and authorizer (only the guard follows the port set).
    assert {k: v for k, v in ap.daemons().items() if k != "portauth-guard"} == \
        {k: v for k, v in daemons.items() if k != "portauth-guard"}
    assert len(ap.daemons()["portauth-guard"]) == 1
    with open(os.path.join(ap.state_dir, "hostapd-eth2.conf"), encoding="utf-8") as f:
        assert f"auth_server_shared_secret={NEW_SECRET}\n" in f.read()


def test_clients_pass_again_by_themselves_after_down_then_apply(access_point):
    ap = lab(access_point, ports=3)
    apply_ok(ap, config(ports=3))
    alice = authorized_client(ap, ap.peers[1], "alice")
    bob = authorized_client(ap, ap.peers[2], "bob")
    # Who to ask again after a restart: a private file of the state directory.
    for i in (1, 2):
        known = os.path.join(ap.state_dir, f"eth-portauth-eth{i}.clients")
        assert wait_until(lambda path=known: os.path.exists(path), 5)
        assert stat.S_IMODE(os.stat(known).st_mode) == 0o600
        with open(known, encoding="ascii") as f:
            assert f.read().split() == [client_mac(ap.peers[i])]
    sessions = {1: alice.status().get("eap_session_id"), 2: bob.status().get("eap_session_id")}
    before = hostapd_pid(ap)

    assert ap.down().returncode == 0
    assert "hostapd" not in ap.daemons() and "eth-portauth" not in ap.daemons()
    assert port_entries(ap, "eth1") == [] and port_entries(ap, "eth2") == []
    apply_ok(ap, config(ports=3))
    start = time.monotonic()
    assert hostapd_pid(ap) != before
    # Nothing is done on the clients' side: the new hostapd asks them.
    for i, client in ((1, alice), (2, bob)):
        assert wait_until(lambda peer=ap.peers[i]: passes(peer), 30), client.status()
        assert client.status().get("eap_session_id") != sessions[i]
    assert time.monotonic() - start < 30


def flood(ns, path, count=500):
    """Requests into a control socket until its queue is full; returns how
    many it took."""
    with ns.inside():
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind("")
    with sock:
        sock.connect(path)
        sock.setblocking(False)
        sent = 0
        for _ in range(count):
            try:
                sock.send(b"PING")
                sent += 1
            except BlockingIOError:
                break
        return sent


def test_a_stopped_hostapd_with_a_full_queue_closes_the_port(access_point):
    ap = lab(access_point)
    apply_ok(ap, config())
    authorized_client(ap, ap.peers[1], "alice")
    hostapd, helper = hostapd_pid(ap), helper_pid(ap)

    os.kill(hostapd, signal.SIGSTOP)
    try:
        queued = flood(ap.ns, hostapd_ctrl(ap))
        assert queued < 500, "the queue never filled"
        assert wait_until(lambda: port_entries(ap) == [], 10), port_entries(ap)
        assert not readers.ping(ap.peers[1], SERVER_IP, count=2)
        # Neither the status nor the helper waits on the stopped daemon.
        start = time.monotonic()
        seen = status(ap, expect_problems=True)
        port = port_status(seen, "eth1")
        assert time.monotonic() - start < 15
        assert seen["problems"] == ["hostapd of eth1 should run but does not"], seen["problems"]
        assert port["dot1x"]["locked"] is True and port["dot1x"]["authorized_clients"] is None
        assert ap.daemons().get("eth-portauth") == [helper]
        with open(os.path.join(ap.state_dir, "eth-portauth.log"), encoding="utf-8") as f:
            assert "eth1: hostapd does not answer; port closed" in f.read()
    finally:
        os.kill(hostapd, signal.SIGCONT)
    # Back: the helper attaches again and lets the client in.
    assert wait_until(lambda: passes(ap.peers[1]), 30)
    assert ap.daemons().get("eth-portauth") == [helper]
    os.kill(helper, signal.SIGTERM)
    assert wait_until(lambda: "eth-portauth" not in ap.daemons(), 5)
    assert not passes(ap.peers[1])


def test_a_start_tells_readiness_on_its_descriptor(access_point):
    ap = lab(access_point)
    apply_ok(ap, config())
    client = authorized_client(ap, ap.peers[1], "alice")
    os.kill(helper_pid(ap), signal.SIGTERM)
    assert wait_until(lambda: "eth-portauth" not in ap.daemons(), 10)
    assert not passes(ap.peers[1])

    program = os.path.join(os.path.dirname(ap.ethcfg_path), "eth-portauth")
    log = os.path.join(ap.state_dir, "eth-portauth-fg.log")
    ready_read, ready_write = os.pipe()
    proc = subprocess.Popen(ap.ns.command([program, "--ready-fd", str(ready_write), "--ctrl",
                                           hostapd_ctrl(ap), "--port", "eth1", "--log", log]),
                            pass_fds=[ready_write], stdin=subprocess.DEVNULL)
    os.close(ready_write)
    try:
        ready, _, _ = select.select([ready_read], [], [], 15)
        assert ready and os.read(ready_read, 2) == b"1", "no readiness byte"
        assert os.read(ready_read, 1) == b"", "the descriptor stays open"
        # Still this very process: no fork, no pid file.
        assert proc.poll() is None and ap.daemons().get("eth-portauth") == [proc.pid]
        # The record left by the backend's start names the helper stopped
        # above, never this one: it wrote no pid file of its own.
        record = os.path.join(ap.state_dir, "eth-portauth.pid")
        assert not os.path.exists(record) or helper_pid(ap) != proc.pid
        # hostapd's authorized client is let in again at the first reconcile.
        assert wait_until(lambda: passes(ap.peers[1]), 10), client.status()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    finally:
        os.close(ready_read)
        if proc.poll() is None:
            stop_pid(proc.pid)
    assert not passes(ap.peers[1])
    assert port_entries(ap) == []
