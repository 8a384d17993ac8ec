"""An 802.1X port fails closed: moved to another bridge it stays locked, a
commit that fails on one port still closes the others, the daemons do not
decide a port's admin state, and a supplicant given a CA refuses a server
that CA did not sign."""

import os
import signal
import socket
import stat
import time

import pytest

import readers
from radius_fixtures import (RadiusServer, UpstreamAuthenticator, WiredClient, authenticator_profile,
                             ctrl_status, lab_servers, make_certificate, open_profile, port_status, radius_lab,
                             status, supplicant_outcome)
from topology import wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
USERS = {"alice": "wonderland"}
LOCAL, SECOND = 0, 2  # access network types: bridge 0 (br-lan), bridge 1 (br-guest)


def lab(access_point, ports=2):
    """Port 0 open towards the RADIUS server on br-lan; clients behind
    ports 1.. at .11, .12 ..."""
    return radius_lab(access_point, ports, AP_IP, SERVER_IP)


def lab_config(profiles, states=None):
    """profiles: one per port (port 0 first); states: admin state per port."""
    states = states or [1] * len(profiles)
    return {"aaa_profiles": lab_servers(SERVER_IP),
            "eth_ports": [{"profile_id": p["id"], "state": s} for p, s in zip(profiles, states)],
            "eth_profiles": profiles}


def pid_of(ap, daemon, port):
    """The pid from a daemon's record: wpa_supplicant runs one per port,
    hostapd and eth-portauth one for every port of the host."""
    record = f"{daemon}-{port}.pid" if daemon == "wpa_supplicant" else f"{daemon}.pid"
    try:
        with open(os.path.join(ap.state_dir, record), encoding="ascii") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError):
        return None


@pytest.mark.parametrize("role", [2, 3], ids=["per-client", "multi-host"])
def test_a_port_moved_to_another_bridge_stays_closed(access_point, role):
    ap = lab(access_point)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    guest = lab_config([open_profile(10), authenticator_profile(20, role=role, access_network_type=SECOND)])
    run = ap.apply(ap.config(guest))
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()
    assert port_status(status(ap), "eth1")["bridge"] == "br-guest"
    hostapd = pid_of(ap, "hostapd", "eth1")
    assert hostapd
    socket_before = port_socket(ap, "eth1")

    # Into br-lan, where the server is; the 802.1X settings stay as they are.
    lan = lab_config([open_profile(10), authenticator_profile(20, role=role, access_network_type=LOCAL)])
    run = ap.apply(ap.config(lan, "lan.json"))
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()
    # The authorizer let go of the port before it moved, so nothing acted
    # on it between the two bridges, and took it back after.
    actions = run.doc["actions"]
    moved = actions.index("eth1 moved to br-lan")
    reloads = [i for i, a in enumerate(actions) if a.startswith("eth-portauth reloaded")]
    assert reloads and reloads[0] < moved < reloads[-1], actions
    eth1 = port_status(status(ap), "eth1")
    assert eth1["bridge"] == "br-lan" and eth1["dot1x"]["locked"] is True, eth1
    # As the kernel has it: locked, learning nothing, no entry left.
    flags = readers.bridge_port_flags(ap.ns, "eth1")
    assert flags.get("locked") is True and flags.get("learning") is False, flags
    assert readers.fdb_macs(ap.ns, "eth1") == set()
    # The commit moved the port closed and locked it in its new bridge;
    # hostapd's part of it is left alone (a port found open is taken afresh).
    assert pid_of(ap, "hostapd", "eth1") == hostapd and port_socket(ap, "eth1") == socket_before
    assert not readers.ping(ap.peers[1], SERVER_IP, count=2)
    assert not readers.ping(ap.peers[1], AP_IP)

    # Locked, not broken: an authenticated client gets through.
    client = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
    assert wait_until(client.authorized, 30), client.status()
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10)


def plant_directory(ap, name):
    """A directory where the commit writes hostapd's file: the write fails."""
    os.makedirs(os.path.join(ap.state_dir, name), mode=0o700)


