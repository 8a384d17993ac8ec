"""The authorizer believes the kernel, not its memory of a port: a MAC-bypass
port moved to another bridge learns nothing from a new device's LLDP frame
(also once the authorizer is gone), an authorized client's entry stays
where it is whatever another port sends, and a hostapd that stops
answering closes every port within the bound platform/linux/README.md states
(and the authorizer then waits for it without spinning), while a silent
MAC-bypass RADIUS server holds nothing up. Checked as a
peer sees it (pings) and as the kernel holds it (the port's flags, its
bridge's option and the forwarding entries)."""

import functools
import json
import os
import signal
import socket
import struct
import time

import pytest

import readers
from radius_fixtures import (RADIUS_SECRET, FreeRadius, RadiusServer, WiredClient, aaa_profile,
                             authenticator_profile, client_mac, dot1x_config, lab_servers, open_profile, radius_lab,
                             recorded_pid, send_lldp)
from test_dot1x_authorizer import Pinger, hub_behind
from topology import Topology, wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
SILENT_IP = "198.18.1.99"  # no host: a RADIUS server that never answers
USERS = {"alice": "wonderland", "bob": "builder", "carol": "christmas"}
NEW_MAC = "02:42:c6:12:00:99"
# What platform/linux/README.md states: every port closed within this of hostapd
# stopping or dying.
HOSTAPD_LOSS_BOUND = 1.0

IFLA_PROTINFO, BRPORT_LEARNING, BRPORT_LOCKED, BRPORT_MAB = 12, 8, 39, 40
NDA_LLADDR, NDA_FLAGS_EXT = 2, 15


def _dump(ns, kind, body):
    """The messages of one rtnetlink dump in ns: [(type, payload)]."""
    with ns.inside():
        sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
    found = []
    with sock:
        sock.settimeout(5)
        sock.send(struct.pack("=IHHII", 16 + len(body), kind, 0x301, 1, 0) + body)  # request, dump
        while True:
            data, pos = sock.recv(65536), 0
            while pos + 16 <= len(data):
                length, msg_type = struct.unpack_from("=IH", data, pos)
                if msg_type in (2, 3) or length < 16:  # NLMSG_ERROR, NLMSG_DONE
                    return found
                found.append((msg_type, data[pos + 16:pos + length]))
                pos += (length + 3) & ~3


def _attributes(data):
    """{type: payload} of a run of rtnetlink attributes."""
    out, pos = {}, 0
    while pos + 4 <= len(data):
        length, kind = struct.unpack_from("=HH", data, pos)
        if length < 4:
            break
        out[kind & 0x3fff] = data[pos + 4:pos + length]
        pos += (length + 3) & ~3
    return out


def ifindex(ns, port):
    return json.loads(ns.ip("-j", "link", "show", port))[0]["ifindex"]


def port_flags(ns, port):
    """{"learning", "locked", "mab"} of a bridge port as the kernel reports
    them (an AF_BRIDGE link dump; iproute2 here does not print mab)."""
    index, names = ifindex(ns, port), {BRPORT_LEARNING: "learning", BRPORT_LOCKED: "locked", BRPORT_MAB: "mab"}
    for _, payload in _dump(ns, 18, struct.pack("=BBHiII", socket.AF_BRIDGE, 0, 0, 0, 0, 0)):  # RTM_GETLINK
        if struct.unpack_from("=i", payload, 4)[0] == index:
            info = _attributes(_attributes(payload[16:]).get(IFLA_PROTINFO, b""))
            return {name: info[kind][0] != 0 for kind, name in names.items() if kind in info}
    return {}


@functools.cache
def kernel_has_mab():
    """Whether the kernel's bridge knows MAC authentication bypass (the
    port flag IFLA_BRPORT_MAB, Linux 6.2): a kernel that has it reports the
    flag of every bridge port."""
    topo = Topology()
    try:
        ns = topo.namespace("probe")
        ns.ip("link", "add", "br0", "type", "bridge")
        ns.ip("link", "add", "probe0", "type", "veth", "peer", "name", "probe1")
        ns.ip("link", "set", "probe0", "master", "br0")
        return "mab" in port_flags(ns, "probe0")
    finally:
        topo.teardown()


