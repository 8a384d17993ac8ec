"""MAC authentication bypass on a per-client port, checked by FreeRADIUS:
a device without a supplicant whose MAC the server knows passes, an
unknown one does not, a MAC the server no longer knows is shut out at its
next session timeout, and the port closes when the authorizer is killed."""

import os
import signal

import pytest

import readers
from radius_fixtures import (RADIUS_SECRET, FreeRadius, WiredClient, authenticator_profile, client_mac,
                             dot1x_config, lab_servers, open_profile, port_status, radius_lab, recorded_pid, status)
from topology import wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"


def lab(access_point, known=(), session_timeout=None, users=None):
    """Port 0 open towards FreeRADIUS, ports 1 and 2 per-client with MAC
    bypass; known: the peers whose MAC FreeRADIUS accepts."""
    ap = radius_lab(access_point, 3, AP_IP, SERVER_IP)
    reply = [f"Session-Timeout = {session_timeout}"] if session_timeout else []
    macs = {client_mac(ap.peers[i]).replace(":", ""): reply for i in known}
    server = FreeRadius(ap.topology, ap.peers[0], [("198.18.1.0/24", RADIUS_SECRET)], macs=macs, users=users)
    profile = authenticator_profile(20, nas_id_type=1, user_defined_nas_id="mab-nas")
    profile["authenticator"]["mac_bypass"] = True
    doc = dot1x_config([10, 20, 20], [open_profile(10), profile],
                       lab_servers(SERVER_IP))
    run = ap.apply(ap.config(doc))
    assert run.status == 0, run.describe()
    assert not any("MAC authentication bypass" in n for n in run.doc.get("notices", [])), run.doc.get("notices")
    return ap, server


def debug(ap, server):
    try:
        with open(os.path.join(ap.state_dir, "eth-portauth.log"), encoding="utf-8") as f:
            helper = f.read()
    except OSError:
        helper = ""
    return (f"{server.log()[-1500:]}\nhelper: {helper[-1500:]}\n"
            f"{ap.ns.run(['bridge', '-d', 'link', 'show']).stdout}\n{ap.ns.run(['bridge', 'fdb', 'show']).stdout}")


def passes(ap, i, count=1):
    return readers.ping(ap.peers[i], SERVER_IP, count=count)


def test_a_known_mac_passes_and_an_unknown_one_does_not(access_point):
    ap, server = lab(access_point, known=[1])
    # The device's own traffic makes the locked entry that is asked about.
    assert wait_until(lambda: passes(ap, 1), 20), debug(ap, server)
    assert not passes(ap, 2, count=3)
    log = server.log()
    known = client_mac(ap.peers[1]).replace(":", "")
    assert f"Login OK: [{known}]" in log, log[-2000:]
    unknown = client_mac(ap.peers[2]).replace(":", "")
    assert f"Login incorrect (No Auth-Type found: rejecting the user via Post-Auth-Type = Reject): [{unknown}]" in log, log[-2000:]
    # The status counts the accepted MAC as a client of the port, not as an
    # entry nobody authorized.
    doc = status(ap)
    port = port_status(doc, "eth1")
    assert port["dot1x"]["mac_bypass_clients"] == [client_mac(ap.peers[1])], port
    assert port_status(doc, "eth2")["dot1x"]["mac_bypass_clients"] == []
    # The settings file with the secret is private.
    mab_file = os.path.join(ap.state_dir, "eth-portauth-eth1.mab")
    assert os.stat(mab_file).st_mode & 0o777 == 0o600
    # Refused, the MAC is not asked again at once however much it sends.
    asked = log.count(unknown)
    assert not passes(ap, 2, count=3)
    assert server.log().count(unknown) == asked


def test_a_mac_the_server_forgets_is_shut_out_at_its_session_timeout(access_point):
    ap, server = lab(access_point, known=[1], session_timeout=4)
    assert wait_until(lambda: passes(ap, 1), 20), debug(ap, server)
    # Still known: the session is renewed and the device keeps passing.
    assert wait_until(lambda: server.log().count("Login OK") >= 2, 15), debug(ap, server)
    assert passes(ap, 1)
    server.macs.clear()
    server.write_users()
    server.restart()
    assert wait_until(lambda: not passes(ap, 1), 15), "still passes after the server forgot the MAC"
    assert "Login incorrect" in server.log()


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["killed", "terminated"])
def test_a_mac_bypass_port_closes_when_the_authorizer_ends(access_point, sig):
    ap, server = lab(access_point, known=[1])
    assert wait_until(lambda: passes(ap, 1), 20), debug(ap, server)
    os.kill(recorded_pid(ap, "eth-portauth.pid"), sig)
    assert wait_until(lambda: not passes(ap, 1), 10), "the port stayed open without its authorizer"


def test_a_link_that_goes_down_ends_the_mac_bypass_session(access_point):
    ap, server = lab(access_point, known=[1])
    mac = client_mac(ap.peers[1])
    assert wait_until(lambda: passes(ap, 1), 20), debug(ap, server)
    ap.peers[1].ip("link", "set", "p0", "down")

    def gone():
        dot1x = port_status(status(ap), "eth1")["dot1x"]
        return dot1x["mac_bypass_clients"] == [] and mac not in dot1x["forwarding"]

    assert wait_until(gone, 10), status(ap)
    ap.peers[1].ip("link", "set", "p0", "up")
    # Whoever comes back is asked again before passing.
    assert wait_until(lambda: passes(ap, 1), 20), debug(ap, server)
    assert server.log().count("Login OK") >= 2


def test_a_device_that_speaks_802_1x_is_let_in_by_802_1x_on_a_mac_bypass_port(access_point):
    # Its MAC is unknown to the server; its credentials are not.
    ap, server = lab(access_point, users={"erin": "pass-of-erin"})
    client = WiredClient(ap.topology, ap.peers[1], "p0", "erin", "pass-of-erin")
    assert wait_until(client.authorized, 30), client.status()
    assert wait_until(lambda: passes(ap, 1), 10), debug(ap, server)
    dot1x = port_status(status(ap), "eth1")["dot1x"]
    assert dot1x["authorized_clients"] == [client_mac(ap.peers[1])] and dot1x["mac_bypass_clients"] == []
