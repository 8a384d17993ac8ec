"""What a namespace sees, as plain data: its links and bridge ports
(rtnetlink dump), ping, a DNS answer, LLDP neighbours as a peer lldpd
reports them, and the LLDP frames that reach a port."""

import json
import os
import select
import socket
import struct
import time
from dataclasses import dataclass, field

from pyroute2 import IPRoute

from topology import wait_until

IFF_UP = 0x1
ETH_P_LLDP = 0x88CC
PACKET_OUTGOING = 4


@dataclass(frozen=True)
class Link:
    name: str
    index: int
    admin_up: bool
    carrier: bool
    operstate: str
    master: str | None
    kind: str | None
    mac: str

    def settings(self):
        """What a configuration sets, without the states that follow by
        themselves (carrier, and the operstate a bridge takes a moment to
        reach)."""
        return (self.index, self.admin_up, self.master, self.kind, self.mac)


def links(ns):
    """{name: Link} of every link in the namespace, from one netlink dump."""
    with ns.inside(), IPRoute() as ipr:
        dump = ipr.get_links()
    names = {msg["index"]: msg.get_attr("IFLA_IFNAME") for msg in dump}
    result = {}
    for msg in dump:
        info = msg.get_attr("IFLA_LINKINFO")
        master = msg.get_attr("IFLA_MASTER")
        name = msg.get_attr("IFLA_IFNAME")
        result[name] = Link(
            name=name,
            index=msg["index"],
            admin_up=bool(msg["flags"] & IFF_UP),
            carrier=bool(msg.get_attr("IFLA_CARRIER")),
            operstate=msg.get_attr("IFLA_OPERSTATE"),
            master=names.get(master) if master else None,
            kind=info.get_attr("IFLA_INFO_KIND") if info else None,
            mac=msg.get_attr("IFLA_ADDRESS"),
        )
    return result


def link_settings(ns):
    """{name: Link.settings()} of every link in the namespace."""
    return {name: link.settings() for name, link in links(ns).items()}


def bridge_ports(ns):
    """{bridge name: sorted names of its ports} of every bridge in ns."""
    dump = links(ns)
    ports = {name: [] for name, link in dump.items() if link.kind == "bridge"}
    for link in dump.values():
        if link.master in ports:
            ports[link.master].append(link.name)
    return {name: sorted(members) for name, members in ports.items()}


def ping(ns, address, count=1, wait=1):
    """True when address answers an ICMP echo sent from ns."""
    done = ns.run(["ping", "-q", "-n", "-c", str(count), "-W", str(wait), address], timeout=count * wait + 10)
    return done.returncode == 0


def _dns_question(query_id, name):
    header = struct.pack("!HHHHHH", query_id, 0x0100, 1, 0, 0, 0)  # recursion desired
    labels = b"".join(bytes([len(p)]) + p.encode("ascii") for p in name.rstrip(".").split("."))
    return header + labels + b"\x00" + struct.pack("!HH", 1, 1)  # A, IN


def _skip_name(msg, pos):
    while True:
        length = msg[pos]
        if length & 0xC0 == 0xC0:
            return pos + 2
        if length == 0:
            return pos + 1
        pos += 1 + length


def _dns_answers(msg, query_id):
    qid, flags, qdcount, ancount = struct.unpack("!HHHH", msg[:8])
    if qid != query_id or not flags & 0x8000:
        return None
    pos = 12
    for _ in range(qdcount):
        pos = _skip_name(msg, pos) + 4
    addresses = []
    for _ in range(ancount):
        pos = _skip_name(msg, pos)
        rtype, _, _, rdlength = struct.unpack("!HHIH", msg[pos:pos + 10])
        pos += 10
        if rtype == 1 and rdlength == 4:
            addresses.append(socket.inet_ntoa(msg[pos:pos + 4]))
        pos += rdlength
    return {"rcode": flags & 0xF, "addresses": addresses}


def dns_query(ns, server, name, timeout=2.0):
    """Asks server (UDP port 53) for name's A records from ns. Returns
    {"rcode", "addresses"}, or None when no answer came within timeout."""
    query_id = int.from_bytes(os.urandom(2), "big")
    with ns.inside():
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with sock:
        sock.sendto(_dns_question(query_id, name), (server, 53))
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            ready, _, _ = select.select([sock], [], [], left)
            if not ready:
                break
            msg, _ = sock.recvfrom(4096)
            answer = _dns_answers(msg, query_id)
            if answer is not None:
                return answer
    return None


@dataclass(frozen=True)
class Neighbor:
    local_port: str
    chassis_id: str
    chassis_name: str
    port_id: str
    port_descr: str
    ttl: int
    mgmt_ips: tuple = field(default_factory=tuple)


def _values(node, key):
    """lldpcli's json0 keeps every value in a list of {"value": ...}."""
    return [item.get("value") for item in node.get(key, [])]


