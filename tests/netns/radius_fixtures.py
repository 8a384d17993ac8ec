"""802.1X parties for the namespace tests: a RADIUS server (hostapd's
integrated one) with test users, a recorder that keeps the RADIUS requests
it receives, a wired client running wpa_supplicant, an upstream switch
port running its own authenticator, and a reader of hostapd's and
wpa_supplicant's control sockets.

Certificates are made at test time with openssl in the test's folder.
Every program runs in a namespace of the test, through the harness, which
stops it by pid at the end."""

import hashlib
import os
import select
import socket
import struct
import subprocess
import threading
import time

from topology import stop_pid, wait_until

RADIUS_SECRET = "radius-shared-secret"

# RADIUS attribute numbers (RFC 2865, 2866).
USER_NAME = 1
NAS_IP_ADDRESS = 4
NAS_IDENTIFIER = 32
ACCT_STATUS_TYPE = 40
ACCESS_REQUEST, ACCOUNTING_REQUEST, ACCOUNTING_RESPONSE = 1, 4, 5
ACCT_START = 1


def make_certificate(folder):
    """A self-signed server certificate and its key (EC, quick to make)."""
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=radius.test"],
                       check=True, capture_output=True, timeout=60)
    return cert, key


def _eap_users(users, accept_attrs=None):
    """PEAP outside for everyone, MSCHAPv2 inside for the given users. Names
    are quoted (hostapd's file has no other form), passwords in hex so that
    any byte can be a test's."""
    lines = ["* PEAP"]
    for name, password in users.items():
        lines.append(f'"{name}" MSCHAPV2 {password.encode().hex()} [2]')
        # Attributes of this user's Access-Accept, e.g. "27:d:5" (Session-Timeout).
        lines += [f"radius_accept_attr={attr}" for attr in (accept_attrs or {}).get(name, [])]
    return "\n".join(lines) + "\n"


def _eap_server_lines(folder, users, accept_attrs=None):
    cert, key = make_certificate(folder)
    user_file = os.path.join(folder, "eap_users")
    with open(user_file, "w", encoding="utf-8") as f:
        f.write(_eap_users(users, accept_attrs))
    return [f"eap_server=1", f"eap_user_file={user_file}", f"ca_cert={cert}", f"server_cert={cert}",
            f"private_key={key}"]


