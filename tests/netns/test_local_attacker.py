"""A local user of the access point (uid 65534, in the access point's
namespace) cannot decide who is authenticated: a RADIUS answerer bound to
the local proxy's address before the apply makes the apply fail and keeps
the proxy's ports closed; a process planted with hostapd's path and
arguments is neither adopted nor signalled, and root's own hostapd serves
the clients; a record naming a stranger's process is not trusted at a
reload."""

import ctypes
import json
import os
import signal
import subprocess
import textwrap


import readers
from radius_fixtures import (RadiusServer, WiredClient, authenticator_profile, dot1x_config, lab_servers,
                             open_profile, radius_lab, recorded_pid)
from topology import stop_pid, wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
USERS = {"alice": "wonderland"}
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
# The plug-in's build-time proxy secret (CMakeLists.txt ETH_PROXY_SECRET),
# which anyone who can read the plug-in knows.
COMPILED_IN_SECRET = "zawhjwmdlte"

# Answers every RADIUS request with an Access-Accept signed with the
# secret given: what a stranger who read the plug-in would do.
FAKE_SERVER = textwrap.dedent("""\
    import hashlib, socket, struct, sys
    secret = sys.argv[1].encode()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 1812))
    open(sys.argv[2], "w").write("bound\\n")
    while True:
        data, peer = s.recvfrom(4096)
        if len(data) < 20:
            continue
        ident, request_auth = data[1], data[4:20]
        reply = struct.pack("!BBH", 2, ident, 20)
        auth = hashlib.md5(reply + request_auth + secret).digest()
        s.sendto(reply[:4] + auth, peer)
        with open(sys.argv[2], "a") as log:
            log.write("answered\\n")
""")


def proxy_profile(profile_id):
    entry = authenticator_profile(profile_id)
    entry["authenticator"].update({"auth_proxy": True, "acct_proxy": True})
    return entry


def pending_signals(pid):
    """The signals pending for pid (thread and process), as one mask."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["SigPnd"].strip(), 16) | int(fields["ShdPnd"].strip(), 16)


def test_a_stranger_on_the_proxy_address_fails_the_apply(access_point, daemons):
    ap = access_point(ports=2, nas_ip=AP_IP)
    ap.topology.bridge(ap.ns, "br-lan", f"{AP_IP}/24")
    ap.topology.address(ap.peers[0], "p0", f"{SERVER_IP}/24")
    ap.topology.address(ap.peers[1], "p0", "198.18.1.11/24")
    ap.host["radius_proxy"] = {"upstreams": [{"addr": SERVER_IP, "transport": "udp", "secret": "up-secret-1"}]}
    ap.write_json("host.json", ap.host)
    folder = ap.topology.subdir("stranger")
    script, log = os.path.join(folder, "answer.py"), os.path.join(folder, "answer.log")
    with open(script, "w", encoding="utf-8") as f:
        f.write(FAKE_SERVER)
    os.chmod(folder, 0o777)
    os.chmod(script, 0o644)
    stranger = daemons(ap.ns, [*NOBODY, "/usr/bin/python3", script, COMPILED_IN_SECRET, log], "stranger.log")
    assert wait_until(lambda: os.path.exists(log), 10), ap.topology.log("stranger.log")

    doc = dot1x_config([10, 20], [open_profile(10), proxy_profile(20)], lab_servers("198.18.1.99"))
    run = ap.apply(ap.config(doc))
    assert run.returncode == 1, run.describe()
    assert "held by another process" in run.doc["commit_error"], run.describe()
    assert "eth1: kept closed" in run.doc["commit_error"], run.describe()
    assert not any(a.startswith("radsecproxy started") for a in run.doc["actions"]), run.describe()

    # A client with made-up credentials gets nowhere; the port stays locked.
    client = WiredClient(ap.topology, ap.peers[1], "p0", "mallory", "made-up")
    assert not wait_until(client.authorized, 8), client.status()
    assert not readers.ping(ap.peers[1], AP_IP, count=2)
    bridge = json.loads(ap.ns.run(["bridge", "-d", "-j", "link", "show", "dev", "eth1"], check=True).stdout)[0]
    assert bridge.get("locked") is True, bridge
    assert os.path.exists(f"/proc/{stranger}")

    # The secret the proxy's clients use is the host's own, never the plug-in's.
    secret_file = os.path.join(ap.state_dir, "radius-proxy.secret")
    assert os.stat(secret_file).st_mode & 0o777 == 0o600
    with open(secret_file, encoding="ascii") as f:
        secret = f.read().strip()
    assert len(secret) >= 32 and secret != COMPILED_IN_SECRET


# ptrace requests (linux/ptrace.h).
PTRACE_TRACEME, PTRACE_CONT, PTRACE_DETACH = 0, 7, 17
_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def same_file(a, b):
    """Whether a and b name one file. By identity, not by path: a process
    in another mount namespace shows its executable's path as seen from
    that namespace's root, which in a chroot is not ours."""
    sa, sb = os.stat(a), os.stat(b)
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def _trace_me():
    _libc.ptrace(PTRACE_TRACEME, 0, None, None)


