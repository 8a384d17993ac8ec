"""Tunnel bridges that lead to a controller: HOST.json `tunnels` makes a
VXLAN or GRETAP interface in the bridge a tunnelled port is put on. Seen
from a client behind that port: its pings reach a host in the controller's
bridge, full-size frames included; moving the tunnel id to another slot
moves the traffic to the other tunnel; drift by hand is repaired; down
removes the tunnels.

The controller is a namespace reached over an underlay veth (up0); each of
its tunnels ends in a bridge of its own with one server namespace behind
it, so a ping tells which tunnel carried it."""

import json
import re

import pytest

import configs
import readers
from access_point import is_lldp_turn_off
from radius_fixtures import (RadiusServer, WiredClient, authenticator_profile, dot1x_config, lab_servers,
                             open_profile, port_status, status)
from configs import LOCAL, TUNNEL
from topology import wait_until

AP_UNDERLAY, CTL_UNDERLAY = "198.18.100.1", "198.18.100.2"
CLIENT = "198.18.20.10/24"

# The controller's ends: bridge number on the access point -> HOST.json
# entry, the controller's interface arguments, and its server's address.
VXLAN_17 = {"type": "vxlan", "remote": CTL_UNDERLAY, "vni": 100}
VXLAN_18 = {"type": "vxlan", "remote": CTL_UNDERLAY, "vni": 200, "port": 4790}
GRETAP_18 = {"type": "gretap", "remote": CTL_UNDERLAY, "key": 7}
GRETAP_17 = {"type": "gretap", "remote": CTL_UNDERLAY, "key": 7}


def writes(run):
    """The run's platform writes, less the LLDP turn-off every apply of a
    configuration without LLDP makes (it changes nothing)."""
    return [call for call in run.writes() if not is_lldp_turn_off(call)]


def controller_args(entry):
    if entry["type"] == "vxlan":
        return ["type", "vxlan", "id", str(entry["vni"]), "remote", AP_UNDERLAY, "local", CTL_UNDERLAY,
                "dstport", str(entry.get("port", 4789))]
    key = ["key", str(entry["key"])] if "key" in entry else []
    return ["type", "gretap", "remote", AP_UNDERLAY, "local", CTL_UNDERLAY, *key]


def server_address(number):
    return f"198.18.20.{number - 16}"  # 17 -> .1, 18 -> .2


class Lab:
    """The access point (eth0 local, eth1 tunnelled), its underlay to the
    controller, and per tunnel the controller's end, bridge and server."""

    def __init__(self, topology, access_point, tunnels, underlay_mtu=1600, **host_keys):
        self.ap = access_point(ports=2, tunnels=tunnels, **host_keys)
        self.tunnels = tunnels
        self.ctl = topology.namespace("ctl")
        topology.link(self.ap.ns, self.ctl, "up0", "up0")
        for ns, address in ((self.ap.ns, AP_UNDERLAY), (self.ctl, CTL_UNDERLAY)):
            ns.ip("link", "set", "up0", "mtu", str(underlay_mtu))
            ns.ip("addr", "add", f"{address}/24", "dev", "up0")
        for number, entry in tunnels.items():
            number = int(number)
            tun, bridge = f"ctun{number}", f"cbr{number}"
            try:
                self.ctl.ip("link", "add", tun, *controller_args(entry))
            except AssertionError as err:
                if "Unknown device type" in str(err):
                    pytest.skip(f"this kernel has no {entry['type']} interfaces (CONFIG_NET_IPGRE for gretap)")
                raise
            self.ctl.ip("link", "set", tun, "mtu", "1500")
            topology.bridge(self.ctl, bridge)
            self.ctl.ip("link", "set", tun, "master", bridge, "up")
            server = topology.namespace(f"s{number}")
            topology.link(self.ctl, server, f"srv{number}", "p0")
            self.ctl.ip("link", "set", f"srv{number}", "master", bridge)
            server.ip("addr", "add", f"{server_address(number)}/24", "dev", "p0")
        self.client = self.ap.peers[1]
        self.client.ip("addr", "add", CLIENT, "dev", "p0")

    def config(self, slot, name="config.json"):
        """eth0 local; eth1 tunnelled, its tunnel id in slot `slot`."""
        ids = ["", "", ""]
        ids[slot] = configs.TUNNEL_ID
        return self.ap.config(configs.bridged((LOCAL, TUNNEL), tunnel_ids=ids), name)

    def reaches(self, number, size=56):
        """The client's ping with DF set, `size` bytes of payload, answered
        by the server behind the controller's end of tunnel `number`."""
        done = self.client.run(["ping", "-q", "-n", "-c", "1", "-W", "1", "-M", "do", "-s", str(size),
                                server_address(number)], timeout=15)
        return done.returncode == 0

    def link(self, name):
        return readers.links(self.ap.ns).get(name)

    def tunnel_details(self, name):
        """`ip -d -j link show NAME` on the access point: kind, MTU and the
        tunnel's own parameters as the kernel holds them."""
        found = json.loads(self.ap.ns.ip("-d", "-j", "link", "show", name))[0]
        info = found["linkinfo"]["info_data"]
        return {"kind": found["linkinfo"]["info_kind"], "mtu": found["mtu"], "master": found.get("master"),
                "up": "UP" in found["flags"], "vni": info.get("id"), "remote": info.get("remote"),
                "port": info.get("port"), "key": info.get("ikey")}


