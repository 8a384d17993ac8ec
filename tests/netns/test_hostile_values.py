"""The Linux backend under values it does not trust. Every string the
plug-in hands to the backend (NAS-ID, RADIUS secrets and addresses, EAP
identity and password, VLAN members, tunnel ids) is applied with hostile
content through `ethcfg apply --host`: either the daemon holds exactly the
value handed over (seen on the wire or through its control socket; in the
store where the value is only stored), or the set fails with its status
text and nothing else changed. Also: the state directory must be private,
a damaged store stops the run with one line, planted symlinks are not
followed, and no secret shows in any process the backend started."""

import hashlib
import hmac
import json
import os
import pwd
import select
import socket
import stat
import time

import pytest

from configs import LOCAL, TUNNEL, bridged, config, port, profile
from radius_fixtures import (ACCESS_REQUEST, NAS_IDENTIFIER, UpstreamAuthenticator, WiredClient, aaa_profile,
                             authenticator_profile, authorized_stations, client_mac, ctrl_request, dot1x_config,
                             open_profile)
from topology import wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
INJECTED = "198.18.66.6"
MESSAGE_AUTHENTICATOR = 80

# The table: a newline followed by directives of hostapd's and
# wpa_supplicant's formats, a carriage return, quote, backslash, brace,
# hash, equals, 255 characters, non-ASCII UTF-8.
HOSTILE = [
    pytest.param(f'lab\nauth_server_addr={INJECTED}\n"}}\nnetwork={{\nkey_mgmt=NONE', id="newline-directive"),
    pytest.param(f"lab\rauth_server_addr={INJECTED}", id="carriage-return"),
    pytest.param('a"b"c\'', id="quote"),
    pytest.param("a\\b\\\\c\\n", id="backslash"),
    pytest.param("a}b{c", id="brace"),
    pytest.param("#a #b", id="hash"),
    pytest.param("a=b==c", id="equals"),
    pytest.param("L" * 254 + "!", id="255-characters"),
    pytest.param("T\u00fcr-\u20ac-\u65e5\u672c", id="utf8"),
]
CONTROL = "value holds a control character"


def has_control(text):
    return any(ord(c) < 0x20 or ord(c) == 0x7F for c in text)


def calls(run, fn, ifname):
    return [c for c in run.trace if c["fn"] == fn and c["args"] and c["args"][0] == ifname]


def state_files_holding(ap, text):
    """Names of the files in the state directory whose bytes hold text."""
    found = []
    for name in os.listdir(ap.state_dir):
        path = os.path.join(ap.state_dir, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                if text.encode() in f.read():
                    found.append(name)
    return found


def assert_handed_over(handed, value):
    """What the plug-in handed to the backend is the configured value, or
    the plug-in's own cut of it."""
    assert handed and value.startswith(handed), (handed, value)


class RadiusListener:
    """A UDP socket in ns on (address, port) keeping whole RADIUS packets,
    so the test can check their Message-Authenticator itself."""

    def __init__(self, ns, address, port):
        with ns.inside():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))

    def first(self, code, timeout):
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                packet = self.sock.recv(4096)
                if len(packet) >= 20 and packet[0] == code:
                    return packet
        return None

    def close(self):
        self.sock.close()


def attributes(packet):
    out, pos = [], 20
    while pos + 2 <= len(packet):
        kind, length = packet[pos], packet[pos + 1]
        if length < 2:
            break
        out.append((kind, pos, packet[pos + 2:pos + length]))
        pos += length
    return out


def signed_with(packet, secret):
    """RFC 3579: HMAC-MD5 over the request with its Message-Authenticator
    zeroed, keyed with the shared secret."""
    for kind, pos, value in attributes(packet):
        if kind == MESSAGE_AUTHENTICATOR:
            zeroed = packet[:pos + 2] + bytes(16) + packet[pos + 18:]
            return hmac.new(secret.encode(), zeroed, hashlib.md5).digest() == value
    return False


