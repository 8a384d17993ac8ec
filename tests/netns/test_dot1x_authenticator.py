"""802.1X authenticator ports: a locked bridge port passes nothing but
EAPOL until a real RADIUS server has accepted the client behind it, and
closes again when the client logs off. `ethcfg status` shows who is
authorized; secrets stay out of every process's arguments, environment
and log."""

import os
import stat

import pytest

import readers
from radius_fixtures import (RADIUS_SECRET, RadiusServer, WiredClient, aaa_profile, authenticator_profile,
                             authorized_stations, client_mac, ctrl_status, dot1x_config, helper_events,
                             open_profile, port_status, radius_lab, recorded_pid, status)
from topology import wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
USERS = {"alice": "wonderland", "bob": "builder"}
AUTH_SECRET, ACCT_SECRET = RADIUS_SECRET, RADIUS_SECRET


def lab(access_point, ports=3):
    """The access point with port 0 open towards the RADIUS server's
    namespace and ports 1.. authenticators, clients at .11, .12 ..."""
    return radius_lab(access_point, ports, AP_IP, SERVER_IP)


def apply_ok(ap, doc):
    run = ap.apply(ap.config(doc))
    assert run.status == 0, run.describe()
    return run


def office(ports=3, role=2, **fields):
    return dot1x_config([10] + [20] * (ports - 1),
                        [open_profile(10), authenticator_profile(20, role=role, **fields)],
                        [aaa_profile("lab-auth", (SERVER_IP, 1812, AUTH_SECRET)),
                         aaa_profile("lab-acct", (SERVER_IP, 1813, ACCT_SECRET))])


def test_only_an_accepted_client_gets_through_and_only_until_it_logs_off(access_point):
    ap = lab(access_point)
    server = RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    apply_ok(ap, dot1x_config([10, 10, 10], [open_profile(10)], []))
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10), "the bridge works without port control"

    run = apply_ok(ap, office())
    assert run.changed == 1
    # One hostapd and one authorizer serve both ports, each port with its
    # own control socket.
    daemons = ap.daemons()
    assert len(daemons.get("hostapd", [])) == 1 and len(daemons.get("eth-portauth", [])) == 1, daemons
    for name in ("eth1", "eth2"):
        ctrl = os.path.join(ap.state_dir, f"hostapd-{name}.ctrl", name)
        assert ctrl_status(ap.ns, ctrl).get("state") == "ENABLED", name
    doc = status(ap)
    for name in ("eth1", "eth2"):
        port = port_status(doc, name)
        assert port["dot1x"]["role"] == 2 and port["dot1x"]["locked"] is True, port
        assert port["dot1x"]["authorized_clients"] == [], port
        assert port["bridge"] == "br-lan"
    assert port_status(doc, "eth0")["dot1x"] == {"role": 0, "role_name": "open"}
    # Locked: even the address learned a moment ago no longer passes.
    assert not readers.ping(ap.peers[1], SERVER_IP)

    good = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
    bad = WiredClient(ap.topology, ap.peers[2], "p0", "bob", "not-his-password")
    assert wait_until(good.authorized, 30), good.status()
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10)
    assert wait_until(lambda: bad.status().get("EAP state") == "FAILURE", 30), bad.status()
    assert not bad.authorized()
    assert not readers.ping(ap.peers[2], SERVER_IP, count=2)

    mac = client_mac(ap.peers[1])
    ctrl = os.path.join(ap.state_dir, "hostapd-eth1.ctrl", "eth1")
    assert authorized_stations(ap.ns, ctrl) == [mac]
    doc = status(ap)
    assert port_status(doc, "eth1")["dot1x"]["authorized_clients"] == [mac]
    assert port_status(doc, "eth2")["dot1x"]["authorized_clients"] == []
    table = ap.ethcfg("status", "--host", ap.host_file)
    assert table.returncode == 0 and mac in table.stdout and "authenticator, locked" in table.stdout, \
        table.describe()

    # Logoff: the port closes behind the client.
    assert good.command("LOGOFF").startswith("OK")
    assert wait_until(lambda: not readers.ping(ap.peers[1], SERVER_IP), 10)
    assert wait_until(lambda: port_status(status(ap), "eth1")["dot1x"]["authorized_clients"] == [], 5)
    assert helper_events(ap, "eth1") == [["authorized", mac], ["unauthorized", mac]]
    assert helper_events(ap, "eth2") == []
    assert "alice" in server.log()


