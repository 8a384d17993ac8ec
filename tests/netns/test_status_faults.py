"""What `ethcfg status`, `down`, `plan` and `apply` tell a user about a host
that is not what it seems: a host brought down on purpose is down, not
broken; an 802.1X port whose hostapd cannot reach a RADIUS server is a
problem, though every daemon runs; a down without the right to act says so
once and stops nothing; a port entry beyond the host's ports is named."""

import pytest

import configs
from configs import LOCAL
from radius_fixtures import (RadiusServer, WiredClient, authenticator_profile, dot1x_config, lab_servers,
                             open_profile, radius_lab)
from test_plan_host import no_net_admin
from topology import wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
USERS = {"alice": "wonderland"}


def status_run(ap, *extra):
    run = ap.ethcfg("status", "--host", ap.host_file, *extra)
    assert run.returncode in (0, 1), run.describe()
    return run


def lab_config(ap):
    """Port 0 open towards the RADIUS server, the others authenticators,
    LLDP on: every daemon the backend runs for 802.1X and LLDP."""
    ports = [10] + [20] * (len(ap.ports) - 1)
    doc = dot1x_config(ports, [open_profile(10), authenticator_profile(20)], lab_servers(SERVER_IP))
    doc["lldp"] = {"enable": True}
    return ap.config(doc)


def test_status_after_down_says_the_host_is_down_and_exits_0(access_point):
    ap = radius_lab(access_point, 3, AP_IP, SERVER_IP)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    config = lab_config(ap)
    assert ap.apply(config).status == 0
    running = status_run(ap, "--json").doc
    assert running["down"] is False and {d["name"] for d in running["daemons"] if d["running"]} >= {
        "hostapd", "eth-portauth", "lldpd"}, running

    assert ap.down().returncode == 0
    assert wait_until(lambda: ap.daemons() == {}, 5), ap.daemons()
    doc = status_run(ap, "--json")
    assert doc.returncode == 0, doc.describe()
    assert (doc.doc["down"], doc.doc["problems"], doc.doc["daemons"]) == (True, [], []), doc.describe()
    # The ports stay closed while the host is down.
    assert [p["dot1x"]["locked"] for p in doc.doc["ports"][1:]] == [True, True], doc.doc["ports"]
    table = status_run(ap)
    assert table.returncode == 0 and "The host is down (ethcfg down)" in table.stdout, table.describe()

    # The next apply brings it up: no longer down, and its daemons count again.
    assert ap.apply(config).status == 0
    again = status_run(ap, "--json").doc
    assert again["down"] is False and any(d["name"] == "hostapd" and d["running"] for d in again["daemons"])


def nas_ip_not_on_the_host(access_point):
    """hostapd is to send its RADIUS requests from an address the host does
    not have: its RADIUS client cannot bind."""
    ap = access_point(ports=2, nas_ip="198.18.1.99")
    ap.topology.bridge(ap.ns, "br-lan", f"{AP_IP}/24")
    ap.topology.address(ap.peers[0], "p0", f"{SERVER_IP}/24")
    ap.topology.address(ap.peers[1], "p0", "198.18.1.11/24")
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    return ap


def no_server_listens(access_point):
    """The server's address is there, but no RADIUS server: requests go
    unanswered."""
    return radius_lab(access_point, 2, AP_IP, SERVER_IP)


@pytest.mark.parametrize("lab,says", [
    pytest.param(nas_ip_not_on_the_host,
                 "eth1: hostapd's RADIUS client could not bind its socket (Cannot assign requested address)",
                 id="radius-socket-not-bound"),
    pytest.param(no_server_listens, f"eth1: RADIUS server {SERVER_IP}:1812 answered none of",
                 id="radius-server-silent"),
])
def test_a_radius_fault_that_keeps_clients_out_is_a_problem(access_point, lab, says):
    ap = lab(access_point)
    assert ap.apply(lab_config(ap)).status == 0
    # A client with the right password knocks once hostapd serves the port.
    client = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
    seen = {}

    def reported():
        seen["run"] = status_run(ap, "--json")
        return any(p.startswith(says) for p in seen["run"].doc["problems"])

    assert wait_until(reported, 60), seen["run"].describe()
    assert seen["run"].returncode == 1
    assert not client.authorized(), client.status()
    # Every daemon runs: the fault is the only thing wrong.
    assert all(d["running"] for d in seen["run"].doc["daemons"] if d["wanted"]), seen["run"].doc["daemons"]
    table = status_run(ap)
    assert table.returncode == 1 and says in table.stdout, table.describe()


def test_down_without_the_right_says_so_once_and_stops_nothing(access_point):
    ap = access_point(ports=2)
    assert ap.apply(ap.config(configs.bridged((LOCAL, LOCAL), lldp={"enable": True}))).status == 0
    before = ap.daemons()
    assert "lldpd" in before, before

    done = no_net_admin(ap, "down", "--host", ap.host_file)
    assert done.returncode == 2, (done.stdout, done.stderr)
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and "CAP_NET_ADMIN" in lines[0], done.stderr
    assert "Operation not permitted" not in done.stdout + done.stderr
    assert ap.daemons() == before


def test_a_port_entry_beyond_the_hosts_ports_is_a_notice_of_plan_and_apply(access_point):
    ap = access_point(ports=2)
    config = ap.config(configs.bridged((LOCAL, LOCAL, LOCAL)))
    notice = "eth_ports: 3 entries for 2 ports: entries from eth_ports[2] on are not applied"
    plan = ap.ethcfg("plan", config, "--host", ap.host_file, "--json")
    assert plan.returncode == 0 and notice in plan.doc["notices"], plan.describe()
    text = ap.plan(config)
    assert text.returncode == 0 and notice in text.stdout, text.describe()
    applied = ap.apply(config)
    assert applied.returncode == 0 and notice in applied.doc["notices"], applied.describe()
    # Two entries for two ports: nothing to say.
    fits = ap.apply(ap.config(configs.bridged((LOCAL, LOCAL)), "fits.json"))
    assert fits.returncode == 0 and not any("eth_ports" in n for n in fits.doc["notices"]), fits.describe()