def lab(access_point):
    ap = access_point(ports=2, nas_ip=AP_IP)
    ap.topology.bridge(ap.ns, "br-lan", f"{AP_IP}/24")
    ap.topology.address(ap.peers[0], "p0", f"{SERVER_IP}/24")
    return ap


@pytest.mark.parametrize("value", HOSTILE)
@pytest.mark.parametrize("field", ["nas_id", "secret"])
def test_hostapd_sends_exactly_the_nas_id_and_secret_handed_over_or_the_set_is_refused(access_point, field,
                                                                                          value):
    ap = lab(access_point)
    secret = value if field == "secret" else "lab-secret"
    nas_id = value if field == "nas_id" else "lab-nas"
    doc = dot1x_config([10, 20], [open_profile(10),
                                  authenticator_profile(20, nas_id_type=1, user_defined_nas_id=nas_id)],
                       [aaa_profile("lab-auth", (SERVER_IP, 1812, secret)), aaa_profile("lab-acct")])
    listener = RadiusListener(ap.peers[0], SERVER_IP, 1812)
    try:
        run = ap.apply(ap.config(doc), "--show-secrets")
        call = calls(run, "kvd_eth1x_setNASID" if field == "nas_id" else "kvd_eth1x_setAAA", "eth1")
        assert len(call) == 1, run.describe()
        handed = call[0]["args"][1] if field == "nas_id" else call[0]["args"][3][0]
        assert_handed_over(handed, value)
        if has_control(value):
            assert call[0]["ret"] == -17 and run.status != 0, run.describe()
            assert any(CONTROL in line["text"] for line in run.log), run.log
            assert "hostapd" not in ap.daemons()
            assert not os.path.exists(os.path.join(ap.state_dir, "hostapd-eth1.conf"))
            assert state_files_holding(ap, INJECTED) == []
            assert listener.first(ACCESS_REQUEST, 0.5) is None
            return
        assert (call[0]["ret"], run.status) == (0, 0), run.describe()
        WiredClient(ap.topology, ap.peers[1], "p0", "alice", "wonderland")
        request = listener.first(ACCESS_REQUEST, 20)
        assert request is not None, "no Access-Request arrived"
        nas = [v for kind, _, v in attributes(request) if kind == NAS_IDENTIFIER]
        expected_nas = handed if field == "nas_id" else nas_id
        assert nas == [expected_nas.encode()]
        assert signed_with(request, handed if field == "secret" else secret)
        with open(os.path.join(ap.state_dir, "hostapd-eth1.conf"), encoding="utf-8") as f:
            assert sum(line.startswith("auth_server_addr=") for line in f) == 1
    finally:
        listener.close()


def test_a_server_address_that_is_not_an_ip_address_is_refused(access_point):
    ap = lab(access_point)
    for addr in (f"{SERVER_IP}\nauth_server_addr={INJECTED}", "radius.lab", f'{SERVER_IP}"'):
        doc = dot1x_config([10, 20], [open_profile(10), authenticator_profile(20)],
                           [aaa_profile("lab-auth", (addr, 1812, "s")), aaa_profile("lab-acct")])
        run = ap.apply(ap.config(doc))
        call = calls(run, "kvd_eth1x_setAAA", "eth1")
        if call:  # else the plug-in kept the address from the backend itself
            text = CONTROL if "\n" in addr else "RADIUS server address is not an IP address"
            assert call[0]["ret"] in (-17, -19) and any(text in l["text"] for l in run.log), run.describe()
        assert run.status != 0 or not call, run.describe()
        assert "hostapd" not in ap.daemons()
        assert state_files_holding(ap, INJECTED) == [] and state_files_holding(ap, "radius.lab") == []