def test_secrets_stay_in_private_files(access_point):
    ap = lab(access_point, ports=2)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    secret = "Secret-Only-In-Files-4d2a"
    doc = office(ports=2)
    doc["aaa_profiles"] = [aaa_profile("lab-auth", (SERVER_IP, 1812, secret)),
                           aaa_profile("lab-acct", (SERVER_IP, 1813, secret))]
    apply_ok(ap, doc)
    conf = os.path.join(ap.state_dir, "hostapd-eth1.conf")
    with open(conf, encoding="utf-8") as f:
        assert f"auth_server_shared_secret={secret}\n" in f.read()
    assert stat.S_IMODE(os.stat(conf).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(ap.state_dir).st_mode) == 0o700
    pids = [pid for pids in ap.daemons().values() for pid in pids]
    assert pids
    for pid in pids:
        for part in ("cmdline", "environ"):
            with open(f"/proc/{pid}/{part}", "rb") as f:
                assert secret.encode() not in f.read(), (pid, part)
    for name in os.listdir(ap.state_dir):
        if name.endswith(".log"):
            with open(os.path.join(ap.state_dir, name), "rb") as f:
                assert secret.encode() not in f.read(), name
    # The helper keeps CAP_NET_ADMIN (bit 12) and nothing else.
    for pid in ap.daemons()["eth-portauth"]:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            caps = dict(line.split(":\t", 1) for line in f if line.startswith("Cap"))
        assert int(caps["CapEff"], 16) == 1 << 12 and int(caps["CapPrm"], 16) == 1 << 12, caps
    # Masked in the report unless asked for.
    run = ap.apply(ap.config(office(ports=2)))
    assert secret not in run.stdout and secret not in run.stderr


def test_the_port_closes_when_the_session_ends(access_point):
    ap = lab(access_point, ports=2)
    # The server grants a 5 s session (Session-Timeout, attribute 27).
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24", accept_attrs={"alice": ["27:d:5"]})
    apply_ok(ap, office(ports=2))
    client = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
    assert wait_until(client.authorized, 30), client.status()
    mac = client_mac(ap.peers[1])

    def events():
        return helper_events(ap, "eth1")

    # hostapd ends the session; the helper takes the client's entry away.
    assert wait_until(lambda: ["unauthorized", mac] in events(), 20), events()
    assert events()[:2] == [["authorized", mac], ["unauthorized", mac]]


def test_when_hostapd_dies_every_port_fails_closed_and_the_next_apply_brings_every_port_back(access_point):
    ap = lab(access_point, ports=3)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    doc = office(ports=3)
    apply_ok(ap, doc)
    clients = [WiredClient(ap.topology, ap.peers[i], "p0", "alice", USERS["alice"], label=f"client{i}")
               for i in (1, 2)]
    for i, client in enumerate(clients, start=1):
        assert wait_until(client.authorized, 30), client.status()
        assert wait_until(lambda i=i: readers.ping(ap.peers[i], SERVER_IP), 10)
    hostapd = recorded_pid(ap, "hostapd.pid")
    helper = ap.daemons()["eth-portauth"][0]

    os.kill(hostapd, 9)  # drift: the one authenticator of every port is gone
    # The authorizer notices within its check period and closes every
    # port; it stays, waiting for hostapd to come back.
    for i in (1, 2):
        assert wait_until(lambda i=i: not readers.ping(ap.peers[i], SERVER_IP), 10), i
    assert ap.daemons().get("eth-portauth") == [helper]
    seen = status(ap, expect_problems=True)
    for name in ("eth1", "eth2"):
        port = port_status(seen, name)
        assert port["dot1x"]["locked"] is True and port["dot1x"]["authorized_clients"] is None
    stopped = {d["name"]: d for d in seen["daemons"]}
    assert not stopped["hostapd"]["running"] and stopped["hostapd"]["wanted"]
    assert seen["problems"] == ["hostapd should run but does not", "hostapd of eth1 should run but does not",
                                "hostapd of eth2 should run but does not"]

    # The plug-in has nothing to change; the commit starts hostapd again
    # with every port, and the authorizer (kept) attaches to each anew.
    run = apply_ok(ap, doc)
    assert run.changed == 0
    after = ap.daemons()
    assert len(after["hostapd"]) == 1 and after["hostapd"][0] != hostapd
    assert after["eth-portauth"] == [helper]
    # The authorizer asks each client again: both pass without doing anything.
    for i, client in enumerate(clients, start=1):
        assert wait_until(lambda i=i: readers.ping(ap.peers[i], SERVER_IP), 30), i
        assert client.authorized()
    assert status(ap)["problems"] == []