@pytest.fixture(name="lab")
def fixture_lab(topology, access_point):
    return lambda tunnels, **kw: Lab(topology, access_point, tunnels, **kw)


def test_an_8021x_port_in_a_tunnel_bridge_reaches_the_controller_once_authorized(lab):
    """eth0 open towards a RADIUS server on br-lan; eth1 an authenticator
    whose profile is tunnelled (slot 1): locked until its client passes."""
    lab = lab({"17": VXLAN_17}, nas_ip="198.18.1.1")
    ap = lab.ap
    ap.topology.bridge(ap.ns, "br-lan", "198.18.1.1/24")
    ap.topology.address(ap.peers[0], "p0", "198.18.1.2/24")
    RadiusServer(ap.topology, ap.peers[0], {"alice": "wonderland"}, "198.18.1.0/24")
    tunnelled = authenticator_profile(20, access_network_type=TUNNEL, tunnel_id=configs.TUNNEL_ID)
    doc = dot1x_config([10, 20], [open_profile(10), tunnelled], lab_servers("198.18.1.2"))
    doc["transaction"] = {"is_gateway_ap": 0, "tunnel_ids": ["", configs.TUNNEL_ID, ""]}
    run = ap.apply(ap.config(doc))
    assert (run.status, run.doc["commit_error"]) == (0, None), run.describe()
    port = port_status(status(ap), "eth1")
    assert (port["bridge"], port["dot1x"]["locked"]) == ("br-tun1", True), port
    assert not lab.reaches(17)

    client = WiredClient(ap.topology, lab.client, "p0", "alice", "wonderland")
    assert wait_until(client.authorized, 30), client.status()
    assert wait_until(lambda: lab.reaches(17, 1472), 10)
    doc = status(ap)
    assert port_status(doc, "eth1")["dot1x"]["authorized_clients"] != [], doc
    assert [t["ports"] for t in doc["tunnels"]] == [["eth1"]], doc


# (tunnel of bridge 17, underlay MTU, the tunnel's MTU, largest DF payload
# that crosses, a payload that does not or None).
CROSSING = [
    pytest.param(VXLAN_17, 1600, 1500, 1472, None, id="vxlan-full-frames"),
    pytest.param(GRETAP_17, 1600, 1500, 1472, None, id="gretap-full-frames"),
    pytest.param(VXLAN_17, 1500, 1450, 1422, 1472, id="vxlan-narrow-underlay"),
    pytest.param({"type": "gretap", "remote": CTL_UNDERLAY}, 1500, 1462, 1434, 1472, id="gretap-narrow-underlay"),
]


@pytest.mark.parametrize("entry,underlay,mtu,passes,blocked", CROSSING)
def test_a_tunnelled_client_reaches_the_controllers_bridge(lab, entry, underlay, mtu, passes, blocked):
    lab = lab({"17": entry}, underlay_mtu=underlay)
    run = lab.ap.apply(lab.config(slot=1))
    assert (run.status, run.changed, run.doc["commit_error"]) == (0, 1, None), run.describe()
    assert any(line.startswith("tunnel tun17 created") for line in run.doc["actions"]), run.describe()

    details = lab.tunnel_details("tun17")
    assert details["kind"] == entry["type"] and details["remote"] == CTL_UNDERLAY
    assert (details["mtu"], details["master"], details["up"]) == (mtu, "br-tun1", True)
    assert readers.bridge_ports(lab.ap.ns)["br-tun1"] == ["eth1", "tun17"]
    assert wait_until(lambda: lab.reaches(17), 10), run.describe()
    assert lab.reaches(17, passes)
    lowered = [n for n in run.doc["notices"] if "MTU is lowered" in n]
    if blocked is None:
        assert lowered == [], run.describe()
    else:
        assert not lab.reaches(17, blocked)
        assert len(lowered) == 1 and f"lowered to {mtu}" in lowered[0], run.describe()
        assert lab.link("br-tun1") and json.loads(lab.ap.ns.ip("-j", "link", "show", "br-tun1"))[0]["mtu"] == mtu
    # The local port is not in the tunnel.
    assert readers.bridge_ports(lab.ap.ns)["br-lan"] == ["eth0"]

    steady = lab.ap.apply(lab.config(slot=1))
    assert (steady.changed, writes(steady), steady.doc["actions"]) == (0, [], []), steady.describe()


