"""A RADIUS server is known by its name, not only by its CA: a supplicant
port given HOST.json server_name talks only to a server whose certificate
carries it, and a RadSec upstream's certificate must name the upstream.
The servers' certificates here are issued to radius.test."""


import pytest

import readers
from radius_fixtures import (FreeRadius, UpstreamAuthenticator, WiredClient, aaa_profile, authorized_stations,
                             dot1x_config, make_certificate, open_profile, port_status, status)
from test_radius_proxy import client_certificate, proxy_log, proxy_profile
from topology import wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
BASE_MAC_ID = "02005e100001"  # the fixture's base MAC as the plug-in writes it for mode 0
USERS = {"dave": "proxy-pass-1"}


def supplicant_profile(profile_id):
    return {"id": profile_id, "auth_role": 4, "type": 0, "untag_id": 1, "vlan_members": "1",
            "access_network_type": 0, "role_supplicant": {"mode": 0}}


@pytest.mark.parametrize("server_name, accepted, shown", [
    (None, True, "server's name not checked"),
    ("radius.test", True, None),
    ("other.test", False, None),
], ids=["no-name", "its-name", "another-name"])
def test_a_supplicant_checks_the_servers_name(topology, access_point, server_name, accepted, shown):
    # The upstream switch's certificate comes from the CA HOST.json names
    # (it is its own CA) and is issued to radius.test.
    ca, _ = make_certificate(topology.subdir("upstream"))
    keys = {"ca_cert": ca, **({"server_name": server_name} if server_name else {})}
    ap = access_point(ports=2, **keys)
    upstream = UpstreamAuthenticator(ap.topology, ap.peers[0], "p0", {BASE_MAC_ID: BASE_MAC_ID})
    doc = {"aaa_profiles": [], "eth_ports": [{"profile_id": 5, "state": 1}, {"profile_id": 10, "state": 1}],
           "eth_profiles": [supplicant_profile(5), open_profile(10)]}
    run = ap.apply(ap.config(doc))
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()

    def supplicant():
        return port_status(status(ap), "eth0")["dot1x"]["supplicant"]

    if accepted:
        assert wait_until(lambda: supplicant()["authorized"], 30), supplicant()
        assert authorized_stations(ap.peers[0], upstream.ctrl) != []
    else:
        assert wait_until(lambda: supplicant()["eap_state"] == "FAILURE", 30), supplicant()
        assert not supplicant()["authorized"]
        assert authorized_stations(ap.peers[0], upstream.ctrl) == []
    assert supplicant()["server_name_checked"] is (server_name is not None)
    table = ap.ethcfg("status", "--host", ap.host_file)
    line = next(l for l in table.stdout.splitlines() if l.strip().startswith("eth0"))
    assert ("server's name not checked" in line) is (shown is not None), line


@pytest.mark.parametrize("server_name, accepted", [
    (None, False),           # its address is not in its certificate
    ("other.test", False),   # another name from the right CA
    ("radius.test", True),
], ids=["address", "another-name", "its-name"])
def test_a_radsec_upstream_must_be_named_by_its_certificate(access_point, server_name, accepted):
    ap = access_point(ports=2, nas_ip=AP_IP)
    folder = ap.topology.subdir("pki")
    ap.topology.bridge(ap.ns, "br-lan", f"{AP_IP}/24")
    ap.topology.address(ap.peers[0], "p0", f"{SERVER_IP}/24")
    ap.topology.address(ap.peers[1], "p0", "198.18.1.11/24")
    ca, cert, key = client_certificate(folder)
    server = FreeRadius(ap.topology, ap.peers[0], [], users=USERS, radsec_ca=ca)
    upstream = {"addr": SERVER_IP, "transport": "tls", "port": 2083, "ca_cert": server.cert,
                "client_cert": cert, "client_key": key, "secret": "radsec"}
    if server_name:
        upstream["server_name"] = server_name
    ap.host["radius_proxy"] = {"upstreams": [upstream]}
    ap.write_json("host.json", ap.host)
    doc = dot1x_config([10, 20], [open_profile(10), proxy_profile(20)],
                       [aaa_profile("lab-auth", ("198.18.1.99", 1812, "unused")),
                        aaa_profile("lab-acct", ("198.18.1.99", 1813, "unused"))])
    run = ap.apply(ap.config(doc))
    assert run.status == 0, run.describe()

    client = WiredClient(ap.topology, ap.peers[1], "p0", "dave", USERS["dave"])
    if accepted:
        assert wait_until(client.authorized, 40), (client.status(), proxy_log(ap))
        assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10)
    else:
        assert not wait_until(client.authorized, 15), client.status()
        assert not readers.ping(ap.peers[1], SERVER_IP, count=2)
        assert "Login OK" not in server.log()