def uplink(supplicant):
    return {"eth_ports": [{"profile_id": 5, "state": 1}, {"profile_id": 6, "state": 1}],
            "eth_profiles": [
                {"id": 5, "auth_role": 4, "type": 0, "untag_id": 1, "vlan_members": "1",
                 "access_network_type": 0, "role_supplicant": supplicant},
                {"id": 6, "type": 0, "untag_id": 1, "vlan_members": "1", "access_network_type": 0}]}


def network_value(reply):
    """A GET_NETWORK reply: "text" for printable ASCII, else hex."""
    reply = reply.rstrip("\n")
    if reply.startswith('"') and reply.endswith('"') and len(reply) >= 2:
        return reply[1:-1]
    return bytes.fromhex(reply).decode()


@pytest.mark.parametrize("value", HOSTILE)
def test_wpa_supplicant_holds_exactly_the_identity_handed_over(access_point, value):
    ap = access_point(ports=2)
    run = ap.apply(ap.config(uplink({"mode": 1, "user": value, "password": "pw"})), "--show-secrets")
    call = calls(run, "kvd_eth1x_psetEAPIdentity", "eth0")
    assert len(call) == 1 and call[0]["ret"] == 0 and run.status == 0, run.describe()
    handed = call[0]["args"][1]
    assert_handed_over(handed, value)
    ctrl = os.path.join(ap.state_dir, "wpa_supplicant-eth0.ctrl", "eth0")
    assert wait_until(lambda: ctrl_request(ap.ns, ctrl, "PING") == "PONG\n", 10)
    assert network_value(ctrl_request(ap.ns, ctrl, "GET_NETWORK 0 identity")) == handed
    # One network block: nothing the value held started another.
    assert ctrl_request(ap.ns, ctrl, "GET_NETWORK 1 identity").startswith("FAIL")
    assert ctrl_request(ap.ns, ctrl, "GET_NETWORK 0 key_mgmt").strip() == "IEEE8021X"


@pytest.mark.parametrize("value", HOSTILE)
def test_the_switch_above_accepts_exactly_the_password_handed_over(access_point, value):
    ap = access_point(ports=2)
    run = ap.apply(ap.config(uplink({"mode": 1, "user": "uplink", "password": value})), "--show-secrets")
    call = calls(run, "kvd_eth1x_psetEAPPassword", "eth0")
    assert len(call) == 1 and call[0]["ret"] == 0 and run.status == 0, run.describe()
    handed = call[0]["args"][1]
    assert_handed_over(handed, value)
    ctrl = os.path.join(ap.state_dir, "wpa_supplicant-eth0.ctrl", "eth0")
    assert wait_until(lambda: ctrl_request(ap.ns, ctrl, "PING") == "PONG\n", 10)
    if len(handed.encode()) > 200:
        # Longer than a line of the test switch's user file can hold: read
        # from the file wpa_supplicant runs with (it answers, so it took it).
        with open(os.path.join(ap.state_dir, "wpa_supplicant-eth0.conf"), encoding="ascii") as f:
            lines = [l.strip() for l in f if l.strip().startswith("password=")]
        assert [bytes.fromhex(l.split("=", 1)[1]).decode() for l in lines] == [handed]
        return
    # The switch above knows exactly that password; the supplicant logs in
    # again once it answers.
    upstream = UpstreamAuthenticator(ap.topology, ap.peers[0], "p0", {"uplink": handed})
    assert ctrl_request(ap.ns, ctrl, "LOGOFF") == "OK\n" and ctrl_request(ap.ns, ctrl, "LOGON") == "OK\n"
    assert wait_until(lambda: authorized_stations(ap.peers[0], upstream.ctrl) == [client_mac(ap.ns, "eth0")],
                      30), upstream.log()[-2000:]


def trunk(members):
    return config([port(10), port(11)],
                  [profile(10, type=1, untag_id=1, vlan_members=members), profile(11)])


MEMBER_LISTS = HOSTILE + [pytest.param(" 1, 10-20 ,4094", id="well-formed-with-spaces")]