def plant(topology, ns, argv):
    """Starts argv as uid 65534 in ns and leaves it stopped right after it
    became argv[0] (its executable and arguments exactly those given), no
    longer traced. Its pid; the teardown kills it."""
    proc = subprocess.Popen(ns.command([*NOBODY, *argv]), preexec_fn=_trace_me,  # pylint: disable=subprocess-popen-preexec-fn
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    topology.on_teardown(lambda: stop_pid(proc.pid))
    def next_stop():
        found = os.waitpid(proc.pid, os.WNOHANG)
        return found if found[0] == proc.pid else None

    for _ in range(10):  # ip netns exec, setpriv, then the program: one stop per exec
        stop = wait_until(next_stop, 10, interval=0.01)
        assert stop, "the planted program neither stopped nor ended within 10 s"
        assert os.WIFSTOPPED(stop[1]), stop[1]
        if same_file(f"/proc/{proc.pid}/exe", argv[0]):
            # Detached into a stop of its own: no tracer left, nothing run.
            assert _libc.ptrace(PTRACE_DETACH, proc.pid, None, ctypes.c_void_p(signal.SIGSTOP)) == 0
            break
        assert _libc.ptrace(PTRACE_CONT, proc.pid, None, None) == 0
    else:
        raise AssertionError("the planted program never ran")
    with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
        assert f.read().split(b"\0")[:-1] == [a.encode() for a in argv]
    assert os.stat(f"/proc/{proc.pid}").st_uid == 65534
    return proc.pid


def authenticator_lab(access_point):
    ap = radius_lab(access_point, 2, AP_IP, SERVER_IP)
    RadiusServer(ap.topology, ap.peers[0], USERS, "198.18.1.0/24")
    return ap


def test_a_planted_hostapd_is_neither_adopted_nor_signalled(access_point):
    ap = authenticator_lab(access_point)
    doc = ap.config(dot1x_config([10, 20], [open_profile(10), authenticator_profile(20)], lab_servers(SERVER_IP)))
    run = ap.apply(doc)
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()
    with open(f"/proc/{recorded_pid(ap, 'hostapd.pid')}/cmdline", "rb") as f:
        hostapd_argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
    assert ap.down().returncode == 0
    assert "hostapd" not in ap.daemons()

    planted = plant(ap.topology, ap.ns, hostapd_argv)
    run = ap.apply(doc)
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()
    ours = recorded_pid(ap, "hostapd.pid")
    assert ours != planted and os.stat(f"/proc/{ours}").st_uid == 0
    assert any(a == f"hostapd started (pid {ours})" for a in run.doc["actions"]), run.describe()
    assert any(f"not ours (pid {planted}) runs hostapd" in n for n in run.doc["notices"]), run.doc["notices"]

    client = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
    assert wait_until(client.authorized, 30), client.status()
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10)
    # Untouched: still there, still stopped, no signal waiting for it.
    assert os.path.exists(f"/proc/{planted}") and pending_signals(planted) == 0
    # down stops ours only.
    assert ap.down().returncode == 0
    assert os.path.exists(f"/proc/{planted}") and pending_signals(planted) == 0


def test_a_record_naming_a_strangers_process_is_not_trusted_at_a_reload(access_point):
    ap = authenticator_lab(access_point)
    one = dot1x_config([10, 20], [open_profile(10), authenticator_profile(20)], lab_servers(SERVER_IP))
    run = ap.apply(ap.config(one))
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()
    helper = recorded_pid(ap, "eth-portauth.pid")
    with open(f"/proc/{helper}/cmdline", "rb") as f:
        helper_exe = f.read().split(b"\0")[0].decode()
    assert same_file(f"/proc/{helper}/exe", helper_exe), helper_exe

    # The helper's record now names a stranger's process of the same program.
    planted = plant(ap.topology, ap.ns, [helper_exe, "--version"])
    with open(f"/proc/{planted}/stat", encoding="ascii") as f:
        start_time = f.read().rsplit(")", 1)[1].split()[19]
    record = os.path.join(ap.state_dir, "eth-portauth.pid")
    with open(record, "w", encoding="ascii") as f:
        f.write(f"{planted} {start_time} running {helper_exe}\n")

    # A change the helper must reload for: the NAS-ID of the port.
    two = dot1x_config([10, 20], [open_profile(10), authenticator_profile(20, nas_id_type=1, user_defined_nas_id="second")],
                       lab_servers(SERVER_IP))
    run = ap.apply(ap.config(two, "two.json"))
    assert run.status == 0 and run.doc["commit_error"] is None, run.describe()
    assert os.path.exists(f"/proc/{planted}") and pending_signals(planted) == 0
    ours = recorded_pid(ap, "eth-portauth.pid")
    assert ours != planted and os.stat(f"/proc/{ours}").st_uid == 0
    # The reload happened, to root's own helper.
    assert f"eth-portauth reloaded (pid {ours})" in run.doc["actions"], run.describe()
    client = WiredClient(ap.topology, ap.peers[1], "p0", "alice", USERS["alice"])
    assert wait_until(client.authorized, 30), client.status()
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10)
