"""The access point's uplink logs in to the switch above it: a port with
802.1X role 4 runs wpa_supplicant with the identity and password the
plug-in set (from the base MAC, or configured), and `ethcfg status` shows
whether the switch authorized it."""

import os

import pytest

from radius_fixtures import UpstreamAuthenticator, authorized_stations, client_mac, port_status, status
from topology import wait_until

BASE_MAC_ID = "02005e100001"  # the fixture's base MAC as the plug-in writes it for mode 0
UPLINK_USER, UPLINK_PASSWORD = "ap-branch-12@lab.example", "Uplink-Pass-0b9d"
# The switch's user file cannot hold a quote or a line end in a name; the
# writers' own test covers those. The password may hold anything.
HOSTILE_USER, HOSTILE_PASSWORD = "ap}{#x=1\\ \u00e9", 'p"w}\nnetwork={\n#\\'

USERS = {BASE_MAC_ID: BASE_MAC_ID, UPLINK_USER: UPLINK_PASSWORD, HOSTILE_USER: HOSTILE_PASSWORD}


def uplink_config(supplicant):
    return {"eth_ports": [{"profile_id": 5, "state": 1}, {"profile_id": 6, "state": 1}],
            "eth_profiles": [
                {"id": 5, "auth_role": 4, "type": 0, "untag_id": 1, "vlan_members": "1",
                 "access_network_type": 0, "role_supplicant": supplicant},
                {"id": 6, "type": 0, "untag_id": 1, "vlan_members": "1", "access_network_type": 0}]}


CASES = [
    pytest.param({"mode": 0}, True, id="mode0-base-mac"),
    pytest.param({"mode": 1, "user": UPLINK_USER, "password": UPLINK_PASSWORD}, True, id="mode1-configured"),
    pytest.param({"mode": 1, "user": HOSTILE_USER, "password": HOSTILE_PASSWORD}, True, id="mode1-hostile"),
    pytest.param({"mode": 1, "user": UPLINK_USER, "password": "wrong"}, False, id="mode1-wrong-password"),
]


@pytest.mark.parametrize("supplicant,accepted", CASES)
def test_the_uplink_authenticates_with_the_credentials_the_plugin_set(access_point, supplicant, accepted):
    ap = access_point(ports=2)
    upstream = UpstreamAuthenticator(ap.topology, ap.peers[0], "p0", USERS)
    run = ap.apply(ap.config(uplink_config(supplicant)))
    assert (run.status, run.changed) == (0, 1), run.describe()
    assert len(ap.daemons().get("wpa_supplicant", [])) == 1
    conf = os.path.join(ap.state_dir, "wpa_supplicant-eth0.conf")
    assert oct(os.stat(conf).st_mode & 0o777) == "0o600"

    def supplicant_state():
        return port_status(status(ap), "eth0")["dot1x"]["supplicant"]

    if accepted:
        assert wait_until(lambda: supplicant_state()["authorized"], 30), supplicant_state()
        assert authorized_stations(ap.peers[0], upstream.ctrl) == [client_mac(ap.ns, "eth0")]
        state = supplicant_state()
        assert (state["pae_state"], state["eap_state"]) == ("AUTHENTICATED", "SUCCESS")
        assert "25" in state["eap_method"]  # PEAP
    else:
        assert wait_until(lambda: supplicant_state()["eap_state"] == "FAILURE", 30), supplicant_state()
        assert not supplicant_state()["authorized"]
        assert authorized_stations(ap.peers[0], upstream.ctrl) == []
    table = ap.ethcfg("status", "--host", ap.host_file)
    assert table.returncode == 0, table.describe()
    line = next(l for l in table.stdout.splitlines() if l.strip().startswith("eth0"))
    assert "supplicant" in line and ("Authorized (" if accepted else "Unauthorized (") in line, line
    doc = status(ap)
    daemon = [d for d in doc["daemons"] if d["name"] == "wpa_supplicant"]
    assert daemon == [{"name": "wpa_supplicant", "port": "eth0", "pid": ap.daemons()["wpa_supplicant"][0],
                       "running": True, "wanted": True}]
    # The password is in the 0600 file only, never in a process's view.
    pid = ap.daemons()["wpa_supplicant"][0]
    secret = (supplicant.get("password") or BASE_MAC_ID).encode()
    for part in ("cmdline", "environ"):
        with open(f"/proc/{pid}/{part}", "rb") as f:
            assert secret not in f.read()


def test_down_stops_the_supplicant_and_status_says_so(access_point):
    ap = access_point(ports=2)
    UpstreamAuthenticator(ap.topology, ap.peers[0], "p0", USERS)
    assert ap.apply(ap.config(uplink_config({"mode": 0}))).status == 0
    assert ap.down().returncode == 0
    assert "wpa_supplicant" not in ap.daemons()
    # A host brought down on purpose is down, not broken.
    doc = status(ap, expect_problems=False)
    assert doc["down"] is True
    assert not any("wpa_supplicant" in p for p in doc["problems"]), doc["problems"]
    assert [d for d in doc["daemons"] if d["name"] == "wpa_supplicant"] == []
    assert port_status(doc, "eth0")["dot1x"]["supplicant"]["answered"] is False
    # The next apply starts it again.
    run = ap.apply(ap.config(uplink_config({"mode": 0})))
    assert run.status == 0 and len(ap.daemons().get("wpa_supplicant", [])) == 1