def entries(ap, port):
    """{mac: {"static", "sticky", "locked"}} of the bridge's forwarding
    entries on port, but its own addresses (an AF_BRIDGE neighbour dump:
    iproute2 here does not print an entry's locked flag)."""
    index, found = ifindex(ap.ns, port), {}
    for _, payload in _dump(ap.ns, 30, struct.pack("=BBHiHBB", socket.AF_BRIDGE, 0, 0, 0, 0, 0, 0)):
        _, _, _, dev, state, flags, _ = struct.unpack_from("=BBHiHBB", payload)
        if dev != index or flags & 0x02 or state & 0x80:  # NTF_SELF, NUD_PERMANENT
            continue
        attrs = _attributes(payload[12:])
        if len(attrs.get(NDA_LLADDR, b"")) != 6:
            continue
        ext = struct.unpack("=I", attrs[NDA_FLAGS_EXT][:4])[0] if NDA_FLAGS_EXT in attrs else 0
        found[":".join(f"{b:02x}" for b in attrs[NDA_LLADDR])] = {
            "static": bool(state & 0x40), "sticky": bool(flags & 0x40), "locked": bool(ext & 0x02)}
    return found


def no_linklocal_learn(ap, bridge):
    return json.loads(ap.ns.ip("-d", "-j", "link", "show", bridge))[0]["linkinfo"]["info_data"].get(
        "no_linklocal_learn")


def forwarding(ap, port):
    """The MACs whose frames the bridge forwards from port: its entries but
    the locked ones MAC bypass learns (which forward nothing)."""
    return sorted(m for m, e in entries(ap, port).items() if not e["locked"])