@pytest.mark.parametrize("value", MEMBER_LISTS)
def test_a_vlan_member_list_is_stored_exactly_or_refused(access_point, value):
    ap = access_point(ports=2)
    run = ap.apply(ap.config(trunk(value)))
    call = calls(run, "kvd_if_setVlanConfig", "eth0")
    assert call, run.describe()
    handed = call[-1]["args"][4]
    stored = ap.store()["ports"][0]["vlan"]
    if value.startswith(" 1,"):
        assert (call[-1]["ret"], run.status) == (0, 0), run.describe()
        assert stored["members"] == handed == value
        return
    # No hostile list is a member list: refused, with the reason.
    text = CONTROL if has_control(handed) else "VLAN members must be like"
    assert call[-1]["ret"] in (-17, -12) and run.status != 0, run.describe()
    assert any(text in line["text"] for line in run.log), run.log
    assert stored["members"] == "" and stored["type"] == 0
    assert state_files_holding(ap, handed) == []


@pytest.mark.parametrize("value", HOSTILE)
def test_a_tunnel_id_chooses_a_tunnel_bridge_and_goes_nowhere_else(access_point, value):
    ap = access_point(ports=2)
    doc = config([port(10), port(11)], [profile(10, TUNNEL, tunnel_id=value), profile(11)],
                 tunnel_ids=[value])
    run = ap.ethcfg("apply", ap.config(doc), "--host", ap.host_file, "--json", "--trace")
    if run.returncode == 2:
        # Input ethcfg cannot hold: one line naming the file, nothing done.
        assert run.stderr.count("\n") == 1 and "config.json" in run.stderr, run.describe()
        assert not os.path.exists(ap.state_dir)
        return
    assert run.returncode == 0 and run.status == 0, run.describe()
    assert ap.store()["ports"][0]["attached_bridge"] == 16
    assert "master br-tun0" in ap.ns.ip("link", "show", "eth0")
    if len(value) > 3:
        assert state_files_holding(ap, value) == []


def test_a_group_or_world_writable_or_foreign_state_directory_is_refused(access_point):
    ap = access_point(ports=2)
    doc = ap.config(trunk("1"))
    os.makedirs(ap.state_dir)
    for mode, owner, reason in ((0o777, 0, "writable by group or others (mode 0777)"),
                                (0o770, 0, "writable by group or others (mode 0770)"),
                                (0o700, 65534, "owned by user 65534")):
        os.chmod(ap.state_dir, mode)
        os.chown(ap.state_dir, owner, owner)
        for argv in (("apply", doc), ("plan", doc)):
            run = ap.ethcfg(*argv, "--host", ap.host_file)
            assert run.returncode == 2, run.describe()
            lines = run.stderr.splitlines()
            assert len(lines) == 1 and ap.host_file in lines[0] and "state_dir" in lines[0], run.describe()
            assert reason in lines[0], lines
        # Refused, not repaired; nothing created in it or started.
        st = os.stat(ap.state_dir)
        assert (stat.S_IMODE(st.st_mode), st.st_uid) == (mode, owner)
        assert os.listdir(ap.state_dir) == []
        assert ap.daemons() == {}
    os.chown(ap.state_dir, 0, 0)
    os.chmod(ap.state_dir, 0o755)  # readable by others only: narrowed
    assert ap.apply(doc).status == 0
    assert stat.S_IMODE(os.stat(ap.state_dir).st_mode) == 0o700