def _first(node, key, default=""):
    found = _values(node, key)
    return found[0] if found else default


class LldpPeer:
    """An lldpd of the test's own, receive-only, in a peer namespace: its
    control socket, pid file and log live under the test's folder."""

    def __init__(self, topology, ns, port):
        self.ns = ns
        folder = topology.subdir(f"lldpd-{ns.name.rsplit('-', 1)[1]}")
        self.socket = os.path.join(folder, "lldpd.sock")
        pid_file = os.path.join(folder, "lldpd.pid")
        # -d foreground, -r receive only, -L "" runs no lldpcli with the
        # machine's own configuration at start.
        argv = ["lldpd", "-d", "-r", "-L", "", "-u", self.socket, "-p", pid_file, "-I", port]
        self.pid = topology.start_daemon(ns, argv, f"lldpd-{ns.name.rsplit('-', 1)[1]}.log")
        self._topology = topology
        if not wait_until(lambda: os.path.exists(self.socket), 10):
            raise AssertionError(f"peer lldpd in {ns.name} made no socket: {self.log()}")

    def log(self):
        return self._topology.log(f"lldpd-{self.ns.name.rsplit('-', 1)[1]}.log")

    def neighbors(self):
        """The neighbours this lldpd knows now, as Neighbor records."""
        done = self.ns.run(["lldpcli", "-u", self.socket, "-f", "json0", "show", "neighbors"], timeout=10)
        if done.returncode != 0:
            raise AssertionError(f"lldpcli in {self.ns.name}: {done.stderr.strip()}")
        found = []
        for lldp in json.loads(done.stdout).get("lldp", []):
            for iface in lldp.get("interface", []):
                chassis = (iface.get("chassis") or [{}])[0]
                port = (iface.get("port") or [{}])[0]
                chassis_id = (chassis.get("id") or [{}])[0]
                port_id = (port.get("id") or [{}])[0]
                found.append(Neighbor(
                    local_port=iface.get("name", ""),
                    chassis_id=chassis_id.get("value", ""),
                    chassis_name=_first(chassis, "name"),
                    port_id=port_id.get("value", ""),
                    port_descr=_first(port, "descr"),
                    ttl=int(_first(port, "ttl", "0") or 0),
                    mgmt_ips=tuple(_values(chassis, "mgmt-ip")),
                ))
        return found


@dataclass(frozen=True)
class LldpFrame:
    source_mac: str
    chassis_id: bytes
    port_id: bytes
    ttl: int
    mgmt_addresses: tuple


def _parse_lldpdu(frame):
    payload = frame[14:]
    chassis = port = b""
    ttl = -1
    mgmt = []
    pos = 0
    while pos + 2 <= len(payload):
        head = int.from_bytes(payload[pos:pos + 2], "big")
        tlv_type, length = head >> 9, head & 0x1FF
        value = payload[pos + 2:pos + 2 + length]
        pos += 2 + length
        if tlv_type == 0:
            break
        if tlv_type == 1:
            chassis = value
        elif tlv_type == 2:
            port = value
        elif tlv_type == 3:
            ttl = int.from_bytes(value, "big")
        elif tlv_type == 8 and len(value) >= 2:
            # address string length, subtype, address
            addr_len = value[0]
            if value[1] == 1 and addr_len == 5:
                mgmt.append(socket.inet_ntoa(value[2:6]))
    return LldpFrame(source_mac=frame[6:12].hex(":"), chassis_id=chassis, port_id=port, ttl=ttl,
                     mgmt_addresses=tuple(mgmt))


def lldp_frames(ns, ifname, seconds):
    """The LLDP frames that arrive on ifname in ns during the next seconds
    (not counting frames sent from ns itself)."""
    with ns.inside():
        sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_LLDP))
    frames = []
    with sock:
        sock.bind((ifname, ETH_P_LLDP))
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            ready, _, _ = select.select([sock], [], [], left)
            if not ready:
                break
            frame, addr = sock.recvfrom(2048)
            if addr[2] != PACKET_OUTGOING:
                frames.append(_parse_lldpdu(frame))
    return frames


def bridge_port_flags(ns, port):
    """The bridge port's flags as the kernel reports them (`bridge -d -j
    link`): {"locked": bool, "learning": bool, ...}; {} for a port in no
    bridge."""
    done = ns.run(["bridge", "-d", "-j", "link", "show", "dev", port], check=True)
    entries = json.loads(done.stdout or "[]")
    return entries[0] if entries else {}


def fdb_macs(ns, port):
    """The forwarding entries the bridge holds on port, but the port's own
    addresses."""
    done = ns.run(["bridge", "-j", "fdb", "show", "brport", port], check=True)
    return {e["mac"] for e in json.loads(done.stdout or "[]")
            if "permanent" not in e.get("state", "") and "self" not in e.get("flags", [])}