def test_a_changed_port_is_taken_afresh_alone(access_point):
    ap = lab(access_point)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    first = dot1x_config([10, 20, 21],
                         [open_profile(10), authenticator_profile(20), authenticator_profile(21)],
                         [aaa_profile("lab-auth", (SERVER_IP, 1812, AUTH_SECRET)),
                          aaa_profile("lab-acct", (SERVER_IP, 1813, ACCT_SECRET))])
    apply_ok(ap, first)
    stay = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
    assert wait_until(stay.authorized, 30), stay.status()
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10)
    pids = ap.daemons()
    session = stay.status().get("eap_session_id")
    assert session

    # Port 2 gets another NAS identifier: hostapd takes port 2 afresh and
    # keeps port 1's session; no process is started or stopped.
    second = dict(first)
    second["eth_profiles"] = [open_profile(10), authenticator_profile(20),
                              authenticator_profile(21, nas_id_type=1, user_defined_nas_id="moved")]
    run = apply_ok(ap, second)
    assert run.changed == 1
    after = ap.daemons()
    # The same hostapd and authorizer (only the guard follows the port set).
    assert after["hostapd"] == pids["hostapd"] and after["eth-portauth"] == pids["eth-portauth"], (pids, after)
    eth2 = os.path.join(ap.state_dir, "hostapd-eth2.ctrl", "eth2")
    assert wait_until(lambda: ctrl_status(ap.ns, eth2).get("state") == "ENABLED", 5)
    with open(os.path.join(ap.state_dir, "hostapd-eth2.conf"), encoding="utf-8") as f:
        assert "nas_identifier=moved\n" in f.read()
    assert stay.authorized() and stay.status().get("eap_session_id") == session
    assert readers.ping(ap.peers[1], SERVER_IP)
    assert helper_events(ap, "eth1") == [["authorized", client_mac(ap.peers[1])]]

    # Nothing changed: nothing is touched.
    run = apply_ok(ap, second)
    assert run.changed == 0 and ap.daemons() == after


def test_multi_host_port_opens_for_its_segment_with_the_first_client(access_point):
    ap = lab(access_point, ports=2)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    apply_ok(ap, office(ports=2, role=3))
    assert port_status(status(ap), "eth1")["dot1x"]["locked"] is True
    client = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
    assert wait_until(client.authorized, 30), client.status()
    # The whole port opens: a second address behind it passes too.
    ap.topology.address(ap.peers[1], "p0", "198.18.1.99/24")
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10)
    assert port_status(status(ap), "eth1")["dot1x"]["locked"] is False
    assert client.command("LOGOFF").startswith("OK")
    assert wait_until(lambda: port_status(status(ap), "eth1")["dot1x"]["locked"] is True, 10)
    assert not readers.ping(ap.peers[1], SERVER_IP)


def test_leaving_the_authenticator_role_opens_the_port_and_stops_its_daemons(access_point):
    ap = lab(access_point, ports=2)
    apply_ok(ap, office(ports=2))
    assert not readers.ping(ap.peers[1], SERVER_IP)
    # A profile without a role leaves the role as it is.
    apply_ok(ap, dot1x_config([10, 10], [open_profile(10)], []))
    assert port_status(status(ap), "eth1")["dot1x"]["role"] == 2
    assert not readers.ping(ap.peers[1], SERVER_IP)
    profile = open_profile(10)
    profile["auth_role"] = 0
    run = apply_ok(ap, dot1x_config([10, 10], [profile], []))
    assert run.changed == 1
    assert "hostapd" not in ap.daemons() and "eth-portauth" not in ap.daemons()
    assert port_status(status(ap), "eth1")["dot1x"].get("locked") is None
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10)


def with_nas_id(text):
    return office(ports=2, nas_id_type=1, user_defined_nas_id=text)


def with_auth_server(addr, secret):
    doc = office(ports=2)
    doc["aaa_profiles"][0] = aaa_profile("lab-auth", (addr, 1812, secret))
    return doc


REFUSED = [
    pytest.param(with_nas_id("lab\nauth_server_addr=198.18.66.6"), "value holds a control character",
                 id="nas-id-newline"),
    pytest.param(with_nas_id("lab\rauth_server_addr=198.18.66.6"), "value holds a control character",
                 id="nas-id-cr"),
    pytest.param(with_auth_server(SERVER_IP, "s\nauth_server_addr=198.18.66.6"), "value holds a control character",
                 id="secret-newline"),
    pytest.param(with_auth_server("198.18.66.6\nx", "s"), "value holds a control character",
                 id="address-newline"),
    pytest.param(with_auth_server("radius.lab", "s"), "RADIUS server address is not an IP address",
                 id="address-name"),
]


@pytest.mark.parametrize("doc,text", REFUSED)
def test_a_value_no_daemon_can_take_is_refused_and_nothing_is_written(access_point, doc, text):
    ap = lab(access_point, ports=2)
    run = ap.apply(ap.config(doc))
    assert run.status != 0, run.describe()
    assert any(text in line["text"] for line in run.log), run.log
    assert not os.path.exists(os.path.join(ap.state_dir, "hostapd-eth1.conf"))
    assert "hostapd" not in ap.daemons()
    with open(os.path.join(ap.state_dir, "platform.json"), encoding="utf-8") as f:
        assert "198.18.66.6" not in f.read()
