"""The local RADIUS proxy: a port whose servers are the proxy (auth_proxy,
acct_proxy) authenticates its clients through radsecproxy, which the
backend runs on the access point's loopback address and which forwards to
FreeRADIUS over UDP or over RadSec (TLS); the accounting start reaches the
upstream; the proxy's secret appears in no process's arguments,
environment or log; it stops when no port uses it."""

import os
import subprocess

import pytest

import readers
from radius_fixtures import (FreeRadius, aaa_profile, status, WiredClient, authenticator_profile, client_mac, dot1x_config,
                             open_profile, recorded_pid)
from topology import wait_until

AP_IP, SERVER_IP = "198.18.1.1", "198.18.1.2"
USERS = {"dave": "proxy-pass-1"}
UPSTREAM_SECRET = "upstream-Secret-42"
# The plug-in's build-time proxy secret (CMakeLists.txt ETH_PROXY_SECRET).
PROXY_SECRET = "zawhjwmdlte"


def client_certificate(folder):
    """A CA of the test's own and a client certificate it signed, for RadSec."""
    ca_key, ca = os.path.join(folder, "client-ca.key"), os.path.join(folder, "client-ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("client.key", "client.csr", "client.pem"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for argv in (["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=ap-ca"],
                 ["openssl", "req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=ap"],
                 ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
                  cert, "-days", "2"]):
        subprocess.run(argv, check=True, capture_output=True, timeout=60)
    return ca, cert, key


def proxy_log(ap):
    with open(os.path.join(ap.state_dir, "radsecproxy.log"), encoding="utf-8", errors="replace") as f:
        return f.read()[-2000:]


def proxy_profile(profile_id):
    # The profiles are named (no profile: no server, proxy or not); the
    # proxy flags replace their servers with the local proxy.
    entry = authenticator_profile(profile_id)
    entry["authenticator"].update({"auth_proxy": True, "acct_proxy": True})
    return entry


