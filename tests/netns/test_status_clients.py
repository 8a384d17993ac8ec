"""`ethcfg status` when a port is gone and when clients knock: a port that
HOST.json lists but the namespace lacks is shown as absent beside the
others (a problem, not an unreadable host), and each 802.1X client shows
its MAC, the EAP identity it gave, its authenticator state, its session
time (only when it has a session) and how often it failed."""

import pytest

import configs
from configs import LOCAL
from radius_fixtures import (RadiusServer, WiredClient, authenticator_profile, client_mac, dot1x_config,
                             lab_servers, open_profile, port_status, radius_lab)
from topology import wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
USERS = {"alice": "wonderland", "bob": "builder"}


def status_run(ap):
    run = ap.ethcfg("status", "--host", ap.host_file, "--json")
    assert run.doc is not None, run.describe()
    return run


@pytest.mark.parametrize("gone", ["eth1", "eth0"])
def test_an_absent_port_is_shown_absent_and_the_others_as_they_are(access_point, gone):
    ap = access_point(ports=2)
    run = ap.apply(ap.config(configs.bridged((LOCAL, LOCAL), lldp={"enable": True})))
    assert run.status == 0, run.describe()
    # Taken out of the namespace's view by hand: renamed.
    ap.ns.ip("link", "set", gone, "down")
    ap.ns.ip("link", "set", gone, "name", "away0")

    run = status_run(ap)
    assert run.returncode == 1, run.describe()
    doc = run.doc
    stays = "eth0" if gone == "eth1" else "eth1"
    assert port_status(doc, gone)["present"] is False
    kept = port_status(doc, stays)
    assert (kept["present"], kept["bridge"], kept["admin_up"]) == (True, "br-lan", True), kept
    assert any(gone in p and "not in this network namespace" in p for p in doc["problems"]), doc["problems"]
    # lldpd still runs for the port that is there, and is reported so.
    daemons = {d["name"]: d for d in doc["daemons"]}
    assert daemons["lldpd"]["running"] and daemons["lldpd"]["wanted"], daemons

    table = ap.ethcfg("status", "--host", ap.host_file)
    assert table.returncode == 1, table.describe()
    rows = {line.split()[0]: line for line in table.stdout.splitlines() if line.strip().startswith("eth")}
    assert rows[gone].split()[1] == "absent" and "br-lan" in rows[stays], table.stdout


def test_each_client_shows_identity_state_session_time_and_failures(access_point):
    ap = radius_lab(access_point, 3, AP_IP, SERVER_IP)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    doc = dot1x_config([10, 20, 20], [open_profile(10), authenticator_profile(20)],
                       lab_servers(SERVER_IP))
    run = ap.apply(ap.config(doc))
    assert run.status == 0, run.describe()

    good = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
    bad = WiredClient(ap.topology, ap.peers[2], "p0", "bob", "not-his-password")
    assert wait_until(good.authorized, 30), good.status()
    assert wait_until(lambda: bad.status().get("EAP state") == "FAILURE", 30), bad.status()
    good_mac, bad_mac = client_mac(ap.peers[1]), client_mac(ap.peers[2])

    def clients(doc, port):
        return {c["mac"]: c for c in port_status(doc, port)["dot1x"]["clients"]}

    # A refused supplicant comes and goes in hostapd's list as it retries
    # (hostapd drops it a few seconds after each failure): both clients
    # are read from one status that shows them.
    seen = {}

    def both_listed():
        doc = status_run(ap).doc
        seen["eth1"], seen["eth2"] = clients(doc, "eth1"), clients(doc, "eth2")
        return good_mac in seen["eth1"] and bad_mac in seen["eth2"]

    assert wait_until(both_listed, 30), seen
    alice = seen["eth1"][good_mac]
    assert (alice["authorized"], alice["identity"], alice["state"]) == (True, "alice", "authenticated"), alice
    assert alice["session_seconds"] is not None and alice["session_seconds"] >= 0, alice
    assert alice["failures"] == 0, alice
    bob = seen["eth2"][bad_mac]
    assert (bob["authorized"], bob["identity"]) == (False, "bob"), bob
    assert bob["state"] != "authenticated" and bob["failures"] >= 1, bob
    # Refused, bob never had a session to time.
    assert bob["session_seconds"] is None, bob

    run = status_run(ap)
    assert run.returncode == 0, run.describe()
    rows = {}

    def table_lists_both():
        table = ap.ethcfg("status", "--host", ap.host_file)
        lines = table.stdout.splitlines()
        rows["table"] = table.stdout
        if "802.1X clients" not in lines:
            return False
        for who, mac in (("alice", good_mac), ("bob", bad_mac)):
            found = [line.split() for line in lines if mac in line and who in line]
            if not found:
                return False
            rows[who] = found[0]
        return True

    assert wait_until(table_lists_both, 30), rows.get("table")
    row = rows["alice"]
    assert row[:5] == ["eth1", good_mac, "alice", "authenticated", "yes"], row
    row = rows["bob"]
    assert row[0] == "eth2" and row[4:6] == ["no", "-"] and int(row[-1]) >= 1, row
