"""An authenticator port against FreeRADIUS, the server operators run: a
PEAP/MSCHAPv2 login passes through a per-client port, a wrong password
does not, and the accounting start lands in the server's detail file."""

import readers
from radius_fixtures import (RADIUS_SECRET, FreeRadius, WiredClient, authenticator_profile, client_mac,
                             dot1x_config, lab_servers, open_profile, radius_lab)
from topology import wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
USERS = {"carol": "s3cret-pass"}


def test_a_peap_login_checked_by_freeradius_opens_the_port_for_that_client_only(access_point):
    ap = radius_lab(access_point, 3, AP_IP, SERVER_IP)
    server = FreeRadius(ap.topology, ap.peers[0], [("198.18.1.0/24", RADIUS_SECRET)], users=USERS)
    doc = dot1x_config([10, 20, 20], [open_profile(10), authenticator_profile(20, nas_id_type=1,
                                                                              user_defined_nas_id="fr-nas")],
                       lab_servers(SERVER_IP))
    run = ap.apply(ap.config(doc))
    assert run.status == 0, run.describe()

    good = WiredClient(ap.topology, ap.peers[1], "p0", "carol", USERS["carol"])
    bad = WiredClient(ap.topology, ap.peers[2], "p0", "carol", "wrong")
    assert wait_until(good.authorized, 30), good.status()
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10)
    assert wait_until(lambda: bad.status().get("EAP state") == "FAILURE", 30), bad.status()
    assert not readers.ping(ap.peers[2], SERVER_IP, count=2)
    assert "Login OK: [carol" in server.log() and "Login incorrect" in server.log()

    mac = client_mac(ap.peers[1])

    def start_record():
        return [r for r in server.accounting()
                if r.get("Acct-Status-Type") == "Start" and r.get("Calling-Station-Id", "").lower().replace("-", ":") == mac]

    assert wait_until(start_record, 15), server.accounting()
    assert start_record()[0]["NAS-Identifier"] == "fr-nas"