DAMAGED = [
    pytest.param('{"lldp": {"enabled": 1, "interv', "not valid JSON", id="truncated"),
    pytest.param("lldp enabled\n", "not valid JSON", id="not-json"),
    pytest.param('{"ports": [{"name": "eth1", "dot1x": {"role": "2"}}]}',
                 "wrong type at ports[0].dot1x.role: expected an integer", id="wrong-type"),
    pytest.param('{"ports": [{"name": "eth1", "dot1x": {"role": 9}}]}',
                 'port "eth1" dot1x.role: 802.1X role must be 0 to 4', id="out-of-range"),
    pytest.param('{"ports": [{"name": "eth1", "vlan": {"membres": "1"}}]}',
                 'unknown key "membres" at ports[0].vlan', id="unknown-key"),
    pytest.param(json.dumps({"ports": [{"name": "eth1", "dot1x": {"role": 2, "nas_id": f"x\nauth_server_addr={INJECTED}"}}]}),
                 'port "eth1" dot1x.nas_id: value holds a control character', id="hostile-text"),
]


@pytest.mark.parametrize("text,message", DAMAGED)
def test_a_damaged_store_stops_every_command_with_one_line_and_nothing_applied(access_point, text, message):
    ap = access_point(ports=2)
    os.makedirs(ap.state_dir, mode=0o700)
    store = os.path.join(ap.state_dir, "platform.json")
    with open(store, "w", encoding="utf-8") as f:
        f.write(text)
    links_before = ap.ns.ip("-br", "link")
    doc = ap.config(dot1x_config([10, 10], [open_profile(10)], []))
    for argv in (("apply", doc), ("plan", doc), ("status",)):
        run = ap.ethcfg(*argv, "--host", ap.host_file)
        assert run.returncode == 2, run.describe()
        assert run.stderr.splitlines() == [f"ethcfg: {store}: {message}"] or \
            run.stderr.strip().endswith(f"{store}: {message}"), run.describe()
        assert run.stderr.count("\n") == 1, run.describe()
    assert ap.ns.ip("-br", "link") == links_before
    assert ap.daemons() == {}
    assert sorted(os.listdir(ap.state_dir)) in (["lock", "platform.json"], ["platform.json"])
    with open(store, encoding="utf-8") as f:
        assert f.read() == text


# The files the backend itself writes in the state directory (the 802.1X
# daemons' pid files are written by the daemons).
PLANTED = ["platform.json", "platform.json.tmp", "lock", "lldpd.pid", "lldpd.pid.tmp", "lldpd.conf",
           "lldpd.conf.tmp", "lldpd.log", "dnsmasq.conf", "dnsmasq.conf.tmp", "dnsmasq.pid", "dnsmasq.log",
           "nft.rules", "nft.rules.tmp"]


LLDP = {"enable": True, "interval": 5, "holdtime": 20, "mgmt": True}


def everything():
    """LLDP and the DNS cache on eth0 (lldpd, dnsmasq); eth1 left alone, so
    its cache stays off and the nftables rule drops its DNS."""
    return bridged((LOCAL, None), lldp=LLDP)


def test_a_symlink_planted_at_a_state_file_name_is_not_followed(access_point):
    ap = access_point(ports=2)
    victim = ap.topology.path("victim")
    with open(victim, "w", encoding="utf-8") as f:
        f.write("untouched\n")
    os.makedirs(ap.state_dir, mode=0o700)
    for name in PLANTED:
        os.symlink(victim, os.path.join(ap.state_dir, name))
    doc = ap.config(everything())
    # A link at a name the open reads (the lock, then the store) is
    # refused with one line, nothing applied; each is removed in turn.
    for name, why in (("lock", "cannot open the lock file"), ("platform.json", "cannot read the store: it is a symlink")):
        run = ap.ethcfg("apply", doc, "--host", ap.host_file)
        assert run.returncode == 2 and run.stderr.count("\n") == 1, run.describe()
        assert f"{ap.state_dir}/{name}: {why}" in run.stderr, run.describe()
        assert ap.daemons() == {}
        os.unlink(os.path.join(ap.state_dir, name))
    # Every other name is replaced or removed, never written through.
    run = ap.apply(doc)
    assert (run.status, run.doc.get("commit_error")) == (0, None), run.describe()
    with open(victim, encoding="utf-8") as f:
        assert f.read() == "untouched\n"
    for name in ("platform.json", "lldpd.conf", "dnsmasq.conf", "nft.rules", "lldpd.pid", "dnsmasq.pid"):
        path = os.path.join(ap.state_dir, name)
        assert not os.path.islink(path) and stat.S_IMODE(os.stat(path).st_mode) == 0o600, name
    for name in ("lldpd.log", "dnsmasq.log"):
        assert not os.path.islink(os.path.join(ap.state_dir, name)), name
    assert {"lldpd", "dnsmasq"} <= set(ap.daemons())