class _Hostapd:
    """A hostapd of the test's own, in the foreground with debug output in
    its log file (where the test can read what it did)."""

    def __init__(self, topology, ns, label, lines):
        self.topology, self.ns, self.label = topology, ns, label
        self.folder = topology.subdir(label)
        self.ctrl_dir = os.path.join(self.folder, "ctrl")
        conf = os.path.join(self.folder, "hostapd.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write("\n".join(lines + [f"ctrl_interface={self.ctrl_dir}"]) + "\n")
        self.pid = topology.start_daemon(ns, ["hostapd", "-dd", conf], f"{label}.log")

    def log(self):
        return self.topology.log(f"{self.label}.log")


class RadiusServer(_Hostapd):
    """hostapd's integrated RADIUS server in ns, answering the NAS clients
    of clients_cidr that share secret; users: {name: password}. acct_port 0
    leaves accounting to someone else."""

    def __init__(self, topology, ns, users, clients_cidr, auth_port=1812, acct_port=1813, label="radius",
                 secret=RADIUS_SECRET, accept_attrs=None):
        folder = topology.subdir(label)
        clients = os.path.join(folder, "radius_clients")
        with open(clients, "w", encoding="utf-8") as f:
            f.write(f"{clients_cidr} {secret}\n")
        lines = ["driver=none", f"interface={label}", "logger_stdout=-1", "logger_stdout_level=0",
                 f"radius_server_clients={clients}", f"radius_server_auth_port={auth_port}",
                 f"radius_server_acct_port={acct_port}"] + _eap_server_lines(folder, users, accept_attrs)
        super().__init__(topology, ns, label, lines)
        if not wait_until(lambda: "AP-ENABLED" in self.log(), 10):
            raise AssertionError(f"RADIUS server did not start: {self.log()[-2000:]}")


class UpstreamAuthenticator(_Hostapd):
    """A switch port above the access point: a wired hostapd on ifname (in
    ns) that authenticates with its own EAP server and these users."""

    def __init__(self, topology, ns, ifname, users, label="upstream"):
        folder = topology.subdir(label)
        lines = [f"interface={ifname}", "driver=wired", "ieee8021x=1", "eapol_version=2",
                 "use_pae_group_addr=1", "logger_stdout=-1", "logger_stdout_level=0"]
        lines += _eap_server_lines(folder, users)
        super().__init__(topology, ns, label, lines)
        self.ctrl = os.path.join(self.ctrl_dir, ifname)
        if not wait_until(lambda: os.path.exists(self.ctrl), 10):
            raise AssertionError(f"upstream hostapd did not start: {self.log()[-2000:]}")


class WiredClient:
    """wpa_supplicant on ifname in ns with PEAP/MSCHAPv2 credentials: a
    client behind an authenticator port."""

    def __init__(self, topology, ns, ifname, identity, password, label=None):
        self.topology, self.ns = topology, ns
        self.label = label or f"client-{ns.name.rsplit('-', 1)[1]}"
        folder = topology.subdir(self.label)
        ctrl_dir = os.path.join(folder, "ctrl")
        conf = os.path.join(folder, "wpa_supplicant.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"ctrl_interface={ctrl_dir}\nap_scan=0\neapol_version=2\nnetwork={{\n"
                    f"\tkey_mgmt=IEEE8021X\n\teap=PEAP\n\tphase2=\"auth=MSCHAPV2\"\n\teapol_flags=0\n"
                    f"\tidentity=\"{identity}\"\n\tpassword=\"{password}\"\n}}\n")
        self.ctrl = os.path.join(ctrl_dir, ifname)
        self.pid = topology.start_daemon(ns, ["wpa_supplicant", "-dd", "-D", "wired", "-i", ifname, "-c", conf],
                                         f"{self.label}.log")
        if not wait_until(lambda: os.path.exists(self.ctrl), 10):
            raise AssertionError(f"wpa_supplicant did not start: {self.log()[-2000:]}")

    def log(self):
        return self.topology.log(f"{self.label}.log")

    def status(self):
        return ctrl_status(self.ns, self.ctrl)

    def authorized(self):
        return self.status().get("suppPortStatus") == "Authorized"

    def command(self, cmd):
        return ctrl_request(self.ns, self.ctrl, cmd)


def ctrl_request(ns, path, cmd, timeout=2.0):
    """One request on a hostapd or wpa_supplicant control socket, from
    inside ns (the reply goes to an abstract address, which is per
    namespace). None without an answer."""
    with ns.inside():
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind("")  # autobind: an abstract address of this namespace
    with sock:
        try:
            sock.connect(path)
            sock.send(cmd.encode())
        except OSError:
            return None
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            ready, _, _ = select.select([sock], [], [], left)
            if not ready:
                return None
            reply = sock.recv(16384).decode(errors="replace")
            if not reply.startswith("<"):
                return reply
    return None


def ctrl_status(ns, path):
    """STATUS as {key: value}; empty when the daemon does not answer."""
    reply = ctrl_request(ns, path, "STATUS") or ""
    return dict(line.split("=", 1) for line in reply.splitlines() if "=" in line)


def authorized_stations(ns, path):
    """The MACs hostapd has authorized, from STA-FIRST / STA-NEXT."""
    found = []
    reply = ctrl_request(ns, path, "STA-FIRST")
    for _ in range(256):
        if not reply or reply.startswith("FAIL"):
            break
        mac = reply.splitlines()[0]
        if "[AUTHORIZED]" in reply:
            found.append(mac)
        reply = ctrl_request(ns, path, f"STA-NEXT {mac}")
    return found


def _attributes(packet):
    attrs = []
    pos = 20
    while pos + 2 <= len(packet):
        kind, length = packet[pos], packet[pos + 1]
        if length < 2:
            break
        attrs.append((kind, packet[pos + 2:pos + length]))
        pos += length
    return attrs


class RadiusRecorder:
    """A UDP listener in ns on (address, port) that keeps every RADIUS
    request it receives, as (code, [(attribute, value bytes)]). It answers
    Accounting-Requests (so the sender stops retrying) and nothing else.
    Runs on a thread until close()."""

    def __init__(self, ns, address, port, secret=RADIUS_SECRET):
        self.secret = secret.encode()
        self.requests = []
        self._lock = threading.Lock()
        with ns.inside():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                continue
            packet, peer = self.sock.recvfrom(4096)
            if len(packet) < 20:
                continue
            code, ident = packet[0], packet[1]
            with self._lock:
                self.requests.append((code, _attributes(packet)))
            if code == ACCOUNTING_REQUEST:
                head = struct.pack("!BBH", ACCOUNTING_RESPONSE, ident, 20)
                auth = hashlib.md5(head + packet[4:20] + self.secret).digest()
                self.sock.sendto(head + auth, peer)

    def seen(self, code=None):
        with self._lock:
            return [attrs for c, attrs in self.requests if code is None or c == code]

    def values(self, code, attribute):
        """Every value of attribute in the requests of code received so far."""
        return [value for attrs in self.seen(code) for kind, value in attrs if kind == attribute]

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()


# Configurations: the keys of tool/config_schema.proto.

def radius_lab(access_point, ports, ap_ip, server_ip):
    """The access point with br-lan at ap_ip, port 0 open towards the
    RADIUS server's namespace at server_ip, and a client namespace behind
    each further port at 198.18.1.11, .12 ..."""
    ap = access_point(ports=ports, nas_ip=ap_ip)
    ap.topology.bridge(ap.ns, "br-lan", f"{ap_ip}/24")
    ap.topology.address(ap.peers[0], "p0", f"{server_ip}/24")
    for i, peer in enumerate(ap.peers[1:], start=1):
        ap.topology.address(peer, "p0", f"198.18.1.{10 + i}/24")
    return ap


def aaa_profile(profile_id, *servers):
    """An AAA profile with servers given as (address, port, secret)."""
    return {"profile_id": profile_id, "addr_type": 0,
            "servers": [{"addr": a, "port": p, "secret": s} for a, p, s in servers]}


def lab_servers(server_ip):
    """The AAA profiles "lab-auth" and "lab-acct": one RADIUS server at
    server_ip for authentication (1812) and accounting (1813)."""
    return [aaa_profile("lab-auth", (server_ip, 1812, RADIUS_SECRET)),
            aaa_profile("lab-acct", (server_ip, 1813, RADIUS_SECRET))]


def authenticator_profile(profile_id, auth="lab-auth", acct="lab-acct", role=2, **fields):
    """An access port on bridge 0 (br-lan) that is an 802.1X authenticator."""
    entry = {"id": profile_id, "auth_role": role, "type": 0, "untag_id": 1, "vlan_members": "1",
             "access_network_type": 0,
             "authenticator": {"auth_proxy": False, "acct_proxy": False, "auth_profile_id": auth,
                               "acct_profile_id": acct}}
    entry.update(fields)
    return entry


def open_profile(profile_id):
    """An access port on bridge 0 without port control."""
    return {"id": profile_id, "type": 0, "untag_id": 1, "vlan_members": "1", "access_network_type": 0}


def dot1x_config(ports, profiles, aaa):
    """ports: the profile id of each port, in order."""
    return {"aaa_profiles": aaa, "eth_ports": [{"profile_id": p, "state": 1} for p in ports],
            "eth_profiles": profiles}


def status(ap, *extra, expect_problems=False):
    """`ethcfg status --host ... --json` in the access point's namespace. It
    exits 1 when it lists problems (a daemon that should run but does not,
    a port open to someone hostapd did not authorize), else 0."""
    run = ap.ethcfg("status", "--host", ap.host_file, "--json", *extra)
    assert run.doc is not None, run.describe()
    assert (run.returncode == 1) is expect_problems and run.returncode in (0, 1), run.describe()
    assert bool(run.doc["problems"]) is expect_problems, run.describe()
    return run.doc


def helper_events(ap, port):
    """[what, mac] of each authorization change the authorizer logged for
    port ("STAMP authorized MAC on PORT" in its one log for every port)."""
    try:
        with open(os.path.join(ap.state_dir, "eth-portauth.log"), encoding="utf-8") as f:
            lines = [line.split() for line in f]
    except FileNotFoundError:
        return []
    return [words[1:3] for words in lines if len(words) == 5 and words[3:] == ["on", port]]


def recorded_pid(ap, record):
    """The pid in a record of the state directory (PID START_TIME PHASE EXE)."""
    with open(os.path.join(ap.state_dir, record), encoding="ascii") as f:
        return int(f.read().split()[0])


def supplicant_outcome(ap, upstream, accepted, port="eth0"):
    """Waits until the supplicant on port (its upstream switch behind
    ap.peers[0]) is let in or has failed, as accepted says it should, and
    checks the switch agrees; the supplicant's status, then."""
    def supplicant():
        return port_status(status(ap), port)["dot1x"]["supplicant"]

    if accepted:
        assert wait_until(lambda: supplicant()["authorized"], 30), supplicant()
        assert authorized_stations(ap.peers[0], upstream.ctrl) != []
    else:
        assert wait_until(lambda: supplicant()["eap_state"] == "FAILURE", 30), supplicant()
        assert not supplicant()["authorized"]
        assert authorized_stations(ap.peers[0], upstream.ctrl) == []
    return supplicant()


def port_status(doc, name):
    for port in doc["ports"]:
        if port["name"] == name:
            return port
    raise AssertionError(f"no port {name} in {doc['ports']}")


def client_mac(ns, ifname="p0"):
    """The MAC address of ifname in ns, as `ip -br link` prints it."""
    return ns.ip("-br", "link", "show", ifname).split()[2]


def send_lldp(ns, ifname, system_name, port_id, ttl=120):
    """One LLDP frame from ifname in ns: chassis = the interface's MAC,
    port = port_id (an interface name), the given system name."""
    def tlv(kind, value):
        return ((kind << 9) | len(value)).to_bytes(2, "big") + value

    mac = bytes.fromhex(client_mac(ns, ifname).replace(":", ""))
    payload = (tlv(1, b"\x04" + mac) + tlv(2, b"\x05" + port_id.encode()) + tlv(3, ttl.to_bytes(2, "big"))
               + tlv(5, system_name.encode()) + tlv(0, b""))
    frame = bytes.fromhex("0180c200000e") + mac + (0x88CC).to_bytes(2, "big") + payload
    with ns.inside():
        sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    with sock:
        sock.bind((ifname, 0))
        sock.send(frame)


class FreeRadius:
    """Debian's FreeRADIUS in ns, as operators run it, with a configuration
    folder of the test's own (never /etc/freeradius, never the machine's
    service): users in the `files` module's authorize file, PEAP with
    MSCHAPv2 inside over a certificate made at test time, accounting into a
    detail file, optionally RadSec (RADIUS over TLS, port 2083) for clients
    holding a certificate of ca. users: {name: password} (PEAP logins);
    macs: {mac text: reply attributes} (MAC-bypass requests carry the MAC as
    name and password); clients: [(cidr, secret)]."""

    def __init__(self, topology, ns, clients, users=None, macs=None, label="freeradius", radsec_ca=None):
        self.topology, self.ns, self.label = topology, ns, label
        self.folder = topology.subdir(label)
        self.cert, self.key = make_certificate(self.folder)
        self.users, self.macs = dict(users or {}), dict(macs or {})
        self.detail = os.path.join(self.folder, "detail")
        with open(os.path.join(self.folder, "radiusd.conf"), "w", encoding="utf-8") as f:
            f.write(self._radiusd_conf(clients, radsec_ca))
        self.write_users()
        self.pid = None
        self.start()

    def write_users(self):
        lines = []
        for name, password in self.users.items():
            lines.append(f'"{name}" Cleartext-Password := "{password}"')
        for mac, reply in self.macs.items():
            lines.append(f'"{mac}" Cleartext-Password := "{mac}", Service-Type == Call-Check')
            lines += [f"\t{attr}," for attr in reply[:-1]] + ([f"\t{reply[-1]}"] if reply else [])
        with open(os.path.join(self.folder, "users"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def _radiusd_conf(self, clients, radsec_ca):
        folder = self.folder
        client_blocks = "".join(f"client c{i} {{\n\tipaddr = {cidr}\n\tsecret = \"{secret}\"\n\tproto = *\n}}\n"
                                for i, (cidr, secret) in enumerate(clients))
        tls = (f"\ttls-config tls-common {{\n\t\tprivate_key_file = {self.key}\n"
               f"\t\tcertificate_file = {self.cert}\n\t\tca_file = {self.cert}\n"
               f"\t\tcipher_list = \"DEFAULT\"\n\t\ttls_min_version = \"1.2\"\n\t}}\n")
        radsec = ""
        if radsec_ca:
            # RadSec clients: a certificate from radsec_ca, the well-known
            # secret "radsec" (RFC 6614).
            radsec = (f"listen {{\n\tipaddr = *\n\tport = 2083\n\ttype = auth+acct\n\tproto = tcp\n"
                      f"\tvirtual_server = default\n\tclients = radsec\n"
                      f"\tlimit {{\n\t\tmax_connections = 16\n\t\tlifetime = 0\n\t\tidle_timeout = 0\n\t}}\n"
                      f"\ttls {{\n\t\tprivate_key_file = {self.key}\n\t\tcertificate_file = {self.cert}\n"
                      f"\t\tca_file = {radsec_ca}\n\t\trequire_client_cert = yes\n"
                      f"\t\ttls_min_version = \"1.2\"\n\t}}\n}}\n"
                      f"clients radsec {{\n\tclient any {{\n\t\tipaddr = 0.0.0.0/0\n\t\tproto = tls\n"
                      f"\t\tsecret = radsec\n\t}}\n}}\n")
        return f"""prefix = /usr
raddbdir = {folder}
confdir = {folder}
localstatedir = {folder}
logdir = {folder}
run_dir = {folder}
libdir = /usr/lib/freeradius
pidfile = {folder}/radiusd.pid
max_request_time = 30
cleanup_delay = 1
max_requests = 1024
hostname_lookups = no
log {{
	destination = stdout
	auth = yes
}}
security {{
	allow_core_dumps = no
	max_attributes = 200
	reject_delay = 0
	status_server = yes
}}
thread pool {{
	start_servers = 2
	max_servers = 4
	min_spare_servers = 1
	max_spare_servers = 3
}}
{client_blocks}{radsec}modules {{
	files {{
		filename = {folder}/users
	}}
	pap {{
	}}
	mschap {{
	}}
	detail {{
		filename = {self.detail}
		permissions = 0600
	}}
	eap {{
		default_eap_type = peap
		timer_expire = 60
		max_sessions = 64
{tls}		peap {{
			tls = tls-common
			default_eap_type = mschapv2
			virtual_server = inner-tunnel
		}}
		mschapv2 {{
		}}
	}}
}}
server default {{
	listen {{
		type = auth
		ipaddr = *
		port = 1812
	}}
	listen {{
		type = acct
		ipaddr = *
		port = 1813
	}}
	authorize {{
		eap {{
			ok = return
		}}
		files
		pap
	}}
	authenticate {{
		Auth-Type PAP {{
			pap
		}}
		eap
	}}
	accounting {{
		detail
	}}
	post-auth {{
	}}
}}
server inner-tunnel {{
	authorize {{
		eap {{
			ok = return
		}}
		files
		mschap
	}}
	authenticate {{
		Auth-Type MS-CHAP {{
			mschap
		}}
		eap
	}}
	post-auth {{
	}}
}}
"""

    def start(self):
        self.pid = self.topology.start_daemon(self.ns, ["freeradius", "-f", "-l", "stdout", "-d", self.folder],
                                              f"{self.label}.log")
        if not wait_until(lambda: "Ready to process requests" in self.log() or self._exited(), 20):
            raise AssertionError(f"FreeRADIUS did not start: {self.log()[-3000:]}")
        if self._exited():
            raise AssertionError(f"FreeRADIUS exited: {self.log()[-3000:]}")

    def _exited(self):
        return not os.path.exists(f"/proc/{self.pid}") or process_state(self.pid) == "Z"

    def restart(self):
        """Stopped by its pid and started again: it reads its users anew."""
        stop_pid(self.pid)
        self.start()

    def log(self):
        return self.topology.log(f"{self.label}.log")

    def accounting(self):
        """The detail file's records, each as {attribute: value text}."""
        try:
            with open(self.detail, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        records = []
        for block in text.split("\n\n"):
            fields = dict(line.strip().split(" = ", 1) for line in block.splitlines() if " = " in line)
            if fields:
                records.append({k: v.strip('"') for k, v in fields.items()})
        return records


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"