def helper_log(ap):
    try:
        with open(os.path.join(ap.state_dir, "eth-portauth.log"), encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def debug(ap, port="eth1"):
    try:
        with open(os.path.join(ap.state_dir, "hostapd.log"), encoding="utf-8") as f:
            hostapd = f.read()[-3000:]
    except OSError:
        hostapd = ""
    return (f"hostapd: {hostapd}\nhelper: {helper_log(ap)[-3000:]}\nflags {port_flags(ap.ns, port)}\n"
            f"{ap.ns.run(['bridge', '-d', 'link', 'show']).stdout}\n{ap.ns.run(['bridge', 'fdb', 'show']).stdout}")


def other_bridge(ap):
    """br-b in the access point, joined to br-lan by a veth pair: a port
    moved there still reaches the RADIUS server's namespace."""
    ap.ns.ip("link", "add", "br-b", "type", "bridge")
    ap.ns.ip("link", "add", "vb0", "type", "veth", "peer", "name", "vb1")
    ap.ns.ip("link", "set", "vb0", "master", "br-lan")
    ap.ns.ip("link", "set", "vb1", "master", "br-b")
    for dev in ("vb0", "vb1", "br-b"):
        ap.ns.ip("link", "set", dev, "up")


def mab_lab(access_point):
    """Port 0 open towards FreeRADIUS, port 1 per-client with MAC bypass;
    FreeRADIUS knows the MAC of the device behind port 1."""
    ap = radius_lab(access_point, 2, AP_IP, SERVER_IP)
    server = FreeRadius(ap.topology, ap.peers[0], [("198.18.1.0/24", RADIUS_SECRET)],
                        macs={client_mac(ap.peers[1]).replace(":", ""): []})
    profile = authenticator_profile(20)
    profile["authenticator"]["mac_bypass"] = True
    run = ap.apply(ap.config(dot1x_config([10, 20], [open_profile(10), profile], lab_servers(SERVER_IP))))
    assert run.status == 0, run.describe()
    return ap, server


@pytest.mark.parametrize("after_down", [False, True], ids=["authorizer-running", "after-down"])
def test_a_mac_bypass_port_moved_to_another_bridge_lets_no_new_device_through(access_point, after_down):
    ap, _ = mab_lab(access_point)
    peer = ap.peers[1]
    assert wait_until(lambda: readers.ping(peer, SERVER_IP), 20), debug(ap)
    other_bridge(ap)
    ap.ns.ip("link", "set", "eth1", "master", "br-b")
    # The link flaps and a device with a MAC nobody knows takes the cable.
    peer.ip("link", "set", "p0", "down")
    peer.ip("link", "set", "p0", "address", NEW_MAC)
    peer.ip("link", "set", "p0", "up")
    assert wait_until(lambda: "LOWER_UP" in ap.ns.ip("link", "show", "eth1"), 10)
    if after_down:
        assert ap.down().returncode == 0
        assert "eth-portauth" not in ap.daemons()
        want = {"locked": True, "learning": False, "mab": False}
    else:
        # MAC bypass learns again in the new bridge, which learns nothing
        # from link-local frames.
        want = {"locked": True, "learning": True, "mab": True}
        assert wait_until(lambda: no_linklocal_learn(ap, "br-b") == 1, 10), debug(ap)
    assert wait_until(lambda: port_flags(ap.ns, "eth1") == want, 10), debug(ap)
    for _ in range(3):
        send_lldp(peer, "p0", "intruder", "p0")
    assert not readers.ping(peer, SERVER_IP, count=5), debug(ap)
    assert forwarding(ap, "eth1") == [], debug(ap)
    assert port_flags(ap.ns, "eth1") == want
    if after_down:
        assert entries(ap, "eth1") == {}, debug(ap)


def dot1x_lab(access_point, ports, auth_of_port=None, mab_ports=()):
    """Port 0 open towards a RADIUS server, ports 1.. per-client
    authenticators; auth_of_port: port -> AAA profile other than lab-auth;
    mab_ports: ports with MAC bypass too."""
    ap = radius_lab(access_point, ports, AP_IP, SERVER_IP)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    return ap, lambda **changes: dot1x_doc(ports, auth_of_port, mab_ports, **changes)


def dot1x_doc(ports, auth_of_port, mab_ports, nas=None):
    auth_of_port = auth_of_port or {}
    profiles, port_profiles = [open_profile(10)], [10]
    for i in range(1, ports):
        profile = authenticator_profile(20 + i, auth=auth_of_port.get(i, "lab-auth"))
        if i in mab_ports:
            profile["authenticator"]["mac_bypass"] = True
        if nas and i in nas:
            profile.update(nas_id_type=1, user_defined_nas_id=nas[i])
        profiles.append(profile)
        port_profiles.append(20 + i)
    return dot1x_config(port_profiles, profiles,
                        [aaa_profile("lab-auth", (SERVER_IP, 1812, RADIUS_SECRET)),
                         aaa_profile("lab-acct", (SERVER_IP, 1813, RADIUS_SECRET)),
                         aaa_profile("silent", (SILENT_IP, 1812, RADIUS_SECRET))])


def authorized_client(ap, i, user):
    client = WiredClient(ap.topology, ap.peers[i], "p0", user, USERS[user])
    assert wait_until(client.authorized, 30), client.status()
    assert wait_until(lambda: readers.ping(ap.peers[i], SERVER_IP), 10), debug(ap, f"eth{i}")
    return client


def send_from(ns, ifname, source, count=20):
    """Broadcast frames from ifname in ns with the given source MAC."""
    frame = (b"\xff" * 6 + bytes.fromhex(source.replace(":", "")) + (0x88B5).to_bytes(2, "big")
             + b"x" * 46)
    with ns.inside():
        sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    with sock:
        sock.bind((ifname, 0))
        for _ in range(count):
            sock.send(frame)
            time.sleep(0.01)


def test_an_authorized_clients_mac_sent_from_an_open_port_moves_nothing(access_point):
    ap, doc = dot1x_lab(access_point, 2)
    assert ap.apply(ap.config(doc())).status == 0
    authorized_client(ap, 1, "alice")
    alice = client_mac(ap.peers[1])
    assert entries(ap, "eth1")[alice] == {"static": True, "sticky": True, "locked": False}, entries(ap, "eth1")
    # The RADIUS server's side (port 0, open, learning) sends with her MAC.
    send_from(ap.peers[0], "p0", alice)
    assert alice in entries(ap, "eth1") and alice not in entries(ap, "eth0"), debug(ap)
    assert readers.ping(ap.peers[1], SERVER_IP, count=5)
    assert entries(ap, "eth1")[alice] == {"static": True, "sticky": True, "locked": False}


def cpu_seconds(pid):
    """The user and system CPU time the kernel counted for pid."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_closed(ap, ports, bound):
    """Seconds until no port of ports has a forwarding entry, polled every
    20 ms (one neighbour dump a poll) for at most bound + 2 s; None when
    that did not happen."""
    indexes = {link["ifindex"] for link in json.loads(ap.ns.ip("-j", "link", "show")) if link["ifname"] in ports}
    start = time.monotonic()
    while time.monotonic() - start < bound + 2:
        if not any(dev in indexes for dev, _ in forwarding_entries(ap.ns)):
            return time.monotonic() - start
        time.sleep(0.02)
    return None


def forwarding_entries(ns):
    """(ifindex, mac) of every entry of the namespace's bridges that
    forwards (neither the ports' own nor locked)."""
    found = []
    for _, payload in _dump(ns, 30, struct.pack("=BBHiHBB", socket.AF_BRIDGE, 0, 0, 0, 0, 0, 0)):
        _, _, _, dev, state, flags, _ = struct.unpack_from("=BBHiHBB", payload)
        attrs = _attributes(payload[12:])
        ext = struct.unpack("=I", attrs[NDA_FLAGS_EXT][:4])[0] if NDA_FLAGS_EXT in attrs else 0
        if not flags & 0x02 and not state & 0x80 and not ext & 0x02 and NDA_LLADDR in attrs:
            found.append((dev, attrs[NDA_LLADDR]))
    return found


@pytest.mark.parametrize("ports,how", [
    pytest.param(4, signal.SIGSTOP, id="4-ports-stopped"),
    pytest.param(4, signal.SIGKILL, id="4-ports-killed"),
    pytest.param(48, signal.SIGSTOP, id="48-ports-stopped"),
])
def test_every_port_closes_within_the_bound_when_hostapd_stops_answering(access_point, ports, how):
    ap, doc = dot1x_lab(access_point, ports + 1)
    assert ap.apply(ap.config(doc())).status == 0
    users = list(USERS)
    clients = {i: WiredClient(ap.topology, ap.peers[i], "p0", users[i % 3], USERS[users[i % 3]])
               for i in range(1, ports + 1)}
    served = [f"eth{i}" for i in clients]
    assert wait_until(lambda: all(c.authorized() for c in clients.values()), 30 + ports), debug(ap)
    assert wait_until(lambda: all(forwarding(ap, p) for p in served), 10), debug(ap)
    hostapd = recorded_pid(ap, "hostapd.pid")
    os.kill(hostapd, how)
    try:
        took = wait_closed(ap, served, HOSTAPD_LOSS_BOUND)
        print(f"{ports} ports: every port closed {took} s after hostapd got signal {how}")
        assert took is not None and took <= HOSTAPD_LOSS_BOUND, (took, debug(ap))
        for port in served[:3]:
            assert port_flags(ap.ns, port) == {"locked": True, "learning": False, "mab": False}
            assert not readers.ping(ap.peers[int(port[3:])], SERVER_IP, count=2)
        # Meanwhile the authorizer waits for hostapd (a ping every 200 ms,
        # a look for each port every second) rather than spinning, which
        # would take a device's CPU from the daemons being restarted.
        helper = recorded_pid(ap, "eth-portauth.pid")
        before = cpu_seconds(helper)
        time.sleep(3)
        used = cpu_seconds(helper) - before
        assert used < 0.5, f"the authorizer used {used:.2f} s of CPU in 3 s while hostapd was away"
    finally:
        if how == signal.SIGSTOP:
            os.kill(hostapd, signal.SIGCONT)
    if how == signal.SIGSTOP:
        # Back: the clients pass again without doing anything.
        for port in served[:3]:
            assert wait_until(lambda peer=ap.peers[int(port[3:])]: readers.ping(peer, SERVER_IP), 30), debug(ap, port)


def test_a_silent_mac_bypass_server_holds_up_neither_the_apply_nor_other_ports(access_point):
    """Port 1 asks a RADIUS server that never answers about its device;
    taken afresh meanwhile, the apply does not wait for those requests,
    and a logoff on port 2 still acts within the bound."""
    ap, doc = dot1x_lab(access_point, 3, auth_of_port={1: "silent"}, mab_ports=(1,))
    assert ap.apply(ap.config(doc())).status == 0
    client = authorized_client(ap, 2, "bob")
    # The device behind port 1 sends: its MAC is asked about, unanswered.
    for _ in range(3):
        readers.ping(ap.peers[1], SERVER_IP, count=1)
    assert wait_until(lambda: any(e["locked"] for e in entries(ap, "eth1").values()), 10), debug(ap)
    start = time.monotonic()
    run = ap.apply(ap.config(doc(nas={1: "taken-afresh"})))
    took = time.monotonic() - start
    assert run.status == 0 and run.changed == 1, run.describe()
    assert took < 5, took
    assert client.command("LOGOFF").startswith("OK")
    closed = wait_closed(ap, ["eth2"], HOSTAPD_LOSS_BOUND)
    assert closed is not None and closed <= HOSTAPD_LOSS_BOUND, (closed, debug(ap, "eth2"))
    assert not readers.ping(ap.peers[1], SERVER_IP, count=2)
    assert forwarding(ap, "eth1") == []


def test_the_status_reports_a_locked_port_that_learned_an_entry(access_point):
    ap, doc = dot1x_lab(access_point, 2)
    assert ap.apply(ap.config(doc())).status == 0
    peer, mac = ap.peers[1], client_mac(ap.peers[1])
    helper = recorded_pid(ap, "eth-portauth.pid")
    os.kill(helper, signal.SIGSTOP)
    try:
        # Learning on by hand: the locked port learns from a link-local frame.
        ap.ns.run(["bridge", "link", "set", "dev", "eth1", "learning", "on"], check=True)
        send_lldp(peer, "p0", "device", "p0")
        assert wait_until(lambda: mac in forwarding(ap, "eth1"), 5), debug(ap)
        assert readers.ping(peer, SERVER_IP), "the learned entry passes the lock"
        run = ap.ethcfg("status", "--host", ap.host_file, "--json")
        assert run.returncode == 1 and run.doc is not None, run.describe()
        assert run.doc["problems"] == [f"eth1: the locked port learned {mac}, which passes the lock"], run.doc
    finally:
        os.kill(helper, signal.SIGCONT)
    # The authorizer's next pass finds flags it did not set: closed again.
    assert wait_until(lambda: forwarding(ap, "eth1") == [], 10), debug(ap)
    assert port_flags(ap.ns, "eth1") == {"locked": True, "learning": False, "mab": False}
    assert not readers.ping(peer, SERVER_IP, count=2)
    run = ap.ethcfg("status", "--host", ap.host_file, "--json")
    assert run.returncode == 0 and run.doc["problems"] == [], run.describe()


@pytest.mark.parametrize("behind_hub", [False, True], ids=["direct", "hub"])
@pytest.mark.parametrize("delay", [0.5, 1, 2, 8])
def test_a_client_that_logs_on_again_after_its_logoff_passes_and_stays(access_point, delay, behind_hub):
    """A logoff ends one session, not the next: logged on again this long
    after its logoff, the client passes within 10 s and keeps passing.
    hostapd removes the logged-off station by a timer 5 s after the logoff
    even when a new session began meanwhile; the client is asked again at
    once, which costs it one re-authentication (tens of milliseconds), never
    its way in."""
    ap, doc = dot1x_lab(access_point, 2)
    assert ap.apply(ap.config(doc())).status == 0
    host = hub_behind(ap, ap.peers[1], 1)[0] if behind_hub else ap.peers[1]
    mac = client_mac(host)
    client = WiredClient(ap.topology, host, "p0", "alice", USERS["alice"])
    assert wait_until(client.authorized, 30), client.status()
    assert wait_until(lambda: readers.ping(host, SERVER_IP), 10), debug(ap)

    assert client.command("LOGOFF").startswith("OK")
    logoff = time.monotonic()
    assert wait_until(lambda: forwarding(ap, "eth1") == [], 5), debug(ap)
    time.sleep(max(0.0, delay - (time.monotonic() - logoff)))
    assert client.command("LOGON").startswith("OK")
    assert wait_until(lambda: readers.ping(host, SERVER_IP), 10), (client.status(), debug(ap))
    # Through hostapd's clean-up of the old session (until 7 s after the
    # logoff): at most the pings of one re-authentication go unanswered.
    sent, received = ping_for(host, max(1.0, 7 - (time.monotonic() - logoff)))
    assert received >= sent - 2, f"{received} of {sent} answered\n{debug(ap)}"
    # Then it stays: every ping answered.
    sent, received = ping_for(host, 5)
    assert sent >= 20 and received == sent, f"{received} of {sent} answered\n{debug(ap)}"
    assert client.authorized() and forwarding(ap, "eth1") == [mac]
    assert entries(ap, "eth1")[mac] == {"static": True, "sticky": True, "locked": False}


def ping_for(ns, seconds):
    """(sent, received) of pings from ns every 0.2 s for seconds."""
    pinger = Pinger(ns, max(1, round(seconds)))
    try:
        return pinger.result()
    finally:
        pinger.stop()