def process_user(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    return int(fields["Uid"].split()[1])  # effective


def reachable_by_nobody(path):
    """Whether an unprivileged user can connect to the Unix socket path."""
    child = os.fork()
    if child == 0:  # pragma: no cover - the child
        code = 3
        try:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            kind = socket.SOCK_STREAM if path.endswith(".socket") else socket.SOCK_DGRAM
            with socket.socket(socket.AF_UNIX, kind) as s:
                s.connect(path)
            code = 0
        except PermissionError:
            code = 1
        except OSError:
            code = 2
        finally:
            os._exit(code)  # pylint: disable=protected-access
    _, status = os.waitpid(child, 0)
    return os.waitstatus_to_exitcode(status)


def test_no_secret_leaves_the_private_files_and_daemons_run_unprivileged(access_point):
    ap = lab(access_point)
    secret, password = "Radius-Secret-7f3e", "Eap-Password-91c2"
    UpstreamAuthenticator(ap.topology, ap.peers[0], "p0", {"uplink": password})
    doc = dot1x_config([5, 20], [uplink({"mode": 1, "user": "uplink", "password": password})["eth_profiles"][0],
                                 authenticator_profile(20)],
                       [aaa_profile("lab-auth", (SERVER_IP, 1812, secret)), aaa_profile("lab-acct")])
    doc["lldp"] = LLDP
    # A secret in ethcfg's own environment must not reach the daemons either.
    env = dict(os.environ, ETHCFG_TEST_TOKEN=secret)
    argv = [ap.ethcfg_path, "apply", ap.config(doc), "--host", ap.host_file]
    done = ap.ns.run(argv, timeout=120, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert secret not in done.stdout + done.stderr and password not in done.stdout + done.stderr
    started = ap.daemons()
    assert {"lldpd", "dnsmasq", "hostapd", "eth-portauth", "wpa_supplicant"} <= set(started), started
    # Every process in the access point's namespace is one the backend started.
    ours = [pid for pids in started.values() for pid in pids]
    for pid in ours:
        for part in ("cmdline", "environ"):
            with open(f"/proc/{pid}/{part}", "rb") as f:
                data = f.read()
            assert secret.encode() not in data and password.encode() not in data, (pid, part)
    for name in os.listdir(ap.state_dir):
        if name.endswith(".log"):
            with open(os.path.join(ap.state_dir, name), "rb") as f:
                data = f.read()
            assert secret.encode() not in data and password.encode() not in data, name
    # lldpd's and dnsmasq's workers run as their own users.
    users = {name: {process_user(pid) for pid in started[name]} for name in ("lldpd", "dnsmasq")}
    assert pwd.getpwnam("_lldpd").pw_uid in users["lldpd"], users
    assert users["dnsmasq"] == {pwd.getpwnam("dnsmasq").pw_uid}, users
    # Every control socket is reachable by root only.
    sockets = []
    for folder, _, names in os.walk(ap.state_dir):
        paths = [os.path.join(folder, n) for n in names]
        sockets += [p for p in paths if stat.S_ISSOCK(os.lstat(p).st_mode)]
    assert any(s.endswith("lldpd.socket") for s in sockets) and any("hostapd-eth1.ctrl" in s for s in sockets)
    for path in sockets:
        assert reachable_by_nobody(path) == 1, path
    assert stat.S_IMODE(os.stat(ap.state_dir).st_mode) == 0o700