@pytest.mark.parametrize("transport", ["udp", "tls"])
def test_a_client_of_a_proxy_port_authenticates_through_radsecproxy(access_point, transport):
    # The upstream list is HOST.json's; the folder for certificates is the test's.
    ap = access_point(ports=2, nas_ip=AP_IP)
    folder = ap.topology.subdir("pki")
    ap.topology.bridge(ap.ns, "br-lan", f"{AP_IP}/24")
    ap.topology.address(ap.peers[0], "p0", f"{SERVER_IP}/24")
    ap.topology.address(ap.peers[1], "p0", "198.18.1.11/24")
    if transport == "udp":
        upstream = {"addr": SERVER_IP, "transport": "udp", "secret": UPSTREAM_SECRET}
        server = FreeRadius(ap.topology, ap.peers[0], [(f"{AP_IP}/32", UPSTREAM_SECRET)], users=USERS)
    else:
        ca, cert, key = client_certificate(folder)
        server = FreeRadius(ap.topology, ap.peers[0], [], users=USERS, radsec_ca=ca)
        # The fixture's certificate is issued to radius.test, not to its address.
        upstream = {"addr": SERVER_IP, "transport": "tls", "port": 2083, "ca_cert": server.cert,
                    "client_cert": cert, "client_key": key, "secret": "radsec", "server_name": "radius.test"}
    ap.host["radius_proxy"] = {"upstreams": [upstream]}
    ap.write_json("host.json", ap.host)
    doc = dot1x_config([10, 20], [open_profile(10), proxy_profile(20)],
                       [aaa_profile("lab-auth", ("198.18.1.99", 1812, "unused")),
                        aaa_profile("lab-acct", ("198.18.1.99", 1813, "unused"))])
    plan = ap.plan(ap.config(doc))
    assert plan.returncode == 0 and "radsecproxy started" in plan.stdout, plan.describe()
    assert "radsecproxy" not in ap.daemons()
    run = ap.apply(ap.config(doc))
    assert run.status == 0, run.describe()
    assert any(a.startswith("radsecproxy started") for a in run.doc["actions"]), run.describe()
    assert len(ap.daemons().get("radsecproxy", [])) == 1, ap.daemons()
    proxy_pid = recorded_pid(ap, "radsecproxy.pid")

    client = WiredClient(ap.topology, ap.peers[1], "p0", "dave", USERS["dave"])
    assert wait_until(client.authorized, 40), (client.status(), server.log()[-2000:], proxy_log(ap))
    assert wait_until(lambda: readers.ping(ap.peers[1], SERVER_IP), 10)
    assert "Login OK: [dave" in server.log()
    mac = client_mac(ap.peers[1])

    def start_record():
        return [r for r in server.accounting() if r.get("Acct-Status-Type") == "Start"
                and r.get("Calling-Station-Id", "").lower().replace("-", ":") == mac]

    assert wait_until(start_record, 20), server.accounting()

    doc_status = status(ap)
    assert doc_status["radius_proxy_upstreams"] == [
        {"name": "upstream1", "addr": SERVER_IP, "transport": transport, "port": 1812 if transport == "udp" else 2083,
         "state": "answers"}]
    assert {"name": "radsecproxy", "port": None, "pid": proxy_pid, "running": True,
            "wanted": True} in doc_status["daemons"]

    # The secrets stay in the 0600 file: not in an argument, the
    # environment or a log of any process of the access point.
    conf = os.path.join(ap.state_dir, "radsecproxy.conf")
    assert os.stat(conf).st_mode & 0o777 == 0o600
    for pid in ap.ns.pids():
        for part in ("cmdline", "environ"):
            try:
                with open(f"/proc/{pid}/{part}", "rb") as f:
                    data = f.read()
            except OSError:
                continue
            for secret in (PROXY_SECRET, UPSTREAM_SECRET):
                assert secret.encode() not in data, (pid, part)
    for name in os.listdir(ap.state_dir):
        if name.endswith(".log"):
            with open(os.path.join(ap.state_dir, name), "rb") as f:
                text = f.read()
            for secret in (PROXY_SECRET, UPSTREAM_SECRET):
                assert secret.encode() not in text, name

    # Unchanged settings: the same proxy keeps running.
    again = ap.apply(ap.config(doc))
    assert again.status == 0 and recorded_pid(ap, "radsecproxy.pid") == proxy_pid, again.describe()
    # Changed upstreams (a second one): restarted, once.
    ap.host["radius_proxy"]["upstreams"].append({"addr": "198.18.1.3", "transport": "udp", "secret": "spare"})
    ap.write_json("host.json", ap.host)
    changed = ap.apply(ap.config(doc))
    assert changed.status == 0 and any(a.startswith("radsecproxy restarted") for a in changed.doc["actions"]), \
        changed.describe()
    assert recorded_pid(ap, "radsecproxy.pid") != proxy_pid
    # down stops it; the next apply starts it again.
    down = ap.down()
    assert down.returncode == 0 and "radsecproxy stopped" in down.stdout + down.stderr, down
    assert "radsecproxy" not in ap.daemons()
    assert ap.apply(ap.config(doc)).status == 0
    assert len(ap.daemons().get("radsecproxy", [])) == 1
    # No port uses it: it stops.
    plain = dict(open_profile(10), auth_role=0)
    off = ap.apply(ap.config(dot1x_config([10, 10], [plain], [])))
    assert off.status == 0, off.describe()
    assert wait_until(lambda: "radsecproxy" not in ap.daemons(), 5), ap.daemons()


def test_status_names_an_upstream_that_does_not_answer(access_point):
    ap = access_point(ports=2, nas_ip=AP_IP)
    ap.topology.bridge(ap.ns, "br-lan", f"{AP_IP}/24")
    ap.topology.address(ap.peers[1], "p0", "198.18.1.11/24")
    # Nobody holds this address: the proxy's requests go unanswered.
    ap.host["radius_proxy"] = {"upstreams": [{"addr": "198.18.1.3", "transport": "udp", "secret": UPSTREAM_SECRET}]}
    ap.write_json("host.json", ap.host)
    doc = dot1x_config([10, 20], [open_profile(10), proxy_profile(20)],
                       [aaa_profile("lab-auth", ("198.18.1.99", 1812, "unused")),
                        aaa_profile("lab-acct", ("198.18.1.99", 1813, "unused"))])
    assert ap.apply(ap.config(doc)).status == 0
    client = WiredClient(ap.topology, ap.peers[1], "p0", "dave", USERS["dave"])
    expected = "local RADIUS proxy: upstream1 (198.18.1.3, udp) does not answer"

    def problem_listed():
        run = ap.ethcfg("status", "--host", ap.host_file, "--json")
        return run.returncode == 1 and expected in run.doc["problems"]

    assert wait_until(problem_listed, 60, interval=2), proxy_log(ap)
    assert not client.authorized()
    assert not readers.ping(ap.peers[1], AP_IP, count=2)
