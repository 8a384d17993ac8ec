"""The harness itself: namespaces and links come up and go away, daemons
are stopped by pid, and each reader sees what is there and nothing else."""

import os
import shutil
import subprocess
import sys
import tempfile

import readers
from topology import Topology, leftover_namespaces, wait_until


def test_link_joins_two_namespaces_and_teardown_removes_everything():
    topo = Topology()
    try:
        a, b = topo.namespace("a"), topo.namespace("b")
        topo.link(a, b, "eth0", "p0")
        topo.address(a, "eth0", "198.18.0.1/24")
        topo.address(b, "p0", "198.18.0.2/24")
        assert wait_until(lambda: readers.links(b)["p0"].carrier, 5)
        seen = readers.links(a)
        assert seen["eth0"].admin_up and seen["eth0"].kind == "veth"
        assert "p0" not in seen  # the other end is in b only
        assert wait_until(lambda: readers.ping(b, "198.18.0.1"), 10)
        # A program left running in a namespace is found and stopped too.
        sleeper = a.run(["sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"], check=True)
        pid = int(sleeper.stdout)
        assert pid in a.pids()
        names = {ns.name for ns in topo.namespaces.values()}
        assert names <= set(leftover_namespaces())
    finally:
        topo.teardown()
    assert not names & set(leftover_namespaces())
    assert not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z"
    assert not os.path.exists(topo.dir)


def test_teardown_after_a_failure_stops_daemons_by_pid():
    topo = Topology()
    pid = None
    try:
        ns = topo.namespace("a")
        pid = topo.start_daemon(ns, ["sleep", "300"], "sleep.log")
        assert wait_until(lambda: pid in ns.pids(), 5)
        raise RuntimeError("a failing test")
    except RuntimeError:
        pass
    finally:
        topo.teardown()
    assert not os.path.exists(f"/proc/{pid}")
    assert not set(leftover_namespaces()) & {f"{topo.id}-a"}


def test_lldp_peer_sees_a_sender_with_its_ttl(topology, links, daemons, lldp_peer):
    sender, peer = topology.namespace("s"), topology.namespace("c0")
    links(sender, peer, "eth0", "p0")
    topology.address(sender, "eth0", "198.18.0.1/24")
    folder = topology.subdir("sender")
    sock = os.path.join(folder, "lldpd.sock")
    daemons(sender, ["lldpd", "-d", "-L", "", "-u", sock, "-p", os.path.join(folder, "pid"), "-I", "eth0",
                     "-m", "198.18.0.1"], "sender.log")
    assert wait_until(lambda: os.path.exists(sock), 10)
    for setting in (["tx-interval", "1"], ["tx-hold", "3"]):
        sender.run(["lldpcli", "-u", sock, "configure", "lldp", *setting], check=True)
    watcher = lldp_peer(peer)

    def neighbor_with_short_ttl():
        return [n for n in watcher.neighbors() if n.ttl == 3]

    found = wait_until(neighbor_with_short_ttl, 15)
    assert found, watcher.neighbors()
    mac = readers.links(sender)["eth0"].mac
    assert found[0].local_port == "p0"
    assert found[0].port_descr == "eth0" and mac in (found[0].port_id, found[0].chassis_id)
    assert found[0].mgmt_ips == ("198.18.0.1",)
    frames = readers.lldp_frames(peer, "p0", 2.5)
    assert frames and all(f.source_mac == mac and f.ttl == 3 for f in frames)
    # The peer is receive-only: nothing reaches the sender.
    assert not readers.lldp_frames(sender, "eth0", 1.5)


def test_dns_reader_gets_an_answer_only_where_a_server_listens(topology, links, daemons):
    server, client = topology.namespace("s"), topology.namespace("c0")
    links(server, client, "eth0", "p0")
    topology.address(server, "eth0", "198.18.0.1/24")
    topology.address(server, "eth0", "198.18.0.3/24")
    topology.address(client, "p0", "198.18.0.2/24")
    folder = topology.subdir("dns")
    daemons(server, ["dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                     "--bind-interfaces", "--listen-address=198.18.0.1", "--except-interface=lo",
                     f"--pid-file={folder}/dnsmasq.pid", "--address=/printer.lan/198.18.0.20"], "dnsmasq.log")
    answer = wait_until(lambda: readers.dns_query(client, "198.18.0.1", "printer.lan", 0.5), 10)
    assert answer == {"rcode": 0, "addresses": ["198.18.0.20"]}, topology.log("dnsmasq.log")
    # Reachable, but nothing listens on port 53 there.
    assert readers.ping(client, "198.18.0.3")
    assert readers.dns_query(client, "198.18.0.3", "printer.lan", 1.0) is None


def test_without_root_the_run_reports_skipped():
    # The harness, and a test that would fail if it ran, in a folder the
    # unprivileged user can read wherever the checkout lives.
    here = os.path.dirname(os.path.abspath(__file__))
    folder = tempfile.mkdtemp(prefix="ethcfgt-unprivileged-")
    try:
        os.chmod(folder, 0o755)
        for name in ("conftest.py", "access_point.py", "readers.py", "topology.py"):
            shutil.copy(os.path.join(here, name), folder)
        with open(os.path.join(folder, "test_would_fail.py"), "w", encoding="utf-8") as f:
            f.write("def test_would_fail():\n    assert False\n")
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                               "-B", "-m", "pytest", "-q", "-p", "no:cacheprovider", folder],
                              capture_output=True, text=True, timeout=60, cwd="/", check=False)
    finally:
        shutil.rmtree(folder)
    assert done.returncode == 77, done.stdout + done.stderr
    assert "skipped: network namespace tests need root" in done.stdout + done.stderr
