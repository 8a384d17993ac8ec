"""`ethcfg status` beyond 802.1X: each port's link and bridge as the kernel
has them, the LLDP neighbour the access point's lldpd learned, and the
daemons with whether each runs; the same facts in the table and in JSON.
It only reads: nothing on the host changes."""

import configs
import readers
from configs import LOCAL, SECOND
from radius_fixtures import port_status, send_lldp, status
from topology import wait_until


def test_status_shows_links_bridges_lldp_neighbours_and_daemons(access_point):
    ap = access_point(ports=3)
    lldp = {"enable": True, "interval": 1, "holdtime": 3}
    run = ap.apply(ap.config(configs.bridged((LOCAL, SECOND, LOCAL), states=[1, 1, 0], lldp=lldp)))
    assert run.status == 0, run.describe()
    peer_mac = readers.links(ap.peers[0])["p0"].mac

    # A switch behind eth0 announces itself (the harness's peers only listen).
    def eth0_neighbors():
        send_lldp(ap.peers[0], "p0", "lab-switch", "Gi0/7")
        return port_status(status(ap), "eth0")["lldp_neighbors"]

    assert wait_until(eth0_neighbors, 20, interval=0.5)
    before = readers.link_settings(ap.ns)
    doc = status(ap)
    eth0, eth1, eth2 = (port_status(doc, p) for p in ("eth0", "eth1", "eth2"))
    assert (eth0["admin_up"], eth0["carrier"], eth0["bridge"]) == (True, True, "br-lan")
    assert eth1["bridge"] == "br-guest"
    assert (eth2["admin_up"], eth2["carrier"]) == (False, False)
    assert eth0["lldp_neighbors"] == [
        {"chassis_id": peer_mac, "chassis_name": "lab-switch", "port_id": "Gi0/7", "port_descr": ""}]
    assert eth1["lldp_neighbors"] == [] and eth2["lldp_neighbors"] == []
    assert all(p["dot1x"] == {"role": 0, "role_name": "open"} for p in doc["ports"])
    daemons = {d["name"]: d for d in doc["daemons"]}
    assert daemons["lldpd"]["running"] and daemons["lldpd"]["wanted"]
    assert daemons["lldpd"]["pid"] in ap.daemons()["lldpd"]
    assert not any(d["name"] in ("hostapd", "eth-portauth", "wpa_supplicant") for d in doc["daemons"])

    table = ap.ethcfg("status", "--host", ap.host_file)
    assert table.returncode == 0, table.describe()
    rows = {line.split()[0]: line for line in table.stdout.splitlines() if line.strip().startswith("eth")}
    assert "up, carrier" in rows["eth0"] and "br-lan" in rows["eth0"] and "lab-switch port Gi0/7" in rows["eth0"]
    assert "br-guest" in rows["eth1"] and rows["eth2"].split()[1] == "down"
    assert any(line.split()[:1] == ["lldpd"] and "running" in line for line in table.stdout.splitlines())
    # Read only: the kernel's links and the store are as they were.
    assert readers.link_settings(ap.ns) == before


def test_status_of_a_host_file_that_cannot_be_opened_exits_2(access_point):
    # A port the namespace lacks no longer makes the host unreadable (status
    # shows it absent, test_status_clients.py); a file that names no ports does.
    ap = access_point(ports=1)
    bad = ap.write_json("bad-host.json", {"state_dir": ap.state_dir, "ports": []})
    run = ap.ethcfg("status", "--host", bad)
    assert run.returncode == 2 and "bad-host.json" in run.stderr, run.describe()