def plant_file(ap, name):
    """A plain file where hostapd makes its control socket's folder: hostapd
    cannot start."""
    fd = os.open(os.path.join(ap.state_dir, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.close(fd)


@pytest.mark.parametrize("sabotage,name,text", [
    pytest.param(plant_directory, "hostapd-eth1.conf", "eth1", id="file-cannot-be-written"),
    pytest.param(plant_file, "hostapd-eth1.ctrl", "eth1", id="hostapd-cannot-start"),
])
def test_a_commit_that_fails_on_one_port_still_closes_the_later_ones(access_point, sabotage, name, text):
    ap = lab(access_point, ports=3)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    opened = lab_config([open_profile(10), open_profile(10), open_profile(10)])
    assert ap.apply(ap.config(opened)).status == 0
    for peer in ap.peers[1:]:
        assert wait_until(lambda p=peer: readers.ping(p, SERVER_IP), 10), "open ports pass before"

    sabotage(ap, name)
    closed = lab_config([open_profile(10), authenticator_profile(20), authenticator_profile(20)])
    run = ap.apply(ap.config(closed, "closed.json"))
    assert run.returncode == 1 and run.status == 0, run.describe()
    error = run.doc["commit_error"]
    assert error and error.count(text) >= 1 and "eth2" not in error, error
    doc = status(ap, expect_problems=True)
    for port in ("eth1", "eth2"):
        assert port_status(doc, port)["dot1x"]["locked"] is True, port_status(doc, port)
    # Both closed to what they let through while open.
    for peer in ap.peers[1:]:
        assert not readers.ping(peer, SERVER_IP, count=2)
    # The later port was served in full: its client gets in, the failed
    # port's does not.
    assert pid_of(ap, "hostapd", "eth2") and pid_of(ap, "eth-portauth", "eth2")
    assert ctrl_status(ap.ns, os.path.join(ap.state_dir, "hostapd-eth2.ctrl", "eth2")).get("state") == "ENABLED"
    good = WiredClient(ap.topology, ap.peers[2], "p0", "alice", USERS["alice"])
    assert wait_until(good.authorized, 30), good.status()
    assert wait_until(lambda: readers.ping(ap.peers[2], SERVER_IP), 10)
    WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
    assert not readers.ping(ap.peers[1], SERVER_IP, count=3)
    assert any(p.startswith("hostapd of eth1") for p in doc["problems"]), doc["problems"]


def port_socket(ap, port):
    """The identity of hostapd's control socket of port: hostapd makes it anew
    whenever it takes the port afresh."""
    found = os.stat(os.path.join(ap.state_dir, f"hostapd-{port}.ctrl", port))
    return found.st_ino, found.st_ctime_ns


def supplicant_profile(profile_id):
    return {"id": profile_id, "auth_role": 4, "type": 0, "untag_id": 1, "vlan_members": "1",
            "access_network_type": LOCAL, "role_supplicant": {"mode": 0}}


ADMIN_CASES = [
    pytest.param(supplicant_profile(5), 0, "wpa_supplicant", id="supplicant-disabled"),
    pytest.param(supplicant_profile(5), 1, "wpa_supplicant", id="supplicant-enabled"),
    pytest.param(authenticator_profile(5), 0, "hostapd", id="authenticator-disabled"),
]


@pytest.mark.parametrize("profile,state,daemon", ADMIN_CASES)
def test_the_configuration_not_the_daemon_decides_the_admin_state(access_point, profile, state, daemon):
    ap = access_point(ports=2)
    doc = lab_config([profile, open_profile(10)], states=[state, 1])
    first = ap.apply(ap.config(doc))
    assert (first.status, first.changed, first.doc["commit_error"]) == (0, 1, None), first.describe()
    assert pid_of(ap, daemon, "eth0"), "the daemon runs"
    assert readers.links(ap.ns)["eth0"].admin_up is (state == 1)
    # The report's platform section is read after the commit.
    assert first.port("eth0")["state"] == state
    assert readers.links(ap.peers[0])["p0"].carrier is (state == 1)

    pid = pid_of(ap, daemon, "eth0")
    second = ap.apply(ap.config(doc))
    assert (second.status, second.changed, second.doc["commit_error"]) == (0, 0, None), second.describe()
    assert [c["fn"] for c in second.writes() if c["fn"] == "kvd_eth_setPortState"] == []
    assert readers.links(ap.ns)["eth0"].admin_up is (state == 1)
    assert pid_of(ap, daemon, "eth0") == pid


def uplink(access_point, ca_cert):
    ap = access_point(ports=2, **({"ca_cert": ca_cert} if ca_cert else {}))
    return ap


BASE_MAC_ID = "02005e100001"  # the fixture's base MAC as the plug-in writes it for mode 0


@pytest.mark.parametrize("which_ca,accepted", [
    pytest.param("none", True, id="no-ca-any-server"),
    pytest.param("server", True, id="the-servers-ca"),
    pytest.param("other", False, id="another-ca"),
])
def test_a_supplicant_given_a_ca_accepts_only_a_server_that_ca_signed(topology, access_point, which_ca,
                                                                      accepted):
    # The upstream switch's certificate is made in its own folder, another
    # one elsewhere; the host file names one of them, or none.
    server_cert, _ = make_certificate(topology.subdir("upstream"))
    other_cert, _ = make_certificate(topology.subdir("other-ca"))
    ca = {"none": None, "server": server_cert, "other": other_cert}[which_ca]
    ap = uplink(access_point, ca)
    upstream = UpstreamAuthenticator(ap.topology, ap.peers[0], "p0", {BASE_MAC_ID: BASE_MAC_ID})
    doc = lab_config([supplicant_profile(5), open_profile(10)])
    doc["aaa_profiles"] = []
    run = ap.apply(ap.config(doc))
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()

    assert supplicant_outcome(ap, upstream, accepted)["server_verified"] is (ca is not None)
    table = ap.ethcfg("status", "--host", ap.host_file)
    line = next(l for l in table.stdout.splitlines() if l.strip().startswith("eth0"))
    assert ("server not verified" in line) is (ca is None), line


def test_status_says_when_the_bridge_forwards_to_a_client_hostapd_did_not_authorize(access_point):
    ap = lab(access_point)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    assert ap.apply(ap.config(lab_config([open_profile(10), authenticator_profile(20)]))).status == 0
    doc = status(ap)
    assert doc["problems"] == [] and port_status(doc, "eth1")["dot1x"]["forwarding"] == []
    assert not readers.ping(ap.peers[1], SERVER_IP, count=2)

    # By hand, behind hostapd's back: the client's address gets a static
    # entry. The authorizer, which undoes that within seconds, is held
    # stopped meanwhile so that the status surely sees it.
    mac = readers.links(ap.peers[1])["p0"].mac
    helper = pid_of(ap, "eth-portauth", "eth1")
    os.kill(helper, signal.SIGSTOP)
    try:
        ap.ns.run(["bridge", "fdb", "add", mac, "dev", "eth1", "master", "static"], check=True)
        seen_by_hand(ap, mac)
    finally:
        os.kill(helper, signal.SIGCONT)
    # Once running again, the authorizer takes the entry away.
    assert wait_until(lambda: not readers.ping(ap.peers[1], SERVER_IP), 10)
    assert status(ap)["problems"] == []


def seen_by_hand(ap, mac):
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10), "the peer gets through"
    run = ap.ethcfg("status", "--host", ap.host_file, "--json")
    assert run.returncode == 1 and run.doc is not None, run.describe()
    eth1 = port_status(run.doc, "eth1")["dot1x"]
    assert eth1["locked"] is True and eth1["authorized_clients"] == [] and eth1["forwarding"] == [mac]
    assert run.doc["problems"] == [f"eth1: the bridge forwards {mac}, which hostapd did not authorize"]
    table = ap.ethcfg("status", "--host", ap.host_file)
    assert table.returncode == 1 and "Problems" in table.stdout and mac in table.stdout, table.describe()


def unlock_by_hand(ap):
    ap.ns.run(["bridge", "link", "set", "dev", "eth1", "locked", "off"], check=True)


@pytest.mark.parametrize("role,problem", [
    pytest.param(2, "eth1: the per-client port is not locked", id="per-client"),
    pytest.param(3, "eth1: the multi-host port is open with nobody authorized", id="multi-host"),
])
def test_a_port_unlocked_behind_the_backends_back_is_reported_and_the_next_apply_closes_it(
        access_point, role, problem):
    ap = lab(access_point)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    doc = lab_config([open_profile(10), authenticator_profile(20, role=role)])
    assert ap.apply(ap.config(doc)).status == 0
    hostapd, socket_before = pid_of(ap, "hostapd", "eth1"), port_socket(ap, "eth1")
    assert not readers.ping(ap.peers[1], AP_IP, count=2)
    # The helper would lock the port again within 2 s; frozen, it leaves the
    # port to status and to the next apply.
    helper = pid_of(ap, "eth-portauth", "eth1")
    os.kill(helper, signal.SIGSTOP)
    try:
        unlock_by_hand(ap)
        assert wait_until(lambda: readers.ping(ap.peers[1], AP_IP), 10), "the port is open"
        after = status(ap, expect_problems=True)
        assert port_status(after, "eth1")["dot1x"]["locked"] is False
        assert problem in after["problems"], after["problems"]
        # The apply closes the port and hostapd takes it afresh; the
        # authorizer, which cannot answer, is an error and the port stays
        # closed.
        run = ap.apply(ap.config(doc))
        assert run.returncode == 1 and run.doc["commit_error"] == "802.1X: eth1: eth-portauth does not serve the port", \
            run.describe()
        assert pid_of(ap, "hostapd", "eth1") == hostapd
        assert port_socket(ap, "eth1") != socket_before, "taken afresh behind a fresh lock"
        assert not readers.ping(ap.peers[1], AP_IP, count=2)
    finally:
        try:
            os.kill(helper, signal.SIGCONT)
        except ProcessLookupError:
            pass
    run = ap.apply(ap.config(doc))
    assert (run.status, run.changed, run.doc["commit_error"]) == (0, 0, None), run.describe()
    assert status(ap)["problems"] == []
    assert port_status(status(ap), "eth1")["dot1x"]["locked"] is True
    assert not readers.ping(ap.peers[1], AP_IP, count=2)


def fill_socket_queue(ap, path):
    """Datagrams to a stopped daemon's socket until its queue is full."""
    with ap.ns.inside():
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    with sock:
        sock.bind("")
        sock.connect(path)
        sent = 0
        for _ in range(10000):
            try:
                sock.send(b"PING", socket.MSG_DONTWAIT)
                sent += 1
            except BlockingIOError:
                return sent
    raise AssertionError("the queue never filled")


def test_status_answers_in_bounded_time_when_hostapd_is_stopped(access_point):
    ap = lab(access_point)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    assert ap.apply(ap.config(lab_config([open_profile(10), authenticator_profile(20)]))).status == 0
    hostapd = pid_of(ap, "hostapd", "eth1")
    # By name: the numbers differ between processors (19 is SIGPWR on
    # MIPS, which ends hostapd).
    os.kill(hostapd, signal.SIGSTOP)
    try:
        assert fill_socket_queue(ap, os.path.join(ap.state_dir, "hostapd-eth1.ctrl", "eth1")) >= 0
        started = time.monotonic()
        run = ap.ethcfg("status", "--host", ap.host_file, "--json", timeout=60)
        took = time.monotonic() - started
        assert took < 20, took
        assert run.doc is not None, run.describe()
        eth1 = port_status(run.doc, "eth1")["dot1x"]
        assert eth1["authorized_clients"] is None, eth1
        assert eth1["locked"] is True
        # hostapd does not answer: nobody is let through, and the port is closed.
        assert not readers.ping(ap.peers[1], SERVER_IP, count=2)
    finally:
        os.kill(hostapd, signal.SIGCONT)


@pytest.mark.parametrize("spelling", ["./ap/state", "ap/state/", "ap/state//"])
def test_status_finds_the_daemons_whatever_the_state_directory_spelling(access_point, spelling):
    ap = access_point(ports=1)
    ap.host["state_dir"] = spelling
    ap.host_file = ap.write_json("host.json", ap.host)
    lldp = {"enable": True, "interval": 5, "holdtime": 20}
    doc = {"eth_ports": [{"profile_id": 10, "state": 1}],
           "eth_profiles": [open_profile(10)], "lldp": lldp}
    run = ap.apply(ap.config(doc))
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()
    assert os.path.isdir(ap.state_dir) and stat.S_IMODE(os.stat(ap.state_dir).st_mode) == 0o700
    lldpd = ap.daemons()["lldpd"]
    run = ap.ethcfg("status", "--host", ap.host_file, "--json")
    assert run.returncode == 0 and run.doc["problems"] == [], run.describe()
    assert run.doc["state_dir"] == ap.state_dir
    daemon = next(d for d in run.doc["daemons"] if d["name"] == "lldpd")
    assert daemon["running"] and daemon["pid"] in lldpd, daemon
