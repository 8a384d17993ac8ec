"""What the RADIUS servers see of an authenticator port: the NAS-Identifier
the plug-in configured (the text, or the MAC form with each delimiter),
hostile text carried exactly or refused, requests from the host's nas_ip,
an Accounting-Request start after a client is authorized, and failover
to the second authentication server when the first does not answer."""

import pytest

import readers
from radius_fixtures import (ACCESS_REQUEST, ACCOUNTING_REQUEST, ACCT_START, ACCT_STATUS_TYPE, NAS_IDENTIFIER,
                             NAS_IP_ADDRESS, RADIUS_SECRET, USER_NAME, RadiusRecorder, RadiusServer, WiredClient,
                             aaa_profile, authenticator_profile, dot1x_config, open_profile, radius_lab)
from topology import wait_until

AP_IP, SERVER_IP, SILENT_IP = "198.18.1.1", "198.18.1.2", "198.18.1.3"
BASE_MAC = "02:00:5e:10:00:01"  # the access point fixture's base_mac
USERS = {"alice": "wonderland"}


def lab(access_point):
    return radius_lab(access_point, 2, AP_IP, SERVER_IP)


def config(auth_servers, acct_servers, **fields):
    return dot1x_config([10, 20], [open_profile(10), authenticator_profile(20, **fields)],
                        [aaa_profile("lab-auth", *auth_servers), aaa_profile("lab-acct", *acct_servers)])


NAS_IDS = [
    pytest.param({"nas_id_type": 1, "user_defined_nas_id": "office-2f-ap07"}, "office-2f-ap07", id="text"),
    pytest.param({"nas_id_type": 0, "nas_id_delimiter": 0}, "02:00:5E:10:00:01", id="mac-colon"),
    pytest.param({"nas_id_type": 0, "nas_id_delimiter": 1}, "02-00-5E-10-00-01", id="mac-hyphen"),
    # Hostile but printable: carried exactly, nothing added to hostapd's file.
    pytest.param({"nas_id_type": 1, "user_defined_nas_id": 'a"b\\c}d#e=f'}, 'a"b\\c}d#e=f', id="quote-brace-hash"),
    pytest.param({"nas_id_type": 1, "user_defined_nas_id": "T\u00fcr-\u20ac"}, "T\u00fcr-\u20ac", id="utf8"),
    # The plug-in keeps 79 characters of a longer text.
    pytest.param({"nas_id_type": 1, "user_defined_nas_id": "n" * 255}, "n" * 79, id="long"),
]


@pytest.mark.parametrize("fields,expected", NAS_IDS)
def test_the_configured_nas_identifier_arrives_in_the_access_request(access_point, fields, expected):
    ap = lab(access_point)
    recorder = RadiusRecorder(ap.peers[0], SERVER_IP, 1812)
    try:
        run = ap.apply(ap.config(config([(SERVER_IP, 1812, RADIUS_SECRET)], [], **fields)))
        assert run.status == 0, run.describe()
        WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
        assert wait_until(lambda: recorder.seen(ACCESS_REQUEST), 20), "no Access-Request arrived"
        request = dict(recorder.seen(ACCESS_REQUEST)[0])
        assert request[NAS_IDENTIFIER].decode() == expected
        assert request[NAS_IP_ADDRESS] == bytes([198, 18, 1, 1])
        assert request[USER_NAME] == b"alice"
        # Only the one configured server was asked.
        with open(f"{ap.state_dir}/hostapd-eth1.conf", encoding="utf-8") as f:
            assert sum(line.startswith("auth_server_addr=") for line in f) == 1
    finally:
        recorder.close()


def test_an_accounting_start_reaches_the_accounting_server(access_point):
    ap = lab(access_point)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24", acct_port=0)
    recorder = RadiusRecorder(ap.peers[0], SERVER_IP, 1813)
    try:
        doc = config([(SERVER_IP, 1812, RADIUS_SECRET)], [(SERVER_IP, 1813, RADIUS_SECRET)],
                     nas_id_type=1, user_defined_nas_id="acct-nas")
        assert ap.apply(ap.config(doc)).status == 0
        client = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
        assert wait_until(client.authorized, 30), client.status()

        def starts():
            return [dict(a) for a in recorder.seen(ACCOUNTING_REQUEST)
                    if dict(a).get(ACCT_STATUS_TYPE) == ACCT_START.to_bytes(4, "big")]

        assert wait_until(starts, 15), recorder.seen()
        start = starts()[0]
        assert start[USER_NAME] == b"alice"
        assert start[NAS_IDENTIFIER] == b"acct-nas"
    finally:
        recorder.close()


def test_the_second_server_answers_when_the_first_is_silent(access_point):
    ap = lab(access_point)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    # Nobody holds the first address: hostapd's requests go unanswered.
    doc = config([(SILENT_IP, 1812, RADIUS_SECRET), (SERVER_IP, 1812, RADIUS_SECRET)], [])
    assert ap.apply(ap.config(doc)).status == 0
    client = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
    # hostapd retransmits to the first server a few times before it fails
    # over; the supplicant's own retries keep the exchange going meanwhile.
    assert wait_until(client.authorized, 120, interval=1), client.status()
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10)