# (the tunnels, the slot the id moves from and to): the port's traffic
# follows the id to the other bridge and tunnel.
MOVES = [
    pytest.param({"17": VXLAN_17, "18": VXLAN_18}, id="vxlan-to-vxlan"),
    pytest.param({"17": VXLAN_17, "18": GRETAP_18}, id="vxlan-to-gretap"),
]


@pytest.mark.parametrize("tunnels", MOVES)
def test_moving_the_tunnel_id_to_another_slot_moves_the_traffic(lab, tunnels):
    lab = lab(tunnels)
    assert lab.ap.apply(lab.config(slot=1)).status == 0
    assert wait_until(lambda: lab.reaches(17), 10)
    assert not lab.reaches(18)

    moved = lab.ap.apply(lab.config(slot=2, name="slot2.json"))
    assert (moved.status, moved.changed, moved.doc["commit_error"]) == (0, 1, None), moved.describe()
    assert "eth1 moved to br-tun2" in moved.doc["actions"], moved.describe()
    assert wait_until(lambda: lab.reaches(18), 10), moved.describe()
    assert not lab.reaches(17)
    # Both tunnels stay in their bridges while HOST.json names them.
    ports = readers.bridge_ports(lab.ap.ns)
    assert (ports["br-tun1"], ports["br-tun2"]) == (["tun17"], ["eth1", "tun18"])


def deleted(lab):
    lab.ap.ns.ip("link", "del", "tun17")


def out_of_bridge(lab):
    lab.ap.ns.ip("link", "set", "tun17", "nomaster")


def set_down(lab):
    lab.ap.ns.ip("link", "set", "tun17", "down")


def mtu_lowered(lab):
    lab.ap.ns.ip("link", "set", "tun17", "mtu", "1400")


def other_vni(lab):
    lab.ap.ns.ip("link", "del", "tun17")
    lab.ap.ns.ip("link", "add", "tun17", "type", "vxlan", "id", "999", "remote", CTL_UNDERLAY, "dstport", "4789")
    lab.ap.ns.ip("link", "set", "tun17", "master", "br-tun1", "up")


# What is done by hand, and what `ethcfg status` says of it meanwhile
# (None: nothing; status compares kind, parameters, bridge and state).
DRIFT = [
    pytest.param(deleted, "missing", id="deleted"),
    pytest.param(out_of_bridge, "not as HOST.json says", id="out-of-its-bridge"),
    pytest.param(set_down, "down", id="set-down"),
    pytest.param(mtu_lowered, None, id="mtu-lowered"),
    pytest.param(other_vni, "not as HOST.json says", id="other-vni"),
]


@pytest.mark.parametrize("drift,problem", DRIFT)
def test_a_tunnel_changed_by_hand_is_made_again_by_the_next_apply(lab, drift, problem):
    lab = lab({"17": VXLAN_17})
    cfg = lab.config(slot=1)
    assert lab.ap.apply(cfg).status == 0
    assert wait_until(lambda: lab.reaches(17), 10)
    drift(lab)
    assert not lab.reaches(17, 1472)
    seen = lab.ap.ethcfg("status", "--host", lab.ap.host_file, "--json")
    problems = [p for p in json.loads(seen.stdout)["problems"] if "tun17" in p]
    if problem is None:
        assert (seen.returncode, problems) == (0, []), seen.describe()
    else:
        assert seen.returncode == 1 and len(problems) == 1 and f": {problem}," in problems[0], seen.describe()

    run = lab.ap.apply(cfg)
    assert (run.status, run.changed, run.doc["commit_error"]) == (0, 1, None), run.describe()
    assert {c["fn"] for c in writes(run)} <= {"kvd_if_setAttachedBridge", "kvd_if_setVlanConfig"}, run.describe()
    assert {c["args"][0] for c in writes(run)} == {"eth1"}, run.describe()
    assert lab.tunnel_details("tun17") == {"kind": "vxlan", "mtu": 1500, "master": "br-tun1", "up": True,
                                           "vni": 100, "remote": CTL_UNDERLAY, "port": 4789, "key": None}
    assert wait_until(lambda: lab.reaches(17, 1472), 10), run.describe()
    again = lab.ap.apply(cfg)
    assert (again.changed, writes(again), again.doc["actions"]) == (0, [], []), again.describe()


def test_plan_status_down_and_an_entry_removed(lab):
    lab = lab({"17": VXLAN_17, "18": VXLAN_18})
    cfg = lab.config(slot=1)
    plan = lab.ap.ethcfg("plan", cfg, "--host", lab.ap.host_file, "--json")
    assert plan.doc is not None, plan.describe()
    assert "tunnel tun17 created (vxlan VNI 100 to 198.18.100.2, MTU 1500) in br-tun1" in plan.doc["actions"]
    assert lab.link("tun17") is None and lab.link("br-tun1") is None
    applied = lab.ap.apply(cfg)
    without_pids = [re.sub(r" \(pid \d+\)$", "", a) for a in applied.doc["actions"]]
    assert without_pids == plan.doc["actions"], (plan.describe(), applied.describe())

    status = lab.ap.ethcfg("status", "--host", lab.ap.host_file, "--json")
    tunnels = {t["name"]: t for t in json.loads(status.stdout)["tunnels"]}
    assert tunnels["tun17"] == {"name": "tun17", "bridge": "br-tun1", "type": "vxlan", "remote": CTL_UNDERLAY,
                                "vni": 100, "key": None, "present": True, "up": True, "as_configured": True,
                                "ports": ["eth1"]}, status.stdout
    # Bridge 18 exists on no port's account yet: its tunnel is not made.
    assert tunnels["tun18"]["present"] is False and tunnels["tun18"]["bridge"] == "br-tun2"
    text = lab.ap.ethcfg("status", "--host", lab.ap.host_file)
    assert "tun17" in text.stdout and "VNI 100" in text.stdout, text.stdout

    # The entry leaves HOST.json: the next apply removes its tunnel, and the
    # bridge stays a local one, with a notice.
    lab.ap.host = {**lab.ap.host, "tunnels": {"18": VXLAN_18}}
    lab.ap.write_json("host.json", lab.ap.host)
    gone = lab.ap.apply(cfg)
    assert "tunnel tun17 removed" in gone.doc["actions"], gone.describe()
    assert lab.link("tun17") is None and readers.bridge_ports(lab.ap.ns)["br-tun1"] == ["eth1"]
    assert any("br-tun1 (17) has no \"tunnels\" entry" in n for n in gone.doc["notices"]), gone.describe()
    assert not lab.reaches(17)

    lab.ap.host = {**lab.ap.host, "tunnels": {"17": VXLAN_17}}
    lab.ap.write_json("host.json", lab.ap.host)
    assert lab.ap.apply(cfg).changed == 1
    assert wait_until(lambda: lab.reaches(17), 10)
    down = lab.ap.ethcfg("down", "--host", lab.ap.host_file, "--json")
    assert down.returncode == 0, down.describe()
    assert "tunnel tun17 removed" in down.stdout, down.describe()
    assert lab.link("tun17") is None
    assert not lab.reaches(17)


@pytest.mark.parametrize("entry,mentions", [
    pytest.param({"type": "vxlan", "remote": AP_UNDERLAY, "vni": 5}, "is an address of this host", id="own-remote"),
    pytest.param({"type": "vxlan", "remote": CTL_UNDERLAY, "vni": 16777216}, "vni must be", id="vni-range"),
    pytest.param({"type": "gretap", "remote": CTL_UNDERLAY, "vni": 5}, "unknown key \"vni\"", id="gretap-vni"),
])
def test_an_unusable_entry_stops_apply_and_validate(lab, entry, mentions):
    lab = lab({"17": VXLAN_17})
    lab.ap.host = {**lab.ap.host, "tunnels": {"17": entry}}
    lab.ap.write_json("host.json", lab.ap.host)
    cfg = lab.config(slot=1)
    for command in ("apply", "validate"):
        run = lab.ap.ethcfg(command, cfg, "--host", lab.ap.host_file)
        assert run.returncode == 2 and mentions in run.stderr and "\"tunnels\".\"17\"" in run.stderr, run.describe()
    assert lab.link("tun17") is None and lab.link("br-tun1") is None
